// qnftpc_engine.h: the engine layer: transport choice, the pool and its
// holds, handles, the current session, engine calls. Built on the FTP layer.
#ifndef QNFTPC_ENGINE_H
#define QNFTPC_ENGINE_H

#include "ftp/qnftpc_ftp.h"

// The engine lock, and the process-wide limits it guards (the library's
// lock rules are stated once, at the top of qnftpc_pool.cc).
extern qnftpc_lock_t qnftpc_engine_lock;
extern qnftpc_limits_t qnftpc_limits QNFTPC_GUARDED_BY(qnftpc_engine_lock);
namespace qnftpc {
// A copy of qnftpc_limits, for code that does not hold the engine lock
// (it takes it).
qnftpc_limits_t limits_now(void) QNFTPC_EXCLUDES(qnftpc_engine_lock);
}  // namespace qnftpc

// ---- qnftpc_engine: transport choice, pool, handles, engine calls ----

constexpr int k_max_handles = 64;
constexpr int k_pool_size = 8;

const qnftpc_transport *qnftpc_transport_current(void)
    QNFTPC_REQUIRES(qnftpc_engine_lock);
void qnftpc_pool_clear(void) QNFTPC_REQUIRES(qnftpc_engine_lock);

namespace qnftpc {

// The pool's record of a session: the protocol session and what the pool
// knows of it (who holds it, when it was used, its slot). Only the engine
// sees inside it.
struct pool_sess;

// The one way to use a session: a hold, taken from the pool (pool_take,
// or the engine's current-session and handle lookups) and given back to
// it, by the thread that took it (its holder). While a thread holds a
// session, no other thread touches its connections, transfer or features
// (the lock rules at the top of qnftpc_pool.cc). A hold gives its
// session back when it ends, taking the engine lock for that, so a scope
// that holds the engine lock at that point calls release_locked first.
class sess_hold {
 public:
  sess_hold() = default;
  sess_hold(sess_hold &&o) noexcept : p_(o.p_), s_(o.s_), holder_(o.holder_) {
    o.p_ = nullptr;
    o.s_ = nullptr;
    o.holder_ = 0;
  }
  sess_hold &operator=(sess_hold &&o) noexcept QNFTPC_NO_LOCK_CHECK {
    if (this != &o) {
      release();
      p_ = o.p_;
      s_ = o.s_;
      holder_ = o.holder_;
      o.p_ = nullptr;
      o.s_ = nullptr;
      o.holder_ = 0;
    }
    return *this;
  }
  sess_hold(const sess_hold &) = delete;
  sess_hold &operator=(const sess_hold &) = delete;
  ~sess_hold() QNFTPC_NO_LOCK_CHECK { release(); }

  // The protocol session, for the FTP layer's calls.
  qnftpc_sess *get() const { return s_; }
  qnftpc_sess *operator->() const { return s_; }
  explicit operator bool() const { return s_ != nullptr; }
  // The pool's record of it (the engine's).
  pool_sess *pooled() const { return p_; }
  // The mark of the thread that took it (0 when empty).
  uintptr_t holder() const { return holder_; }

  // Gives the session back (nothing when empty). The _locked form is for a
  // caller that holds the engine lock; no network wait follows, except the
  // QUIT of a session disconnected meanwhile, made without the lock.
  void release_locked() QNFTPC_REQUIRES(qnftpc_engine_lock);
  void release() QNFTPC_EXCLUDES(qnftpc_engine_lock);

 private:
  friend struct hold_maker;  // the engine, which alone fills holds
  pool_sess *p_ = nullptr;
  qnftpc_sess *s_ = nullptr;  // inside *p_
  uintptr_t holder_ = 0;
};

// Takes the engine lock itself.
void switch_transport(const qnftpc_transport *t)
    QNFTPC_EXCLUDES(qnftpc_engine_lock);
// A session of that server, logged in, into *out (which must be empty):
// an idle pooled one, else a new login; the engine lock is let go of for
// every login and wait. The caller holds the engine lock and no session.
int pool_take(const char *host, int port, const char *user, const char *pass,
              int tls, sess_hold *out, char *msg, size_t mn)
    QNFTPC_REQUIRES(qnftpc_engine_lock);
}  // namespace qnftpc

// ---- the flat API's work ----
// What the flat session API's exports do, each with one deadline for the
// whole call; the api layer checks their arguments and publishes what they
// hand back. Each takes the engine lock itself, and every message comes
// back with the session's password masked.
namespace qnftpc {
// Logs in (or reuses a pooled session of that server) and makes it the
// current session: 0 or a negative code with the message.
int connect_current(const char *host, int port, const char *user,
                    const char *pass, int tls, char *msg, size_t mn)
    QNFTPC_EXCLUDES(qnftpc_engine_lock);
// Lists the folder path (NULL: "/") of the current session into text
// through w, which is begun here with one text per item (ending in a zero
// byte; their offsets in w->starts): the count of items, or a negative code
// with the message. The caller frees w and text.
int list_current(const char *path, qnftpc_items *w, qnftpc_buf *text, char *msg,
                 size_t mn) QNFTPC_EXCLUDES(qnftpc_engine_lock);
// Ends the current session (its QUIT once no call uses it); the handles
// that read through it fail from then on.
void disconnect_current(void) QNFTPC_EXCLUDES(qnftpc_engine_lock);
// Appends the current session's object to b ({"connected":false} without
// one): 0, or non-zero when it stayed busy beyond the io time-out or
// memory ran out.
int current_json(qnftpc_buf *b) QNFTPC_EXCLUDES(qnftpc_engine_lock);
// Opens path on the current session: the handle (1..k_max_handles), or a
// negative code with the message.
int open_file(const char *path, char *msg, size_t mn)
    QNFTPC_EXCLUDES(qnftpc_engine_lock);
// The size of handle h's file (-1 unknown), QNFTPC_E_ARG for no handle.
int64_t file_size(int h) QNFTPC_EXCLUDES(qnftpc_engine_lock);
// Reads up to len bytes of handle h's file at off into buf: the count (0 at
// the end), or a negative code with the message (at most 600 bytes are
// written, with the retries counted when there were any).
int read_file(int h, int64_t off, void *buf, int32_t len, char *msg, size_t mn)
    QNFTPC_EXCLUDES(qnftpc_engine_lock);
// Closes handle h, stopping a read of it in another thread.
void close_file(int h) QNFTPC_EXCLUDES(qnftpc_engine_lock);
}  // namespace qnftpc

namespace qnftpc {
// Takes the current session of the flat API for the calling thread,
// waiting (within the io time-out and the call's deadline) while another
// thread uses it, into the empty hold *s: 0, QNFTPC_E_ARG "not connected",
// or QNRCH_E_NETWORK "the connection is busy".
int take_current_locked(sess_hold *s, char *msg, size_t mn)
    QNFTPC_REQUIRES(qnftpc_engine_lock);

// The engine's state as tests and diagnostics see it, read through the
// engine rather than its tables: plain facts, and holds taken like any
// other.
// A pooled session as the engine refers to it: one more than its pool slot
// (0 for none) and that slot's generation, bumped each time a session is
// put there, so a reference goes stale the moment its session leaves the
// pool (evicted, disconnected, or the pool emptied).
struct sess_ref {
  int32_t slot;
  uint32_t gen;
  bool operator==(const sess_ref &o) const {
    return slot == o.slot && gen == o.gen;
  }
};
// For a seek on the session cur holds: 1 when another idle session of its
// server is pooled, 2 when none is but a second may be logged in (login
// asked for, allowed and room for it), else 0.
int pool_other_plan_locked(const sess_hold &cur, bool login)
    QNFTPC_REQUIRES(qnftpc_engine_lock);
// Takes an idle pooled session of that server other than not_this into
// *out (empty), without waiting; with none, and login set, logs a second
// one in when allowed (a refusal is remembered for the server). 0 with
// *out filled, 1 when there was none to take, or a failed login's code.
// The caller holds the engine lock and no session.
int pool_take_other(const char *host, int port, const char *user,
                    const char *pass, int tls, sess_ref not_this, bool login,
                    sess_hold *out, char *msg, size_t mn)
    QNFTPC_REQUIRES(qnftpc_engine_lock);
// What the pool knows of one of its sessions (all zero for none).
struct pool_fact {
  sess_ref ref;
  uint64_t lru;      // the pool's use counter when it was last handed out
  bool held;         // a thread holds it
  const char *host;  // as the session was made for; valid under the lock
};
// Of slot i of the pool (0..k_pool_size - 1), of the pooled session r
// refers to, and of a hold's session.
pool_fact pool_at_locked(int i) QNFTPC_REQUIRES(qnftpc_engine_lock);
pool_fact pool_fact_locked(sess_ref r) QNFTPC_REQUIRES(qnftpc_engine_lock);
pool_fact hold_fact_locked(const sess_hold &h)
    QNFTPC_REQUIRES(qnftpc_engine_lock);
// Takes the pooled session r refers to into the empty hold *out: 0, or -1
// when r is stale or another hold has the session.
int hold_pooled_locked(sess_ref r, sess_hold *out)
    QNFTPC_REQUIRES(qnftpc_engine_lock);
// The current session of the flat API ({} when none), and making a pooled
// session current.
sess_ref cur_locked(void) QNFTPC_REQUIRES(qnftpc_engine_lock);
void set_cur_locked(sess_ref r) QNFTPC_REQUIRES(qnftpc_engine_lock);
// The pool's use counter: the lru value of the session used last.
uint64_t lru_clock_locked(void) QNFTPC_REQUIRES(qnftpc_engine_lock);
// Opens handle h (1..k_max_handles) on the pooled session r refers to,
// with no path and no server record, as a test sets one up; qnftpc_close
// frees it.
void handle_attach_locked(int h, sess_ref r, int64_t size)
    QNFTPC_REQUIRES(qnftpc_engine_lock);
// Whether handle h is open, and the pooled session it reads through ({}
// when it has none: evicted, disconnected, switched, or not open).
bool handle_open_locked(int h) QNFTPC_REQUIRES(qnftpc_engine_lock);
sess_ref handle_sess_locked(int h) QNFTPC_REQUIRES(qnftpc_engine_lock);
}  // namespace qnftpc

int qnftpc_eng_list(qnftpc_sess *s, const char *dir_raw, qnftpc_entries *out,
                    char *msg, size_t mn);
int qnftpc_eng_list_items(qnftpc_sess *s, const char *dir_raw,
                          qnftpc_items *items, char *msg, size_t mn);
int qnftpc_eng_size(qnftpc_sess *s, const char *path_raw, int64_t *size,
                    char *msg, size_t mn);
// qnftpc_eng_size for an open, whose first read follows: the passive port
// for its retrieval is asked for with the size.
int qnftpc_eng_open_size(qnftpc_sess *s, const char *path_raw, int64_t *size,
                         char *msg, size_t mn);

#endif  // QNFTPC_ENGINE_H
