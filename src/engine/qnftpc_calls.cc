// qnftpc_calls.cc: a call's deadline and what it stops, and the engine's
// listing and size calls with their one rule for a re-login.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "engine/qnftpc_engine.h"
#include "engine/qnftpc_engine_int.h"

using namespace qnftpc::engine;

// ---- a call's deadline ----

namespace {

constinit call_rec *g_calls QNFTPC_GUARDED_BY(qnftpc_engine_lock) = nullptr;

timespec deadline_in(int32_t ms) {
  timespec t = {};
  clock_gettime(CLOCK_REALTIME, &t);
  int64_t ns = int64_t(t.tv_nsec) + int64_t(ms % 1000) * 1000000;
  t.tv_sec += time_t(ms / 1000 + ns / 1000000000);
  t.tv_nsec = long(ns % 1000000000);
  return t;
}

}  // namespace

call_rec qnftpc::engine::my_call_locked() {
  for (const call_rec *c = g_calls; c; c = c->next)
    if (c->mark == me()) return *c;
  return {};
}

int64_t qnftpc::engine::call_budget_ms(const qnftpc_limits_t &l) {
  return int64_t(l.connect_ms) + int64_t(l.io_ms) * (int64_t(l.retries) + 2);
}

qnftpc::engine::call_scope::call_scope(qnftpc::mutex_guard *g, int32_t hold,
                                       const qnftpc_limits_t &lim)
    : g_(g) {
  link_locked(hold, lim);
}

qnftpc::engine::call_scope::call_scope() : g_(nullptr) {
  qnftpc::mutex_guard g(&qnftpc_engine_lock);
  link_locked(0, qnftpc_limits);
}

qnftpc::engine::call_scope::~call_scope() {
  const bool held = g_ && g_->held();
  if (!held) pthread_mutex_lock(&qnftpc_engine_lock.m);
  for (call_rec **p = &g_calls; *p; p = &(*p)->next)
    if (*p == &rec_) {
      *p = rec_.next;
      break;
    }
  if (!held) pthread_mutex_unlock(&qnftpc_engine_lock.m);
}

void qnftpc::engine::call_scope::link_locked(int32_t hold,
                                             const qnftpc_limits_t &lim) {
  rec_.mark = me();
  rec_.hold = hold;
  rec_.deadline = qnftpc_mono_ms() + call_budget_ms(lim);
  rec_.next = g_calls;
  g_calls = &rec_;
}

timespec qnftpc::engine::wait_deadline(int32_t ms) {
  const call_rec c = my_call_locked();
  if (c.deadline > 0) {
    int64_t left = c.deadline - qnftpc_mono_ms();
    if (left < 1) left = 1;
    if (left < ms) ms = int32_t(left);
  }
  return deadline_in(ms);
}

// ---- engine listing and size calls ----

namespace {

// The one rule of the listing and size calls for a second try on a fresh
// login. A pooled session whose server dropped the idle control connection
// shows up as QNRCH_E_NETWORK on its first command, and so do a reply
// stream found out of step, a cut or reset connection and a refused data
// TLS (522): one new login answers those. A data connection that ran out
// of time had a live server behind it, which would stall the same way: a
// new login would only wait as long again. Any other failure is final:
// logging in again cannot make a missing folder appear.
bool worth_a_new_login(const qnftpc_sess *s, int rc) {
  return rc == QNRCH_E_NETWORK && !qnftpc_list_stalled(s);
}

// Runs attempt on s (which the caller holds, not the engine lock: see the
// lock rules), and once more after a fresh login when the rule says so;
// undo clears what the failed attempt left behind, so that nothing of it
// reaches the retry. A session that is not alive logs in first.
template <class Attempt, class Undo>
int with_one_relogin(qnftpc_sess *s, char *msg, size_t mn, Attempt attempt,
                     Undo undo) {
  if (qnftpc_sess_alive(s)) {
    int rc = attempt();
    if (!worth_a_new_login(s, rc)) return rc;
    undo();
  }
  int rc = qnftpc::relogin(s, msg, mn);
  if (rc != 0) return rc;
  return attempt();
}

}  // namespace

int qnftpc_eng_list(qnftpc_sess *s, const char *dir_raw, qnftpc_entries *out,
                    char *msg, size_t mn) {
  return with_one_relogin(
      s, msg, mn, [&] { return qnftpc_do_list(s, dir_raw, out, msg, mn); },
      [&] { qnftpc_entries_free(out); });
}

int qnftpc_eng_list_items(qnftpc_sess *s, const char *dir_raw,
                          qnftpc_items *items, char *msg, size_t mn) {
  return with_one_relogin(
      s, msg, mn,
      [&] { return qnftpc_do_list_items(s, dir_raw, items, msg, mn); },
      [&] { qnftpc_items_reset(items); });
}

namespace {

// For servers without SIZE: the file's size is the one its folder's
// listing shows. The folder of "a.mp3" and of "/a.mp3" is "/".
int size_by_listing(qnftpc_sess *s, const char *path_raw, int64_t *size,
                    char *msg, size_t mn) {
  const char *slash = strrchr(path_raw, '/');
  const char *name = slash ? slash + 1 : path_raw;
  qnftpc::c_ptr<char> dir(
      slash && slash != path_raw
          ? qnftpc_strndup(path_raw, size_t(slash - path_raw))
          : qnftpc_strdup("/"));
  if (!dir) {
    snprintf(msg, mn, "out of memory");
    return QNRCH_E_PROTOCOL;
  }
  qnftpc::entries_guard es;
  int rc = qnftpc_do_list(s, dir.get(), es.get(), msg, mn);
  if (rc != 0) return rc;
  // Bounded by the parser's entry limit.
  for (size_t i = 0; i < es.e.n; i++) {
    const qnftpc_entry &e = es.e.v[i];
    if (!e.raw || strcmp(e.raw, name) != 0) continue;
    // folder is also set for a link that the listing's probe found to be
    // a folder: reading it would fail at RETR, so refuse it here.
    if (e.folder) {
      snprintf(msg, mn, "is a folder, not a file");
      return QNRCH_E_NOTFOUND;
    }
    *size = e.size;  // -1 when the listing line gave no size
    if (mn > 0) msg[0] = '\0';
    return 0;
  }
  snprintf(msg, mn, "no such file");
  return QNRCH_E_NOTFOUND;
}

}  // namespace

namespace {

int size_call(qnftpc_sess *s, const char *path_raw, int64_t *size, bool open,
              char *msg, size_t mn) {
  *size = -1;
  int rc = with_one_relogin(
      s, msg, mn,
      [&] {
        return open ? qnftpc_do_open_size(s, path_raw, size, msg, mn)
                    : qnftpc_do_size(s, path_raw, size, msg, mn);
      },
      [] {});
  if (rc != QNRCH_E_NOTSUPPORTED) return rc;
  return size_by_listing(s, path_raw, size, msg, mn);
}

}  // namespace

// The caller holds s (not the engine lock: see the lock rules).
int qnftpc_eng_size(qnftpc_sess *s, const char *path_raw, int64_t *size,
                    char *msg, size_t mn) {
  return size_call(s, path_raw, size, false, msg, mn);
}

int qnftpc_eng_open_size(qnftpc_sess *s, const char *path_raw, int64_t *size,
                         char *msg, size_t mn) {
  return size_call(s, path_raw, size, true, msg, mn);
}
