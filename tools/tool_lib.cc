// tool_lib.cc: the core library and the TLS companion, loaded with dlopen
// the way a host loads them.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <vector>

#include "tool.h"

#ifndef QNFTPC_DEFAULT_LIB
#define QNFTPC_DEFAULT_LIB "liblumetra-quenlo-ftp-file-client.so"
#endif

namespace tool {

// A null dl means the library is not open yet; load_library and load_tls test it, so a repeated
// call returns at once.
api_t L;
tls_api_t T;

namespace {

// F is deduced from the slot, and the cast checks nothing: the slot's declared type must match the
// signature of the exported function.
template <class F>
void resolve(void *dl, const std::string &path, F *slot, const char *name) {
  void *p = dlsym(dl, name);
  if (!p)
    throw failure{k_exit_tool, path + ": the library does not export " + name};
  *slot = reinterpret_cast<F>(p);
}

// The folder the core library was loaded from, found through one of its
// symbols: a bare file name in L.path says nothing about it.
std::string core_folder() {
  Dl_info info = {};
  void *sym = dlsym(L.dl, "qnrch_get");
  std::string p = sym && dladdr(sym, &info) && info.dli_fname
                      ? std::string(info.dli_fname)
                      : L.path;
  size_t slash = p.rfind('/');
  // "/opt/x/core.so" gives "/opt/x", a bare name gives ".". For "/core.so" the result is empty,
  // which still works because load_tls appends a name starting with a slash.
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

}  // namespace

void load_library(const std::string &cli_path) {
  if (L.dl) return;
  const char *env = getenv("QNFTPC_LIB");
  // The command line wins, then a non-empty QNFTPC_LIB, then the built-in name. A name without a
  // slash makes dlopen search the system's library paths.
  L.path = !cli_path.empty()     ? cli_path
           : env && *env != '\0' ? std::string(env)
                                 : std::string(QNFTPC_DEFAULT_LIB);
  // RTLD_LOCAL: a host keeps each content handler's symbols to itself.
  L.dl = dlopen(L.path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!L.dl) {
    const char *e = dlerror();
    throw failure{k_exit_tool, std::string("cannot load the library: ") +
                                   (e ? e : L.path.c_str())};
  }
  const qnrch_handler *(*get)(void) = nullptr;
  resolve(L.dl, L.path, &get, "qnrch_get");
// One list drives both names: an entry n fills the member L.n from the symbol "qnftpc_n".
#define QNFTPC_TOOL_RESOLVE(n) resolve(L.dl, L.path, &L.n, "qnftpc_" #n);
  QNFTPC_TOOL_EXPORTS(QNFTPC_TOOL_RESOLVE)
#undef QNFTPC_TOOL_RESOLVE
  L.h = get();
  if (!L.h || !L.h->validate || !L.h->list || !L.h->stream_url)
    throw failure{k_exit_tool, L.path + ": qnrch_get gave no usable record"};
}

void load_tls(const opts &o) {
  if (T.dl) return;
  // Without --tls-lib the folder comes from L.dl, so load_library has to run before this.
  T.path = !o.tls_lib.empty() ? o.tls_lib : core_folder() + "/libqnftpc-tls.so";
  T.dl = dlopen(T.path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!T.dl) {
    const char *e = dlerror();
    throw failure{k_exit_tool,
                  "--tls needs the TLS companion library, which cannot be "
                  "loaded (give its place with --tls-lib PATH): " +
                      std::string(e ? e : T.path.c_str())};
  }
// Member and symbol suffix are passed separately because a C++ keyword such as new cannot name a
// member.
#define QNFTPC_TOOL_TLS_RESOLVE(f, n) \
  resolve(T.dl, T.path, &T.f, "qnftpc_tls_" #n);
  QNFTPC_TOOL_TLS_EXPORTS(QNFTPC_TOOL_TLS_RESOLVE)
#undef QNFTPC_TOOL_TLS_RESOLVE
}

// The record borrows the strings of o through c_str(), so o must outlive it, unchanged. An empty
// option becomes a null pointer.
qnftpc_tls_options tls_options(const opts &o) {
  qnftpc_tls_options t = {};
  t.abi = QNFTPC_TLS_ABI;
  t.ca_file = o.ca_file.empty() ? nullptr : o.ca_file.c_str();
  t.pin_sha256 = o.pin.empty() ? nullptr : o.pin.c_str();
  t.insecure_skip_verify = o.insecure ? 1 : 0;
  if (o.insecure)
    fputs(
        "qnftpc: --insecure: the server's certificate is NOT checked; anyone "
        "on the way can read the password (use it for tests only)\n",
        stderr);
  return t;
}

void install_tls(const opts &o) {
  load_tls(o);
  qnftpc_tls_options t = tls_options(o);
  char err[512] = "";
  T.t = T.new_(&t, err, sizeof err);
  if (!T.t)
    throw failure{exit_for(QNRCH_E_CONFIG), std::string("--tls: ") + err};
  // If this is refused, T.t stays set, so unload_tls can still free it.
  int rc = L.set_transport(T.t);
  if (rc != 0) lib_fail(rc);
}

void unload_tls() {
  // T.dl stays open, so a later install_tls only has to create a new T.t.
  if (!T.t) return;
  L.use_sockets();  // the core library lets go of the record first
  T.free(T.t);
  T.t = nullptr;
}

int32_t g_connect_ms = -1, g_io_ms = -1;
std::string g_connect_error;

void apply_limits(const opts &o) {
  g_connect_ms = o.connect_ms;
  g_io_ms = o.io_ms;
  // Negative means not given. With connect_ms 5000 and io_ms -1 the call below is set_limits(5000,
  // -1, -1, -1).
  if (o.connect_ms < 0 && o.io_ms < 0) return;
  int rc = L.set_limits(o.connect_ms, o.io_ms, -1, -1);
  if (rc != 0) lib_fail(rc);
}

// Tries the library's last error, then the "error" member of the JSON in out, then the bare result
// code.
std::string lib_message(int rc, const char *out) {
  const char *e = L.last_error();
  if (e && *e) return e;
  if (out && *out) {
    json_doc d;
    yyjson_read_err err = {};
    // Without the in-situ flag yyjson parses a copy of its own, so the const_cast never leads to a
    // write into out.
    d.d = yyjson_read_opts(const_cast<char *>(out), strlen(out), 0, nullptr,
                           &err);
    std::string m = d.d ? jstr(d.root(), "error") : "";
    if (!m.empty()) return m;
  }
  return "failed with result code " + std::to_string(rc);
}

[[noreturn]] void lib_fail(int rc, const char *out) {
  throw failure{exit_for(rc), lib_message(rc, out)};
}

}  // namespace tool
