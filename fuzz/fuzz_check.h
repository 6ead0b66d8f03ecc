// fuzz_check.h: the property checks shared by the fuzz targets. A broken
// property aborts with a one-line reason, so libFuzzer (and the corpus
// replay under ctest) reports the input that broke it.
#ifndef QNFTPC_FUZZ_CHECK_H
#define QNFTPC_FUZZ_CHECK_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <yyjson.h>

#include <string>
#include <string_view>
#include <vector>

#include "qnftpc_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace fuzz {

[[noreturn]] inline void fail(const char *what, std::string_view detail) {
  fprintf(stderr, "property broken: %s: \"%.*s\"\n", what,
          int(detail.size() > 300 ? 300 : detail.size()), detail.data());
  abort();
}

inline void require(bool ok, const char *what, std::string_view detail = "") {
  if (!ok) fail(what, detail);
}

inline bool utf8(std::string_view s) {
  return qnftpc_utf8_ok(s.data(), s.size()) == 1;
}

// A message buffer of capacity cap holds valid UTF-8, except that a message
// cut at the capacity may end in part of a character: messages are filled
// with snprintf semantics and repaired once, when they are published.
inline bool utf8_msg(const char *msg, size_t cap) {
  size_t n = strlen(msg);
  if (utf8(std::string_view(msg, n))) return true;
  if (n + 1 < cap) return false;
  for (size_t cut = 1; cut <= 3 && cut <= n; ++cut)
    if (utf8(std::string_view(msg, n - cut))) return true;
  return false;
}

// Parses text as strict JSON (the library's own reading rules) and gives
// the document, or aborts. The caller frees it.
inline yyjson_doc *json(std::string_view s, const char *what) {
  yyjson_doc *d = yyjson_read(s.data(), s.size(), 0);
  if (!d) fail(what, s);
  return d;
}

inline void require_json(std::string_view s, const char *what) {
  yyjson_doc_free(json(s, what));
}

// True when secret (three bytes or more: shorter ones are never masked)
// appears in s.
inline bool leaks(std::string_view s, std::string_view secret) {
  return secret.size() >= 3 && s.find(secret) != s.npos;
}

// A normalised path: "/" or "/seg/seg" with no empty, "." or ".." segment,
// at most 4096 bytes.
inline bool normal_path(std::string_view p) {
  if (p.empty() || p.size() > k_max_path || p[0] != '/') return false;
  if (p == "/") return true;
  if (p.back() == '/' || p.find('\\') != p.npos) return false;
  size_t i = 1;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == p.npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    i = j + 1;
  }
  return true;
}

// Whether unescape(escape(raw)) must give raw back: for every raw text
// without CR or LF (refused) and without a zero byte (a C string ends
// there).
inline bool round_trips(std::string_view raw) {
  return raw.find_first_of(std::string_view("\r\n\0", 3)) == raw.npos;
}

// An entry as the listing parser hands it out for result r (0 to 2).
inline void require_entry(const qnftpc_entry &e, int r) {
  require(e.raw != nullptr, "entry without a name");
  size_t n = strlen(e.raw);
  require(n >= 1 && n <= 1024, "entry name not 1..1024 bytes", e.raw);
  require(strchr(e.raw, '/') == nullptr, "entry name holds '/'", e.raw);
  require(e.kind == r, "entry kind differs from the result", e.raw);
  require(e.folder == (r == 1 ? 1 : 0),
          "folder flag not set exactly for folders", e.raw);
  require(e.size >= -1, "entry size below -1", e.raw);
  require(r == 0 || e.size == -1, "folder or link with a size", e.raw);
  // Times before 1970 are negative, and real: only sizes stop at -1.
  require(r == 2 || e.link == nullptr, "link target on a non-link", e.raw);
}

// The JSON object of an entry: parses, and its members match the entry.
inline void require_entry_json(const qnftpc_entry &e, const char *path_raw) {
  qnftpc::buf_guard b;
  require(qnftpc_entry_json(b.get(), &e, path_raw, "ftp.example", 21) == 0,
          "entry_json failed", e.raw);
  std::string_view text(b.c_str(), b.b.n);
  yyjson_doc *d = json(text, "entry JSON does not parse");
  yyjson_val *o = yyjson_doc_get_root(d);
  require(yyjson_is_obj(o), "entry JSON is not an object", text);
  yyjson_val *size = yyjson_obj_get(o, "size");
  yyjson_val *mt = yyjson_obj_get(o, "mtime_unix");
  yyjson_val *kind = yyjson_obj_get(o, "kind");
  require(yyjson_is_int(size) && yyjson_get_sint(size) == e.size,
          "entry JSON size", text);
  require(yyjson_is_int(mt) && yyjson_get_sint(mt) == e.mtime,
          "entry JSON mtime_unix", text);
  yyjson_val *ms = yyjson_obj_get(o, "mtime_ms");
  require(yyjson_is_int(ms) &&
              yyjson_get_sint(ms) == (e.mtime < 0 ? -1 : e.mtime * 1000),
          "entry JSON mtime_ms", text);
  const char *k = yyjson_get_str(kind);
  require(k && strcmp(k, e.kind == 1   ? "dir"
                         : e.kind == 2 ? "link"
                                       : "file") == 0,
          "entry JSON kind", text);
  yyjson_val *path = yyjson_obj_get(o, "path");
  yyjson_val *id = yyjson_obj_get(o, "id");
  require((path != nullptr) == (path_raw != nullptr) &&
              (id != nullptr) == (path_raw != nullptr),
          "entry JSON path and id present together exactly with a path", text);
  if (path_raw) {
    const char *ids = yyjson_get_str(id);
    require(ids && strlen(ids) == 16 && strspn(ids, "0123456789abcdef") == 16,
            "entry JSON id is not 16 hex digits", text);
    char msg[256];
    qnftpc::c_ptr<char> back(
        qnftpc_path_unescape(yyjson_get_str(path), msg, sizeof msg));
    if (round_trips(path_raw))
      require(back && strcmp(back.get(), path_raw) == 0,
              "entry JSON path does not lead back to the raw path", text);
  }
  yyjson_doc_free(d);
}

// Splits an input at zero bytes into at most max parts (the last part keeps
// any further zero bytes).
inline std::vector<std::string> split(const uint8_t *data, size_t size,
                                      size_t max) {
  std::vector<std::string> parts;
  std::string_view s(reinterpret_cast<const char *>(data), size);
  while (parts.size() + 1 < max) {
    size_t z = s.find('\0');
    if (z == s.npos) break;
    parts.emplace_back(s.substr(0, z));
    s.remove_prefix(z + 1);
  }
  parts.emplace_back(s);
  return parts;
}

}  // namespace fuzz

#endif  // QNFTPC_FUZZ_CHECK_H
