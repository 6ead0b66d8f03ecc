// engine_state.h: putting the engine's process-wide state back between
// tests, and the per-thread texts of test threads.
#ifndef QNFTPC_TEST_ENGINE_STATE_H
#define QNFTPC_TEST_ENGINE_STATE_H

namespace qnftpc_test {

// The engine as at load: every handle closed, no current session, the
// socket transport current (which empties the pool), the simulated server
// empty and the default limits.
void engine_reset();

// The per-thread texts are never freed when a thread ends (no destructor is
// registered for host threads). A test thread calls this before it ends: its
// items are dropped with a failing listing, and the leak checker is told
// that its two strings stay behind on purpose.
void thread_strings_stay();

}  // namespace qnftpc_test

#endif  // QNFTPC_TEST_ENGINE_STATE_H
