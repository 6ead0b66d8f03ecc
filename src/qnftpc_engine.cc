// qnftpc_engine.cc: the engine's global state (lock, limits, transport
// choice, handle table, session pool), the listing and size calls with one
// re-login, the flat session API, and file handles with ranged reads.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qnftpc_internal.h"

// ---- transport selection, limits and session pool ----
//
// Lock rules: qnftpc_engine_lock guards qnftpc_limits, g_t, g_user_t, g_h,
// g_pool, g_cur, g_lru, every session and every transport call. It is not
// recursive; it is taken before the simulated server's own lock.

constinit qnftpc_lock_t qnftpc_engine_lock = PTHREAD_MUTEX_INITIALIZER;
constinit qnftpc_limits_t qnftpc_limits = {10000, 30000, 3, 1000};

constinit hslot g_h[k_max_handles] = {};
constinit qnftpc_sess *g_pool[k_pool_size] = {};
constinit qnftpc_sess *g_cur = nullptr;
constinit uint64_t g_lru = 0;

namespace {

// The current transport; none means the socket transport.
constinit const qnftpc_transport *g_t = nullptr;
// The library's own copy of a host-supplied record: the host's record need
// not outlive qnftpc_set_transport.
constinit qnftpc_transport g_user_t = {};

bool same_text(const char *a, const char *b) {
  return strcmp(a ? a : "", b ? b : "") == 0;
}

void free_texts(qnftpc_sess *s) {
  free(s->host);
  free(s->user);
  qnftpc_free_secret(s->pass);
  free(s);
}

// Frees the pool in slot order; the caller holds the engine lock.
void clear_pool_locked(void) {
  for (int i = 0; i < k_pool_size; ++i) {
    qnftpc_sess *s = g_pool[i];
    g_pool[i] = nullptr;
    qnftpc::sess_free(s);
  }
  g_cur = nullptr;
}

}  // namespace

const qnftpc_transport *qnftpc_transport_current(void) {
  return g_t ? g_t : qnftpc_sock_transport();
}

void qnftpc_handles_drop_sess(qnftpc_sess *s) {
  if (!s) return;
  for (hslot &h : g_h)
    if (h.used && h.s == s) h.s = nullptr;  // reads then fail cleanly
  if (g_cur == s) g_cur = nullptr;
}

void qnftpc::sess_free(qnftpc_sess *s) {
  if (!s) return;
  qnftpc_handles_drop_sess(s);
  qnftpc_sess_drop(s, 1);
  free_texts(s);
}

void qnftpc_pool_clear(void) { clear_pool_locked(); }

void qnftpc::switch_transport(const qnftpc_transport *t) {
  qnftpc::mutex_guard g(&qnftpc_engine_lock);
  clear_pool_locked();
  g_t = t;
}

int qnftpc::relogin(qnftpc_sess *s, char *msg, size_t mn) {
  qnftpc_sess_drop(s, 0);  // the old connection is broken: no QUIT
  return qnftpc_sess_login(s, msg, mn);
}

int qnftpc_pool_get(const char *host, int port, const char *user,
                    const char *pass, int tls, qnftpc_sess **out, char *msg,
                    size_t mn) {
  *out = nullptr;
  const qnftpc_transport *t = qnftpc_transport_current();
  if (!t) {
    if (msg && mn) snprintf(msg, mn, "no transport");
    return QNRCH_E_NETWORK;
  }
  int32_t want_tls = tls ? 1 : 0;
  for (qnftpc_sess *s : g_pool) {
    if (!s || s->t != t || s->port != port || s->tls != want_tls ||
        qnftpc_casecmp(s->host, host ? host : "") != 0 ||
        !same_text(s->user, user) || !same_text(s->pass, pass))
      continue;
    s->lru = ++g_lru;
    if (!s->alive) {
      int rc = qnftpc_sess_login(s, msg, mn);
      if (rc != 0) return rc;  // stays pooled, to be tried again
    }
    *out = s;
    return 0;
  }

  auto *s = static_cast<qnftpc_sess *>(calloc(1, sizeof(qnftpc_sess)));
  if (!s) {
    if (msg && mn) snprintf(msg, mn, "out of memory");
    return QNRCH_E_PROTOCOL;
  }
  s->host = qnftpc_strdup(host ? host : "");
  s->user = qnftpc_strdup(user ? user : "");
  s->pass = qnftpc_strdup(pass ? pass : "");
  if (!s->host || !s->user || !s->pass) {
    free_texts(s);
    if (msg && mn) snprintf(msg, mn, "out of memory");
    return QNRCH_E_PROTOCOL;
  }
  s->port = port;
  s->tls = want_tls;
  s->t = t;
  int rc = qnftpc_sess_login(s, msg, mn);
  if (rc != 0) {
    qnftpc_sess_drop(s, 0);  // a failed login has closed both; be sure
    free_texts(s);
    return rc;  // a failed new login never evicts anyone
  }
  int slot = -1;
  for (int i = 0; i < k_pool_size && slot < 0; ++i)
    if (!g_pool[i]) slot = i;
  if (slot < 0) {
    slot = 0;
    for (int i = 1; i < k_pool_size; ++i)
      if (g_pool[i]->lru < g_pool[slot]->lru) slot = i;
    qnftpc_sess *old = g_pool[slot];
    g_pool[slot] = nullptr;
    qnftpc::sess_free(old);
  }
  s->lru = ++g_lru;
  g_pool[slot] = s;
  *out = s;
  return 0;
}

extern "C" QNFTPC_API int qnftpc_set_limits(int32_t connect_ms, int32_t io_ms,
                                            int32_t retries,
                                            int32_t retry_delay_ms) noexcept {
  if ((connect_ms != -1 && connect_ms <= 0) || (io_ms != -1 && io_ms <= 0) ||
      (retries != -1 && (retries < 0 || retries > 100)) ||
      (retry_delay_ms != -1 && (retry_delay_ms < 0 || retry_delay_ms > 600000)))
    return QNRCH_E_CONFIG;
  qnftpc::mutex_guard g(&qnftpc_engine_lock);
  if (connect_ms != -1) qnftpc_limits.connect_ms = connect_ms;
  if (io_ms != -1) qnftpc_limits.io_ms = io_ms;
  if (retries != -1) qnftpc_limits.retries = retries;
  if (retry_delay_ms != -1) qnftpc_limits.retry_ms = retry_delay_ms;
  return 0;
}

extern "C" QNFTPC_API int qnftpc_use_sockets(void) noexcept {
  qnftpc::switch_transport(nullptr);
  return 0;
}

extern "C" QNFTPC_API int qnftpc_set_transport(
    const qnftpc_transport *t) noexcept {
  if (!t) return qnftpc_use_sockets();
  if (t->abi == 0 || !t->connect || !t->write || !t->read || !t->close)
    return QNRCH_E_CONFIG;
  qnftpc::mutex_guard g(&qnftpc_engine_lock);
  // The old sessions still use the old record: free them before copying.
  clear_pool_locked();
  g_user_t = *t;
  g_t = &g_user_t;
  return 0;
}

// ---- engine listing and size calls ----

// A pooled session whose server dropped the idle control connection shows
// up as QNRCH_E_NETWORK on its first command; one fresh login answers that.
// Any other failure is final: logging in again cannot make a missing folder
// appear. The caller holds qnftpc_engine_lock.
int qnftpc_eng_list(qnftpc_sess *s, const char *dir_raw, qnftpc_entries *out,
                    char *msg, size_t mn) {
  if (s->alive) {
    int rc = qnftpc_do_list(s, dir_raw, out, msg, mn);
    if (rc != QNRCH_E_NETWORK) return rc;
    qnftpc_entries_free(out);  // a partial listing must not leak into the retry
  }
  int rc = qnftpc::relogin(s, msg, mn);
  if (rc != 0) return rc;
  return qnftpc_do_list(s, dir_raw, out, msg, mn);
}

namespace {

// For servers without SIZE: the file's size is the one its folder's
// listing shows. The folder of "a.mp3" and of "/a.mp3" is "/".
int size_by_listing(qnftpc_sess *s, const char *path_raw, int64_t *size,
                    char *msg, size_t mn) {
  const char *slash = strrchr(path_raw, '/');
  const char *name = slash ? slash + 1 : path_raw;
  qnftpc::c_ptr<char> dir(
      slash && slash != path_raw
          ? qnftpc_strndup(path_raw, size_t(slash - path_raw))
          : qnftpc_strdup("/"));
  if (!dir) {
    snprintf(msg, mn, "out of memory");
    return QNRCH_E_PROTOCOL;
  }
  qnftpc::entries_guard es;
  int rc = qnftpc_do_list(s, dir.get(), es.get(), msg, mn);
  if (rc != 0) return rc;
  // Bounded by the parser's entry limit.
  for (size_t i = 0; i < es.e.n; i++) {
    const qnftpc_entry &e = es.e.v[i];
    if (!e.raw || strcmp(e.raw, name) != 0) continue;
    // folder is also set for a link that the listing's probe found to be
    // a folder: reading it would fail at RETR, so refuse it here.
    if (e.folder) {
      snprintf(msg, mn, "is a folder, not a file");
      return QNRCH_E_NOTFOUND;
    }
    *size = e.size;  // -1 when the listing line gave no size
    if (mn > 0) msg[0] = '\0';
    return 0;
  }
  snprintf(msg, mn, "no such file");
  return QNRCH_E_NOTFOUND;
}

}  // namespace

// The caller holds qnftpc_engine_lock.
int qnftpc_eng_size(qnftpc_sess *s, const char *path_raw, int64_t *size,
                    char *msg, size_t mn) {
  *size = -1;
  int rc = QNRCH_E_NETWORK;  // a session that is not alive logs in first
  if (s->alive) rc = qnftpc_do_size(s, path_raw, size, msg, mn);
  if (rc == QNRCH_E_NETWORK) {
    rc = qnftpc::relogin(s, msg, mn);
    if (rc != 0) return rc;
    rc = qnftpc_do_size(s, path_raw, size, msg, mn);
  }
  if (rc != QNRCH_E_NOTSUPPORTED) return rc;
  return size_by_listing(s, path_raw, size, msg, mn);
}

// ---- flat session API ----

namespace {

// The calling thread's last listing and session text. Plain pointers, so
// no destructor is registered for any host thread; they are replaced by
// the thread's next call and never freed at thread exit.
thread_local char **t_items;
thread_local int32_t t_nitems;
thread_local char *t_session;

constexpr size_t k_msg = 512;

void items_clear() {
  for (int32_t i = 0; i < t_nitems; i++) free(t_items[i]);
  free(t_items);
  t_items = nullptr;
  t_nitems = 0;
}

// A host path (escaped, possibly unnormalised) to the raw bytes sent to
// the server. Normalising first refuses ".." before anything reaches the
// wire; unescaping refuses CR and LF.
int raw_arg(const char *path, char **raw, char *msg, size_t mn) {
  qnftpc::buf_guard norm;
  if (!path || qnftpc_path_norm(path, norm.get()) != 0) {
    snprintf(msg, mn, "bad path (NULL, \"..\", or longer than %u bytes)",
             unsigned(k_max_path));
    return QNRCH_E_CONFIG;
  }
  *raw = qnftpc_path_unescape(norm.c_str(), msg, mn);
  return *raw ? 0 : QNRCH_E_CONFIG;
}

// The start of a listing or an open on the current session: there must be
// one, and the path becomes raw bytes. The caller holds qnftpc_engine_lock.
int cur_path_locked(const char *path, char **raw, char *msg, size_t mn) {
  *raw = nullptr;
  if (!g_cur) {
    snprintf(msg, mn, "not connected");
    return QNFTPC_E_ARG;
  }
  return raw_arg(path, raw, msg, mn);
}

// Removes the current session's password from a message on its way out.
void scrub_cur_locked(char *msg) {
  if (g_cur && g_cur->pass) qnftpc_scrub(msg, g_cur->pass);
}

// A host name goes to the transport unchanged (IPv6 without brackets), so
// refuse only what could never be one: blanks and line ends would corrupt
// the trace and messages, "/" and "@" mean a URL was passed by mistake.
bool host_ok(const char *host) {
  return host && *host && !strpbrk(host, " \t\r\n/@");
}

bool no_line_end(const char *s) { return !s || !strpbrk(s, "\r\n"); }

// Lists the current session's folder into the thread's items and returns
// their count. The caller holds qnftpc_engine_lock and has cleared the
// items; on failure it clears them again.
int list_locked(const char *path, char *msg, size_t mn) {
  char *raw = nullptr;
  int rc = cur_path_locked(path, &raw, msg, mn);
  if (rc != 0) return rc;
  qnftpc::c_ptr<char> dir(raw);
  qnftpc::entries_guard es;
  rc = qnftpc_eng_list(g_cur, dir.get(), es.get(), msg, mn);
  if (rc != 0) return rc;
  size_t room = es.e.n ? es.e.n : 1;
  t_items = static_cast<char **>(calloc(room, sizeof(char *)));
  if (!t_items) {
    snprintf(msg, mn, "out of memory");
    return QNRCH_E_PROTOCOL;
  }
  for (size_t i = 0; i < es.e.n; i++) {
    const qnftpc_entry &e = es.e.v[i];
    if (qnftpc_hidden(e.raw)) continue;
    qnftpc::buf_guard full, json;
    if (qnftpc_path_join(full.get(), dir.get(), e.raw) != 0 ||
        qnftpc_entry_json(json.get(), &e, full.c_str(), g_cur->host,
                          g_cur->port) != 0 ||
        !json.b.p) {
      snprintf(msg, mn, "out of memory");
      return QNRCH_E_PROTOCOL;
    }
    t_items[t_nitems++] = json.release();
  }
  return t_nitems;
}

const char *yn(int v) { return v ? "true" : "false"; }

// Host and user are the caller's bytes as given to qnftpc_connect, and the
// peer may be a cut copy of the host: repaired copies keep the object valid
// UTF-8, as JSON must be.
int json_fixed(qnftpc_buf *b, const char *s) {
  qnftpc::c_ptr<char> t(qnftpc_strdup(s ? s : ""));
  if (!t) return -1;
  qnftpc_utf8_fix(t.get());
  return qnftpc_buf_json_str(b, t.get());
}

// The session object, members in a fixed order. The password is not among
// the fields read here.
int session_text(const qnftpc_sess *s, qnftpc_buf *b) {
  if (qnftpc_buf_addf(b, "{\"connected\":%s,\"host\":", yn(s->alive)) ||
      json_fixed(b, s->host) ||
      qnftpc_buf_addf(b, ",\"port\":%d,\"user\":", int(s->port)) ||
      json_fixed(b, s->user) ||
      qnftpc_buf_addf(b, ",\"tls\":%s,\"peer\":", yn(s->tls)) ||
      json_fixed(b, s->peer) || qnftpc_buf_adds(b, ",\"syst\":") ||
      qnftpc_buf_json_str(b, s->syst))
    return -1;
  if (qnftpc_buf_addf(b,
                      ",\"features\":{\"mlst\":%s,\"utf8\":%s,\"utf8_on\":%s,"
                      "\"size\":%s,\"rest_stream\":%s,\"epsv\":%s,"
                      "\"auth_tls\":%s}",
                      yn(s->f_mlst), yn(s->f_utf8), yn(s->f_utf8_on),
                      yn(s->f_size), yn(s->f_rest), yn(s->f_epsv),
                      yn(s->f_auth_tls)))
    return -1;
  // Dialect names are fixed ASCII words: no escaping needed.
  return qnftpc_buf_addf(
      b,
      ",\"epsv_refused\":%s,\"prot_p\":%s,\"dialect\":\"%s\","
      "\"rejected\":%d,\"transfer\":%s}",
      yn(s->epsv_bad), yn(s->prot_p), qnftpc_dialect_name(s->dialect),
      int(s->rejected), yn(s->xfer));
}

}  // namespace

extern "C" QNFTPC_API int qnftpc_connect(const char *host, int32_t port,
                                         const char *user, const char *pass,
                                         int32_t tls) noexcept {
  if (!host_ok(host) || port < 1 || port > 65535 || !no_line_end(user) ||
      !no_line_end(pass)) {
    qnftpc_publish(QNFTPC_E_ARG, "qnftpc_connect: bad host, port or credential",
                   "");
    return QNFTPC_E_ARG;
  }
  if (!user || !*user) {
    user = "anonymous";
    if (!pass || !*pass) pass = "guestuser@";
  } else if (!pass) {
    pass = "";
  }
  char msg[k_msg] = "";
  int rc;
  {
    qnftpc::mutex_guard g(&qnftpc_engine_lock);
    qnftpc_sess *s = nullptr;
    rc = qnftpc_pool_get(host, port, user, pass, tls, &s, msg, sizeof msg);
    if (rc == 0) g_cur = s;
  }
  qnftpc_scrub(msg, pass);
  qnftpc_publish(rc, msg, "");
  return rc;
}

extern "C" QNFTPC_API int qnftpc_list(const char *path) noexcept {
  items_clear();  // a failing call leaves no items behind
  char msg[k_msg] = "";
  int rc;
  {
    qnftpc::mutex_guard g(&qnftpc_engine_lock);
    rc = list_locked(path ? path : "/", msg, sizeof msg);
    scrub_cur_locked(msg);
  }
  if (rc < 0) items_clear();
  qnftpc_publish(rc < 0 ? rc : 0, msg, "");
  return rc;
}

extern "C" QNFTPC_API const char *qnftpc_item_json(int32_t i) noexcept {
  if (i < 0 || i >= t_nitems) return nullptr;
  return t_items[i];
}

extern "C" QNFTPC_API void qnftpc_disconnect(void) noexcept {
  {
    qnftpc::mutex_guard g(&qnftpc_engine_lock);
    qnftpc_sess *s = g_cur;
    if (s) {
      for (int i = 0; i < k_pool_size; i++)
        if (g_pool[i] == s) g_pool[i] = nullptr;
      qnftpc::sess_free(s);  // QUIT, and its handles are detached
    }
    g_cur = nullptr;
  }
  items_clear();
}

extern "C" QNFTPC_API const char *qnftpc_session_json(void) noexcept {
  qnftpc::buf_guard b;
  int rc;
  {
    qnftpc::mutex_guard g(&qnftpc_engine_lock);
    rc = g_cur ? session_text(g_cur, b.get())
               : qnftpc_buf_adds(b.get(), "{\"connected\":false}");
  }
  free(t_session);
  t_session = rc == 0 ? b.release() : nullptr;
  return t_session ? t_session : "{}";
}

// ---- file handles and ranged reads ----

namespace {

// A forward seek up to this far is served by reading on: on a LAN that is
// cheaper than ABOR, PWD, EPSV, REST and RETR.
constexpr int64_t k_skip_max = 262144;
constexpr int k_skip_chunk = 16384;

// Slot of an open handle; none for a number outside 1..64 or a free slot.
hslot *slot_of(int h) {
  if (h < 1 || h > k_max_handles) return nullptr;
  hslot *slot = &g_h[h - 1];
  return slot->used ? slot : nullptr;
}

// Reads and drops transfer data until the transfer stands at pos. Returns 1
// there, or the read's result (0 at the end of the file, negative on
// failure). Each read moves xfer_pos on by at least one byte, so the loop
// ends within the k_skip_max bytes the caller allows.
int skip_to(qnftpc_sess *s, int64_t pos, char *msg, size_t mn) {
  char scratch[k_skip_chunk];
  while (s->xfer_pos < pos) {
    int64_t left = pos - s->xfer_pos;
    int n = qnftpc_xfer_read(
        s, scratch, left < k_skip_chunk ? int(left) : k_skip_chunk, msg, mn);
    if (n <= 0) return n;
  }
  return 1;
}

// One step of a read: continue, skip or restart the session's transfer,
// then one read into dst.
int read_step(qnftpc_sess *s, const hslot *slot, int h, int64_t pos, char *dst,
              int n, char *msg, size_t mn) {
  if (!s->alive) {
    int rc = qnftpc::relogin(s, msg, mn);
    if (rc != 0) return rc;
  } else if (s->xfer && s->xfer_owner == h && pos >= s->xfer_pos &&
             pos - s->xfer_pos <= k_skip_max) {
    int rc = skip_to(s, pos, msg, mn);
    if (rc <= 0) return rc;
    return qnftpc_xfer_read(s, dst, n, msg, mn);
  }
  // No transfer, another handle's, a backward seek or one too far ahead.
  int rc = qnftpc_start_retr(s, slot->path, pos, h, msg, mn);
  if (rc != 0) return rc;
  return qnftpc_xfer_read(s, dst, n, msg, mn);
}

int open_locked(const char *path, char *msg, size_t mn) {
  char *raw = nullptr;
  int rc = cur_path_locked(path, &raw, msg, mn);
  if (rc != 0) return rc;
  qnftpc::c_ptr<char> path_raw(raw);
  int i = 0;
  while (i < k_max_handles && g_h[i].used) i++;
  if (i == k_max_handles) {
    snprintf(msg, mn, "too many open handles (%d)", k_max_handles);
    return QNFTPC_E_ARG;
  }
  int64_t size = -1;
  rc = qnftpc_eng_size(g_cur, path_raw.get(), &size, msg, mn);
  if (rc != 0) return rc;
  hslot &slot = g_h[i];
  slot.used = 1;
  slot.s = g_cur;
  slot.path = path_raw.release();
  slot.size = size;
  slot.gen++;
  return i + 1;
}

}  // namespace

extern "C" QNFTPC_API int qnftpc_open(const char *path) noexcept {
  char msg[k_msg] = "";
  int rc;
  {
    qnftpc::mutex_guard g(&qnftpc_engine_lock);
    rc = open_locked(path, msg, sizeof msg);
    scrub_cur_locked(msg);
  }
  qnftpc_publish(rc < 0 ? rc : 0, msg, "");
  return rc;
}

extern "C" QNFTPC_API int64_t qnftpc_size(int h) noexcept {
  qnftpc::mutex_guard g(&qnftpc_engine_lock);
  const hslot *slot = slot_of(h);
  return slot ? slot->size : QNFTPC_E_ARG;
}

extern "C" QNFTPC_API int qnftpc_read_at(int h, int64_t off, void *buf,
                                         int32_t len) noexcept {
  if (off < 0 || !buf || len < 0) {
    qnftpc_publish(QNFTPC_E_ARG,
                   "qnftpc_read_at: NULL buffer or negative length / offset",
                   "");
    return QNFTPC_E_ARG;
  }
  char msg[k_msg] = "";
  char *dst = static_cast<char *>(buf);
  int total = 0, attempts = 0, err = 0;
  {
    qnftpc::mutex_guard g(&qnftpc_engine_lock);
    hslot *slot = slot_of(h);
    if (!slot) {
      g.unlock();
      qnftpc_publish(QNFTPC_E_ARG, "bad handle", "");
      return QNFTPC_E_ARG;
    }
    qnftpc_sess *s = slot->s;
    if (!s) {
      g.unlock();
      qnftpc_publish(QNRCH_E_NETWORK,
                     "the handle's connection was closed (disconnect / "
                     "transport change)",
                     "");
      return QNRCH_E_NETWORK;
    }
    const uint32_t gen = slot->gen;
    int want = len;
    // Of unknown size, a file still ends at the largest offset: a server
    // sending on past it must not carry off + total (or xfer_pos) over.
    const int64_t end = slot->size >= 0 ? slot->size : INT64_MAX;
    if (off >= end) {
      want = 0;  // at or past the end: nothing to fetch
    } else if (end - off < want) {
      want = int(end - off);
    }
    // Every pass adds bytes, ends the loop, or uses up one retry, so it
    // runs at most want + retries + 1 times.
    while (total < want) {
      int n = read_step(s, slot, h, off + total, dst + total, want - total, msg,
                        sizeof msg);
      if (n > 0) {
        total += n;
        continue;
      }
      if (n == 0) break;  // end of the file
      if (n != QNRCH_E_NETWORK || attempts >= qnftpc_limits.retries) {
        err = n;
        break;
      }
      if (attempts > 0) {
        int pause = qnftpc_limits.retry_ms;  // read while still locked
        g.unlock();  // never sleep under the engine lock
        qnftpc_sleep_ms(pause);
        g.lock();
        // The handle may have been closed (and its slot reused for another
        // file) or its session released meanwhile: the generation tells a
        // reopened slot from ours, and the old session is not touched.
        slot = slot_of(h);
        if (!slot || slot->gen != gen || slot->s != s) {
          snprintf(msg, sizeof msg, "handle closed during a retry");
          err = QNRCH_E_NETWORK;
          s = nullptr;
          break;
        }
      }
      if (s->xfer && s->xfer_owner == h) {
        char scratch[256];  // keep the failure's own message
        qnftpc_abort_xfer(s, scratch, sizeof scratch);
      }
      attempts++;
      if (!s->alive) qnftpc_sess_drop(s, 0);
    }
    // At the end of the file, take the end of the data and the server's
    // final reply now, so the session's next command need not abort.
    if (err == 0 && slot->size >= 0 && s->alive && s->xfer &&
        s->xfer_owner == h && s->xfer_pos == slot->size) {
      char one, scratch[256];
      qnftpc_xfer_read(s, &one, 1, scratch, sizeof scratch);
    }
    if (s && s->pass) qnftpc_scrub(msg, s->pass);
  }
  if (total > 0 || err == 0) {
    qnftpc_publish(0, nullptr, "");  // bytes delivered win over a later error
    return total;
  }
  if (err == QNRCH_E_NETWORK && attempts > 0) {
    char out[600];
    snprintf(out, sizeof out, "%s (after %d retr%s)", msg, attempts,
             attempts == 1 ? "y" : "ies");
    qnftpc_publish(err, out, "");
  } else {
    qnftpc_publish(err, msg, "");
  }
  return err;
}

extern "C" QNFTPC_API void qnftpc_close(int h) noexcept {
  qnftpc::mutex_guard g(&qnftpc_engine_lock);
  hslot *slot = slot_of(h);
  if (!slot) return;
  qnftpc_sess *s = slot->s;
  if (s && s->xfer && s->xfer_owner == h) {
    char scratch[256];
    qnftpc_abort_xfer(s, scratch, sizeof scratch);
  }
  free(slot->path);
  slot->path = nullptr;
  slot->used = 0;
  slot->s = nullptr;
  slot->size = 0;
  slot->gen++;
}
