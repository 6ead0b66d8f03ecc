// engine_state.h: the engine's process-wide state as tests see it, and
// putting it back between tests. Tests reach the pool, the current session,
// the handle table and the limits only through these: a pooled session is
// named by its reference (qnftpc::sess_ref) and used through a hold, like
// any caller of the engine uses it.
#ifndef QNFTPC_TEST_ENGINE_STATE_H
#define QNFTPC_TEST_ENGINE_STATE_H

#include <stdint.h>

#include <ostream>

#include "qnftpc_internal.h"

namespace qnftpc {
// How gtest shows a reference in a failed assertion.
inline void PrintTo(const sess_ref &r, std::ostream *os) {
  *os << "{slot " << r.slot << ", gen " << r.gen << "}";
}
}  // namespace qnftpc

namespace qnftpc_test {

// The engine as at load: every handle closed, no current session, the
// socket transport current (which empties the pool), the simulated server
// empty and the default limits.
void engine_reset();

// qnftpc::pool_take for the calling thread, taking the engine lock itself:
// the session comes back held in the empty hold *out.
int pool_get(const char *host, int port, const char *user, const char *pass,
             int tls, qnftpc::sess_hold *out, char *msg, size_t mn);
// qnftpc::pool_take with the session given back at once, for a caller that
// holds the engine lock: *out is the pooled session's reference, {} on
// failure.
int pool_get_locked(const char *host, int port, const char *user,
                    const char *pass, int tls, qnftpc::sess_ref *out, char *msg,
                    size_t mn);
// The pooled session r refers to, held by the calling thread; an empty
// hold when r is stale or the session is held already. Takes the engine
// lock, as does giving the hold back.
qnftpc::sess_hold held(qnftpc::sess_ref r);
// The reference and the pool's facts of a held or pooled session.
qnftpc::sess_ref ref_of(const qnftpc::sess_hold &h);
qnftpc::pool_fact fact(qnftpc::sess_ref r);

// Each of these takes the engine lock; a name ending in _locked is for a
// caller that holds it already.
qnftpc_limits_t limits();
// Sets every field (each must be valid for qnftpc_set_limits).
void set_limits(const qnftpc_limits_t &l);
qnftpc_limits_t limits_locked();
void set_limits_locked(const qnftpc_limits_t &l);

// Slot i of the session pool, {} when empty; the number of pooled
// sessions; the pooled sessions whose host is host.
qnftpc::sess_ref pooled(int i);
int pooled_count();
int pooled_count_locked();
int pooled_with_host(const char *host);
// Whether the first pooled session of host is idle (nobody holds it).
bool pooled_idle(const char *host);
// The pool's use counter (the lru value of the session used last).
uint64_t lru_clock();

// The flat API's current session, {} when none; making a pooled session
// current; and the current session held (empty when there is none or it
// stays busy).
qnftpc::sess_ref current();
void set_current(qnftpc::sess_ref r);
qnftpc::sess_hold current_held();

// A handle opened on pooled session r, with no path and no server record
// (qnftpc_close frees it); whether handle h is open; the pooled session
// it reads through, {} when it has none.
void handle_attach(int h, qnftpc::sess_ref r, int64_t size);
bool handle_open(int h);
qnftpc::sess_ref handle_session(int h);
// Closes every handle.
void handles_close();

}  // namespace qnftpc_test

#endif  // QNFTPC_TEST_ENGINE_STATE_H
