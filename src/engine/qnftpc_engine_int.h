// qnftpc_engine_int.h: what the engine's own files share, and only they
// include: the pool's record of a session, the pool's waits and holds, a
// call's deadline, what the handle table answers for the pool. The lock
// rules are stated at the top of qnftpc_pool.cc.
#ifndef QNFTPC_ENGINE_INT_H
#define QNFTPC_ENGINE_INT_H

#include <pthread.h>
#include <time.h>

#include "engine/qnftpc_engine.h"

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
  // s.tls_data_first as the engine last saw it (handed down or given
  // back): a change since is news about the server.
  int32_t data_first_seen QNFTPC_GUARDED_BY(qnftpc_engine_lock);
  // s.serial as the engine last saw it, in the same way.
  int32_t serial_seen QNFTPC_GUARDED_BY(qnftpc_engine_lock);
  // Every session the engine made, pooled or not.
  pool_sess *next QNFTPC_GUARDED_BY(qnftpc_engine_lock);
};

namespace qnftpc::engine {

// Every message buffer of the engine's calls.
constexpr size_t k_msg = 512;

// ---- the pool (qnftpc_pool.cc) ----

// Every session that exists: pooled, logging in, or released while busy.
extern pool_sess *g_all QNFTPC_GUARDED_BY(qnftpc_engine_lock);
// Signalled whenever a session is given back or freed.
extern pthread_cond_t g_freed;
// Bumped each time the pool is emptied (a transport switch, or
// qnftpc_pool_clear): what was opened before lost its server for good.
extern uint32_t g_pool_epoch QNFTPC_GUARDED_BY(qnftpc_engine_lock);

// The calling thread's mark, which owner fields and holds carry.
uintptr_t me();
// The reference to a pooled session ({} for none or one not pooled), and
// the pooled session r refers to (NULL once it left the pool).
sess_ref ref_of_locked(const pool_sess *s) QNFTPC_REQUIRES(qnftpc_engine_lock);
pool_sess *sess_of_locked(sess_ref r) QNFTPC_REQUIRES(qnftpc_engine_lock);
// Takes s out of its pool slot (it stays among g_all).
void pool_remove_locked(pool_sess *s) QNFTPC_REQUIRES(qnftpc_engine_lock);
// The pooled sessions made for s's server other than s (a seek's second
// login among them) into out, at most k_pool_size; their count.
int same_server_locked(const pool_sess *s, pool_sess **out)
    QNFTPC_REQUIRES(qnftpc_engine_lock);
// In use by another thread. A thread's own sessions are never busy to it.
bool busy_locked(const pool_sess *s) QNFTPC_REQUIRES(qnftpc_engine_lock);
// Marks s as the calling thread's for the operation starting now, with
// the limits as they are, within its call's deadline, and with no stop
// left over from an earlier one.
void claim_locked(pool_sess *p) QNFTPC_REQUIRES(qnftpc_engine_lock);
// Takes s off g_all.
void unlink_locked(pool_sess *s) QNFTPC_REQUIRES(qnftpc_engine_lock);
// QUIT and free a session nobody else can reach any more; no lock needed.
void destroy(pool_sess *p);
// Waits until a session is given back (or a handle closed, or a stop) or
// dl passes; false when the time is up. The caller holds the engine lock
// and looks again either way.
bool wait_locked(const timespec &dl) QNFTPC_REQUIRES(qnftpc_engine_lock);
// Empties the pool: begin waits for another emptying to finish, makes
// everything opened so far lose its server, wakes the sessions in use
// (with stop_busy, for a transport switch) and waits until every one is
// given back, then frees the pooled ones in slot order, their QUITs
// without the engine lock; no session is taken until end. What the caller
// does in between (a new transport) is in place before anyone can take a
// session again.
void clear_begin_locked(bool stop_busy) QNFTPC_REQUIRES(qnftpc_engine_lock);
void clear_end_locked() QNFTPC_REQUIRES(qnftpc_engine_lock);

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

// ---- a call's deadline (qnftpc_calls.cc) ----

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

// The calling thread's read, or a record of zeros outside one.
call_rec my_call_locked() QNFTPC_REQUIRES(qnftpc_engine_lock);
// The longest a call may take: connect_ms + io_ms * (retries + 2), as the
// public header says.
int64_t call_budget_ms(const qnftpc_limits_t &l);

// Registers the calling thread's call (the handle a read is for, 0 for
// other calls, and the call's deadline) for as long as it runs. Made with
// the engine lock held by g, or with no guard (it then takes the lock
// itself); at its end it takes the lock unless g holds it.
class call_scope {
 public:
  call_scope(qnftpc::mutex_guard *g, int32_t hold, const qnftpc_limits_t &lim)
      QNFTPC_REQUIRES(qnftpc_engine_lock);
  call_scope() QNFTPC_EXCLUDES(qnftpc_engine_lock);
  call_scope(const call_scope &) = delete;
  call_scope &operator=(const call_scope &) = delete;
  ~call_scope() QNFTPC_NO_LOCK_CHECK;

 private:
  void link_locked(int32_t hold, const qnftpc_limits_t &lim)
      QNFTPC_REQUIRES(qnftpc_engine_lock);
  qnftpc::mutex_guard *g_;
  call_rec rec_ = {};
};

// A deadline no later than the calling thread's call deadline.
timespec wait_deadline(int32_t ms) QNFTPC_REQUIRES(qnftpc_engine_lock);

// ---- the handle table (qnftpc_handles.cc) ----

// Whether the handle of the calling thread's read was closed, or lost its
// session to a disconnect or a transport switch: its waits end; and what
// such a read says.
bool hold_ended_locked() QNFTPC_REQUIRES(qnftpc_engine_lock);
const char *hold_end_text() QNFTPC_REQUIRES(qnftpc_engine_lock);
// The handles reading through r lose their session for good (a
// disconnect).
void handles_lose_locked(sess_ref r) QNFTPC_REQUIRES(qnftpc_engine_lock);

// ---- the current session (qnftpc_current.cc) ----

// The start of a listing or an open on the current session: there must be
// one, and the path becomes raw bytes. The caller holds qnftpc_engine_lock;
// *s, once filled, is the caller's to give back.
int cur_path_locked(const char *path, char **raw, sess_hold *s, char *msg,
                    size_t mn) QNFTPC_REQUIRES(qnftpc_engine_lock);

}  // namespace qnftpc::engine

namespace qnftpc {
// Fills holds: the engine's lookups are the only way to a held session.
struct hold_maker {
  static void fill(sess_hold *h, pool_sess *p) {
    h->p_ = p;
    h->s_ = &p->s;
    h->holder_ = engine::me();
  }
};
}  // namespace qnftpc

#endif  // QNFTPC_ENGINE_INT_H
