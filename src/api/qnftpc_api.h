// qnftpc_api.h: the host interface: settings, emit, handler operations,
// per-thread texts.
// Part of the library's internal declarations: included through
// qnftpc_internal.h, after the layers below it.
#ifndef QNFTPC_API_H
#define QNFTPC_API_H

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

// Called by every function before it touches one of the library's
// thread-locals: the first such call on a thread registers the thread with
// one pthread key, whose destructor frees that thread's texts when it ends
// (and, on the main thread, keeps its block reachable: keep_main_block).
// Cheap after the first call. The destructor calls the two functions below,
// each of which frees its file's thread-locals and leaves them empty.
void qnftpc_thread_owns(void);
void qnftpc_engine_thread_end(void);
void qnftpc_fake_thread_end(void);

namespace qnftpc {
// In a library loaded with dlopen, the loader allocates each thread's
// block of the library's thread-locals on first use and frees it when the
// thread ends, except for the main thread's, which lives until the process
// exits and is referred to only from loader memory that leak checkers do
// not scan. One pointer to it in the library's own data keeps that block,
// and the texts it points to, visibly reachable. `tls_var` is a
// thread-local of the calling library; `anchor` one global per library.
inline void keep_main_block(const void *tls_var, const void **anchor) {
  if (gettid() == getpid()) __atomic_store_n(anchor, tls_var, __ATOMIC_RELAXED);
}
}  // namespace qnftpc

extern const qnrch_handler k_handler;

#endif  // QNFTPC_API_H
