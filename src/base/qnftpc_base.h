// qnftpc_base.h: the base layer, the one every other layer builds on: the
// shared types, the lock annotations and the lock guard, the buffer and
// JSON strings, text repair, paths, ids, the clock, and the guards that
// hold what these hand out. It needs nothing of the library but the public
// headers.
#ifndef QNFTPC_BASE_H
#define QNFTPC_BASE_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "qnftpc.h"
#include "qnrch.h"

#define QNFTPC_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

// ---- shared types ----

// The time-out and retry settings. The engine keeps the process-wide ones
// and copies them into each session it hands out; these are the values at
// load, which also serve a session that never went through the engine.
struct qnftpc_limits_t {
  int32_t connect_ms;  // opening a control or data connection
  int32_t io_ms;       // every single transport read or write wait
  int32_t retries;     // network failures one qnftpc_read_at may retry
  int32_t retry_ms;    // pause before the second and later retries
};
constexpr qnftpc_limits_t k_default_limits = {10000, 30000, 3, 1000};

// Lock annotations, checked by clang's -Wthread-safety (make lint): which
// lock guards which data, and which functions expect a lock held. Other
// compilers ignore them.
#if defined(__clang__)
#define QNFTPC_TSA(x) __attribute__((x))
#else
#define QNFTPC_TSA(x)
#endif
#define QNFTPC_GUARDED_BY(m) QNFTPC_TSA(guarded_by(m))
#define QNFTPC_PT_GUARDED_BY(m) QNFTPC_TSA(pt_guarded_by(m))
#define QNFTPC_REQUIRES(...) QNFTPC_TSA(requires_capability(__VA_ARGS__))
#define QNFTPC_EXCLUDES(...) QNFTPC_TSA(locks_excluded(__VA_ARGS__))
#define QNFTPC_ACQUIRE(...) QNFTPC_TSA(acquire_capability(__VA_ARGS__))
#define QNFTPC_RELEASE(...) QNFTPC_TSA(release_capability(__VA_ARGS__))
#define QNFTPC_SCOPED_LOCK QNFTPC_TSA(scoped_lockable)
#define QNFTPC_NO_LOCK_CHECK QNFTPC_TSA(no_thread_safety_analysis)

// A mutex the analysis knows as one: initialise with QNFTPC_LOCK_INIT or
// pthread_mutex_init(&l.m, ...).
struct QNFTPC_TSA(capability("mutex")) qnftpc_lock_t {
  pthread_mutex_t m;
};
#define QNFTPC_LOCK_INIT \
  { PTHREAD_MUTEX_INITIALIZER }

// ---- qnftpc_util: buffer, JSON strings, text repair, paths, ids ----

// Growable byte buffer, always zero-terminated after a successful append.
// A zeroed record is empty; cap is 0 or 256 * 2^k.
struct qnftpc_buf {
  char *p;
  size_t n;
  size_t cap;
};

int qnftpc_buf_add(qnftpc_buf *b, const void *s, size_t n);
int qnftpc_buf_adds(qnftpc_buf *b, const char *s);
// Room for n more bytes and the terminator, for a writer that fills
// b->p + b->n itself and then moves n on (and terminates).
int qnftpc_buf_reserve(qnftpc_buf *b, size_t n);
int qnftpc_buf_addf(qnftpc_buf *b, const char *fmt, ...) QNFTPC_PRINTF(2, 3);
int qnftpc_buf_json_str(qnftpc_buf *b, const char *s);
void qnftpc_buf_free(qnftpc_buf *b);
char *qnftpc_strndup(const char *s, size_t n);
char *qnftpc_strdup(const char *s);
int qnftpc_casecmp(const char *a, const char *b);
int qnftpc_ncasecmp(const char *a, const char *b, size_t n);

// Overwrites n bytes with zeros in a way the optimiser cannot drop (no
// explicit_bzero on older Android C libraries).
void qnftpc_wipe(void *p, size_t n);
// Wipes a zero-terminated secret and frees it. NULL is fine.
void qnftpc_free_secret(char *s);

int qnftpc_utf8_ok(const char *s, size_t n);
void qnftpc_utf8_fix(char *s);
char *qnftpc_name_display(const char *raw, size_t n);
void qnftpc_scrub(char *s, const char *secret);

// A raw name or path as a path string: valid UTF-8 in which a byte that is
// not UTF-8 is carried as U+EF00 + the byte (U+EF80..U+EFFF), a backslash
// as U+EF5C, and each byte of a character that is itself one of these
// escapes as U+EF00 + the byte; unescaping gives the bytes back, so a
// listed name's path always leads back to that name. NULL when memory runs
// out.
char *qnftpc_path_escape(const char *raw, size_t n);
// 1 when the n bytes at s are their own path string (valid UTF-8, no
// backslash, no escape character), so escaping them would copy them.
int qnftpc_path_plain(const char *s, size_t n);
char *qnftpc_path_unescape(const char *path, char *msg, size_t mn);
// A path string a host or user gives in normal form: '/' and '\' both
// separate, empty and "." segments go, ".." is refused (-1), as is a
// result over k_max_path bytes.
int qnftpc_path_norm(const char *in, qnftpc_buf *out);
// The same for a server's raw path, where a '\' is a byte of a name and
// only '/' separates.
int qnftpc_raw_path_norm(const char *in, qnftpc_buf *out);
int qnftpc_path_join(qnftpc_buf *out, const char *dir, const char *name);
int qnftpc_url_path(qnftpc_buf *b, const char *raw);
void qnftpc_item_id(const char *host, int port, const char *raw_path,
                    char out[17]);
// The two ends of qnftpc_item_id, for a caller that hashes many paths
// of one server: the hash after host and port (continued over the raw path
// with qnftpc_fnv1a), and its 16 hexadecimal digits.
uint64_t qnftpc_item_id_start(const char *host, int port);
void qnftpc_item_id_hex(uint64_t h, char out[17]);
void qnftpc_guid(char out[37]);
// FNV-1a's 64-bit step over n bytes, continuing from h.
uint64_t qnftpc_fnv1a(uint64_t h, const void *p, size_t n);
// SplitMix64: its state increment and its output function.
constexpr uint64_t k_splitmix_gamma = 0x9e3779b97f4a7c15ull;
uint64_t qnftpc_mix64(uint64_t z);
int64_t qnftpc_now(void);
void qnftpc_sleep_ms(int ms);

namespace qnftpc {
// Writes a message into msg (mn bytes) as snprintf does; nothing when msg
// is NULL or mn is 0.
void say(char *msg, size_t mn, const char *fmt, ...) QNFTPC_PRINTF(3, 4);
// Copies src (NULL reads as "") into dst, cut to dn - 1 bytes.
void copy_text(char *dst, size_t dn, const char *src);
// Length of the valid UTF-8 sequence at s (n bytes left, n >= 1), or 0 when
// none starts there. Strict RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
size_t utf8_seq(const unsigned char *s, size_t n);
}  // namespace qnftpc

// Longest normalised path, in bytes.
constexpr size_t k_max_path = 4096;

// ---- C++ guards ----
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

// ---- qnftpc_thread: per-thread texts freed when their thread ends ----

// A file's thread-end hook: end frees that file's thread-locals of the
// calling thread and leaves them empty. One constinit record per file
// that keeps texts in thread-locals; thread_owns links it on first use.
struct thread_hook {
  void (*end)(void);
  thread_hook *next = nullptr;  // written once, before it is linked
  std::atomic<bool> linked{false};
};

// Called by every function before it touches one of the library's
// thread-locals, with the hook of that function's file (NULL for
// thread-locals that own nothing). The first such call on a thread
// registers the thread with one pthread key, whose destructor runs every
// linked hook when the thread ends (and, on the main thread, keeps its
// block reachable: keep_main_block); the main thread's hooks run when the
// process exits or the library is unloaded. Cheap after the first call.
void thread_owns(thread_hook *h);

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

#endif  // QNFTPC_BASE_H
