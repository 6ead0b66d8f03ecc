// qnftpc_api.h: the api layer, the host interface: settings, emit, handler
// operations, per-thread texts. The top layer: it builds on the engine and
// on the simulated server it can put behind it.
#ifndef QNFTPC_API_H
#define QNFTPC_API_H

#include "engine/qnftpc_engine.h"
#include "fake/qnftpc_fake.h"
#include "lumetra-io.h"
#include "qnrch.h"

// ---- qnftpc_handler: settings, emit, handler operations ----

// Parsed source settings; every text owned.
struct qnftpc_cfg {
  char *host;
  int32_t port;
  char *user;
  char *pass;
  char *root;  // normalised escaped path
  char *id;    // NULL when absent or empty
  int32_t tls;
};

int qnftpc_cfg_parse(const char *settings_json, qnftpc_cfg *c, char *msg,
                     size_t mn);
void qnftpc_cfg_free(qnftpc_cfg *c);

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

struct cfg_guard {
  qnftpc_cfg c = {};
  cfg_guard() = default;
  cfg_guard(const cfg_guard &) = delete;
  cfg_guard &operator=(const cfg_guard &) = delete;
  ~cfg_guard() { qnftpc_cfg_free(&c); }
  qnftpc_cfg *get() { return &c; }
};

// Internal pieces of the handler frame and settings, visible to tests.
int emit(int rc, const char *msg, const char *json, char *out, int32_t cap,
         const qnftpc_cfg *c);
// emit's success, for a finished JSON text that becomes the thread's result
// as it is (json is left empty).
int emit_text(qnftpc_buf *json, char *out, int32_t cap);
int resolve(const qnftpc_cfg *c, const char *folder_id, char **raw, char *msg);
int parse_port(const char *s, size_t n, int *port);

}  // namespace qnftpc

#endif  // QNFTPC_API_H
