// engine_state.cc: see engine_state.h.
#include "engine_state.h"

#include <string.h>

#include "qnftpc.h"

namespace qnftpc_test {

using qnftpc::mutex_guard;

// Gives tests access to the engine's shared state: session pool, current session, handle table and
// limits. Most calls take qnftpc_engine_lock for one engine call or one scan of the pool, so two
// calls in a row are not atomic together. The functions ending in _locked take no lock and rely on
// the caller holding it. Sessions are named by sess_ref and used through a sess_hold; engine_reset
// closes handles and disconnects before it switches transport and restores the limits.
void engine_reset() {
  handles_close();
  qnftpc_disconnect();
  qnftpc_use_sockets();
  qnftpc_fake_reset();
  // Same order as in set_limits: connect_ms, io_ms, retries, retry_ms.
  qnftpc_set_limits(10000, 30000, 3, 1000);
}

int pool_get(const char *host, int port, const char *user, const char *pass,
             int tls, qnftpc::sess_hold *out, char *msg, size_t mn) {
  mutex_guard g(&qnftpc_engine_lock);
  return qnftpc::pool_take(host, port, user, pass, tls, out, msg, mn);
}

int pool_get_locked(const char *host, int port, const char *user,
                    const char *pass, int tls, qnftpc::sess_ref *out, char *msg,
                    size_t mn) QNFTPC_NO_LOCK_CHECK {
  qnftpc::sess_hold h;
  int rc = qnftpc::pool_take(host, port, user, pass, tls, &h, msg, mn);
  *out = rc == 0 ? qnftpc::hold_fact_locked(h).ref : qnftpc::sess_ref{};
  // Giving a hold back normally takes the engine lock, which the caller already has, so it must
  // happen here and not in h's destructor.
  h.release_locked();
  return rc;
}

qnftpc::sess_hold held(qnftpc::sess_ref r) {
  // Declared before the guard so that it is destroyed after the unlock, since giving a hold back
  // takes the lock.
  qnftpc::sess_hold h;
  mutex_guard g(&qnftpc_engine_lock);
  qnftpc::hold_pooled_locked(r, &h);
  return h;
}

qnftpc::sess_ref ref_of(const qnftpc::sess_hold &h) {
  mutex_guard g(&qnftpc_engine_lock);
  return qnftpc::hold_fact_locked(h).ref;
}

qnftpc::pool_fact fact(qnftpc::sess_ref r) {
  mutex_guard g(&qnftpc_engine_lock);
  return qnftpc::pool_fact_locked(r);
}

qnftpc_limits_t limits() { return qnftpc::limits_now(); }

void set_limits(const qnftpc_limits_t &l) {
  qnftpc_set_limits(l.connect_ms, l.io_ms, l.retries, l.retry_ms);
}

qnftpc_limits_t limits_locked() QNFTPC_NO_LOCK_CHECK { return qnftpc_limits; }

void set_limits_locked(const qnftpc_limits_t &l) QNFTPC_NO_LOCK_CHECK {
  qnftpc_limits = l;
}

qnftpc::sess_ref pooled(int i) {
  mutex_guard g(&qnftpc_engine_lock);
  return qnftpc::pool_at_locked(i).ref;
}

int pooled_count_locked() QNFTPC_NO_LOCK_CHECK {
  int n = 0;
  for (int i = 0; i < k_pool_size; i++)
    n += qnftpc::pool_at_locked(i).ref.slot != 0;
  return n;
}

int pooled_count() {
  mutex_guard g(&qnftpc_engine_lock);
  return pooled_count_locked();
}

int pooled_with_host(const char *host) {
  mutex_guard g(&qnftpc_engine_lock);
  int n = 0;
  for (int i = 0; i < k_pool_size; i++) {
    const qnftpc::pool_fact f = qnftpc::pool_at_locked(i);
    n += f.host && strcmp(f.host, host) == 0;
  }
  return n;
}

bool pooled_idle(const char *host) {
  mutex_guard g(&qnftpc_engine_lock);
  for (int i = 0; i < k_pool_size; i++) {
    const qnftpc::pool_fact f = qnftpc::pool_at_locked(i);
    // The first match decides: if it is held, the result is false even when a later session of the
    // same host is idle.
    if (f.host && strcmp(f.host, host) == 0) return !f.held;
  }
  return false;
}

uint64_t lru_clock() {
  mutex_guard g(&qnftpc_engine_lock);
  return qnftpc::lru_clock_locked();
}

qnftpc::sess_ref current() {
  mutex_guard g(&qnftpc_engine_lock);
  return qnftpc::cur_locked();
}

void set_current(qnftpc::sess_ref r) {
  mutex_guard g(&qnftpc_engine_lock);
  qnftpc::set_cur_locked(r);
}

qnftpc::sess_hold current_held() {
  qnftpc::sess_hold h;
  // The error text is dropped; callers see failure only as an empty hold.
  char msg[512];
  mutex_guard g(&qnftpc_engine_lock);
  qnftpc::take_current_locked(&h, msg, sizeof msg);
  return h;
}

void handle_attach(int h, qnftpc::sess_ref r, int64_t size) {
  mutex_guard g(&qnftpc_engine_lock);
  qnftpc::handle_attach_locked(h, r, size);
}

bool handle_open(int h) {
  mutex_guard g(&qnftpc_engine_lock);
  return qnftpc::handle_open_locked(h);
}

qnftpc::sess_ref handle_session(int h) {
  mutex_guard g(&qnftpc_engine_lock);
  return qnftpc::handle_sess_locked(h);
}

void handles_close() {
  // Handle numbers start at 1, so the upper bound is inclusive.
  for (int h = 1; h <= k_max_handles; h++) qnftpc_close(h);
}

}  // namespace qnftpc_test
