// qnftpc_engine.cc: the engine's global state (lock, limits, transport
// choice, handle table, session pool), the listing and size calls with one
// re-login, the flat session API, and file handles with ranged reads.
#include "engine/qnftpc_engine.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "net/qnftpc_net.h"

// ---- the library's lock rules ----
//
// This is the one statement of how the library's threads share its state;
// other comments point here. Three rules keep it free of deadlock, and each
// is what makes the next lock safe to take:
//
// 1. No network wait under the engine lock. qnftpc_engine_lock guards
//    bookkeeping only (qnftpc_limits, the transport choice g_t, g_user_t
//    and g_shim, the handle table g_h and g_opening, the pool g_pool,
//    g_pool_gen, g_pool_epoch, g_all, g_lru and g_switching, the current
//    session g_cur, g_calls, and the owner, hold, lru, next, doomed and
//    pslot fields of every session). Every login, transport call, name
//    lookup and QUIT lets go of it first (`unlocked`); a thread that must
//    wait for a session or a pause waits on g_freed, which lets go of it
//    too.
// 2. Never wait for a session while holding one. A session is held by one
//    thread at a time, through a qnftpc::sess_hold (its owner mark, set and
//    cleared under the engine lock, from taking the session out of the pool
//    to giving it back); only the holder touches its connections, transfer
//    and features, and the other fields of qnftpc_sess follow from that. A
//    holder may take the engine lock briefly, but a call holds at most one
//    session at a time and never waits on g_freed while it holds it:
//    qnftpc_read_at gives its session back before its retry pause and
//    before it looks for another one. A stop (qnftpc_close,
//    qnftpc_disconnect, a transport switch) therefore never waits for a
//    holder either: it marks the held sessions (qnftpc::sess_stop), which
//    wakes the transport call under way, and the holder returns and gives
//    the session back, dropping its woken connections.
// 3. Transports never call back into the library. So the locks inside a
//    transport (g_host_lock around every call into a host-installed
//    transport of abi 1, the simulated server's g_conns and g_lock, the
//    socket transport's list of connects under way, the TLS companion's
//    list lock) are innermost: a transport takes them when a session's
//    holder calls it, or in its wake slot, which qnftpc::sess_stop calls
//    under the engine lock and the session's stopper lock
//    (qnftpc_stopper::mu); holding one, it takes no lock of the library's,
//    and its wake slot never blocks. The stopper lock itself is taken,
//    under the engine lock or none, only to read or set a stop and to call
//    the wake slot.
//
// The engine lock's part of these rules is also written as annotations
// (QNFTPC_GUARDED_BY, QNFTPC_REQUIRES), which clang's thread-safety
// analysis checks (scripts/check_locks.sh, run by the tests).

// ---- transport selection, limits and session pool ----

constinit qnftpc_lock_t qnftpc_engine_lock = QNFTPC_LOCK_INIT;
constinit qnftpc_limits_t qnftpc_limits = k_default_limits;

qnftpc_limits_t qnftpc::limits_now(void) {
  qnftpc::mutex_guard g(&qnftpc_engine_lock);
  return qnftpc_limits;
}

namespace {

// The current transport; none means the socket transport.
constinit const qnftpc_transport *g_t QNFTPC_GUARDED_BY(qnftpc_engine_lock) =
    nullptr;
// The library's own copy of a host-supplied record: the host's record need
// not outlive qnftpc_set_transport.
constinit qnftpc_transport g_user_t QNFTPC_GUARDED_BY(qnftpc_engine_lock) = {};
// What sessions call instead: the host's operations one at a time.
constinit qnftpc_transport g_shim QNFTPC_GUARDED_BY(qnftpc_engine_lock) = {};
constinit qnftpc_lock_t g_host_lock = QNFTPC_LOCK_INIT;

}  // namespace

// The pool's record of a session: the protocol session it wraps, and what
// the pool knows of it. s belongs to the thread that holds the record
// (its owner mark); every other field is guarded by the engine lock.
struct qnftpc::pool_sess {
  qnftpc_sess s;
  // The mark of the thread using it, 0 when idle.
  uintptr_t owner QNFTPC_GUARDED_BY(qnftpc_engine_lock);
  // The pool's use counter when it was last handed out.
  uint64_t lru QNFTPC_GUARDED_BY(qnftpc_engine_lock);
  // The handle (owner id) whose read holds the session, 0 for other work.
  int32_t hold QNFTPC_GUARDED_BY(qnftpc_engine_lock);
  // Released while busy: its user frees it.
  int32_t doomed QNFTPC_GUARDED_BY(qnftpc_engine_lock);
  // One more than the pool slot it is in, 0 when it is not pooled.
  int32_t pslot QNFTPC_GUARDED_BY(qnftpc_engine_lock);
  // Every session the engine made, pooled or not.
  pool_sess *next QNFTPC_GUARDED_BY(qnftpc_engine_lock);
};

namespace {

using qnftpc::pool_sess;
using qnftpc::sess_ref;

// Every session that exists: pooled, logging in, or released while busy.
constinit pool_sess *g_all QNFTPC_GUARDED_BY(qnftpc_engine_lock) = nullptr;
// A transport switch or pool clearing is under way: no session is taken.
constinit int g_switching QNFTPC_GUARDED_BY(qnftpc_engine_lock) = 0;
// Signalled whenever a session is given back or freed.
constinit pthread_cond_t g_freed = PTHREAD_COND_INITIALIZER;

// The address of this stands for the calling thread in owner marks.
thread_local char t_mark;

uintptr_t me() {
  qnftpc::thread_owns(
      nullptr);  // before the first touch of this thread's block
  return reinterpret_cast<uintptr_t>(&t_mark);
}

// ---- the pool, and references to its sessions ----
//
// The pool holds at most k_pool_size logged-in sessions, and knows nothing
// of who refers to them: the current session and every handle name their
// session by a sess_ref, the slot and that slot's generation (bumped each
// time a session is put there), which goes stale the moment the session
// leaves the pool (evicted, disconnected, or the pool emptied).

constinit pool_sess *g_pool[k_pool_size] QNFTPC_GUARDED_BY(
    qnftpc_engine_lock) = {};
constinit uint32_t g_pool_gen[k_pool_size] QNFTPC_GUARDED_BY(
    qnftpc_engine_lock) = {};
// Bumped each time the pool is emptied (a transport switch, or
// qnftpc_pool_clear): what was opened before lost its server for good.
constinit uint32_t g_pool_epoch QNFTPC_GUARDED_BY(qnftpc_engine_lock) = 0;
// The use counter behind every session's lru.
constinit uint64_t g_lru QNFTPC_GUARDED_BY(qnftpc_engine_lock) = 0;

sess_ref ref_of_locked(const pool_sess *s) QNFTPC_REQUIRES(qnftpc_engine_lock) {
  if (!s || s->pslot < 1) return {};
  return {s->pslot, g_pool_gen[s->pslot - 1]};
}

// The pooled session r refers to, NULL once it left the pool.
pool_sess *sess_of_locked(sess_ref r) QNFTPC_REQUIRES(qnftpc_engine_lock) {
  if (r.slot < 1 || r.slot > k_pool_size || g_pool_gen[r.slot - 1] != r.gen)
    return nullptr;
  return g_pool[r.slot - 1];
}

void pool_put_locked(int slot, pool_sess *s)
    QNFTPC_REQUIRES(qnftpc_engine_lock) {
  g_pool[slot] = s;
  g_pool_gen[slot]++;
  s->pslot = slot + 1;
}

void pool_remove_locked(pool_sess *s) QNFTPC_REQUIRES(qnftpc_engine_lock) {
  if (s->pslot < 1) return;
  g_pool[s->pslot - 1] = nullptr;
  s->pslot = 0;
}

// The flat API's current session.
constinit sess_ref g_cur QNFTPC_GUARDED_BY(qnftpc_engine_lock) = {};

// ---- the handle table ----

// The server an open handle reads from, so that a handle whose session the
// pool evicted can log in again. gone is QNFTPC_STOP_DISCONNECT once
// qnftpc_disconnect ended the handle's session, 0 otherwise.
struct hsource {
  char *host;
  char *user;
  char *pass;  // wiped when freed
  int32_t port;
  int32_t tls;
  int32_t gone;
};

// One open file handle: every field guarded by the engine lock, so that
// a pointer to a record (slot_of) is checked wherever it is used.
struct handle_rec {
  hslot v QNFTPC_GUARDED_BY(qnftpc_engine_lock);
  sess_ref sess QNFTPC_GUARDED_BY(qnftpc_engine_lock);  // may be stale
  // g_pool_epoch when the handle was opened: an older one lost its server
  // to a transport switch or a pool clearing.
  uint32_t epoch QNFTPC_GUARDED_BY(qnftpc_engine_lock);
  hsource src QNFTPC_GUARDED_BY(qnftpc_engine_lock);
};

constinit handle_rec g_h[k_max_handles] QNFTPC_GUARDED_BY(
    qnftpc_engine_lock) = {};

// The record of an open handle; none for a number outside 1..64 or a free
// slot.
handle_rec *slot_of(int h) QNFTPC_REQUIRES(qnftpc_engine_lock) {
  if (h < 1 || h > k_max_handles) return nullptr;
  handle_rec *r = &g_h[h - 1];
  return r->v.used ? r : nullptr;
}

// A handle's session went for good: only disconnect and a transport switch
// (or a pool clearing) end a handle's reads; an evicted session is logged
// in again.
bool lost_for_good(const handle_rec &r) QNFTPC_REQUIRES(qnftpc_engine_lock) {
  return r.src.gone == QNFTPC_STOP_DISCONNECT || r.epoch != g_pool_epoch;
}

// A qnftpc_read_at under way, on its thread's stack: the handle (owner id)
// it is for, and the call's deadline (qnftpc_mono_ms). Every session the
// thread takes meanwhile carries both, so that closing the handle finds
// the session to stop. Kept in a list rather than in thread-locals: the
// library's thread-local block stays small enough for the static space
// that dlopen gives it.
struct call_rec {
  uintptr_t mark;
  int32_t hold;
  int64_t deadline;
  call_rec *next;
};
constinit call_rec *g_calls QNFTPC_GUARDED_BY(qnftpc_engine_lock) = nullptr;

// The calling thread's read, or a record of zeros outside one.
call_rec my_call_locked() QNFTPC_REQUIRES(qnftpc_engine_lock) {
  for (const call_rec *c = g_calls; c; c = c->next)
    if (c->mark == me()) return *c;
  return {};
}

// The longest a call may take: connect_ms + io_ms * (retries + 2), as the
// header says.
int64_t call_budget_ms(const qnftpc_limits_t &l) {
  return int64_t(l.connect_ms) + int64_t(l.io_ms) * (int64_t(l.retries) + 2);
}

// Registers the calling thread's call (the handle a read is for, 0 for
// other calls, and the call's deadline) for as long as it runs. Made with
// the engine lock held by g, or with no guard (it then takes the lock
// itself); at its end it takes the lock unless g holds it.
class call_scope {
 public:
  call_scope(qnftpc::mutex_guard *g, int32_t hold, const qnftpc_limits_t &lim)
      QNFTPC_REQUIRES(qnftpc_engine_lock)
      : g_(g) {
    link_locked(hold, lim);
  }
  call_scope() QNFTPC_EXCLUDES(qnftpc_engine_lock) : g_(nullptr) {
    qnftpc::mutex_guard g(&qnftpc_engine_lock);
    link_locked(0, qnftpc_limits);
  }
  call_scope(const call_scope &) = delete;
  call_scope &operator=(const call_scope &) = delete;
  ~call_scope() QNFTPC_NO_LOCK_CHECK {
    const bool held = g_ && g_->held();
    if (!held) pthread_mutex_lock(&qnftpc_engine_lock.m);
    for (call_rec **p = &g_calls; *p; p = &(*p)->next)
      if (*p == &rec_) {
        *p = rec_.next;
        break;
      }
    if (!held) pthread_mutex_unlock(&qnftpc_engine_lock.m);
  }

 private:
  void link_locked(int32_t hold, const qnftpc_limits_t &lim)
      QNFTPC_REQUIRES(qnftpc_engine_lock) {
    rec_.mark = me();
    rec_.hold = hold;
    rec_.deadline = qnftpc_mono_ms() + call_budget_ms(lim);
    rec_.next = g_calls;
    g_calls = &rec_;
  }
  qnftpc::mutex_guard *g_;
  call_rec rec_ = {};
};

// In use by another thread. A thread's own sessions are never busy to it.
bool busy_locked(const pool_sess *s) QNFTPC_REQUIRES(qnftpc_engine_lock) {
  return s->owner != 0 && s->owner != me();
}

// The operation starting now runs with the limits as they are, within
// its call's deadline, and with no stop left over from an earlier one.
void claim_locked(pool_sess *p) QNFTPC_REQUIRES(qnftpc_engine_lock) {
  p->owner = me();
  p->s.lim = qnftpc_limits;
  const call_rec c = my_call_locked();
  p->hold = c.hold;
  p->s.deadline =
      c.deadline ? c.deadline : qnftpc_mono_ms() + call_budget_ms(p->s.lim);
  qnftpc::stop_clear(&p->s);
}

// Lets go of the engine lock for one scope (a network wait), and takes it
// again at the end.
struct QNFTPC_SCOPED_LOCK unlocked {
  unlocked() QNFTPC_RELEASE(qnftpc_engine_lock) QNFTPC_NO_LOCK_CHECK {
    pthread_mutex_unlock(&qnftpc_engine_lock.m);
  }
  unlocked(const unlocked &) = delete;
  unlocked &operator=(const unlocked &) = delete;
  ~unlocked() QNFTPC_RELEASE() QNFTPC_NO_LOCK_CHECK {
    pthread_mutex_lock(&qnftpc_engine_lock.m);
  }
};

timespec deadline_in(int32_t ms) {
  timespec t = {};
  clock_gettime(CLOCK_REALTIME, &t);
  int64_t ns = int64_t(t.tv_nsec) + int64_t(ms % 1000) * 1000000;
  t.tv_sec += time_t(ms / 1000 + ns / 1000000000);
  t.tv_nsec = long(ns % 1000000000);
  return t;
}

// Waits until a session is given back (or a handle closed, or a stop) or
// dl passes; false when the time is up. The caller holds the engine lock
// and looks again either way.
bool wait_locked(const timespec &dl) QNFTPC_REQUIRES(qnftpc_engine_lock) {
  return pthread_cond_timedwait(&g_freed, &qnftpc_engine_lock.m, &dl) == 0;
}

// A deadline no later than the calling thread's call deadline.
timespec wait_deadline(int32_t ms) QNFTPC_REQUIRES(qnftpc_engine_lock) {
  const call_rec c = my_call_locked();
  if (c.deadline > 0) {
    int64_t left = c.deadline - qnftpc_mono_ms();
    if (left < 1) left = 1;
    if (left < ms) ms = int32_t(left);
  }
  return deadline_in(ms);
}

// Whether the handle of the calling thread's read was closed, or lost its
// session to a disconnect or a transport switch: its waits end.
bool hold_ended_locked() QNFTPC_REQUIRES(qnftpc_engine_lock) {
  const int32_t hold = my_call_locked().hold;
  if (!hold) return false;
  int h = hold & 127;
  uint32_t gen = uint32_t(hold) >> 7;
  if (h < 1 || h > k_max_handles) return false;
  const handle_rec *r = slot_of(h);
  if (!r || (r->v.gen & 0xffffffu) != gen) return true;
  return lost_for_good(*r);
}

// What a read whose hold ended says: closed, or detached for good.
const char *hold_end_text() QNFTPC_REQUIRES(qnftpc_engine_lock) {
  const int32_t hold = my_call_locked().hold;
  int h = hold & 127;
  if (h < 1 || h > k_max_handles) return "handle closed during the read";
  const handle_rec *r = slot_of(h);
  if (!r || (r->v.gen & 0xffffffu) != uint32_t(hold) >> 7)
    return "handle closed during the read";
  return "the handle's connection was closed (disconnect / transport change)";
}

void link_locked(pool_sess *s) QNFTPC_REQUIRES(qnftpc_engine_lock) {
  s->next = g_all;
  g_all = s;
}

void unlink_locked(pool_sess *s) QNFTPC_REQUIRES(qnftpc_engine_lock) {
  for (pool_sess **p = &g_all; *p; p = &(*p)->next)
    if (*p == s) {
      *p = s->next;
      break;
    }
  s->next = nullptr;
}

bool same_text(const char *a, const char *b) {
  return strcmp(a ? a : "", b ? b : "") == 0;
}

void free_texts(pool_sess *p) {
  free(p->s.host);
  free(p->s.user);
  qnftpc_free_secret(p->s.pass);
  free(p);
}

// QUIT and free a session nobody else can reach any more; no lock needed.
void destroy(pool_sess *p) {
  qnftpc_sess_drop(&p->s, 1);
  free_texts(p);
}

// The key a session was made for: it never changes after creation.
bool matches(const pool_sess *p, const qnftpc_transport *t, const char *host,
             int port, const char *user, const char *pass, int32_t tls)
    QNFTPC_REQUIRES(qnftpc_engine_lock) {
  const qnftpc_sess &s = p->s;
  return s.t == t && s.port == port && s.tls == tls && !p->doomed &&
         qnftpc_casecmp(s.host, host ? host : "") == 0 &&
         same_text(s.user, user) && same_text(s.pass, pass);
}

// The fields of a host record that its abi has: an older record ends at
// start_tls, so nothing after it is read.
qnftpc_transport known_fields(const qnftpc_transport *user) {
  qnftpc_transport t = {};
  if (user->abi >= 3) {
    t = *user;
  } else {
    memcpy(&t, user, offsetof(qnftpc_transport, wake));
  }
  return t;
}

// Waits for every session in use by another thread to be given back, then
// frees the pool in slot order, its QUITs without the engine lock. With
// install set, t becomes the transport (user: a host record to copy) before
// anyone can take a session again. The caller holds the engine lock.
void clear_locked(bool install, const qnftpc_transport *t,
                  const qnftpc_transport *user)
    QNFTPC_REQUIRES(qnftpc_engine_lock) {
  while (g_switching) pthread_cond_wait(&g_freed, &qnftpc_engine_lock.m);
  g_switching = 1;
  // Whatever refers to the pool's sessions now lost them for good.
  g_pool_epoch++;
  pthread_cond_broadcast(&g_freed);  // a login waiting for a slot gives up
  if (install) {
    // A switch wakes every busy session instead of waiting out its
    // network waits.
    for (pool_sess *s = g_all; s; s = s->next)
      if (busy_locked(s)) qnftpc::sess_stop(&s->s, QNFTPC_STOP_SWITCH);
  }
  // Bounded by the busy operations' return: at once once woken, within
  // their own time-outs on a transport without a wake slot.
  for (;;) {
    bool busy = false;
    for (const pool_sess *s = g_all; s && !busy; s = s->next)
      busy = busy_locked(s);
    if (!busy) break;
    pthread_cond_wait(&g_freed, &qnftpc_engine_lock.m);
  }
  pool_sess *gone[k_pool_size] = {};
  for (int i = 0; i < k_pool_size; ++i) {
    pool_sess *s = g_pool[i];
    if (!s) continue;
    pool_remove_locked(s);
    unlink_locked(s);
    s->owner = me();
    gone[i] = s;
  }
  {
    unlocked u;
    for (pool_sess *s : gone)
      if (s) destroy(s);
  }
  if (install && user && user->abi >= 2) {
    // Declared safe on several connections at once: called directly.
    // Only abi 3 records have the wake field.
    g_user_t = known_fields(user);
    g_t = &g_user_t;
  } else if (install && user) {
    // No session uses the old copy any more: every one was freed above.
    g_user_t = known_fields(user);
    g_shim = g_user_t;
    g_shim.ctx = &g_user_t;
    g_shim.wake = nullptr;  // its waits run under the host lock
    g_shim.connect = [](void *ctx, const char *host, int port, int ms, void **c,
                        char *err, size_t en) {
      auto *u = static_cast<const qnftpc_transport *>(ctx);
      qnftpc::mutex_guard g(&g_host_lock);
      return u->connect(u->ctx, host, port, ms, c, err, en);
    };
    g_shim.write = [](void *ctx, void *c, const void *b, int n, int ms) {
      auto *u = static_cast<const qnftpc_transport *>(ctx);
      qnftpc::mutex_guard g(&g_host_lock);
      return u->write(u->ctx, c, b, n, ms);
    };
    g_shim.read = [](void *ctx, void *c, void *b, int n, int ms) {
      auto *u = static_cast<const qnftpc_transport *>(ctx);
      qnftpc::mutex_guard g(&g_host_lock);
      return u->read(u->ctx, c, b, n, ms);
    };
    g_shim.close = [](void *ctx, void *c) {
      auto *u = static_cast<const qnftpc_transport *>(ctx);
      qnftpc::mutex_guard g(&g_host_lock);
      u->close(u->ctx, c);
    };
    if (user->peer_ip)
      g_shim.peer_ip = [](void *ctx, void *c, char *out, size_t n) {
        auto *u = static_cast<const qnftpc_transport *>(ctx);
        qnftpc::mutex_guard g(&g_host_lock);
        return u->peer_ip(u->ctx, c, out, n);
      };
    if (user->start_tls)
      g_shim.start_tls = [](void *ctx, void *c, const char *sni, char *err,
                            size_t en) {
        auto *u = static_cast<const qnftpc_transport *>(ctx);
        qnftpc::mutex_guard g(&g_host_lock);
        return u->start_tls(u->ctx, c, sni, err, en);
      };
    g_t = &g_shim;
  } else if (install) {
    g_t = t;
  }
  g_switching = 0;
  pthread_cond_broadcast(&g_freed);
}

}  // namespace

const qnftpc_transport *qnftpc_transport_current(void) {
  return g_t ? g_t : qnftpc_sock_transport();
}

namespace qnftpc {
// Fills holds: the engine's lookups are the only way to a held session.
struct hold_maker {
  static void fill(sess_hold *h, pool_sess *p) {
    h->p_ = p;
    h->s_ = &p->s;
    h->holder_ = me();
  }
};
}  // namespace qnftpc

namespace {

// Gives back a session that holder took (claim_locked). A stop that cut a
// call short left a connection that fails every wait: the connections go,
// without QUIT. The session stays pooled and logs in again on its next
// use. A stop that cut nothing is forgotten.
void give_back_locked(pool_sess *p, uintptr_t holder)
    QNFTPC_REQUIRES(qnftpc_engine_lock) {
  const bool cut = p->owner == holder && qnftpc::stop_clear(&p->s);
  if (cut && !p->doomed) {
    unlocked u;
    qnftpc_sess_drop(&p->s, 0);
  }
  if (p->owner == holder) p->owner = 0;
  if (p->doomed) {  // disconnected while in use: nobody else can reach it
    unlink_locked(p);
    unlocked u;
    qnftpc_sess_drop(&p->s, cut ? 0 : 1);
    free_texts(p);
  }
  pthread_cond_broadcast(&g_freed);
}

}  // namespace

void qnftpc::sess_hold::release_locked() {
  pool_sess *p = p_;
  const uintptr_t holder = holder_;
  p_ = nullptr;
  s_ = nullptr;
  holder_ = 0;
  if (p) give_back_locked(p, holder);
}

void qnftpc::sess_hold::release() {
  if (!p_) return;
  qnftpc::mutex_guard g(&qnftpc_engine_lock);
  release_locked();
}

void qnftpc_pool_clear(void) { clear_locked(false, nullptr, nullptr); }

void qnftpc::switch_transport(const qnftpc_transport *t) {
  qnftpc::mutex_guard g(&qnftpc_engine_lock);
  clear_locked(true, t, nullptr);
}

namespace {

constexpr int k_again = 1;  // fresh_locked: look at the pool again

// Logs a new session in, without the engine lock, and pools it: in a free
// slot, else in place of the least recently used idle one; when all eight
// are busy, waits for one until dl. A failed login never evicts anyone.
int fresh_locked(const char *host, int port, const char *user, const char *pass,
                 int32_t tls, const qnftpc_transport *t, const timespec &dl,
                 pool_sess **out, char *msg, size_t mn)
    QNFTPC_REQUIRES(qnftpc_engine_lock) {
  auto *s = static_cast<pool_sess *>(calloc(1, sizeof(pool_sess)));
  if (!s) {
    if (msg && mn) snprintf(msg, mn, "out of memory");
    return QNRCH_E_PROTOCOL;
  }
  qnftpc_sess &ps = s->s;
  ps.host = qnftpc_strdup(host ? host : "");
  ps.user = qnftpc_strdup(user ? user : "");
  ps.pass = qnftpc_strdup(pass ? pass : "");
  if (!ps.host || !ps.user || !ps.pass) {
    free_texts(s);
    if (msg && mn) snprintf(msg, mn, "out of memory");
    return QNRCH_E_PROTOCOL;
  }
  ps.port = port;
  ps.tls = tls;
  ps.t = t;
  pthread_mutex_init(&ps.stop.mu.m, nullptr);
  claim_locked(s);
  link_locked(s);  // counts towards the two per server while logging in
  int rc;
  {
    unlocked u;
    rc = qnftpc_sess_login(&ps, msg, mn);
    if (rc != 0) qnftpc_sess_drop(&ps, 0);  // a failed login has closed both
  }
  if (rc != 0) {
    // A transport switch cut the login short: it starts again on the new
    // transport, as one that finished during the switch does.
    const bool switched = qnftpc::stop_why(&ps) == QNFTPC_STOP_SWITCH;
    unlink_locked(s);
    free_texts(s);
    pthread_cond_broadcast(&g_freed);
    return switched ? k_again : rc;
  }
  for (;;) {
    if (g_switching) break;  // the pool is being emptied: start again
    int slot = -1;
    for (int i = 0; i < k_pool_size && slot < 0; ++i)
      if (!g_pool[i]) slot = i;
    for (int i = 0; i < k_pool_size && slot < 0; ++i)
      if (!busy_locked(g_pool[i])) slot = i;
    if (slot >= 0) {
      for (int i = 0; i < k_pool_size && g_pool[slot]; ++i)
        if (!busy_locked(g_pool[i]) && g_pool[i]->lru < g_pool[slot]->lru)
          slot = i;
      // Whoever referred to the evicted session finds its reference
      // stale; a handle logs in again on its next read.
      pool_sess *old = g_pool[slot];
      if (old) {
        pool_remove_locked(old);
        unlink_locked(old);
        old->owner = me();
      }
      s->lru = ++g_lru;
      pool_put_locked(slot, s);
      *out = s;
      if (old) {
        unlocked u;
        destroy(old);
      }
      return 0;
    }
    if (!wait_locked(dl) && !g_switching) {
      snprintf(msg, mn, "all %d connections are busy", k_pool_size);
      rc = QNRCH_E_NETWORK;
      break;
    }
    if (hold_ended_locked()) {
      snprintf(msg, mn, "%s", hold_end_text());
      rc = QNRCH_E_NETWORK;
      break;
    }
  }
  unlink_locked(s);
  {
    unlocked u;
    destroy(s);
  }
  pthread_cond_broadcast(&g_freed);
  return rc != 0 ? rc : k_again;
}

}  // namespace

namespace {

// pool_take's search; on success *out is claimed by the calling thread.
// The caller holds the engine lock and no session (lock rules 1 and 2);
// the lock is let go of for every login and every wait.
int take_locked(const char *host, int port, const char *user, const char *pass,
                int tls, pool_sess **out, char *msg, size_t mn)
    QNFTPC_REQUIRES(qnftpc_engine_lock) {
  *out = nullptr;
  const int32_t want_tls = tls ? 1 : 0;
  const timespec dl = wait_deadline(qnftpc_limits.io_ms);
  int refused = 0;  // an extra login failed: wait for a busy session now
  char refused_msg[512] = "";
  for (;;) {
    if (hold_ended_locked()) {  // the read this is for was stopped
      if (msg && mn) snprintf(msg, mn, "%s", hold_end_text());
      return QNRCH_E_NETWORK;
    }
    const qnftpc_transport *t = qnftpc_transport_current();
    if (!t) {
      if (msg && mn) snprintf(msg, mn, "no transport");
      return QNRCH_E_NETWORK;
    }
    if (!g_switching) {
      for (pool_sess *s : g_pool) {
        if (!s || busy_locked(s) ||
            !matches(s, t, host, port, user, pass, want_tls))
          continue;
        claim_locked(s);
        s->lru = ++g_lru;
        if (!qnftpc_sess_alive(&s->s)) {
          int rc;
          {
            unlocked u;
            rc = qnftpc_sess_login(&s->s, msg, mn);
          }
          if (rc != 0) {  // stays pooled, to be tried again
            give_back_locked(s, me());
            return rc;
          }
        }
        *out = s;
        return 0;
      }
      // Every match is busy: a second connection to the same server
      // rather than a wait, but never a third.
      int same = 0;
      for (const pool_sess *s = g_all; s; s = s->next)
        if (matches(s, t, host, port, user, pass, want_tls)) same++;
      if (same == 0 || (same < 2 && !refused)) {
        int rc =
            fresh_locked(host, port, user, pass, want_tls, t, dl, out, msg, mn);
        if (rc == 0 || (rc != k_again && same == 0)) return rc;
        if (rc != k_again) {
          // Many servers limit connections per address (421): wait for
          // the busy session instead.
          refused = 1;
          if (msg && mn)
            qnftpc::copy_text(refused_msg, sizeof refused_msg, msg);
        }
        continue;
      }
    }
    if (hold_ended_locked()) {
      if (msg && mn) snprintf(msg, mn, "%s", hold_end_text());
      return QNRCH_E_NETWORK;
    }
    if (!wait_locked(dl) && !g_switching) {
      // One last look: a session may have been given back just now.
      bool idle = false;
      for (const pool_sess *s : g_pool)
        idle = idle || (s && !busy_locked(s) &&
                        matches(s, t, host, port, user, pass, want_tls));
      if (idle) continue;
      if (refused) {
        qnftpc::copy_text(msg, mn, refused_msg);
        return QNRCH_E_NETWORK;
      }
      if (msg && mn)
        snprintf(msg, mn, "all connections to %s:%d are busy", host, port);
      return QNRCH_E_NETWORK;
    }
  }
}

}  // namespace

int qnftpc::pool_take(const char *host, int port, const char *user,
                      const char *pass, int tls, sess_hold *out, char *msg,
                      size_t mn) {
  pool_sess *s = nullptr;
  int rc = take_locked(host, port, user, pass, tls, &s, msg, mn);
  if (rc == 0) hold_maker::fill(out, s);
  return rc;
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
  // The old sessions still use the old record: they are freed first.
  clear_locked(true, nullptr, t);
  return 0;
}

// ---- engine listing and size calls ----

// A pooled session whose server dropped the idle control connection shows
// up as QNRCH_E_NETWORK on its first command; one fresh login answers that.
// Any other failure is final: logging in again cannot make a missing folder
// appear. The caller holds s (not the engine lock: see the lock rules).
int qnftpc_eng_list(qnftpc_sess *s, const char *dir_raw, qnftpc_entries *out,
                    char *msg, size_t mn) {
  if (qnftpc_sess_alive(s)) {
    int rc = qnftpc_do_list(s, dir_raw, out, msg, mn);
    // A data connection that ran out of time had a live server behind it:
    // a fresh login would only wait as long again.
    if (rc != QNRCH_E_NETWORK || qnftpc_list_stalled(s)) return rc;
    qnftpc_entries_free(out);  // a partial listing must not leak into the retry
  }
  int rc = qnftpc::relogin(s, msg, mn);
  if (rc != 0) return rc;
  return qnftpc_do_list(s, dir_raw, out, msg, mn);
}

int qnftpc_eng_list_items(qnftpc_sess *s, const char *dir_raw,
                          qnftpc_items *items, char *msg, size_t mn) {
  if (qnftpc_sess_alive(s)) {
    int rc = qnftpc_do_list_items(s, dir_raw, items, msg, mn);
    if (rc != QNRCH_E_NETWORK) return rc;
    qnftpc_items_reset(items);  // as above: nothing of it reaches the retry
  }
  int rc = qnftpc::relogin(s, msg, mn);
  if (rc != 0) return rc;
  return qnftpc_do_list_items(s, dir_raw, items, msg, mn);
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

// The caller holds s (not the engine lock: see the lock rules).
int qnftpc_eng_size(qnftpc_sess *s, const char *path_raw, int64_t *size,
                    char *msg, size_t mn) {
  *size = -1;
  int rc = QNRCH_E_NETWORK;  // a session that is not alive logs in first
  if (qnftpc_sess_alive(s)) rc = qnftpc_do_size(s, path_raw, size, msg, mn);
  if (rc == QNRCH_E_NETWORK) {
    rc = qnftpc::relogin(s, msg, mn);
    if (rc != 0) return rc;
    rc = qnftpc_do_size(s, path_raw, size, msg, mn);
  }
  if (rc != QNRCH_E_NOTSUPPORTED) return rc;
  return size_by_listing(s, path_raw, size, msg, mn);
}

// ---- the flat API's current session ----

namespace {

constexpr size_t k_msg = 512;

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

}  // namespace

int qnftpc::take_current_locked(sess_hold *s, char *msg, size_t mn) {
  const timespec dl = wait_deadline(qnftpc_limits.io_ms);
  for (;;) {
    pool_sess *cur = sess_of_locked(g_cur);
    if (!cur) {
      snprintf(msg, mn, "not connected");
      return QNFTPC_E_ARG;
    }
    if (!busy_locked(cur)) {
      claim_locked(cur);
      qnftpc::hold_maker::fill(s, cur);
      return 0;
    }
    if (!wait_locked(dl) && (cur = sess_of_locked(g_cur)) && busy_locked(cur)) {
      snprintf(msg, mn, "the connection is busy");
      return QNRCH_E_NETWORK;
    }
  }
}

namespace {

// The start of a listing or an open on the current session: there must be
// one, and the path becomes raw bytes. The caller holds qnftpc_engine_lock;
// *s, once filled, is the caller's to give back.
int cur_path_locked(const char *path, char **raw, qnftpc::sess_hold *s,
                    char *msg, size_t mn) QNFTPC_REQUIRES(qnftpc_engine_lock) {
  *raw = nullptr;
  int rc = qnftpc::take_current_locked(s, msg, mn);
  if (rc != 0) return rc;
  return raw_arg(path, raw, msg, mn);
}

// Removes the session's password from a message on its way out, and gives
// the session back.
void scrub_release(qnftpc::sess_hold *s, char *msg)
    QNFTPC_EXCLUDES(qnftpc_engine_lock) {
  if (!*s) return;
  if ((*s)->pass) qnftpc_scrub(msg, (*s)->pass);
  s->release();
}

// Lists a folder of s, which the caller holds, into w (begun here, with
// text as its out, one text per item) and returns the count of items.
int list_sess(qnftpc_sess *s, const char *raw, qnftpc_items *w,
              qnftpc_buf *text, char *msg, size_t mn) {
  // All items in one text, written while the listing arrives.
  if (qnftpc_items_begin(w, text, raw, s->host, s->port, 0, 1, 0) != 0) {
    snprintf(msg, mn, "out of memory");
    return QNRCH_E_PROTOCOL;
  }
  int rc = qnftpc_eng_list_items(s, raw, w, msg, mn);
  if (rc != 0) return rc;
  return int(w->written);  // below the parser's entry limit
}

}  // namespace

int qnftpc::connect_current(const char *host, int port, const char *user,
                            const char *pass, int tls, char *msg, size_t mn) {
  int rc;
  call_scope call;  // one deadline for the whole call
  {
    qnftpc::mutex_guard g(&qnftpc_engine_lock);
    qnftpc::sess_hold s;
    rc = qnftpc::pool_take(host, port, user, pass, tls, &s, msg, mn);
    if (rc == 0) g_cur = ref_of_locked(s.pooled());
    s.release_locked();
  }
  qnftpc_scrub(msg, pass);
  return rc;
}

int qnftpc::list_current(const char *path, qnftpc_items *w, qnftpc_buf *text,
                         char *msg, size_t mn) {
  int rc;
  qnftpc::sess_hold s;
  char *raw = nullptr;
  call_scope call;  // one deadline for the whole call
  {
    qnftpc::mutex_guard g(&qnftpc_engine_lock);
    rc = cur_path_locked(path ? path : "/", &raw, &s, msg, mn);
  }
  if (rc == 0) rc = list_sess(s.get(), raw, w, text, msg, mn);
  free(raw);
  scrub_release(&s, msg);
  return rc;
}

void qnftpc::disconnect_current(void) {
  qnftpc::mutex_guard g(&qnftpc_engine_lock);
  pool_sess *s = sess_of_locked(g_cur);
  if (s) {
    // The handles reading through it lose it for good.
    for (handle_rec &r : g_h)
      if (r.v.used && r.sess == g_cur) {
        r.sess = {};
        r.src.gone = QNFTPC_STOP_DISCONNECT;
      }
    pool_remove_locked(s);
    if (busy_locked(s)) {
      s->doomed = 1;  // its user frees it when done, at once once woken
      qnftpc::sess_stop(&s->s, QNFTPC_STOP_DISCONNECT);
      pthread_cond_broadcast(&g_freed);  // a wait for it ends
    } else {
      unlink_locked(s);
      s->owner = me();
      {
        unlocked u;
        destroy(s);  // QUIT
      }
      pthread_cond_broadcast(&g_freed);
    }
  }
  g_cur = {};
}

int qnftpc::current_json(qnftpc_buf *b) {
  int rc;
  qnftpc::sess_hold s;
  char msg[k_msg];
  {
    qnftpc::mutex_guard g(&qnftpc_engine_lock);
    rc = qnftpc::take_current_locked(&s, msg, sizeof msg);
  }
  if (rc == QNFTPC_E_ARG)
    rc = qnftpc_buf_adds(b, "{\"connected\":false}");
  else if (rc == 0)
    rc = qnftpc_sess_json(s.get(), b);  // busy beyond the io time-out: "{}"
  s.release();
  return rc;
}

// ---- file handles and ranged reads ----

namespace {

// Free slots kept for an open that is looking up the size.
constinit int32_t g_opening[k_max_handles] QNFTPC_GUARDED_BY(
    qnftpc_engine_lock) = {};

constexpr const char *k_detached =
    "the handle's connection was closed (disconnect / transport change)";
constexpr const char *k_closed_in_retry = "handle closed during a retry";

// The owner mark of a handle's transfers: the number and the slot's
// generation, so a transfer left behind by a closed handle is never taken
// for one of the file reopened under the same number.
int owner_id(int h, uint32_t gen) {
  return int(((gen & 0xffffffu) << 7) | uint32_t(h));
}

// What a read that a stop ended says.
const char *stop_text(int why) {
  switch (why) {
    case QNFTPC_STOP_CLOSE:
      return "handle closed during the read";
    case QNFTPC_STOP_DISCONNECT:
      return "the handle's connection was closed by qnftpc_disconnect during "
             "the read";
    case QNFTPC_STOP_SWITCH:
      return "the handle's connection was closed by a transport change during "
             "the read";
    default:
      return "stopped";
  }
}

void free_source(hsource *src) {
  free(src->host);
  free(src->user);
  qnftpc_free_secret(src->pass);
  *src = {};
}

// Takes the session of handle h (generation gen) for a read, waiting while
// another thread holds it. With switch_ok, a session busy with another
// thread's work is not waited for: the handle moves to an idle or second
// session of the same server. A handle whose session was evicted logs in
// again. The session goes into the empty hold *out. The caller holds
// qnftpc_engine_lock.
int take_handle_locked(int h, uint32_t gen, bool switch_ok,
                       qnftpc::sess_hold *out, char *msg, size_t mn)
    QNFTPC_REQUIRES(qnftpc_engine_lock) {
  const timespec dl = wait_deadline(qnftpc_limits.io_ms);
  for (;;) {
    handle_rec *r = slot_of(h);
    if (!r || r->v.gen != gen) {
      snprintf(msg, mn, "%s", k_closed_in_retry);
      return QNRCH_E_NETWORK;
    }
    if (lost_for_good(*r)) {
      snprintf(msg, mn, "%s", k_detached);
      return QNRCH_E_NETWORK;
    }
    pool_sess *s = sess_of_locked(r->sess);
    if (s && !busy_locked(s)) {
      claim_locked(s);
      qnftpc::hold_maker::fill(out, s);
      return 0;
    }
    const hsource &src = r->src;
    if (!s && !src.host) {  // a slot set up without its server
      snprintf(msg, mn, "%s", k_detached);
      return QNRCH_E_NETWORK;
    }
    if (!s || switch_ok) {
      // The texts outlive s and the slot, either of which may go while
      // the engine lock is let go of for the login.
      qnftpc::c_ptr<char> host(qnftpc_strdup(s ? s->s.host : src.host)),
          user(qnftpc_strdup(s ? s->s.user : src.user));
      qnftpc::secret_ptr pass(qnftpc_strdup(s ? s->s.pass : src.pass));
      const int port = s ? s->s.port : src.port;
      const int tls = s ? s->s.tls : src.tls;
      if (!host || !user || !pass) {
        snprintf(msg, mn, "out of memory");
        return QNRCH_E_PROTOCOL;
      }
      qnftpc::sess_hold n;
      int rc = qnftpc::pool_take(host.get(), port, user.get(), pass.get(), tls,
                                 &n, msg, mn);
      if (rc != 0) return rc;
      // Closed, disconnected or switched meanwhile: the new session is not
      // the handle's.
      r = slot_of(h);
      if (!r || r->v.gen != gen || lost_for_good(*r)) {
        n.release_locked();
        snprintf(msg, mn, "%s",
                 r && r->v.gen == gen ? k_detached : k_closed_in_retry);
        return QNRCH_E_NETWORK;
      }
      r->sess = ref_of_locked(n.pooled());
      *out = static_cast<qnftpc::sess_hold &&>(n);
      return 0;
    }
    if (!wait_locked(dl)) {
      r = slot_of(h);
      if (r && r->v.gen == gen && sess_of_locked(r->sess) == s &&
          busy_locked(s)) {
        snprintf(msg, mn, "the connection is busy");
        return QNRCH_E_NETWORK;
      }
    }
  }
}

}  // namespace

int qnftpc::open_file(const char *path, char *msg, size_t mn) {
  int rc;
  qnftpc::sess_hold s;
  char *raw = nullptr;
  int i = -1;
  uint32_t epoch = 0;
  call_scope call;  // one deadline for the whole call
  {
    qnftpc::mutex_guard g(&qnftpc_engine_lock);
    epoch = g_pool_epoch;  // a switch from now on ends the new handle too
    rc = cur_path_locked(path, &raw, &s, msg, mn);
    if (rc == 0) {
      i = 0;
      while (i < k_max_handles && (g_h[i].v.used || g_opening[i])) i++;
      if (i == k_max_handles) {
        snprintf(msg, mn, "too many open handles (%d)", k_max_handles);
        rc = QNFTPC_E_ARG;
        i = -1;
      } else {
        g_opening[i] = 1;  // kept while the size is looked up
      }
    }
  }
  qnftpc::c_ptr<char> path_raw(raw);
  int64_t size = -1;
  if (rc == 0) rc = qnftpc_eng_size(s.get(), path_raw.get(), &size, msg, mn);
  if (s && s->pass) qnftpc_scrub(msg, s->pass);
  {
    qnftpc::mutex_guard g(&qnftpc_engine_lock);
    if (i >= 0) {
      handle_rec &r = g_h[i];
      hslot &slot = r.v;
      hsource &src = r.src;
      g_opening[i] = 0;
      if (rc == 0) {
        free_source(&src);
        src.host = qnftpc_strdup(s->host);
        src.user = qnftpc_strdup(s->user);
        src.pass = qnftpc_strdup(s->pass);
        src.port = s->port;
        src.tls = s->tls;
        if (!src.host || !src.user || !src.pass) {
          free_source(&src);
          snprintf(msg, mn, "out of memory");
          rc = QNRCH_E_PROTOCOL;
        }
      }
      if (rc == 0) {
        slot.used = 1;
        // Disconnected meanwhile: the handle's reads fail.
        const bool doomed = s.pooled()->doomed;
        r.sess = doomed ? sess_ref{} : ref_of_locked(s.pooled());
        r.epoch = epoch;
        src.gone = doomed ? QNFTPC_STOP_DISCONNECT : 0;
        slot.path = path_raw.release();
        slot.size = size;
        slot.gen++;
        rc = i + 1;
      }
    }
    s.release_locked();
  }
  return rc;
}

int64_t qnftpc::file_size(int h) {
  qnftpc::mutex_guard g(&qnftpc_engine_lock);
  const handle_rec *r = slot_of(h);
  return r ? r->v.size : QNFTPC_E_ARG;
}

int qnftpc::read_file(int h, int64_t off, void *buf, int32_t len, char *out_msg,
                      size_t out_mn) {
  char msg[k_msg] = "";
  char *dst = static_cast<char *>(buf);
  int total = 0, attempts = 0, err = 0;
  bool stopped = false;
  qnftpc::mutex_guard g(&qnftpc_engine_lock);
  const handle_rec *r = slot_of(h);
  if (!r) {
    qnftpc::copy_text(out_msg, out_mn, "bad handle");
    return QNFTPC_E_ARG;
  }
  if (!sess_of_locked(r->sess) && (lost_for_good(*r) || !r->src.host)) {
    qnftpc::copy_text(out_msg, out_mn, k_detached);
    return QNRCH_E_NETWORK;
  }
  const uint32_t gen = r->v.gen;
  const qnftpc_limits_t lim = qnftpc_limits;  // as the call started
  const int id = owner_id(h, gen);
  call_scope call(&g, id, lim);
  // The read works on a copy: the slot may be closed meanwhile.
  hslot snap = r->v;
  qnftpc::c_ptr<char> path(qnftpc_strdup(r->v.path ? r->v.path : ""));
  qnftpc::sess_hold s;
  if (!path) {
    snprintf(msg, sizeof msg, "out of memory");
    err = QNRCH_E_PROTOCOL;
  } else {
    err = take_handle_locked(h, gen, true, &s, msg, sizeof msg);
  }
  snap.path = path.get();
  g.unlock();
  int want = err == 0 ? len : 0;
  // Of unknown size, a file still ends at the largest offset: a server
  // sending on past it must not carry off + total (or xfer_pos) over.
  const int64_t end = snap.size >= 0 ? snap.size : INT64_MAX;
  if (off >= end) {
    want = 0;  // at or past the end: nothing to fetch
  } else if (end - off < want) {
    want = int(end - off);
  }
  // Every pass adds bytes, ends the loop, or uses up one retry, so it
  // runs at most want + retries + 1 times.
  while (total < want) {
    int n = qnftpc_xfer_at(s.get(), snap.path, id, gen, off + total,
                           dst + total, want - total, msg, sizeof msg);
    if (n > 0) {
      total += n;
      continue;
    }
    // Of a file whose size is known, data that ends before the size is
    // a cut transfer, even with a 226: a server that already pushed the
    // rest into its socket buffers reports success when a middlebox cuts
    // the data connection cleanly.
    if (n == 0 && off + total < snap.size)
      n = qnftpc_xfer_short(s.get(), snap.size, msg, sizeof msg);
    if (n == 0) break;  // end of the file
    // A stop (close, disconnect, transport switch) ends the read at once:
    // no abort, no retry; giving the session back drops its connections.
    if (int why = qnftpc::stop_why(s.get())) {
      snprintf(msg, sizeof msg, "%s", stop_text(why));
      err = QNRCH_E_NETWORK;
      stopped = true;
      break;
    }
    if (n != QNRCH_E_NETWORK || attempts >= lim.retries ||
        qnftpc::past_deadline(s.get())) {
      err = n;
      break;
    }
    if (attempts > 0) {
      // Never pause holding the session: another handle may use it. The
      // pause ends early when the handle is closed or detached.
      g.lock();
      s.release_locked();
      const timespec dl = wait_deadline(lim.retry_ms);
      while (!hold_ended_locked() && wait_locked(dl)) {
      }
      // The handle may have been closed (and its slot reused for another
      // file) or disconnected meanwhile: the generation tells a reopened
      // slot from ours. An eviction meanwhile only means a new login.
      r = slot_of(h);
      if (!r || r->v.gen != gen || lost_for_good(*r)) {
        snprintf(msg, sizeof msg, "%s", k_closed_in_retry);
        err = QNRCH_E_NETWORK;
        stopped = true;
        g.unlock();
        break;
      }
      err = take_handle_locked(h, gen, false, &s, msg, sizeof msg);
      g.unlock();
      if (err != 0) break;
    }
    qnftpc_xfer_reset(s.get(), id);
    attempts++;
  }
  // At the end of the file, take the end of the data and the server's
  // final reply now, so the session's next command need not abort.
  if (err == 0 && s && snap.size >= 0)
    qnftpc_xfer_finish(s.get(), id, snap.size);
  if (s && s->pass) qnftpc_scrub(msg, s->pass);
  if (s) {
    g.lock();
    s.release_locked();
    g.unlock();
  }
  if (total > 0 || err == 0) return total;  // bytes win over a later error
  if (err == QNRCH_E_NETWORK && attempts > 0 && !stopped) {
    snprintf(out_msg, out_mn, "%s (after %d retr%s)", msg, attempts,
             attempts == 1 ? "y" : "ies");
  } else {
    qnftpc::copy_text(out_msg, out_mn, msg);
  }
  return err;
}

// ---- engine state for tests ----

namespace {

qnftpc::pool_fact fact_of_locked(const pool_sess *s)
    QNFTPC_REQUIRES(qnftpc_engine_lock) {
  if (!s) return {};
  return {ref_of_locked(s), s->lru, s->owner != 0, s->s.host};
}

}  // namespace

qnftpc::pool_fact qnftpc::pool_at_locked(int i) {
  return fact_of_locked(i >= 0 && i < k_pool_size ? g_pool[i] : nullptr);
}

qnftpc::pool_fact qnftpc::pool_fact_locked(sess_ref r) {
  return fact_of_locked(sess_of_locked(r));
}

qnftpc::pool_fact qnftpc::hold_fact_locked(const sess_hold &h) {
  return fact_of_locked(h.pooled());
}

int qnftpc::hold_pooled_locked(sess_ref r, sess_hold *out) {
  pool_sess *s = sess_of_locked(r);
  if (!s || s->owner != 0) return -1;
  claim_locked(s);
  hold_maker::fill(out, s);
  return 0;
}

qnftpc::sess_ref qnftpc::cur_locked(void) {
  return ref_of_locked(sess_of_locked(g_cur));
}

void qnftpc::set_cur_locked(sess_ref r) {
  g_cur = ref_of_locked(sess_of_locked(r));
}

uint64_t qnftpc::lru_clock_locked(void) { return g_lru; }

void qnftpc::handle_attach_locked(int h, sess_ref s, int64_t size) {
  if (h < 1 || h > k_max_handles) return;
  handle_rec &r = g_h[h - 1];
  r.v.used = 1;
  r.v.size = size;
  r.v.gen++;
  r.sess = ref_of_locked(sess_of_locked(s));
  r.epoch = g_pool_epoch;
  r.src.gone = 0;
}

bool qnftpc::handle_open_locked(int h) { return slot_of(h) != nullptr; }

qnftpc::sess_ref qnftpc::handle_sess_locked(int h) {
  const handle_rec *r = slot_of(h);
  return r ? ref_of_locked(sess_of_locked(r->sess)) : sess_ref{};
}

void qnftpc::close_file(int h) {
  qnftpc::mutex_guard g(&qnftpc_engine_lock);
  handle_rec *r = slot_of(h);
  if (!r) return;
  pool_sess *s = sess_of_locked(r->sess);
  const int id = owner_id(h, r->v.gen);
  free(r->v.path);
  r->v.path = nullptr;
  r->v.used = 0;
  r->v.size = 0;
  r->v.gen++;
  r->sess = {};
  free_source(&r->src);
  // A read of h in another thread: every session it holds (its own, or
  // one it is logging in) stops waiting now, and a pause or a wait for a
  // session ends (g_freed).
  for (pool_sess *x = g_all; x; x = x->next)
    if (busy_locked(x) && x->hold == id)
      qnftpc::sess_stop(&x->s, QNFTPC_STOP_CLOSE);
  pthread_cond_broadcast(&g_freed);
  // A session in use keeps the transfer until its next command ends it:
  // the owner mark is never this handle's again. An idle one is held for
  // the abort, as for any other work on it.
  if (!s || s->owner != 0) return;
  qnftpc::sess_hold held;
  claim_locked(s);
  qnftpc::hold_maker::fill(&held, s);
  if (qnftpc_xfer_of(held.get(), id)) {
    unlocked u;
    char scratch[256];
    qnftpc_abort_xfer(held.get(), scratch, sizeof scratch);
  }
  held.release_locked();
}
