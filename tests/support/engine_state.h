// engine_state.h: putting the engine's process-wide state back between
// tests.
#ifndef QNFTPC_TEST_ENGINE_STATE_H
#define QNFTPC_TEST_ENGINE_STATE_H

namespace qnftpc_test {

// The engine as at load: every handle closed, no current session, the
// socket transport current (which empties the pool), the simulated server
// empty and the default limits.
void engine_reset();

}  // namespace qnftpc_test

#endif  // QNFTPC_TEST_ENGINE_STATE_H
