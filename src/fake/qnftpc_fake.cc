// qnftpc_fake.cc: the in-process simulated FTP server. Three layers, top
// down: the process-wide state and its control exports (options, file tree,
// listing overrides, counters, protocol log, generated file contents), the
// command interpreter that answers one control line at a time, and the
// transport record that puts the interpreter behind qnftpc_transport.
#include "fake/qnftpc_fake.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <cstdint>
#include <string_view>

using qnftpc::copy_text;

namespace {

using qnftpc::buf_guard;
using qnftpc::c_ptr;
using qnftpc::mutex_guard;

// ---- records and constants ----

struct fopt {
  char *k;  // unique, compared exactly
  char *v;
};

struct fnode {
  char *path;     // normal absolute path, never "/"
  int32_t kind;   // 0 file, 1 directory, 2 symbolic link
  int64_t size;   // -1 for a directory or link
  int64_t mtime;  // Unix seconds
  char *link;     // target of a link, else NULL
};

struct flisting {
  char *path;  // exactly as the host gave it
  char *raw;   // the whole listing body
};

struct fcount {
  char verb[16];
  int32_t n;
};

constexpr size_t k_log_mark = 262143;  // appends start only at or below this
constexpr int k_max_verbs = 64;
constexpr size_t k_max_verb = 15;
constexpr int k_max_links = 7;
constexpr int k_max_conns = 64;
constexpr int32_t k_port_base = 40000;
constexpr int32_t k_port_span = 20000;
constexpr const char *k_default_ip = "192.0.2.21";
constexpr const char *k_default_greeting = "220 (qnftpc fake FTP server)\r\n";
constexpr const char *k_530 = "530 Please login with USER and PASS.\r\n";
constexpr const char *k_500 = "500 Unknown command.\r\n";
constexpr const char *k_425 = "425 Use PORT or PASV first.\r\n";

// Any fixed value will do; it only has to be the same everywhere a seed is
// used (file contents, transfers, EPLF identifiers).
constexpr uint64_t k_seed_start = 0x716e667470632d66ull;  // "qnftpc-f"

const char *const k_writes[] = {"STOR", "APPE", "STOU", "DELE", "RMD",
                                "XRMD", "MKD",  "XMKD", "RNFR", "RNTO",
                                "SITE", "MFMT", "MFF",  nullptr};

const char *const k_months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// ---- process-wide state ----
// Lock rules: g_lock guards every variable of this block. It is one of the
// transport's innermost locks (the library's lock rules, at the top of
// qnftpc_pool.cc): the interpreter runs under a held session, never
// under the engine lock, and never calls back into the engine.
constinit qnftpc_lock_t g_lock = QNFTPC_LOCK_INIT;
constinit fopt *g_opts QNFTPC_GUARDED_BY(g_lock) = nullptr;
constinit size_t g_on QNFTPC_GUARDED_BY(g_lock) = 0;
constinit size_t g_ocap QNFTPC_GUARDED_BY(g_lock) = 0;
constinit fnode *g_nodes QNFTPC_GUARDED_BY(g_lock) = nullptr;
constinit size_t g_nn QNFTPC_GUARDED_BY(g_lock) = 0;
constinit size_t g_ncap QNFTPC_GUARDED_BY(g_lock) = 0;
constinit flisting *g_lists QNFTPC_GUARDED_BY(g_lock) = nullptr;
constinit size_t g_ln QNFTPC_GUARDED_BY(g_lock) = 0;
constinit size_t g_lcap QNFTPC_GUARDED_BY(g_lock) = 0;
constinit fcount g_counts[k_max_verbs] QNFTPC_GUARDED_BY(g_lock) = {};
constinit int32_t g_ncounts QNFTPC_GUARDED_BY(g_lock) = 0;
constinit int32_t g_total QNFTPC_GUARDED_BY(g_lock) = 0;
constinit qnftpc_buf g_log QNFTPC_GUARDED_BY(g_lock) = {};
// Draws so far, kept modulo the port span so it never overflows; a reset
// leaves it alone, so ports keep moving for the life of the process.
constinit int32_t g_port_seq QNFTPC_GUARDED_BY(g_lock) = 0;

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

size_t first_line_len(const char *s) { return strcspn(s, "\r\n"); }

// ---- date and number formatting ----

struct civil {
  int64_t y;
  int mo, d, h, mi, s;
};

// Splits Unix seconds (negative taken as 0) into a UTC date in the
// proleptic Gregorian calendar (days-from-civil inverse, era based).
civil split_time(int64_t t) {
  if (t < 0) t = 0;
  int64_t days = t / 86400, secs = t % 86400;
  int64_t z = days + 719468;
  int64_t era = z / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  civil c = {};
  c.d = int(doy - (153 * mp + 2) / 5 + 1);
  c.mo = int(mp < 10 ? mp + 3 : mp - 9);
  c.y = yoe + era * 400 + (c.mo <= 2 ? 1 : 0);
  c.h = int(secs / 3600);
  c.mi = int(secs / 60 % 60);
  c.s = int(secs % 60);
  return c;
}

QNFTPC_PRINTF(1, 2) char *fmt(const char *f, ...) {
  va_list ap;
  va_start(ap, f);
  char tmp[512];
  int n = vsnprintf(tmp, sizeof tmp, f, ap);
  va_end(ap);
  if (n < 0) return nullptr;
  if (size_t(n) < sizeof tmp) return qnftpc_strdup(tmp);
  c_ptr<char> big(static_cast<char *>(malloc(size_t(n) + 1)));
  if (!big) return nullptr;
  va_start(ap, f);
  vsnprintf(big.get(), size_t(n) + 1, f, ap);
  va_end(ap);
  return big.release();
}

// Owned concatenation of three texts (b NULL reads as ""); NULL on memory.
char *cat3(const char *a, const char *b, const char *c) {
  buf_guard o;
  if (qnftpc_buf_adds(o.get(), a) != 0 ||
      qnftpc_buf_adds(o.get(), b ? b : "") != 0 ||
      qnftpc_buf_adds(o.get(), c) != 0)
    return nullptr;
  return o.release();
}

}  // namespace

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

// ---- command interpreter ----

namespace {

// One command line being answered. arg is NULL when the verb did not end
// at a space.
struct cmd {
  qnftpc_fsrv *f;
  const char *verb;
  const char *arg;
  int data_ready;
  qnftpc_fxfer *x;
  char **final;
};

using verb_fn = char *(*)(cmd &c);
struct verb_row {
  const char *verb;  // NULL marks the login-required line, then the end
  verb_fn run;
};

char *v_write(cmd &) {
  return qnftpc_strdup(
      "550 Permission denied (the fake server is read-only).\r\n");
}

char *v_quit(cmd &c) {
  c.f->quit = 1;
  return qnftpc_strdup("221 Goodbye.\r\n");
}

char *v_auth(cmd &c) QNFTPC_REQUIRES(g_lock) {
  if (opt_ll("tls", 0) != 0 && c.arg && qnftpc_casecmp(c.arg, "TLS") == 0) {
    c.f->auth_pending = 1;
    return qnftpc_strdup("234 Proceed with negotiation.\r\n");
  }
  return qnftpc_strdup(k_530);
}

char *v_user(cmd &c) QNFTPC_REQUIRES(g_lock) {
  c.f->logged_in = 0;
  if (opt_ll("require_tls", 0) != 0 && !c.f->tls_on)
    return qnftpc_strdup("530 Non-anonymous sessions must use encryption.\r\n");
  copy_text(c.f->user, sizeof c.f->user, c.arg ? c.arg : "");
  const char *want = opt_locked("user");
  if (!want) want = "fakeuser";
  // "anonymous" is compared exactly, case included: "Anonymous" is an
  // ordinary user name here.
  c.f->user_ok =
      c.arg && (strcmp(c.arg, want) == 0 || (strcmp(c.arg, "anonymous") == 0 &&
                                             opt_ll("anonymous", 0) != 0));
  return qnftpc_strdup("331 Please specify the password.\r\n");
}

char *v_pass(cmd &c) QNFTPC_REQUIRES(g_lock) {
  const char *want = opt_locked("pass");
  if (!want) want = "mock-gatecode-9";
  bool ok = c.f->user_ok &&
            (strcmp(c.f->user, "anonymous") == 0 ||
             (c.arg && (strcmp(want, "*") == 0 || strcmp(want, c.arg) == 0)));
  if (!ok) return qnftpc_strdup("530 Login incorrect.\r\n");
  c.f->logged_in = 1;
  return qnftpc_strdup("230 Login successful.\r\n");
}

char *v_feat(cmd &) QNFTPC_REQUIRES(g_lock) {
  if (opt_is_locked("feat", "none")) return qnftpc_strdup(k_500);
  buf_guard b;
  bool ok = qnftpc_buf_adds(b.get(), "211-Features:\r\n") == 0;
  if (const char *feat = opt_locked("feat")) {
    std::string_view rest = feat;
    while (ok && !rest.empty()) {  // one piece per comma; no trailing piece
      size_t cut = rest.find(',');
      std::string_view piece = rest.substr(0, cut);
      rest.remove_prefix(cut == rest.npos ? rest.size() : cut + 1);
      ok = qnftpc_buf_add(b.get(), " ", 1) == 0 &&
           qnftpc_buf_add(b.get(), piece.data(), piece.size()) == 0 &&
           qnftpc_buf_add(b.get(), "\r\n", 2) == 0;
    }
  } else {
    // Listed even when "epsv", "rest" or "size" turn the commands off, as
    // servers that advertise more than they serve do.
    ok = ok && qnftpc_buf_adds(
                   b.get(), " EPSV\r\n PASV\r\n REST STREAM\r\n SIZE\r\n") == 0;
    if (ok && opt_ll("utf8", 1) != 0)
      ok = qnftpc_buf_adds(b.get(), " UTF8\r\n") == 0;
    if (ok &&
        (opt_is_locked("dialect", "mlsd") || opt_ll("mlsd_broken", 0) != 0))
      ok =
          qnftpc_buf_adds(b.get(), " MLST type*;size*;modify*;perm*;\r\n") == 0;
    if (ok && opt_ll("tls", 0) != 0)
      ok = qnftpc_buf_adds(b.get(), " AUTH TLS\r\n PBSZ\r\n PROT\r\n") == 0;
  }
  if (!ok || qnftpc_buf_adds(b.get(), "211 End\r\n") != 0) return nullptr;
  return b.release();
}

char *v_syst(cmd &) QNFTPC_REQUIRES(g_lock) {
  if (opt_is_locked("dialect", "dos"))
    return qnftpc_strdup("215 Windows_NT\r\n");
  return qnftpc_strdup("215 UNIX Type: L8\r\n");
}

char *v_opts(cmd &c) QNFTPC_REQUIRES(g_lock) {
  if (c.arg && qnftpc_casecmp(c.arg, "UTF8 ON") == 0 && opt_ll("utf8", 1) != 0)
    return qnftpc_strdup("200 Always in UTF8 mode.\r\n");
  return qnftpc_strdup("501 Option not understood.\r\n");
}

char *v_noop(cmd &) { return qnftpc_strdup("200 NOOP ok.\r\n"); }

char *v_abor(cmd &c) QNFTPC_REQUIRES(g_lock) {
  if (c.f->abor_silent) {
    // pure-ftpd already answered this ABOR when the transfer broke off.
    c.f->abor_silent = 0;
    return qnftpc_strdup("");
  }
  if (opt_is_locked("abor_style", "pureftpd"))
    return qnftpc_strdup(
        "150 0.301 seconds (measured here), 12.47 Mbytes per second\r\n"
        "226 Since you see this ABOR must've succeeded\r\n");
  if (opt_is_locked("abor_style", "proftpd"))
    return qnftpc_strdup("226 Abort successful\r\n");
  return qnftpc_strdup("225 No transfer to ABOR.\r\n");
}

char *v_pbsz(cmd &c) {
  if (c.f->tls_on) return qnftpc_strdup("200 PBSZ set to 0.\r\n");
  return qnftpc_strdup("503 PBSZ needs a secure connection.\r\n");
}

char *v_prot(cmd &c) {
  if (c.arg && qnftpc_casecmp(c.arg, "P") == 0 && c.f->tls_on) {
    c.f->prot_p = 1;
    return qnftpc_strdup("200 PROT now Private.\r\n");
  }
  return qnftpc_strdup("503 PROT needs a secure connection.\r\n");
}

char *v_type(cmd &) {
  return qnftpc_strdup("200 Switching to Binary mode.\r\n");
}

char *v_cwd(cmd &c) QNFTPC_REQUIRES(g_lock) {
  c_ptr<char> target(abs_path(c.f->cwd, c.arg));
  if (!target) return nullptr;
  if (strcmp(target.get(), "/") == 0) {
    copy_text(c.f->cwd, sizeof c.f->cwd, "/");
    return qnftpc_strdup("250 Directory successfully changed.\r\n");
  }
  const char *real = nullptr;
  const fnode *nd = resolve_locked(target.get(), &real);
  // Landing in the resolved path means CWD into a link to a folder ends in
  // the link's target, as pure-ftpd reports it.
  if (!nd || nd->kind != 1 || strlen(real) >= sizeof c.f->cwd)
    return qnftpc_strdup("550 Failed to change directory.\r\n");
  copy_text(c.f->cwd, sizeof c.f->cwd, real);
  return qnftpc_strdup("250 Directory successfully changed.\r\n");
}

char *v_pwd(cmd &c) {
  return cat3("257 \"", c.f->cwd, "\" is the current directory\r\n");
}

char *v_size(cmd &c) QNFTPC_REQUIRES(g_lock) {
  if (opt_ll("size", 1) == 0)
    return qnftpc_strdup("502 SIZE not implemented.\r\n");
  c_ptr<char> target(abs_path(c.f->cwd, c.arg));
  if (!target) return nullptr;
  const fnode *nd = resolve_locked(target.get(), nullptr);
  if (!nd || nd->kind != 0)
    return qnftpc_strdup("550 Could not get file size.\r\n");
  return fmt("213 %lld\r\n", (long long)nd->size);
}

char *v_rest(cmd &c) QNFTPC_REQUIRES(g_lock) {
  if (opt_ll("rest", 1) == 0)
    return qnftpc_strdup("502 REST not implemented.\r\n");
  int64_t pos = c.arg ? read_number(c.arg) : 0;
  c.f->rest = pos > 0 ? pos : 0;
  return fmt("350 Restart position accepted (%lld).\r\n", (long long)c.f->rest);
}

// Reserves the passive port of the next data connection.
int passive_setup_locked(qnftpc_fsrv *f) QNFTPC_REQUIRES(g_lock) {
  int port = f->next_port;
  if (port == 0) {
    port = k_port_base + g_port_seq;
    g_port_seq = (g_port_seq + 1) % k_port_span;
  }
  f->next_port = 0;
  f->pasv_port = port;
  return port;
}

char *v_epsv(cmd &c) QNFTPC_REQUIRES(g_lock) {
  if (opt_ll("epsv", 1) == 0) return qnftpc_strdup(k_500);
  int port = passive_setup_locked(c.f);
  return fmt("229 Entering Extended Passive Mode (|||%d|)\r\n", port);
}

// Reads "a.b.c.d" the way "%u.%u.%u.%u" would: numbers that cannot be read
// stay 0. Each number takes at most 10 digits.
void read_quad(const char *s, unsigned q[4]) {
  std::string_view v = s;
  q[0] = q[1] = q[2] = q[3] = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (v.empty() || v[0] != '.') return;
      v.remove_prefix(1);
    }
    while (!v.empty() && is_blank(v[0])) v.remove_prefix(1);
    if (!v.empty() && v[0] == '+') v.remove_prefix(1);
    uint64_t n = 0;
    size_t k = 0;
    while (k < v.size() && k < 10 && v[k] >= '0' && v[k] <= '9')
      n = n * 10 + uint64_t(v[k++] - '0');
    if (k == 0) return;
    q[i] = unsigned(n);
    v.remove_prefix(k);
  }
}

char *v_pasv(cmd &c) QNFTPC_REQUIRES(g_lock) {
  int port = passive_setup_locked(c.f);
  const char *ip = opt_locked("pasv_ip");
  if (!ip && c.f->next_ip[0]) ip = c.f->next_ip;
  if (!ip) ip = opt_locked("server_ip");
  if (!ip) ip = k_default_ip;
  unsigned q[4];
  read_quad(ip, q);
  return fmt("227 Entering Passive Mode (%u,%u,%u,%u,%d,%d).\r\n", q[0], q[1],
             q[2], q[3], port / 256, port % 256);
}

}  // namespace

// ---- listing text ----

namespace {

int add_unix_date(qnftpc_buf *b, int64_t t, const civil &c, int64_t now) {
  const char *mon = k_months[c.mo - 1];
  // As in ls -l, recent times show the time of day and the rest the year;
  // recent means the last 180 days, up to one day ahead for clock skew.
  // t is never negative, so the window is tested without passing either
  // end of the 64-bit range.
  bool after_start = now < 15552000 || t > now - 15552000;
  if (after_start && t - 86400 < now)
    return qnftpc_buf_addf(b, "%s %02d %02d:%02d", mon, c.d, c.h, c.mi);
  return qnftpc_buf_addf(b, "%s %02d  %04lld", mon, c.d, (long long)c.y);
}

int add_entry(qnftpc_buf *b, const char *dialect, const fnode &nd,
              const char *name, int64_t now) {
  int64_t t = nd.mtime < 0 ? 0 : nd.mtime;
  civil c = split_time(t);
  long long y = (long long)c.y;
  long long sz = (long long)nd.size;
  const char *link = nd.link ? nd.link : "";
  if (strcmp(dialect, "mlsd") == 0) {
    if (nd.kind == 0)
      return qnftpc_buf_addf(b,
                             "type=file;size=%lld;modify=%04lld%02d%02d%02d%"
                             "02d%02d;perm=r; %s\r\n",
                             sz, y, c.mo, c.d, c.h, c.mi, c.s, name);
    if (nd.kind == 1)
      return qnftpc_buf_addf(
          b, "type=dir;modify=%04lld%02d%02d%02d%02d%02d;perm=el; %s\r\n", y,
          c.mo, c.d, c.h, c.mi, c.s, name);
    return qnftpc_buf_addf(
        b, "type=OS.unix=slink:%s;modify=%04lld%02d%02d%02d%02d%02d; %s\r\n",
        link, y, c.mo, c.d, c.h, c.mi, c.s, name);
  }
  if (strcmp(dialect, "dos") == 0) {
    if (nd.kind == 2) return 0;  // DOS listings have no links
    int h12 = c.h % 12 == 0 ? 12 : c.h % 12;
    const char *ampm = c.h < 12 ? "AM" : "PM";
    int yy = int(c.y % 100);
    if (nd.kind == 0)
      return qnftpc_buf_addf(b, "%02d-%02d-%02d  %02d:%02d%s %20lld %s\r\n",
                             c.mo, c.d, yy, h12, c.mi, ampm, sz, name);
    return qnftpc_buf_addf(
        b, "%02d-%02d-%02d  %02d:%02d%s       <DIR>          %s\r\n", c.mo, c.d,
        yy, h12, c.mi, ampm, name);
  }
  if (strcmp(dialect, "eplf") == 0) {
    if (nd.kind == 2) return 0;
    unsigned long long id = qnftpc::seed_of(nd.path) % 1000000;
    if (nd.kind == 0)
      return qnftpc_buf_addf(b, "+i%llu,m%lld,r,s%lld,\t%s\r\n", id,
                             (long long)t, sz, name);
    return qnftpc_buf_addf(b, "+i%llu,m%lld,/,\t%s\r\n", id, (long long)t,
                           name);
  }
  int rc;
  if (nd.kind == 2) {
    rc = qnftpc_buf_addf(b, "lrwxrwxrwx    1 ftp      ftp      %8lu ",
                         (unsigned long)strlen(link));
  } else {
    bool dir = nd.kind == 1;
    rc = qnftpc_buf_addf(b, "%s    %s ftp      ftp      %8lld ",
                         dir ? "drwxr-xr-x" : "-rw-r--r--", dir ? "2" : "1",
                         dir ? 4096LL : sz);
  }
  if (rc != 0 || add_unix_date(b, t, c, now) != 0) return -1;
  if (nd.kind == 2) return qnftpc_buf_addf(b, " %s -> %s\r\n", name, link);
  return qnftpc_buf_addf(b, " %s\r\n", name);
}

// Builds the listing body of the resolved directory dir into b; 0, or
// non-zero when memory runs out. The caller holds g_lock.
int make_listing_locked(const char *dir, int mlsd, qnftpc_buf *b)
    QNFTPC_REQUIRES(g_lock) {
  const char *dialect = mlsd ? "mlsd" : opt_locked("dialect");
  if (!dialect) dialect = "unix";
  for (size_t i = 0; i < g_ln; ++i)
    if (strcmp(g_lists[i].path, dir) == 0)
      return qnftpc_buf_adds(b, g_lists[i].raw);
  int rc = qnftpc_buf_add(b, "", 0);
  if (rc == 0 && strcmp(dialect, "mlsd") == 0)
    rc = qnftpc_buf_adds(b,
                         "type=cdir;modify=20240101000000;perm=el; .\r\n"
                         "type=pdir;modify=20240101000000;perm=el; ..\r\n");
  else if (rc == 0 && strcmp(dialect, "unix") == 0)
    rc = qnftpc_buf_adds(b, "total 8\r\n");
  if (rc != 0) return rc;
  int64_t now = qnftpc_now();
  size_t dn = strcmp(dir, "/") == 0 ? 0 : strlen(dir);
  for (size_t i = 0; i < g_nn; ++i) {  // children in insertion order
    const fnode &nd = g_nodes[i];
    if (strncmp(nd.path, dir, dn) != 0 || nd.path[dn] != '/') continue;
    const char *name = nd.path + dn + 1;
    if (!*name || strchr(name, '/')) continue;
    if (add_entry(b, dialect, nd, name, now) != 0) return -1;
  }
  return 0;
}

// The directory a listing command names: "/" or a resolved directory
// path. *dir_out borrows from the tree or from *hold.
bool listing_dir_locked(cmd &c, c_ptr<char> *hold, const char **dir_out,
                        bool *oom) QNFTPC_REQUIRES(g_lock) {
  *oom = false;
  // ls-style options such as "-la" are not paths: list the current folder.
  const char *arg = c.arg && c.arg[0] != '-' ? c.arg : nullptr;
  hold->reset(abs_path(c.f->cwd, arg));
  if (!*hold) {
    *oom = true;
    return false;
  }
  if (strcmp(hold->get(), "/") == 0) {
    *dir_out = "/";
    return true;
  }
  const char *real = nullptr;
  const fnode *nd = resolve_locked(hold->get(), &real);
  if (!nd || nd->kind != 1) return false;
  *dir_out = real;
  return true;
}

char *run_listing(cmd &c, int mlsd) QNFTPC_REQUIRES(g_lock) {
  if (mlsd && opt_ll("mlsd_broken", 0) != 0) return qnftpc_strdup(k_500);
  c_ptr<char> hold;
  const char *dir = nullptr;
  bool oom = false;
  if (!listing_dir_locked(c, &hold, &dir, &oom))
    return oom ? nullptr : qnftpc_strdup("550 No such directory.\r\n");
  if (!c.data_ready || c.f->pasv_port == 0) return qnftpc_strdup(k_425);
  buf_guard body;
  if (make_listing_locked(dir, mlsd, body.get()) != 0)
    return qnftpc_strdup("451 Local error.\r\n");  // passive port stays
  c_ptr<char> reply(qnftpc_strdup("150 Here comes the directory listing.\r\n"));
  c_ptr<char> fin(qnftpc_strdup("226 Directory send OK.\r\n"));
  if (!reply || !fin) return nullptr;
  c.f->pasv_port = 0;
  c.x->active = 1;
  c.x->is_file = 0;
  c.x->len = body.b.n;
  c.x->buf = body.release();
  *c.final = fin.release();
  return reply.release();
}

char *v_list(cmd &c) QNFTPC_REQUIRES(g_lock) { return run_listing(c, 0); }
char *v_mlsd(cmd &c) QNFTPC_REQUIRES(g_lock) { return run_listing(c, 1); }

char *v_retr(cmd &c) QNFTPC_REQUIRES(g_lock) {
  c_ptr<char> target(abs_path(c.f->cwd, c.arg));
  int64_t rest = c.f->rest;
  c.f->rest = 0;  // consumed whatever happens next
  if (!target) return nullptr;
  const char *real = nullptr;
  const fnode *nd = resolve_locked(target.get(), &real);
  if (!nd || nd->kind != 0)
    return qnftpc_strdup("550 Failed to open file.\r\n");
  if (!c.data_ready || c.f->pasv_port == 0) return qnftpc_strdup(k_425);
  c_ptr<char> reply(
      fmt("150 Opening BINARY mode data connection for %s (%lld bytes).\r\n",
          c.arg ? c.arg : "", (long long)nd->size));
  c_ptr<char> fin(qnftpc_strdup("226 Transfer complete.\r\n"));
  if (!reply || !fin) return nullptr;
  c.f->pasv_port = 0;
  c.x->active = 1;
  c.x->is_file = 1;
  c.x->seed = qnftpc::seed_of(real);
  c.x->start = rest < nd->size ? rest : nd->size;
  c.x->end = nd->size;
  // Cut arming: "drop_times" transfers (all when negative) get cut.
  int64_t times = opt_ll("drop_times", 1);
  int64_t done = opt_ll("drops_done", 0);
  if (const char *after = opt_locked("drop_after");
      after && (times < 0 || done < times)) {
    c.x->drop_after = *after ? read_number(after) : -1;
    // "fin": the data connection just ends and the transfer is reported
    // complete, as when a relay cuts it cleanly after the server has
    // already pushed the rest into its socket buffers.
    const char *style = opt_locked("drop_style");
    c.x->drop_fin = style && strcmp(style, "fin") == 0     ? 1
                    : style && strcmp(style, "stall") == 0 ? 2
                                                           : 0;
    char num[24];
    snprintf(num, sizeof num, "%lld",
             (long long)(done < INT64_MAX ? done + 1 : done));
    set_opt_locked("drops_done", num);  // no memory: the cut still happens
  }
  *c.final = fin.release();
  return reply.release();
}

const verb_row k_verbs[] = {
    {"QUIT", v_quit}, {"AUTH", v_auth},   {"USER", v_user}, {"PASS", v_pass},
    {"FEAT", v_feat}, {"SYST", v_syst},   {"OPTS", v_opts}, {"NOOP", v_noop},
    {"ABOR", v_abor}, {nullptr, nullptr},  // every verb below needs a login
    {"PBSZ", v_pbsz}, {"PROT", v_prot},   {"TYPE", v_type}, {"CWD", v_cwd},
    {"PWD", v_pwd},   {"SIZE", v_size},   {"REST", v_rest}, {"EPSV", v_epsv},
    {"PASV", v_pasv}, {"LIST", v_list},   {"NLST", v_list}, {"MLSD", v_mlsd},
    {"RETR", v_retr}, {nullptr, nullptr},
};

// Answers a verb from the tables; the caller holds g_lock.
char *dispatch_locked(cmd &c) {
  for (const char *const *w = k_writes; *w; ++w)
    if (strcmp(c.verb, *w) == 0) return v_write(c);
  bool needs_login = false;
  for (const verb_row *r = k_verbs;; ++r) {
    if (!r->verb) {
      if (needs_login) break;
      needs_login = true;
      continue;
    }
    if (strcmp(c.verb, r->verb) != 0) continue;
    if (needs_login && !c.f->logged_in) return qnftpc_strdup(k_530);
    return r->run(c);
  }
  return qnftpc_strdup(c.f->logged_in ? k_500 : k_530);
}

}  // namespace

qnftpc_fsrv *qnftpc_fsrv_new(void) {
  auto *f = static_cast<qnftpc_fsrv *>(calloc(1, sizeof(qnftpc_fsrv)));
  if (f) f->cwd[0] = '/';
  return f;
}

void qnftpc_fsrv_free(qnftpc_fsrv *f) { free(f); }

int qnftpc_fsrv_pasv_port(const qnftpc_fsrv *f) { return f ? f->pasv_port : 0; }

void qnftpc_fsrv_set_pasv_port(qnftpc_fsrv *f, int port, const char *ip) {
  if (!f) return;
  f->next_port = port;
  copy_text(f->next_ip, sizeof f->next_ip, ip ? ip : "");
}

int qnftpc_fsrv_tls(qnftpc_fsrv *f, int on) {
  if (!f || (on && !f->auth_pending)) return -1;
  f->auth_pending = 0;
  f->tls_on = on;
  return 0;
}

char *qnftpc_fsrv_greeting(qnftpc_fsrv *) {
  char text[512];
  if (!qnftpc_fake_option("greeting", text, sizeof text))
    return qnftpc_strdup(k_default_greeting);
  return cat3(text, "", "\r\n");
}

char *qnftpc_fsrv_command(qnftpc_fsrv *f, const char *line, int data_ready,
                          qnftpc_fxfer *xfer, char **final) {
  qnftpc_fxfer scratch_x = {};
  char *scratch_f = nullptr;
  if (!xfer) xfer = &scratch_x;
  if (!final) final = &scratch_f;
  qnftpc_fxfer_free(xfer);
  *final = nullptr;
  if (!f || !line) return nullptr;

  std::string_view l = line;
  size_t sp = l.find(' ');
  size_t vlen = sp == l.npos ? l.size() : sp;
  const char *arg = nullptr;
  if (vlen > k_max_verb) {
    vlen = k_max_verb;  // cut to 15 and no argument
  } else if (sp != l.npos) {
    arg = line + sp + 1;
  }
  char verb[k_max_verb + 1];
  for (size_t i = 0; i < vlen; ++i) {
    char ch = line[i];
    verb[i] = ch >= 'a' && ch <= 'z' ? char(ch - 'a' + 'A') : ch;
  }
  verb[vlen] = '\0';

  mutex_guard g(&g_lock);
  count_locked(std::string_view(verb, vlen));
  if (strcmp(verb, "PASS") == 0)
    log_locked("C: ", "PASS ***", 8);  // the password never reaches the log
  else
    log_locked("C: ", line, l.size());
  ++f->cmds;

  bool drop = false;
  if (opt_find_locked("drop_next")) {
    set_opt_locked("drop_next", nullptr);
    drop = true;
  } else {
    int64_t limit = opt_ll("close_after", 0);
    drop = limit > 0 && f->cmds > limit;
  }
  if (drop) {
    log_locked("S: ", "(connection dropped)", 20);
    return nullptr;
  }

  char key[6 + k_max_verb + 1];
  snprintf(key, sizeof key, "reply.%s", verb);
  char *reply;
  if (const char *over = opt_locked(key)) {
    reply = cat3(over, "", "\r\n");  // the verb's own effect does not happen
  } else {
    cmd c = {f, verb, arg, data_ready, xfer, final};
    reply = dispatch_locked(c);
  }
  if (!reply) {
    qnftpc_fxfer_free(xfer);
    free(*final);
    *final = nullptr;
    free(scratch_f);
    return nullptr;
  }
  log_locked("S: ", reply, first_line_len(reply));
  if (xfer == &scratch_x) qnftpc_fxfer_free(&scratch_x);
  free(scratch_f);
  return reply;
}

char *qnftpc_fsrv_xfer_end(qnftpc_fsrv *f, int completed, int is_file,
                           const char *final) {
  char style[32];
  if (!qnftpc_fake_option("abor_style", style, sizeof style)) style[0] = '\0';
  bool pure = strcmp(style, "pureftpd") == 0;
  if (!final) final = "226 OK\r\n";
  if (!completed) {
    if (!pure) return qnftpc_strdup("426 Failure writing network stream.\r\n");
    // pure-ftpd answers the ABOR that follows right here, so that ABOR
    // itself gets no reply of its own.
    if (f) f->abor_silent = 1;
    return qnftpc_strdup(
        "426 ABORT\r\n226-Transfer aborted\r\n"
        "226 0.302 seconds (measured here), 13.25 Mbytes per second\r\n");
  }
  if (pure && is_file)
    return cat3("150 0.101 seconds (measured here), 9.90 Mbytes per second\r\n",
                final, "");
  return qnftpc_strdup(final);
}

int qnftpc_fsrv_swallows_after_abor(void) {
  char style[32];
  if (!qnftpc_fake_option("abor_style", style, sizeof style)) return 0;
  return strcmp(style, "pureftpd") == 0 ? 1 : 0;
}

// ---- simulated transport ----

namespace {

// One simulated connection, control or data. Lock rules: g_conns guards
// every connection and g_ctls. Every transport operation holds it for its
// whole call (none of them waits), so sessions of different threads never
// meet inside it. g_conns is taken before g_lock; both are innermost
// locks (see the lock rules at the top of qnftpc_pool.cc).
struct fconn {
  int32_t is_data;
  qnftpc_fsrv *f;     // control: owned protocol state
  qnftpc_buf out;     // control: replies queued for the client
  size_t out_pos;     // control: bytes of out already read
  qnftpc_buf in;      // control: the command line being received
  int32_t eof_after;  // control: finished; reads drain out, then end
  fconn *data;        // control: attached data connection, not owned
  fconn *ctl;         // data: owning control connection, not owned
  int32_t port;       // data: port it connected to
  qnftpc_fxfer x;     // data: the transfer being served
  int64_t xpos;       // data: bytes of x served so far
  int32_t x_done;     // data: its end has been reported
  char *final;        // data: reply that completes the transfer
  int32_t stalled;    // control: went silent (stall_verb)
  int32_t woken;      // the wake slot was called: every later call fails
};

constinit qnftpc_lock_t g_conns = QNFTPC_LOCK_INIT;
fconn *g_ctls[k_max_conns] QNFTPC_GUARDED_BY(g_conns);
// Signalled when a connection is woken.
constinit pthread_cond_t g_stall = PTHREAD_COND_INITIALIZER;

// A silent connection (drop_style=stall, stall_verb) waits out the read's
// time-out for real, so that stopping such a wait can be tested: -2 when
// the time is up, -1 once the connection is woken.
int stall_wait(fconn *c, int timeout_ms) QNFTPC_REQUIRES(g_conns) {
  timespec dl = {};
  clock_gettime(CLOCK_REALTIME, &dl);
  int64_t ns = int64_t(dl.tv_nsec) + int64_t(timeout_ms % 1000) * 1000000;
  dl.tv_sec += time_t(timeout_ms / 1000 + ns / 1000000000);
  dl.tv_nsec = long(ns % 1000000000);
  while (!c->woken)
    if (pthread_cond_timedwait(&g_stall, &g_conns.m, &dl) != 0) break;
  return c->woken ? -1 : -2;
}

QNFTPC_PRINTF(3, 4) void set_err(char *err, size_t errcap, const char *f, ...) {
  if (!err || errcap == 0) return;
  va_list ap;
  va_start(ap, f);
  vsnprintf(err, errcap, f, ap);
  va_end(ap);
}

const char *server_ip(char *b, size_t n) {
  if (!qnftpc_fake_option("server_ip", b, n)) copy_text(b, n, k_default_ip);
  return b;
}

bool option_is(const char *key, const char *value) {
  char v[64];
  return qnftpc_fake_option(key, v, sizeof v) && strcmp(v, value) == 0;
}

void fconn_free(fconn *c) {
  qnftpc_fsrv_free(c->f);
  qnftpc_buf_free(&c->out);
  if (c->in.p) qnftpc_wipe(c->in.p, c->in.n);  // a PASS line cut short
  qnftpc_buf_free(&c->in);
  qnftpc_fxfer_free(&c->x);
  free(c->final);
  free(c);
}

// Logs every line of a transfer's end reply, one "S: " line each.
void log_reply_lines(const char *r) {
  mutex_guard g(&g_lock);
  std::string_view s = r;
  while (!s.empty()) {  // each turn consumes at least one byte
    size_t e = s.find_first_of("\r\n");
    if (e == s.npos) e = s.size();
    log_locked("S: ", s.data(), e);
    s.remove_prefix(e);
    if (!s.empty() && s[0] == '\r') s.remove_prefix(1);
    if (!s.empty() && s[0] == '\n') s.remove_prefix(1);
  }
}

// Reports the end of data connection d's transfer on its control
// connection, once.
void data_gone(fconn *d, int aborted) {
  if (!d->ctl || !d->x.active || d->x_done) return;
  fconn *ctl = d->ctl;
  c_ptr<char> r(qnftpc_fsrv_xfer_end(ctl->f, !aborted, d->x.is_file, d->final));
  d->x_done = 1;
  if (!r) return;
  log_reply_lines(r.get());
  qnftpc_buf_adds(&ctl->out, r.get());  // no memory: the client times out
}

int connect_data(fconn *ctl, const char *host, int port, void **conn, char *err,
                 size_t errcap) {
  if (option_is("data_connect", "refuse")) {
    set_err(err, errcap, "Connection refused (fake data_connect=refuse)");
    return -1;
  }
  char ip[64];
  char line[160];
  if (strcmp(host, server_ip(ip, sizeof ip)) != 0) {
    snprintf(line, sizeof line, "D: connect %s:%d unreachable", host, port);
    log_str(line);
    set_err(err, errcap, "No route to host (fake: %s is not the server)", host);
    return -1;
  }
  auto *d = static_cast<fconn *>(calloc(1, sizeof(fconn)));
  if (!d) {
    set_err(err, errcap, "out of memory");
    return -1;
  }
  d->is_data = 1;
  d->ctl = ctl;
  d->port = port;
  d->x.drop_after = -1;
  ctl->data = d;
  snprintf(line, sizeof line, "D: connect %s:%d", host, port);
  log_str(line);
  *conn = d;
  return 0;
}

int connect_control(void **conn, char *err, size_t errcap)
    QNFTPC_REQUIRES(g_conns) {
  if (option_is("connect", "refuse")) {
    set_err(err, errcap, "Connection refused (fake connect=refuse)");
    return -1;
  }
  int slot = -1;
  for (int i = 0; i < k_max_conns && slot < 0; ++i)
    if (!g_ctls[i]) slot = i;
  if (slot < 0) {
    set_err(err, errcap, "fake: too many connections");
    return -1;
  }
  auto *c = static_cast<fconn *>(calloc(1, sizeof(fconn)));
  if (!c || !(c->f = qnftpc_fsrv_new())) {
    free(c);
    set_err(err, errcap, "out of memory");
    return -1;
  }
  c->x.drop_after = -1;
  if (c_ptr<char> hello{qnftpc_fsrv_greeting(c->f)})
    qnftpc_buf_adds(&c->out, hello.get());  // none queued when it fails
  g_ctls[slot] = c;
  log_str("D: connect control");
  *conn = c;
  return 0;
}

int f_connect(void *, const char *host, int port, int, void **conn, char *err,
              size_t errcap) {
  mutex_guard g(&g_conns);
  if (err && errcap) err[0] = '\0';
  if (!conn) {
    set_err(err, errcap, "fake: no place for the connection");
    return -1;
  }
  *conn = nullptr;
  if (!host) host = "";
  // A connection to a control connection's pending passive port is its
  // data connection; anything else is a new control connection.
  for (fconn *c : g_ctls) {
    if (c && !c->data && c->f->pasv_port != 0 && c->f->pasv_port == port)
      return connect_data(c, host, port, conn, err, errcap);
  }
  return connect_control(conn, err, errcap);
}

// Answers the command line now held in c->in. false when the connection
// was dropped (or memory ran out) and the rest of the write is ignored.
bool run_line(fconn *c) {
  size_t n = c->in.n;
  if (n && c->in.p[n - 1] == '\r') --n;  // one trailing CR belongs to CRLF
  if (c->in.p) c->in.p[n] = '\0';
  // stall_verb=VERB: that command is never answered, and the control
  // connection stays silent from then on.
  char stall[16];
  if (c->in.p && qnftpc_fake_option("stall_verb", stall, sizeof stall) &&
      stall[0] && qnftpc_ncasecmp(c->in.p, stall, strlen(stall)) == 0) {
    log_str("D: control connection stalled");
    qnftpc_wipe(c->in.p, c->in.n);
    c->in.n = 0;
    c->stalled = 1;
    return true;
  }
  qnftpc_fxfer x = {};
  x.drop_after = -1;
  char *fin = nullptr;
  c_ptr<char> r(qnftpc_fsrv_command(c->f, c->in.p ? c->in.p : "",
                                    c->data != nullptr, &x, &fin));
  // The line may have been a PASS: leave no password in the buffer.
  if (c->in.p) qnftpc_wipe(c->in.p, c->in.n);
  c->in.n = 0;
  if (!r || qnftpc_buf_adds(&c->out, r.get()) != 0) {
    c->eof_after = 1;
    qnftpc_fxfer_free(&x);
    free(fin);
    return false;
  }
  if (x.active && c->data) {
    fconn *d = c->data;
    qnftpc_fxfer_free(&d->x);
    free(d->final);
    d->x = x;
    d->xpos = 0;
    d->x_done = 0;
    d->final = fin;
  } else {
    qnftpc_fxfer_free(&x);
    free(fin);
  }
  if (c->f->quit) c->eof_after = 1;
  return true;
}

int f_write(void *, void *conn, const void *buf, int len, int) {
  mutex_guard g(&g_conns);
  auto *c = static_cast<fconn *>(conn);
  if (!c || c->is_data || c->eof_after || c->woken) return -1;
  if (len <= 0) return len;
  if (!buf) return -1;
  const char *p = static_cast<const char *>(buf);
  const char *end = p + len;
  while (p < end) {  // one command line per turn
    const char *lf =
        static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
    if (!lf) {
      if (qnftpc_buf_add(&c->in, p, size_t(end - p)) != 0) return -1;
      break;  // a partial line waits for its LF
    }
    if (qnftpc_buf_add(&c->in, p, size_t(lf - p)) != 0) return -1;
    p = lf + 1;
    bool abor = c->in.n >= 4 && qnftpc_ncasecmp(c->in.p, "ABOR", 4) == 0;
    if (!run_line(c)) break;
    // pure-ftpd throws away what a client pipelines after ABOR.
    if (abor && p < end && qnftpc_fsrv_swallows_after_abor()) {
      log_str("D: input after ABOR discarded (pure-ftpd)");
      break;
    }
  }
  return len;
}

int read_data(fconn *d, void *buf, int cap, int timeout_ms)
    QNFTPC_REQUIRES(g_conns) {
  if (!d->ctl) return -1;
  if (!d->x.active) return -2;
  if (d->x.drop_after >= 0) {
    if (d->xpos >= d->x.drop_after) {
      if (d->x.drop_fin == 2) return stall_wait(d, timeout_ms);
      if (d->x.drop_fin) {
        data_gone(d, 0);
        return 0;
      }
      if (!d->x_done) {
        static const char k_cut[] =
            "426 Connection closed; transfer aborted.\r\n";
        d->x_done = 1;
        log_reply_lines(k_cut);
        qnftpc_buf_adds(&d->ctl->out, k_cut);
      }
      return -1;
    }
    int64_t room = d->x.drop_after - d->xpos;
    if (room < cap) cap = int(room);
  }
  size_t k = qnftpc_fxfer_read(&d->x, d->xpos, buf, size_t(cap));
  if (k > 0) {
    d->xpos += int64_t(k);
    return int(k);
  }
  data_gone(d, 0);
  return 0;
}

int f_read(void *, void *conn, void *buf, int cap, int timeout_ms) {
  mutex_guard g(&g_conns);
  auto *c = static_cast<fconn *>(conn);
  if (!c || !buf || cap <= 0 || c->woken) return -1;
  if (c->is_data) return read_data(c, buf, cap, timeout_ms);
  size_t queued = c->out.n - c->out_pos;
  if (queued == 0 && c->stalled) return stall_wait(c, timeout_ms);
  if (queued == 0) return c->eof_after ? 0 : -2;
  size_t k = queued < size_t(cap) ? queued : size_t(cap);
  memcpy(buf, c->out.p + c->out_pos, k);
  c->out_pos += k;
  if (c->out_pos == c->out.n) {
    c->out.n = 0;
    c->out.p[0] = '\0';
    c->out_pos = 0;
  }
  return int(k);
}

void f_close(void *, void *conn) {
  mutex_guard g(&g_conns);
  auto *c = static_cast<fconn *>(conn);
  if (!c) return;
  if (c->is_data) {
    if (c->ctl) {
      data_gone(c, 1);  // a transfer still running was abandoned
      c->ctl->data = nullptr;
    }
  } else {
    if (c->data) c->data->ctl = nullptr;  // its reads now fail
    for (fconn *&slot : g_ctls)
      if (slot == c) slot = nullptr;
  }
  fconn_free(c);
}

int f_peer_ip(void *, void *, char *out, size_t cap) {
  if (!out || cap == 0) return -1;
  server_ip(out, cap);
  return 0;
}

// No encryption happens: the bytes stay as they are and only the protocol
// state records that TLS is on.
int f_start_tls(void *, void *conn, const char *, char *err, size_t errcap) {
  mutex_guard g(&g_conns);
  auto *c = static_cast<fconn *>(conn);
  if (err && errcap) err[0] = '\0';
  if (!c) return -1;
  if (c->woken) {
    set_err(err, errcap, "fake: connection woken");
    return -1;
  }
  if (c->is_data) {
    if (c->ctl && c->ctl->f->prot_p) return 0;
    set_err(err, errcap, "fake: TLS on a data connection without PROT P");
    return -1;
  }
  if (qnftpc_fsrv_tls(c->f, 1) != 0) {
    set_err(err, errcap, "fake: TLS without AUTH TLS");
    return -1;
  }
  log_str("D: TLS on control");
  return 0;
}

// A connect never waits here, so only open connections are woken.
void f_wake(void *, void *conn, void **) {
  if (!conn) return;
  mutex_guard g(&g_conns);
  static_cast<fconn *>(conn)->woken = 1;
  pthread_cond_broadcast(&g_stall);
}

constexpr qnftpc_transport k_fake = {1,         nullptr,     f_connect,
                                     f_write,   f_read,      f_close,
                                     f_peer_ip, f_start_tls, f_wake};

}  // namespace

const qnftpc_transport *qnftpc_fake_transport(void) { return &k_fake; }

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
  buf_guard norm;
  if (qnftpc_path_norm(path, norm.get()) != 0) return QNFTPC_E_ARG;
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
  bool normal = qnftpc_path_norm(path, norm.get()) == 0 &&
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
  mutex_guard g(&g_lock);
  qnftpc::thread_owns(&g_log_hook);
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
