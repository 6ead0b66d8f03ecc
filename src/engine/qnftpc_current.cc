// qnftpc_current.cc: the flat API's current session: connecting, listing
// its folders, its state as JSON, and disconnecting it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "engine/qnftpc_engine.h"
#include "engine/qnftpc_engine_int.h"

using qnftpc::pool_sess;
using qnftpc::sess_ref;
using namespace qnftpc::engine;

// ---- the flat API's current session ----

namespace {

// The flat API's current session.
constinit sess_ref g_cur QNFTPC_GUARDED_BY(qnftpc_engine_lock) = {};

// A host path (escaped, possibly unnormalised) to the raw bytes sent to
// the server. Normalising first refuses ".." before anything reaches the
// wire; unescaping refuses CR and LF.
int raw_arg(const char *path, char **raw, char *msg, size_t mn) {
  qnftpc::buf_guard norm;
  if (!path || qnftpc_path_norm(path, norm.get()) != 0) {
    snprintf(msg, mn, "bad path (NULL, \"..\", or longer than %u bytes)",
             unsigned(k_max_path));
    return QNRCH_E_CONFIG;
  }
  *raw = qnftpc_path_unescape(norm.c_str(), msg, mn);
  return *raw ? 0 : QNRCH_E_CONFIG;
}

}  // namespace

int qnftpc::take_current_locked(sess_hold *s, char *msg, size_t mn) {
  const timespec dl = wait_deadline(qnftpc_limits.io_ms);
  for (;;) {
    pool_sess *cur = sess_of_locked(g_cur);
    if (!cur) {
      snprintf(msg, mn, "not connected");
      return QNFTPC_E_ARG;
    }
    if (!busy_locked(cur)) {
      claim_locked(cur);
      qnftpc::hold_maker::fill(s, cur);
      return 0;
    }
    if (!wait_locked(dl) && (cur = sess_of_locked(g_cur)) && busy_locked(cur)) {
      snprintf(msg, mn, "the connection is busy");
      return QNRCH_E_NETWORK;
    }
  }
}

int qnftpc::engine::cur_path_locked(const char *path, char **raw, sess_hold *s,
                                    char *msg, size_t mn) {
  *raw = nullptr;
  int rc = qnftpc::take_current_locked(s, msg, mn);
  if (rc != 0) return rc;
  return raw_arg(path, raw, msg, mn);
}

namespace {

// Removes the session's password from a message on its way out, and gives
// the session back.
void scrub_release(qnftpc::sess_hold *s, char *msg)
    QNFTPC_EXCLUDES(qnftpc_engine_lock) {
  if (!*s) return;
  if ((*s)->pass) qnftpc_scrub(msg, (*s)->pass);
  s->release();
}

// Lists a folder of s, which the caller holds, into w (begun here, with
// text as its out, one text per item) and returns the count of items.
int list_sess(qnftpc_sess *s, const char *raw, qnftpc_items *w,
              qnftpc_buf *text, char *msg, size_t mn) {
  // All items in one text, written while the listing arrives.
  if (qnftpc_items_begin(w, text, raw, s->host, s->port, 0, 1, 0) != 0) {
    snprintf(msg, mn, "out of memory");
    return QNRCH_E_PROTOCOL;
  }
  int rc = qnftpc_eng_list_items(s, raw, w, msg, mn);
  if (rc != 0) return rc;
  return int(w->written);  // below the parser's entry limit
}

}  // namespace

int qnftpc::connect_current(const char *host, int port, const char *user,
                            const char *pass, int tls, char *msg, size_t mn) {
  int rc;
  call_scope call;  // one deadline for the whole call
  {
    qnftpc::mutex_guard g(&qnftpc_engine_lock);
    qnftpc::sess_hold s;
    rc = qnftpc::pool_take(host, port, user, pass, tls, &s, msg, mn);
    if (rc == 0) g_cur = ref_of_locked(s.pooled());
    s.release_locked();
  }
  qnftpc_scrub(msg, pass);
  return rc;
}

int qnftpc::list_current(const char *path, qnftpc_items *w, qnftpc_buf *text,
                         char *msg, size_t mn) {
  int rc;
  qnftpc::sess_hold s;
  char *raw = nullptr;
  call_scope call;  // one deadline for the whole call
  {
    qnftpc::mutex_guard g(&qnftpc_engine_lock);
    rc = cur_path_locked(path ? path : "/", &raw, &s, msg, mn);
  }
  if (rc == 0) rc = list_sess(s.get(), raw, w, text, msg, mn);
  free(raw);
  scrub_release(&s, msg);
  return rc;
}

void qnftpc::disconnect_current(void) {
  qnftpc::mutex_guard g(&qnftpc_engine_lock);
  pool_sess *s = sess_of_locked(g_cur);
  // The server's other idle pooled sessions (a seek's second login) go
  // with it, and the handles reading through any of them. One that is busy
  // serves another call (a host's operation on the same server) and is
  // left to it. Each leaves the pool before the lock is let go of for the
  // QUITs, so no other call reaches it.
  pool_sess *all[k_pool_size + 1] = {};
  const int n = s ? same_server_locked(s, all + 1) + 1 : 0;
  all[0] = s;
  for (int i = 0; i < n; ++i) {
    pool_sess *p = all[i];
    handles_lose_locked(ref_of_locked(p));  // the handles reading through it
    if (i > 0 && busy_locked(p)) {
      all[i] = nullptr;
      continue;
    }
    pool_remove_locked(p);
    if (busy_locked(p)) {
      p->doomed = 1;  // its user frees it when done, at once once woken
      qnftpc::sess_stop(&p->s, QNFTPC_STOP_DISCONNECT);
      all[i] = nullptr;
    } else {
      unlink_locked(p);
      p->owner = me();
    }
  }
  g_cur = {};
  if (n == 0) return;
  pthread_cond_broadcast(&g_freed);  // a wait for one of them ends
  {
    unlocked u;
    for (int i = 0; i < n; ++i)
      if (all[i]) destroy(all[i]);  // QUIT
  }
  pthread_cond_broadcast(&g_freed);
}

int qnftpc::current_json(qnftpc_buf *b) {
  int rc;
  qnftpc::sess_hold s;
  char msg[k_msg];
  {
    qnftpc::mutex_guard g(&qnftpc_engine_lock);
    rc = qnftpc::take_current_locked(&s, msg, sizeof msg);
  }
  if (rc == QNFTPC_E_ARG)
    rc = qnftpc_buf_adds(b, "{\"connected\":false}");
  else if (rc == 0)
    rc = qnftpc_sess_json(s.get(), b);  // busy beyond the io time-out: "{}"
  s.release();
  return rc;
}

qnftpc::sess_ref qnftpc::cur_locked(void) {
  return ref_of_locked(sess_of_locked(g_cur));
}

void qnftpc::set_cur_locked(sess_ref r) {
  g_cur = ref_of_locked(sess_of_locked(r));
}
