// engine_state.h: the engine's process-wide state as tests see it, and
// putting it back between tests. Tests reach the pool, the current session,
// the handle table and the limits only through these.
#ifndef QNFTPC_TEST_ENGINE_STATE_H
#define QNFTPC_TEST_ENGINE_STATE_H

#include <stdint.h>

#include "qnftpc_internal.h"

namespace qnftpc_test {

// The engine as at load: every handle closed, no current session, the
// socket transport current (which empties the pool), the simulated server
// empty and the default limits.
void engine_reset();

// qnftpc::pool_take with the session given back at once, so that it comes
// back not held: for single-threaded tests that keep the engine lock while
// they use it (no other thread can then take it). *out is NULL on failure.
int pool_get_locked(const char *host, int port, const char *user,
                    const char *pass, int tls, qnftpc_sess **out, char *msg,
                    size_t mn);

// Each of these takes the engine lock; a name ending in _locked is for a
// caller that holds it already.
qnftpc_limits_t limits();
// Sets every field (each must be valid for qnftpc_set_limits).
void set_limits(const qnftpc_limits_t &l);
qnftpc_limits_t limits_locked();
void set_limits_locked(const qnftpc_limits_t &l);

// Slot i of the session pool, NULL when empty; the number of pooled
// sessions; the pooled sessions whose host is host.
qnftpc_sess *pooled(int i);
qnftpc_sess *pooled_locked(int i);
int pooled_count();
int pooled_count_locked();
int pooled_with_host(const char *host);
// Whether the first pooled session of host is idle (nobody holds it).
bool pooled_idle(const char *host);
// The pool's use counter (the lru value of the session used last).
uint64_t lru_clock();

// The flat API's current session, NULL when none; making a pooled session
// current.
qnftpc_sess *current();
void set_current(qnftpc_sess *s);

// A handle opened on pooled session s, with no path and no server record
// (qnftpc_close frees it); whether handle h is open; the pooled session
// it reads through, NULL when it has none.
void handle_attach(int h, qnftpc_sess *s, int64_t size);
bool handle_open(int h);
qnftpc_sess *handle_session(int h);
// Closes every handle.
void handles_close();

}  // namespace qnftpc_test

#endif  // QNFTPC_TEST_ENGINE_STATE_H
