// qnftpc_fake_state.cc: the simulated server's process-wide state and its
// control exports: options, the file tree, listing overrides, command
// counters, the protocol log, and the generated contents of its files.
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <string_view>

#include "fake/qnftpc_fake.h"
#include "fake/qnftpc_fake_int.h"

using qnftpc::copy_text;
using namespace qnftpc::fake;

namespace {

using qnftpc::buf_guard;
using qnftpc::c_ptr;
using qnftpc::mutex_guard;

// ---- records and constants ----

struct fcount {
  char verb[16];
  int32_t n;
};

constexpr size_t k_log_mark = 262143;  // appends start only at or below this
constexpr int k_max_verbs = 64;
constexpr int k_max_links = 7;

// Any fixed value will do; it only has to be the same everywhere a seed is
// used (file contents, transfers, EPLF identifiers).
constexpr uint64_t k_seed_start = 0x716e667470632d66ull;  // "qnftpc-f"

}  // namespace

// ---- process-wide state ----
// Lock rules: g_lock guards every variable of this block (see
// qnftpc_fake_int.h).

namespace qnftpc::fake {

constinit qnftpc_lock_t g_lock = QNFTPC_LOCK_INIT;
constinit fnode *g_nodes QNFTPC_GUARDED_BY(g_lock) = nullptr;
constinit size_t g_nn QNFTPC_GUARDED_BY(g_lock) = 0;
constinit flisting *g_lists QNFTPC_GUARDED_BY(g_lock) = nullptr;
constinit size_t g_ln QNFTPC_GUARDED_BY(g_lock) = 0;

}  // namespace qnftpc::fake

namespace {

constinit fopt *g_opts QNFTPC_GUARDED_BY(g_lock) = nullptr;
constinit size_t g_on QNFTPC_GUARDED_BY(g_lock) = 0;
constinit size_t g_ocap QNFTPC_GUARDED_BY(g_lock) = 0;
constinit size_t g_ncap QNFTPC_GUARDED_BY(g_lock) = 0;
constinit size_t g_lcap QNFTPC_GUARDED_BY(g_lock) = 0;
constinit fcount g_counts[k_max_verbs] QNFTPC_GUARDED_BY(g_lock) = {};
constinit int32_t g_ncounts QNFTPC_GUARDED_BY(g_lock) = 0;
constinit int32_t g_total QNFTPC_GUARDED_BY(g_lock) = 0;
constinit qnftpc_buf g_log QNFTPC_GUARDED_BY(g_lock) = {};

// This thread's copy of the log; freed when the thread ends (log_end,
// through qnftpc::thread_owns).
thread_local char *t_log;

void log_end() {
  free(t_log);
  t_log = nullptr;
}
constinit qnftpc::thread_hook g_log_hook = {log_end};

// Makes room for one more element in a growable array (first room: first).
template <class T>
bool grow(T **v, size_t n, size_t *cap, size_t first) {
  if (n < *cap) return true;
  size_t nc = *cap ? *cap * 2 : first;
  if (nc < n + 1 || nc > SIZE_MAX / sizeof(T)) return false;
  void *p = realloc(*v, nc * sizeof(T));
  if (!p) return false;
  *v = static_cast<T *>(p);
  *cap = nc;
  return true;
}

// ---- file tree ----

fnode *node_find_locked(const char *p, size_t n) QNFTPC_REQUIRES(g_lock) {
  for (size_t i = 0; i < g_nn; ++i)
    if (strncmp(g_nodes[i].path, p, n) == 0 && g_nodes[i].path[n] == '\0')
      return &g_nodes[i];
  return nullptr;
}

// Replaces a node's contents in place, keeping its position in the tree.
int node_set(fnode *nd, int kind, int64_t size, int64_t mtime,
             const char *link) {
  char *nl = nullptr;
  if (kind == 2) {
    nl = qnftpc_strdup(link ? link : "");
    if (!nl) return -1;
  }
  free(nd->link);
  nd->kind = kind;
  nd->size = kind == 0 ? size : -1;
  nd->mtime = mtime;
  nd->link = nl;
  return 0;
}

int node_append_locked(const char *path, size_t n, int kind, int64_t size,
                       int64_t mtime, const char *link)
    QNFTPC_REQUIRES(g_lock) {
  c_ptr<char> p(qnftpc_strndup(path, n));
  c_ptr<char> l(kind == 2 ? qnftpc_strdup(link ? link : "") : nullptr);
  if (!p || (kind == 2 && !l)) return -1;
  if (!grow(&g_nodes, g_nn, &g_ncap, 32)) return -1;
  g_nodes[g_nn++] =
      fnode{p.release(), kind, kind == 0 ? size : -1, mtime, l.release()};
  return 0;
}

// Inserts or updates the node at the normal path; missing ancestors become
// directories with the same mtime and the nearest existing ancestor that is
// not a directory turns into one. 0, or -1 when memory runs out. The caller
// holds g_lock.
int add_locked(const char *path, int kind, int64_t size, int64_t mtime,
               const char *link) QNFTPC_REQUIRES(g_lock) {
  size_t n = strlen(path);
  if (n == 0 || strcmp(path, "/") == 0) return 0;  // the root is implicit
  if (fnode *nd = node_find_locked(path, n)) {
    if (nd->kind == 1 && kind == 1) return 0;  // not even the mtime moves
    return node_set(nd, kind, size, mtime, link);
  }
  // Walk up to the nearest ancestor that exists (or the root). Each step
  // drops one segment, so the loop ends within the path's length.
  size_t top = n;
  for (;;) {
    std::string_view head(path, top);
    size_t slash = head.rfind('/');
    if (slash == head.npos || slash == 0) {
      top = 0;
      break;
    }
    top = slash;
    if (fnode *anc = node_find_locked(path, top)) {
      if (anc->kind != 1 && node_set(anc, 1, -1, mtime, nullptr) != 0)
        return -1;
      break;
    }
  }
  // Create the missing ancestors from the top down, then the node itself.
  for (size_t i = top + 1; i < n; ++i) {
    if (path[i] != '/') continue;
    if (node_append_locked(path, i, 1, -1, mtime, nullptr) != 0) return -1;
  }
  return node_append_locked(path, n, kind, size, mtime, link);
}

}  // namespace

namespace qnftpc::fake {

// ---- options ----

fopt *opt_find_locked(const char *k) QNFTPC_REQUIRES(g_lock) {
  for (size_t i = 0; i < g_on; ++i)
    if (strcmp(g_opts[i].k, k) == 0) return &g_opts[i];
  return nullptr;
}

// The value of option k or NULL; the caller holds g_lock.
const char *opt_locked(const char *k) QNFTPC_REQUIRES(g_lock) {
  const fopt *o = opt_find_locked(k);
  return o ? o->v : nullptr;  // a missing value counts as absent
}

bool opt_is_locked(const char *k, const char *value) QNFTPC_REQUIRES(g_lock) {
  const char *v = opt_locked(k);
  return v && strcmp(v, value) == 0;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

// Reads a decimal number the lenient way options and REST are read:
// leading blanks and a sign, digits up to the first other byte, no digits
// reads as 0. Values beyond the 64-bit range saturate instead of wrapping.
int64_t read_number(const char *s) {
  std::string_view v = s;
  while (!v.empty() && is_blank(v[0])) v.remove_prefix(1);
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  uint64_t n = 0;
  for (char c : v) {  // bounded by the text; saturates at INT64_MAX
    if (c < '0' || c > '9') break;
    uint64_t d = uint64_t(c - '0');
    n = n > (uint64_t(INT64_MAX) - d) / 10 ? uint64_t(INT64_MAX) : n * 10 + d;
  }
  return neg ? -int64_t(n) : int64_t(n);
}

// Option k as a number, dflt when absent or empty; the caller holds g_lock.
int64_t opt_ll(const char *k, int64_t dflt) QNFTPC_REQUIRES(g_lock) {
  const char *v = opt_locked(k);
  if (!v || !*v) return dflt;
  return read_number(v);
}

// Sets, replaces or (v NULL) removes option k; 0 or -1 (memory). The caller
// holds g_lock.
int set_opt_locked(const char *k, const char *v) QNFTPC_REQUIRES(g_lock) {
  fopt *o = opt_find_locked(k);
  if (!v) {
    if (!o) return 0;
    free(o->k);
    free(o->v);
    *o = g_opts[--g_on];  // the last entry moves into the freed place
    return 0;
  }
  char *nv = qnftpc_strdup(v);
  if (!nv) return -1;
  if (o) {
    free(o->v);
    o->v = nv;
    return 0;
  }
  char *nk = qnftpc_strdup(k);
  if (!nk || !grow(&g_opts, g_on, &g_ocap, 8)) {
    free(nk);
    free(nv);
    return -1;
  }
  g_opts[g_on++] = fopt{nk, nv};
  return 0;
}

// Builds the absolute normal path of a command argument against the
// directory cwd: "." dropped, ".." climbs but never above the root. NULL
// only when memory runs out.
char *abs_path(const char *cwd, const char *arg) {
  if (!arg || !*arg) return qnftpc_strdup(cwd);
  buf_guard joined;
  const char *src = arg;
  if (arg[0] != '/') {
    if (qnftpc_path_join(joined.get(), cwd, arg) != 0) return nullptr;
    src = joined.c_str();
  }
  buf_guard out;
  if (qnftpc_buf_add(out.get(), "", 0) != 0) return nullptr;
  std::string_view rest = src;
  while (!rest.empty()) {  // one segment per turn; the text bounds it
    size_t cut = rest.find('/');
    std::string_view seg = rest.substr(0, cut);
    rest.remove_prefix(cut == rest.npos ? rest.size() : cut + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      std::string_view built(out.b.p, out.b.n);
      size_t last = built.rfind('/');
      out.b.n = last == built.npos ? 0 : last;
      out.b.p[out.b.n] = '\0';
      continue;
    }
    if (qnftpc_buf_add(out.get(), "/", 1) != 0 ||
        qnftpc_buf_add(out.get(), seg.data(), seg.size()) != 0)
      return nullptr;
  }
  if (out.b.n == 0 && qnftpc_buf_add(out.get(), "/", 1) != 0) return nullptr;
  return out.release();
}

// The node that path leads to after following links, or NULL. *real, when
// given, points at that node's path (valid while g_lock is held). The
// caller holds g_lock.
const fnode *resolve_locked(const char *path, const char **real)
    QNFTPC_REQUIRES(g_lock) {
  if (real) *real = nullptr;
  c_ptr<char> cur;  // owns the current path once a link was followed
  const char *p = path;
  for (int links = 0;; ++links) {  // at most k_max_links links are followed
    size_t n = strlen(p);
    if (n > k_max_path || strcmp(p, "/") == 0) return nullptr;
    const fnode *nd = node_find_locked(p, n);
    if (!nd) return nullptr;
    if (nd->kind != 2) {
      if (real) *real = nd->path;
      return nd;
    }
    if (links == k_max_links || !nd->link) return nullptr;
    // A relative target is relative to the link's own directory.
    std::string_view lp = nd->path;
    size_t slash = lp.rfind('/');
    c_ptr<char> dir(slash == 0 || slash == lp.npos
                        ? qnftpc_strdup("/")
                        : qnftpc_strndup(nd->path, slash));
    if (!dir) return nullptr;
    char *next = abs_path(dir.get(), nd->link);
    if (!next) return nullptr;
    cur.reset(next);
    p = next;
  }
}

// ---- counters and protocol log ----

// The caller holds g_lock. verb is already upper case, at most 15 bytes.
void count_locked(std::string_view verb) QNFTPC_REQUIRES(g_lock) {
  ++g_total;
  for (int i = 0; i < g_ncounts; ++i) {
    if (verb == g_counts[i].verb) {
      ++g_counts[i].n;
      return;
    }
  }
  if (g_ncounts == k_max_verbs) return;  // counted in the total only
  fcount &c = g_counts[g_ncounts++];
  memcpy(c.verb, verb.data(), verb.size());
  c.verb[verb.size()] = '\0';
  c.n = 1;
}

// Appends one log line (prefix, n bytes of text, "\n") while the log is at
// or below its mark; a line that starts there is written whole. The caller
// holds g_lock.
void log_locked(const char *prefix, const char *text, size_t n)
    QNFTPC_REQUIRES(g_lock) {
  if (g_log.n > k_log_mark) return;
  size_t old = g_log.n;
  if (qnftpc_buf_adds(&g_log, prefix) != 0 ||
      qnftpc_buf_add(&g_log, text, n) != 0 ||
      qnftpc_buf_add(&g_log, "\n", 1) != 0) {
    if (g_log.p) {  // never leave half a line behind
      g_log.n = old;
      g_log.p[old] = '\0';
    }
  }
}

void log_line(const char *prefix, const char *text, size_t n) {
  mutex_guard g(&g_lock);
  log_locked(prefix, text, n);
}

void log_str(const char *text) { log_line("", text, strlen(text)); }

}  // namespace qnftpc::fake

// ---- content generator ----

namespace qnftpc {

uint64_t seed_of(const char *path) {
  return qnftpc_fnv1a(k_seed_start, path, strlen(path));
}

uint8_t fbyte(uint64_t seed, int64_t i) {
  // wraps at 2^64 by design
  return uint8_t(qnftpc_mix64(seed + uint64_t(i) * k_splitmix_gamma));
}

}  // namespace qnftpc

size_t qnftpc_fxfer_read(const qnftpc_fxfer *x, int64_t pos, void *out,
                         size_t n) {
  if (!x || !out || pos < 0) return 0;
  if (!x->is_file) {
    if (!x->buf || uint64_t(pos) >= x->len) return 0;
    size_t k = x->len - size_t(pos);
    if (k > n) k = n;
    memcpy(out, x->buf + pos, k);
    return k;
  }
  int64_t total = x->end - x->start;
  if (pos >= total) return 0;
  uint64_t left = uint64_t(total - pos);
  size_t k = left < n ? size_t(left) : n;
  uint8_t *o = static_cast<uint8_t *>(out);
  for (size_t i = 0; i < k; ++i)
    o[i] = qnftpc::fbyte(x->seed, x->start + pos + int64_t(i));
  return k;
}

void qnftpc_fxfer_free(qnftpc_fxfer *x) {
  if (!x) return;
  free(x->buf);
  *x = qnftpc_fxfer{};
  x->drop_after = -1;
}

int qnftpc_fake_option(const char *key, char *out, size_t n) {
  if (!key) return 0;
  mutex_guard g(&g_lock);
  const char *v = opt_locked(key);
  if (!v) return 0;
  if (out && n > 0) {
    size_t k = strlen(v);
    if (k > n - 1) k = n - 1;
    memcpy(out, v, k);
    out[k] = '\0';
  }
  return 1;
}

// ---- exports ----

void qnftpc_fake_clear(void) {
  mutex_guard g(&g_lock);
  for (size_t i = 0; i < g_on; ++i) {
    free(g_opts[i].k);
    free(g_opts[i].v);
  }
  for (size_t i = 0; i < g_nn; ++i) {
    free(g_nodes[i].path);
    free(g_nodes[i].link);
  }
  for (size_t i = 0; i < g_ln; ++i) {
    free(g_lists[i].path);
    free(g_lists[i].raw);
  }
  free(g_opts);
  free(g_nodes);
  free(g_lists);
  g_opts = nullptr;
  g_nodes = nullptr;
  g_lists = nullptr;
  g_on = g_ocap = g_nn = g_ncap = g_ln = g_lcap = 0;
  memset(g_counts, 0, sizeof g_counts);
  g_ncounts = 0;
  g_total = 0;
  qnftpc_buf_free(&g_log);
}

extern "C" QNFTPC_API int qnftpc_fake_add(const char *path, int32_t kind,
                                          int64_t size, int64_t mtime_unix,
                                          const char *link_target) noexcept {
  if (!path || path[0] != '/' || kind < 0 || kind > 2) return QNFTPC_E_ARG;
  if ((kind == 2 && !link_target) || (kind == 0 && size < 0))
    return QNFTPC_E_ARG;
  // The server's own path: a '\' in it is a byte of a name, as on the
  // Unix servers this one stands in for.
  buf_guard norm;
  if (qnftpc_raw_path_norm(path, norm.get()) != 0) return QNFTPC_E_ARG;
  mutex_guard g(&g_lock);
  if (add_locked(norm.c_str(), kind, size, mtime_unix, link_target) != 0)
    return QNRCH_E_PROTOCOL;
  return 0;
}

extern "C" QNFTPC_API int qnftpc_fake_set(const char *key,
                                          const char *value) noexcept {
  if (!key || !*key) return QNFTPC_E_ARG;
  mutex_guard g(&g_lock);
  return set_opt_locked(key, value) == 0 ? 0 : QNRCH_E_PROTOCOL;
}

extern "C" QNFTPC_API int qnftpc_fake_listing(const char *path,
                                              const char *raw) noexcept {
  if (!path || !raw) return QNFTPC_E_ARG;
  // Only a path already in normal form can name a directory node; another
  // spelling is kept as given (it never matches) and adds no node, so the
  // tree keeps holding normal paths only.
  buf_guard norm;
  bool normal = qnftpc_raw_path_norm(path, norm.get()) == 0 &&
                strcmp(norm.c_str(), path) == 0;
  c_ptr<char> text(qnftpc_strdup(raw));
  if (!text) return QNRCH_E_PROTOCOL;
  mutex_guard g(&g_lock);
  flisting *hit = nullptr;
  for (size_t i = 0; i < g_ln && !hit; ++i)
    if (strcmp(g_lists[i].path, path) == 0) hit = &g_lists[i];
  if (hit) {
    free(hit->raw);
    hit->raw = text.release();
  } else {
    c_ptr<char> p(qnftpc_strdup(path));
    if (!p || !grow(&g_lists, g_ln, &g_lcap, 8)) return QNRCH_E_PROTOCOL;
    g_lists[g_ln++] = flisting{p.release(), text.release()};
  }
  if (normal && strcmp(path, "/") != 0 &&
      add_locked(path, 1, -1, 0, nullptr) != 0)
    return QNRCH_E_PROTOCOL;
  return 0;
}

extern "C" QNFTPC_API int32_t qnftpc_fake_calls(const char *cmd) noexcept {
  mutex_guard g(&g_lock);
  if (!cmd) return g_total;
  // The same cut as counting: a verb keeps its first 15 characters.
  char want[k_max_verb + 1];
  copy_text(want, sizeof want, cmd);
  for (int i = 0; i < g_ncounts; ++i)
    if (qnftpc_casecmp(g_counts[i].verb, want) == 0) return g_counts[i].n;
  return 0;
}

extern "C" QNFTPC_API const char *qnftpc_fake_log(void) noexcept {
  qnftpc::thread_owns(&g_log_hook);  // before g_lock: nothing goes under it
  mutex_guard g(&g_lock);
  free(t_log);
  t_log = g_log.n ? qnftpc_strndup(g_log.p, g_log.n) : nullptr;
  return t_log ? t_log : "";
}

extern "C" QNFTPC_API int32_t qnftpc_fake_expect(const char *path, int64_t off,
                                                 void *buf,
                                                 int32_t len) noexcept {
  if (!path || !buf || off < 0 || len < 0) return QNFTPC_E_ARG;
  uint64_t seed;
  int64_t size;
  {
    mutex_guard g(&g_lock);
    const char *real = nullptr;
    const fnode *nd = resolve_locked(path, &real);
    if (!nd || nd->kind != 0) return QNRCH_E_NOTFOUND;
    seed = qnftpc::seed_of(real);
    size = nd->size;
  }
  int32_t count = 0;
  if (off < size) count = size - off < len ? int32_t(size - off) : len;
  auto *o = static_cast<uint8_t *>(buf);
  for (int32_t k = 0; k < count; ++k) o[k] = qnftpc::fbyte(seed, off + k);
  return count;
}
