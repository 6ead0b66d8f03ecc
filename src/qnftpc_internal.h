// qnftpc_internal.h: declarations shared by the library's source files,
// the TLS companion and the unit tests. Each layer's folder under src/ has
// one header (base, net, ftp, engine, api, fake), included here from the
// bottom up, then the C++ guards that hold what the layers hand out.
#ifndef QNFTPC_INTERNAL_H
#define QNFTPC_INTERNAL_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string_view>

#include "lumetra-io.h"
#include "qnftpc.h"
#include "qnrch.h"

#define QNFTPC_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

// One header per layer, from the bottom up; a layer uses only those
// before it. (Their order matters: not to be sorted.)
// clang-format off
#include "base/qnftpc_base.h"
#include "net/qnftpc_net.h"
#include "ftp/qnftpc_ftp.h"
#include "engine/qnftpc_engine.h"
#include "api/qnftpc_api.h"
#include "fake/qnftpc_fake.h"
// clang-format on

// ---- C++ helpers ----
namespace qnftpc {

struct free_deleter {
  void operator()(void *p) const { std::free(p); }
};
template <class T>
using c_ptr = std::unique_ptr<T, free_deleter>;

struct secret_deleter {
  void operator()(char *p) const { qnftpc_free_secret(p); }
};
using secret_ptr = std::unique_ptr<char, secret_deleter>;

// Owns a qnftpc_buf for one scope.
struct buf_guard {
  qnftpc_buf b = {};
  buf_guard() = default;
  buf_guard(const buf_guard &) = delete;
  buf_guard &operator=(const buf_guard &) = delete;
  ~buf_guard() { qnftpc_buf_free(&b); }
  qnftpc_buf *get() { return &b; }
  const char *c_str() const { return b.p ? b.p : ""; }
  char *release() {  // the caller frees the text
    char *p = b.p;
    b = {};
    return p;
  }
};

// Gives back the room a finished buffer does not use (its text stays);
// nothing changes when the system cannot.
void shrink(qnftpc_buf *b);

struct items_guard {
  qnftpc_items w = {};
  items_guard() = default;
  items_guard(const items_guard &) = delete;
  items_guard &operator=(const items_guard &) = delete;
  ~items_guard() { qnftpc_items_free(&w); }
};

struct reply_guard {
  qnftpc_reply r = {};
  reply_guard() = default;
  reply_guard(const reply_guard &) = delete;
  reply_guard &operator=(const reply_guard &) = delete;
  ~reply_guard() { qnftpc_reply_free(&r); }
  qnftpc_reply *get() { return &r; }
  qnftpc_reply *operator->() { return &r; }
};

struct entries_guard {
  qnftpc_entries e = {};
  entries_guard() = default;
  entries_guard(const entries_guard &) = delete;
  entries_guard &operator=(const entries_guard &) = delete;
  ~entries_guard() { qnftpc_entries_free(&e); }
  qnftpc_entries *get() { return &e; }
};

struct cfg_guard {
  qnftpc_cfg c = {};
  cfg_guard() = default;
  cfg_guard(const cfg_guard &) = delete;
  cfg_guard &operator=(const cfg_guard &) = delete;
  ~cfg_guard() { qnftpc_cfg_free(&c); }
  qnftpc_cfg *get() { return &c; }
};

// Holds a mutex for one scope; unlock()/lock() let go in plain sight.
class QNFTPC_SCOPED_LOCK mutex_guard {
 public:
  explicit mutex_guard(qnftpc_lock_t *m) QNFTPC_ACQUIRE(m) : m_(m) { lock(); }
  mutex_guard(const mutex_guard &) = delete;
  mutex_guard &operator=(const mutex_guard &) = delete;
  ~mutex_guard() QNFTPC_RELEASE() QNFTPC_NO_LOCK_CHECK {
    if (held_) pthread_mutex_unlock(&m_->m);
  }
  void lock() QNFTPC_ACQUIRE() QNFTPC_NO_LOCK_CHECK {
    pthread_mutex_lock(&m_->m);
    held_ = true;
  }
  void unlock() QNFTPC_RELEASE() QNFTPC_NO_LOCK_CHECK {
    held_ = false;
    pthread_mutex_unlock(&m_->m);
  }
  bool held() const { return held_; }

 private:
  qnftpc_lock_t *m_;
  bool held_ = false;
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

#endif  // QNFTPC_INTERNAL_H
