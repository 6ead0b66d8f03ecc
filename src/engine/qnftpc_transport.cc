// qnftpc_transport.cc: the transport choice: which transport new sessions
// use (the socket one, the simulated server, or a host's record, copied and
// called one operation at a time unless it says it is safe on several
// connections), switching to another, and the limits' export.
#include <stddef.h>
#include <string.h>

#include "engine/qnftpc_engine.h"
#include "engine/qnftpc_engine_int.h"
#include "net/qnftpc_net.h"

using namespace qnftpc::engine;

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

// Makes t the transport (user: a host record to copy instead), while the
// pool is being emptied: no session is left, and none is taken until the
// emptying ends.
void install_locked(const qnftpc_transport *t, const qnftpc_transport *user)
    QNFTPC_REQUIRES(qnftpc_engine_lock) {
  if (user && user->abi >= 2) {
    // Declared safe on several connections at once: called directly.
    // Only abi 3 records have the wake field.
    g_user_t = known_fields(user);
    g_t = &g_user_t;
  } else if (user) {
    // No session uses the old copy any more: emptying the pool freed
    // every one.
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
  } else {
    g_t = t;
  }
}

// A switch to t (or to a copy of the host's record user): the pool is
// emptied around it.
void switch_locked(const qnftpc_transport *t, const qnftpc_transport *user)
    QNFTPC_REQUIRES(qnftpc_engine_lock) {
  clear_begin_locked(true);
  install_locked(t, user);
  clear_end_locked();
}

}  // namespace

const qnftpc_transport *qnftpc_transport_current(void) {
  return g_t ? g_t : qnftpc_sock_transport();
}

void qnftpc::switch_transport(const qnftpc_transport *t) {
  qnftpc::mutex_guard g(&qnftpc_engine_lock);
  switch_locked(t, nullptr);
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
  switch_locked(nullptr, t);
  return 0;
}
