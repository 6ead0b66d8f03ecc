// qnftpc_settings.cc: the source settings: the settings JSON the host
// stores for a source, checked and parsed into a qnftpc_cfg, and a folder
// identifier resolved against its root. Only base and the JSON reader are
// needed: the command-line tool links this file to follow the library's
// own rules.
#include "api/qnftpc_settings.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <yyjson.h>

#include <string_view>

namespace {

using qnftpc::buf_guard;
using qnftpc::c_ptr;
using qnftpc::key_is;
using qnftpc::str_whole;

// resolve's message buffer.
constexpr size_t k_mn = 512;
// Exactly 1 MiB of settings is accepted; one byte more is not.
constexpr size_t k_max_settings = 1048576;

constexpr char k_not_string[] =
    "a setting (HostName, ServerPort, UserName, Password, Path, ID, "
    "FtpEncryption) is not a string";
constexpr char k_oom[] = "out of memory";

// The settings document holds a copy of the settings text, password
// included, in its string pool (nothing is parsed in place). Wipe that copy
// before the document goes back to the allocator, as every password is.
struct secret_doc_deleter {
  void operator()(yyjson_doc *d) const {
    if (d && d->str_pool) qnftpc_wipe(d->str_pool, d->dat_read);
    yyjson_doc_free(d);
  }
};
using secret_doc_ptr = std::unique_ptr<yyjson_doc, secret_doc_deleter>;

QNFTPC_PRINTF(3, 4)
int fail(char *msg, size_t mn, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, mn, fmt, ap);
  va_end(ap);
  return QNRCH_E_CONFIG;
}

// ---- settings ----

bool is_blank(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool host_char_ok(unsigned char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
         (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' || ch == '_' ||
         ch >= 128;
}

bool hex_or_colon(unsigned char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') ||
         (ch >= 'A' && ch <= 'F') || ch == '.' || ch == ':';
}

// Reads key k of object o as text: an exact key wins, else the first key
// that matches ignoring ASCII case, in document order. Missing keys and
// null read as "". Integers are written into tmp (32 bytes). -1 for any
// other type.
int str_of(yyjson_val *o, const char *k, char *tmp, const char **out) {
  *out = "";
  if (!yyjson_is_obj(o) || yyjson_obj_size(o) == 0) return 0;
  yyjson_val *v = nullptr;
  for (int fold = 0; fold < 2 && !v; fold++) {
    yyjson_obj_iter it = yyjson_obj_iter_with(o);
    yyjson_val *key;
    while ((key = yyjson_obj_iter_next(&it)) != nullptr) {
      if (key_is(key, k, fold != 0)) {
        v = yyjson_obj_iter_get_val(key);
        break;
      }
    }
  }
  if (!v || yyjson_is_null(v)) return 0;
  if (yyjson_is_str(v)) {
    if (!str_whole(v)) return -1;
    *out = yyjson_get_str(v);
    return 0;
  }
  // A positive JSON integer is stored unsigned and may exceed INT64_MAX:
  // "%lld" would print it negative.
  if (yyjson_is_uint(v)) {
    snprintf(tmp, 32, "%llu", (unsigned long long)yyjson_get_uint(v));
    *out = tmp;
    return 0;
  }
  if (yyjson_is_sint(v)) {
    snprintf(tmp, 32, "%lld", (long long)yyjson_get_sint(v));
    *out = tmp;
    return 0;
  }
  return -1;
}

bool has_crlf(const char *s) { return strpbrk(s, "\r\n") != nullptr; }

// Normalises the escaped path in (n bytes) into *out, a new text.
int norm_copy(const char *in, size_t n, char **out) {
  c_ptr<char> copy(qnftpc_strndup(in, n));
  if (!copy) return -2;
  buf_guard b;
  if (qnftpc_path_norm(copy.get(), b.get()) != 0) return -1;
  *out = b.release();
  return *out ? 0 : -2;
}

struct host_parts {
  std::string_view host;
  int port;  // 0: none written
  std::string_view path;
};

int parse_hostname(std::string_view h, host_parts *hp, char *msg, size_t mn) {
  *hp = {};
  h = trim(h);
  if (h.empty()) return fail(msg, mn, "HostName is empty");
  if (h.size() >= 6 && qnftpc_ncasecmp(h.data(), "ftp://", 6) == 0) {
    if (h.size() == 6) return fail(msg, mn, "HostName is empty");
    h.remove_prefix(6);
  }
  std::string_view rest;
  if (h.front() == '[') {
    size_t close = h.find(']');
    if (close == h.npos || close == 1)
      return fail(msg, mn, "HostName: bad IPv6 literal");
    for (size_t i = 1; i < close; i++)
      if (!hex_or_colon((unsigned char)h[i]))
        return fail(msg, mn, "HostName: bad IPv6 literal");
    hp->host = h.substr(1, close - 1);
    rest = h.substr(close + 1);
  } else if (qnftpc::ipv6_unbracketed(h.substr(0, h.find('/')))) {
    // "::1", "2001:db8::7/pub": every ":" belongs to the address, so it
    // carries no port (ServerPort gives it).
    size_t end = h.find('/');
    if (end == h.npos) end = h.size();
    hp->host = h.substr(0, end);
    rest = h.substr(end);
  } else {
    size_t end = h.find_first_of("/:");
    if (end == 0) return fail(msg, mn, "HostName is empty");
    if (end == h.npos) end = h.size();
    for (size_t i = 0; i < end; i++)
      if (!host_char_ok((unsigned char)h[i]))
        return fail(msg, mn,
                    "HostName contains a character a host name cannot have");
    hp->host = h.substr(0, end);
    rest = h.substr(end);
  }
  if (!rest.empty() && rest.front() == ':') {
    rest.remove_prefix(1);
    size_t slash = rest.find('/');
    if (slash == rest.npos) slash = rest.size();
    if (qnftpc::parse_port(rest.data(), slash, &hp->port) != 0)
      return fail(msg, mn, "HostName: the port after ':' is not 1..65534");
    rest.remove_prefix(slash);
  }
  if (!rest.empty() && rest.front() != '/')
    return fail(msg, mn, "HostName: unexpected text after the host");
  hp->path = rest;
  return 0;
}

int path_refused(char *msg, size_t mn) {
  return fail(msg, mn, "Path: a \"..\" segment or longer than %u bytes",
              unsigned(k_max_path));
}

int parse_into(const char *js, qnftpc_cfg *c, char *msg, size_t mn) {
  if (!js || strnlen(js, k_max_settings + 1) > k_max_settings)
    return fail(msg, mn, "settings are NULL or larger than 1 MiB");
  secret_doc_ptr doc(yyjson_read(js, strlen(js), 0));
  yyjson_val *root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
  if (!yyjson_is_obj(root))
    return fail(msg, mn, "settings are not a JSON object");

  enum { HOST, PORT, USER, PASS, PATH, ID, ENC, NKEYS };
  static const char *const k_keys[NKEYS] = {
      "HostName", "ServerPort", "UserName",     "Password",
      "Path",     "ID",         "FtpEncryption"};
  char tmp[NKEYS][32];
  const char *v[NKEYS];
  for (int i = 0; i < NKEYS; i++)
    if (str_of(root, k_keys[i], tmp[i], &v[i]) != 0)
      return fail(msg, mn, "%s", k_not_string);

  host_parts hp;
  int rc = parse_hostname(v[HOST], &hp, msg, mn);
  if (rc != 0) return rc;
  c->host = qnftpc_strndup(hp.host.data(), hp.host.size());
  if (!c->host) return fail(msg, mn, "%s", k_oom);

  int port = 21;
  if (*v[PORT]) {
    if (qnftpc::parse_port(v[PORT], strlen(v[PORT]), &port) != 0)
      return fail(msg, mn,
                  "ServerPort \"%.32s\" is not 1..65534 (the legacy check; "
                  "it silently used 21)",
                  v[PORT]);
  } else if (hp.port > 0) {
    port = hp.port;
  }
  c->port = port;

  if (!hp.path.empty() && !*v[PATH]) {
    rc = norm_copy(hp.path.data(), hp.path.size(), &c->root);
    if (rc == -1) return path_refused(msg, mn);
    if (rc != 0) return fail(msg, mn, "%s", k_oom);
  }

  if (has_crlf(v[USER]) || has_crlf(v[PASS]))
    return fail(msg, mn, "UserName or Password contains CR or LF");
  if (*v[USER]) {
    c->user = qnftpc_strdup(v[USER]);
    c->pass = qnftpc_strdup(v[PASS]);
  } else {
    c->user = qnftpc_strdup("anonymous");
    c->pass = qnftpc_strdup(*v[PASS] ? v[PASS] : "guestuser@");
  }
  if (!c->user || !c->pass) return fail(msg, mn, "%s", k_oom);

  if (!c->root) {
    const char *p = *v[PATH] ? v[PATH] : "/";
    rc = norm_copy(p, strlen(p), &c->root);
    if (rc == -1) return path_refused(msg, mn);
    if (rc != 0) return fail(msg, mn, "%s", k_oom);
  }
  // The root must survive the conversion that every later request makes;
  // a CR or LF in it would otherwise fail every call, later and vaguer.
  c_ptr<char> raw(qnftpc_path_unescape(c->root, msg, mn));
  if (!raw) return QNRCH_E_CONFIG;

  if (*v[ID]) {
    c->id = qnftpc_strdup(v[ID]);
    if (!c->id) return fail(msg, mn, "%s", k_oom);
  }

  const char *enc = v[ENC];
  if (!*enc || qnftpc_casecmp(enc, "none") == 0) {
    c->tls = 0;
  } else if (qnftpc_casecmp(enc, "explicit") == 0) {
    c->tls = 1;
  } else {
    return fail(msg, mn, "FtpEncryption must be \"none\" or \"explicit\"");
  }
  return 0;
}

}  // namespace

// ---- reading the host's JSON ----

// A JSON string with "\u0000" inside would be cut short at the NUL once it
// is a C string; a password or path silently shortened is worse than a
// refusal.
bool qnftpc::str_whole(yyjson_val *v) {
  const char *s = yyjson_get_str(v);
  return s && strlen(s) == yyjson_get_len(v);
}

bool qnftpc::key_is(yyjson_val *key, const char *k, bool fold) {
  const char *s = yyjson_get_str(key);
  size_t n = yyjson_get_len(key);
  if (!s || n != strlen(k)) return false;
  return fold ? qnftpc_ncasecmp(s, k, n) == 0 : memcmp(s, k, n) == 0;
}

// ---- ports and folders ----

namespace qnftpc {

bool ipv6_unbracketed(std::string_view host) {
  size_t colons = 0;
  for (char ch : host) {
    if (!hex_or_colon((unsigned char)ch)) return false;
    colons += ch == ':';
  }
  return colons >= 2;
}

int parse_port(const char *s, size_t n, int *port) {
  std::string_view v = trim(std::string_view(s, n));
  if (v.empty()) return -1;
  bool neg = false;
  if (v.front() == '+' || v.front() == '-') {
    neg = v.front() == '-';
    v.remove_prefix(1);
    if (v.empty()) return -1;
  }
  if (v.size() > 10) return -1;
  int64_t val = 0;  // ten digits cannot overflow
  for (char ch : v) {
    if (ch < '0' || ch > '9') return -1;
    val = val * 10 + (ch - '0');
  }
  if (neg) val = -val;
  if (val < 1 || val > 65534) return -1;
  *port = int(val);
  return 0;
}

int resolve(const qnftpc_cfg *c, const char *folder_id, char **raw, char *msg) {
  *raw = nullptr;
  buf_guard cand;
  bool ok;
  if (!folder_id || !*folder_id)
    ok = qnftpc_buf_adds(cand.get(), c->root) == 0;
  else if (folder_id[0] == '/')  // absolute: deliberately not confined
    ok = qnftpc_buf_adds(cand.get(), folder_id) == 0;
  else
    ok = qnftpc_path_join(cand.get(), c->root, folder_id) == 0;
  buf_guard norm;
  if (!ok || qnftpc_path_norm(cand.c_str(), norm.get()) != 0)
    return fail(msg, k_mn,
                "folder_id: a \"..\" segment or longer than %u bytes",
                unsigned(k_max_path));
  *raw = qnftpc_path_unescape(norm.c_str(), msg, k_mn);
  return *raw ? 0 : QNRCH_E_CONFIG;
}

}  // namespace qnftpc

// ---- settings records ----

int qnftpc_cfg_parse(const char *settings_json, qnftpc_cfg *c, char *msg,
                     size_t mn) {
  if (!c) return fail(msg, mn, "settings are NULL or larger than 1 MiB");
  *c = {};
  int rc = parse_into(settings_json, c, msg, mn);
  if (rc != 0) qnftpc_cfg_free(c);
  return rc;
}

void qnftpc_cfg_free(qnftpc_cfg *c) {
  if (!c) return;
  free(c->host);
  free(c->user);
  qnftpc_free_secret(c->pass);
  free(c->root);
  free(c->id);
  *c = {};
}
