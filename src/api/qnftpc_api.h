// qnftpc_api.h: the api layer, the host interface: emit, handler
// operations, per-thread texts, the flat exports (the settings are in
// qnftpc_settings.h). The top layer: it builds on the engine and on the
// simulated server it can put behind it.
#ifndef QNFTPC_API_H
#define QNFTPC_API_H

#include "api/qnftpc_settings.h"
#include "engine/qnftpc_engine.h"
#include "fake/qnftpc_fake.h"
#include "lumetra-io.h"
#include "qnrch.h"

// ---- qnftpc_handler: emit, handler operations, per-thread texts ----

// Sets the calling thread's error and result strings.
void qnftpc_publish(int rc, const char *err, const char *json);
// The calling thread's result and error texts ("" when absent), valid until
// its next publishing call; and clearing the error alone, for a flat wrapper
// whose buffer-less call found its answer waiting in the result.
// qnftpc_publish, with json (not NULL, from malloc) taken over as the
// result text instead of copied.
void qnftpc_publish_text(int rc, const char *err, char *json);
const char *qnftpc_thread_result(void);
const char *qnftpc_thread_error(void);
void qnftpc_clear_error(void);

extern const qnrch_handler k_handler;

namespace qnftpc {

// Internal pieces of the handler frame, visible to tests.
int emit(int rc, const char *msg, const char *json, char *out, int32_t cap,
         const qnftpc_cfg *c);
// emit's success, for a finished JSON text that becomes the thread's result
// as it is (json is left empty).
int emit_text(qnftpc_buf *json, char *out, int32_t cap);

}  // namespace qnftpc

#endif  // QNFTPC_API_H
