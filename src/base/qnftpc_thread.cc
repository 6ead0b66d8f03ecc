// qnftpc_thread.cc: the one pthread key through which the library frees a
// thread's texts when the thread ends, and the hooks of the files that
// keep such texts. A file registers its hook on first use, so base calls
// into no other layer: it only runs what was handed to it.
#include <pthread.h>

#include <atomic>

#include "base/qnftpc_base.h"

namespace {

// Set once this thread's value of g_thread_key is set, so the destructor
// runs for it.
constinit thread_local bool t_owns = false;
constinit pthread_once_t g_thread_once = PTHREAD_ONCE_INIT;
constinit pthread_key_t g_thread_key = {};
constinit bool g_thread_key_ok = false;
constinit const void *g_main_block = nullptr;  // see keep_main_block

// Every linked hook, newest first. A hook is linked once and never
// unlinked: its next is written before the hook is published in g_hooks,
// so a thread that ends walks the list without a lock. g_hook_lock only
// keeps two first uses of the same hook from linking it twice; it is an
// innermost lock (nothing else is taken under it).
constinit std::atomic<qnftpc::thread_hook *> g_hooks{nullptr};
constinit qnftpc_lock_t g_hook_lock = QNFTPC_LOCK_INIT;

void link_hook(qnftpc::thread_hook *h) {
  qnftpc::mutex_guard g(&g_hook_lock);
  if (h->linked.load(std::memory_order_relaxed)) return;
  h->next = g_hooks.load(std::memory_order_relaxed);
  g_hooks.store(h, std::memory_order_release);
  h->linked.store(true, std::memory_order_release);
}

// Runs when a registered thread ends. A host that serves every request on
// a fresh thread would otherwise lose each thread's texts for good. The
// thread-locals are plain pointers, still readable while key destructors
// run. A later call from another destructor registers the thread again,
// and pthread then runs this once more (up to its iteration limit).
void thread_end(void *) {
  t_owns = false;
  for (const qnftpc::thread_hook *h = g_hooks.load(std::memory_order_acquire);
       h; h = h->next)
    h->end();
}

void make_thread_key() {
  g_thread_key_ok = pthread_key_create(&g_thread_key, thread_end) == 0;
}

// The thread that ends the process (or unloads the library) runs no key
// destructor: a process's main thread never does. Free its texts here.
// Only that thread's own thread-locals are touched, so other threads still
// calling in are not disturbed; and only when it registered, since the
// first touch of a thread-local would make the loader allocate its block.
__attribute__((destructor)) void at_unload() {
  pthread_once(&g_thread_once, make_thread_key);
  if (g_thread_key_ok && pthread_getspecific(g_thread_key)) thread_end(nullptr);
}

}  // namespace

void qnftpc::thread_owns(thread_hook *h) {
  if (h && !h->linked.load(std::memory_order_acquire)) link_hook(h);
  if (t_owns) return;
  qnftpc::keep_main_block(&t_owns, &g_main_block);
  pthread_once(&g_thread_once, make_thread_key);
  // Without a key (the process ran out of keys) the texts stay behind at
  // thread exit, as they would with no destructor at all: still correct.
  // The value only has to be non-NULL for the destructor to run.
  if (g_thread_key_ok && pthread_setspecific(g_thread_key, &g_thread_key) == 0)
    t_owns = true;
}
