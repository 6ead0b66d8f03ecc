// qnftpc_pool.cc: the library's lock rules, the engine lock and the
// limits, and the session pool: the pool's records, references to them,
// holds and giving sessions back, taking a session for a server (a pooled
// one, or a new login), and emptying the pool.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "engine/qnftpc_engine.h"
#include "engine/qnftpc_engine_int.h"

// ---- the library's lock rules ----
//
// This is the one statement of how the library's threads share its state;
// other comments point here. Three rules keep it free of deadlock, and each
// is what makes the next lock safe to take:
//
// 1. No network wait under the engine lock. qnftpc_engine_lock guards
//    bookkeeping only (qnftpc_limits, the transport choice g_t, g_user_t
//    and g_shim, the handle table g_h and g_opening, the pool g_pool,
//    g_pool_gen, g_pool_epoch, g_all, g_lru and g_switching, what is known
//    of servers g_known, the current session g_cur, g_calls, and the
//    pool's record of every session,
//    qnftpc::pool_sess, but for the protocol session it wraps). Every
//    login, transport call, name lookup and QUIT lets go of it first
//    (`unlocked`); a thread that must wait for a session or a pause waits
//    on g_freed, which lets go of it too.
// 2. No wait while holding a pooled session. A session is held by one
//    thread at a time, through a qnftpc::sess_hold (its owner mark, set and
//    cleared under the engine lock, from taking the session out of the pool
//    to giving it back); only the holder touches its connections, transfer
//    and features, and the other fields of qnftpc_sess follow from that. A
//    holder may take the engine lock briefly, but a call holds at most one
//    session at a time, and while it holds a pooled one it never waits on
//    g_freed: qnftpc_read_at gives its session back before its retry pause
//    and before it looks for another one. Two waits are made with something
//    held or in use, and neither can close a circle:
//    - a new login that finds all eight slots busy waits for one while it
//      holds its own session, which is not pooled yet. Whoever waits for
//      that session holds none: another call for the same server waits
//      for a session to be given back, and a transport switch or pool
//      clearing, which waits for every session in use, first ends this
//      wait (g_switching);
//    - a transport switch or pool clearing waits for every session in use
//      to be given back, holding none itself; a switch wakes them first.
//    So every wait is for threads that are working, not waiting, or for
//    logins whose own wait ends when the pool is emptied. A stop itself
//    (qnftpc::sess_stop, from qnftpc_close, qnftpc_disconnect or a switch)
//    never waits: it marks the held session, which wakes the transport
//    call under way, and the holder returns and gives the session back,
//    dropping its woken connections; neither qnftpc_close nor
//    qnftpc_disconnect waits for a holder.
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
//    the wake slot. Base's g_hook_lock, which links a file's thread-end
//    hook on its first use, is innermost too: it is taken under no other
//    lock, and nothing is taken under it.
//
// The engine lock's part of these rules is also written as annotations
// (QNFTPC_GUARDED_BY, QNFTPC_REQUIRES), which clang's thread-safety
// analysis checks (scripts/check_locks.sh, run by the tests).

// ---- the engine lock and the limits ----

constinit qnftpc_lock_t qnftpc_engine_lock = QNFTPC_LOCK_INIT;
constinit qnftpc_limits_t qnftpc_limits = k_default_limits;

qnftpc_limits_t qnftpc::limits_now(void) {
  qnftpc::mutex_guard g(&qnftpc_engine_lock);
  return qnftpc_limits;
}

using qnftpc::pool_sess;
using qnftpc::sess_ref;
using namespace qnftpc::engine;

namespace qnftpc::engine {

constinit pool_sess *g_all QNFTPC_GUARDED_BY(qnftpc_engine_lock) = nullptr;
constinit pthread_cond_t g_freed = PTHREAD_COND_INITIALIZER;
constinit uint32_t g_pool_epoch QNFTPC_GUARDED_BY(qnftpc_engine_lock) = 0;

}  // namespace qnftpc::engine

namespace {

// A transport switch or pool clearing is under way: no session is taken.
constinit int g_switching QNFTPC_GUARDED_BY(qnftpc_engine_lock) = 0;

// The address of this stands for the calling thread in owner marks.
thread_local char t_mark;

}  // namespace

uintptr_t qnftpc::engine::me() {
  qnftpc::thread_owns(nullptr);  // before the first touch of the block
  return reinterpret_cast<uintptr_t>(&t_mark);
}

// ---- the pool, and references to its sessions ----
//
// The pool holds at most k_pool_size logged-in sessions, and knows nothing
// of who refers to them: the current session and every handle name their
// session by a sess_ref, the slot and that slot's generation (bumped each
// time a session is put there), which goes stale the moment the session
// leaves the pool (evicted, disconnected, or the pool emptied).

namespace {

constinit pool_sess *g_pool[k_pool_size] QNFTPC_GUARDED_BY(
    qnftpc_engine_lock) = {};
constinit uint32_t g_pool_gen[k_pool_size] QNFTPC_GUARDED_BY(
    qnftpc_engine_lock) = {};
// The use counter behind every session's lru.
constinit uint64_t g_lru QNFTPC_GUARDED_BY(qnftpc_engine_lock) = 0;

void pool_put_locked(int slot, pool_sess *s)
    QNFTPC_REQUIRES(qnftpc_engine_lock) {
  g_pool[slot] = s;
  g_pool_gen[slot]++;
  s->pslot = slot + 1;
}

}  // namespace

sess_ref qnftpc::engine::ref_of_locked(const pool_sess *s) {
  if (!s || s->pslot < 1) return {};
  return {s->pslot, g_pool_gen[s->pslot - 1]};
}

pool_sess *qnftpc::engine::sess_of_locked(sess_ref r) {
  if (r.slot < 1 || r.slot > k_pool_size || g_pool_gen[r.slot - 1] != r.gen)
    return nullptr;
  return g_pool[r.slot - 1];
}

void qnftpc::engine::pool_remove_locked(pool_sess *s) {
  if (s->pslot < 1) return;
  g_pool[s->pslot - 1] = nullptr;
  s->pslot = 0;
}

// ---- what the engine knows of servers ----
//
// What a session found out about its server that every later login of it
// should start with:
// - a server that completes a data connection's TLS handshake before it
//   answers the transfer command (qnftpc_sess::tls_data_first), where a
//   login would otherwise wait for a 150 that does not come first, once
//   per login;
// - a server that answered out of step with several commands sent in one
//   write (qnftpc_sess::serial): it is sent one command at a time;
// - a server that refused a second login for a seek (one_login): a seek
//   there keeps to the one session rather than paying a refusal each time.
// Servers are known by host (ignoring case), port and user, as the pool
// knows them (but for the password); at most k_known of them, the one
// noted longest ago making room. Emptying the pool forgets them with the
// sessions.

namespace {

constexpr int k_known = 16;

struct known_server {
  char *host;  // NULL: a free entry
  char *user;
  int32_t port;
  int32_t data_first;  // what is known, as qnftpc_sess has it
  int32_t serial;
  int32_t one_login;
  uint64_t noted;  // g_lru when it was noted
};

constinit known_server g_known[k_known] QNFTPC_GUARDED_BY(
    qnftpc_engine_lock) = {};

known_server *known_locked(const char *host, int port, const char *user)
    QNFTPC_REQUIRES(qnftpc_engine_lock) {
  for (known_server &k : g_known)
    if (k.host && k.port == port && qnftpc_casecmp(k.host, host) == 0 &&
        strcmp(k.user, user) == 0)
      return &k;
  return nullptr;
}

known_server *known_locked(const qnftpc_sess &s)
    QNFTPC_REQUIRES(qnftpc_engine_lock) {
  return known_locked(s.host, s.port, s.user);
}

void forget(known_server *k) {
  free(k->host);
  free(k->user);
  *k = {};
}

// The entry of that server, made when there is none (NULL: no memory, in
// which case the server is found out again).
known_server *known_make_locked(const char *host, int port, const char *user)
    QNFTPC_REQUIRES(qnftpc_engine_lock) {
  known_server *k = known_locked(host, port, user);
  if (k) return k;
  k = &g_known[0];
  for (known_server &e : g_known)
    if (!e.host || (k->host && e.noted < k->noted)) k = &e;
  forget(k);
  k->host = qnftpc_strdup(host);
  k->user = qnftpc_strdup(user);
  k->port = port;
  k->noted = g_lru;
  if (!k->host || !k->user) {
    forget(k);
    return nullptr;
  }
  return k;
}

// What a session's holder found out about its server, as the session
// goes back: a handshake-first server or one sent a command at a time is
// noted, one that failed such a handshake no longer known to handshake
// first.
void note_locked(pool_sess *p) QNFTPC_REQUIRES(qnftpc_engine_lock) {
  const qnftpc_sess &s = p->s;
  const int32_t first = s.tls ? s.tls_data_first : 0;
  if (first == p->data_first_seen && s.serial == p->serial_seen) return;
  p->data_first_seen = first;
  p->serial_seen = s.serial;
  known_server *k = known_locked(s);
  if (!first && !s.serial && (!k || !k->one_login)) {
    if (k) forget(k);
    return;
  }
  if (!k) k = known_make_locked(s.host, s.port, s.user);
  if (!k) return;
  k->data_first = first;
  k->serial = s.serial;
}

// A session about to be used starts with what is known of its server.
void hand_down_locked(pool_sess *p) QNFTPC_REQUIRES(qnftpc_engine_lock) {
  const known_server *k = known_locked(p->s);
  if (!k) return;
  if (p->s.tls && k->data_first && !p->s.tls_data_first) {
    p->s.tls_data_first = 1;
    p->data_first_seen = 1;
  }
  if (k->serial && !p->s.serial) {
    p->s.serial = 1;
    p->serial_seen = 1;
  }
}

void forget_servers_locked() QNFTPC_REQUIRES(qnftpc_engine_lock) {
  for (known_server &k : g_known) forget(&k);
}

}  // namespace

// ---- holding a session ----

bool qnftpc::engine::busy_locked(const pool_sess *s) {
  return s->owner != 0 && s->owner != me();
}

void qnftpc::engine::claim_locked(pool_sess *p) {
  p->owner = me();
  hand_down_locked(p);
  p->s.lim = qnftpc_limits;
  const call_rec c = my_call_locked();
  p->hold = c.hold;
  p->s.deadline =
      c.deadline ? c.deadline : qnftpc_mono_ms() + call_budget_ms(p->s.lim);
  qnftpc::stop_clear(&p->s);
}

bool qnftpc::engine::wait_locked(const timespec &dl) {
  return pthread_cond_timedwait(&g_freed, &qnftpc_engine_lock.m, &dl) == 0;
}

namespace {

void link_locked(pool_sess *s) QNFTPC_REQUIRES(qnftpc_engine_lock) {
  s->next = g_all;
  g_all = s;
}

}  // namespace

void qnftpc::engine::unlink_locked(pool_sess *s) {
  for (pool_sess **p = &g_all; *p; p = &(*p)->next)
    if (*p == s) {
      *p = s->next;
      break;
    }
  s->next = nullptr;
}

namespace {

bool same_text(const char *a, const char *b) {
  return strcmp(a ? a : "", b ? b : "") == 0;
}

void free_texts(pool_sess *p) {
  free(p->s.host);
  free(p->s.user);
  qnftpc_free_secret(p->s.pass);
  free(p);
}

}  // namespace

void qnftpc::engine::destroy(pool_sess *p) {
  qnftpc_sess_drop(&p->s, 1);
  free_texts(p);
}

namespace {

// The key a session was made for: it never changes after creation.
bool matches(const pool_sess *p, const qnftpc_transport *t, const char *host,
             int port, const char *user, const char *pass, int32_t tls)
    QNFTPC_REQUIRES(qnftpc_engine_lock) {
  const qnftpc_sess &s = p->s;
  return s.t == t && s.port == port && s.tls == tls && !p->doomed &&
         qnftpc_casecmp(s.host, host ? host : "") == 0 &&
         same_text(s.user, user) && same_text(s.pass, pass);
}

// Gives back a session that holder took (claim_locked). A stop that cut a
// call short left a connection that fails every wait: the connections go,
// without QUIT. The session stays pooled and logs in again on its next
// use. A stop that cut nothing is forgotten.
void give_back_locked(pool_sess *p, uintptr_t holder)
    QNFTPC_REQUIRES(qnftpc_engine_lock) {
  if (p->owner == holder) note_locked(p);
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

// ---- emptying the pool ----

void qnftpc::engine::clear_begin_locked(bool stop_busy) {
  while (g_switching) pthread_cond_wait(&g_freed, &qnftpc_engine_lock.m);
  g_switching = 1;
  // Whatever refers to the pool's sessions now lost them for good.
  g_pool_epoch++;
  pthread_cond_broadcast(&g_freed);  // a login waiting for a slot gives up
  if (stop_busy) {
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
  // What was learned of their servers goes with the sessions, once the
  // last of them was given back.
  forget_servers_locked();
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
}

void qnftpc::engine::clear_end_locked() {
  g_switching = 0;
  pthread_cond_broadcast(&g_freed);
}

void qnftpc_pool_clear(void) {
  clear_begin_locked(false);
  clear_end_locked();
}

// ---- taking a session ----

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

// ---- a second session for a seek ----

namespace {

// An idle pooled session of the key other than not_this, logged in and
// with no transfer running (another handle's, which it would cut short).
pool_sess *other_idle_locked(const qnftpc_transport *t, const char *host,
                             int port, const char *user, const char *pass,
                             int32_t tls, sess_ref not_this)
    QNFTPC_REQUIRES(qnftpc_engine_lock) {
  for (pool_sess *s : g_pool)
    if (s && !busy_locked(s) && ref_of_locked(s) != not_this &&
        matches(s, t, host, port, user, pass, tls) &&
        qnftpc_sess_alive(&s->s) && !s->s.xfer)
      return s;
  return nullptr;
}

// Whether a second login of the key may be made for a seek: the server
// has not refused one, the key has a single session, and a slot is free
// (a seek never evicts another server's session).
bool second_allowed_locked(const qnftpc_transport *t, const char *host,
                           int port, const char *user, const char *pass,
                           int32_t tls) QNFTPC_REQUIRES(qnftpc_engine_lock) {
  if (g_switching) return false;
  const known_server *k = known_locked(host, port, user);
  if (k && k->one_login) return false;
  int same = 0;
  for (const pool_sess *s = g_all; s; s = s->next)
    if (matches(s, t, host, port, user, pass, tls)) same++;
  if (same >= 2) return false;
  for (const pool_sess *s : g_pool)
    if (!s) return true;
  return false;
}

}  // namespace

int qnftpc::pool_other_plan_locked(const sess_hold &cur, bool login) {
  const pool_sess *p = cur.pooled();
  const qnftpc_transport *t = qnftpc_transport_current();
  if (!p || !t || g_switching) return 0;
  const qnftpc_sess &s = p->s;
  if (other_idle_locked(t, s.host, s.port, s.user, s.pass, s.tls,
                        ref_of_locked(p)))
    return 1;
  return login &&
                 second_allowed_locked(t, s.host, s.port, s.user, s.pass, s.tls)
             ? 2
             : 0;
}

int qnftpc::pool_take_other(const char *host, int port, const char *user,
                            const char *pass, int tls, sess_ref not_this,
                            bool login, sess_hold *out, char *msg, size_t mn) {
  const qnftpc_transport *t = qnftpc_transport_current();
  const int32_t want_tls = tls ? 1 : 0;
  if (!t || g_switching || hold_ended_locked()) return 1;
  pool_sess *s =
      other_idle_locked(t, host, port, user, pass, want_tls, not_this);
  if (s) {
    claim_locked(s);
    s->lru = ++g_lru;
    hold_maker::fill(out, s);
    return 0;
  }
  if (!login || !second_allowed_locked(t, host, port, user, pass, want_tls))
    return 1;
  const timespec dl = wait_deadline(qnftpc_limits.io_ms);
  int rc = fresh_locked(host, port, user, pass, want_tls, t, dl, &s, msg, mn);
  if (rc == 0) {
    hold_maker::fill(out, s);
    return 0;
  }
  if (rc != k_again && !hold_ended_locked()) {
    // Many servers allow one login per user or address: a seek there
    // keeps to the one session from now on.
    known_server *k = known_make_locked(host, port, user);
    if (k) k->one_login = 1;
  }
  return rc == k_again ? 1 : rc;
}

int qnftpc::engine::same_server_locked(const pool_sess *s, pool_sess **out) {
  int n = 0;
  const qnftpc_sess &k = s->s;
  for (pool_sess *p : g_pool)
    if (p && p != s && matches(p, k.t, k.host, k.port, k.user, k.pass, k.tls))
      out[n++] = p;
  return n;
}

// ---- the pool as tests see it ----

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

uint64_t qnftpc::lru_clock_locked(void) { return g_lru; }
