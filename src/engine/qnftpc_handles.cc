// qnftpc_handles.cc: file handles and ranged reads: the handle table and
// the server each handle reads from, opening a file, reading at an offset
// with resumption and retries, and closing, which stops a read under way.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "engine/qnftpc_engine.h"
#include "engine/qnftpc_engine_int.h"

using qnftpc::pool_sess;
using qnftpc::sess_ref;
using namespace qnftpc::engine;

namespace {

// ---- the handle table ----

// What a read needs of an open handle. The engine's handle table keeps one
// per handle, under qnftpc_engine_lock; a read copies it out and works on
// the copy, since the handle may be closed meanwhile.
struct hslot {
  int32_t used;
  char *path;    // raw path, owned by the table's record
  int64_t size;  // -1 when the server reported none
  uint32_t gen;  // bumped on every open and close of the slot, so a
                 // retry that paused can tell its handle from a new one
};

// The server an open handle reads from, so that a handle whose session the
// pool evicted can log in again. gone is QNFTPC_STOP_DISCONNECT once
// qnftpc_disconnect ended the handle's session, 0 otherwise.
struct hsource {
  char *host;
  char *user;
  char *pass;  // wiped when freed
  int32_t port;
  int32_t tls;
  int32_t gone;
};

// One open file handle: every field guarded by the engine lock, so that
// a pointer to a record (slot_of) is checked wherever it is used.
struct handle_rec {
  hslot v QNFTPC_GUARDED_BY(qnftpc_engine_lock);
  sess_ref sess QNFTPC_GUARDED_BY(qnftpc_engine_lock);  // may be stale
  // g_pool_epoch when the handle was opened: an older one lost its server
  // to a transport switch or a pool clearing.
  uint32_t epoch QNFTPC_GUARDED_BY(qnftpc_engine_lock);
  // Reads since the open that had to abort a running transfer: from the
  // second on, a seek may log a second session in (seek_elsewhere).
  int32_t seeks QNFTPC_GUARDED_BY(qnftpc_engine_lock);
  hsource src QNFTPC_GUARDED_BY(qnftpc_engine_lock);
};

constinit handle_rec g_h[k_max_handles] QNFTPC_GUARDED_BY(
    qnftpc_engine_lock) = {};

// The record of an open handle; none for a number outside 1..64 or a free
// slot.
handle_rec *slot_of(int h) QNFTPC_REQUIRES(qnftpc_engine_lock) {
  if (h < 1 || h > k_max_handles) return nullptr;
  handle_rec *r = &g_h[h - 1];
  return r->v.used ? r : nullptr;
}

// A handle's session went for good: only disconnect and a transport switch
// (or a pool clearing) end a handle's reads; an evicted session is logged
// in again.
bool lost_for_good(const handle_rec &r) QNFTPC_REQUIRES(qnftpc_engine_lock) {
  return r.src.gone == QNFTPC_STOP_DISCONNECT || r.epoch != g_pool_epoch;
}

}  // namespace

bool qnftpc::engine::hold_ended_locked() {
  const int32_t hold = my_call_locked().hold;
  if (!hold) return false;
  int h = hold & 127;
  uint32_t gen = uint32_t(hold) >> 7;
  if (h < 1 || h > k_max_handles) return false;
  const handle_rec *r = slot_of(h);
  if (!r || (r->v.gen & 0xffffffu) != gen) return true;
  return lost_for_good(*r);
}

const char *qnftpc::engine::hold_end_text() {
  const int32_t hold = my_call_locked().hold;
  int h = hold & 127;
  if (h < 1 || h > k_max_handles) return "handle closed during the read";
  const handle_rec *r = slot_of(h);
  if (!r || (r->v.gen & 0xffffffu) != uint32_t(hold) >> 7)
    return "handle closed during the read";
  return "the handle's connection was closed (disconnect / transport change)";
}

void qnftpc::engine::handles_lose_locked(sess_ref r) {
  for (handle_rec &h : g_h)
    if (h.v.used && h.sess == r) {
      h.sess = {};
      h.src.gone = QNFTPC_STOP_DISCONNECT;
    }
}

// ---- opening, reading and closing ----

namespace {

// Free slots kept for an open that is looking up the size.
constinit int32_t g_opening[k_max_handles] QNFTPC_GUARDED_BY(
    qnftpc_engine_lock) = {};

constexpr const char *k_detached =
    "the handle's connection was closed (disconnect / transport change)";
constexpr const char *k_closed_in_retry = "handle closed during a retry";

// The owner mark of a handle's transfers: the number and the slot's
// generation, so a transfer left behind by a closed handle is never taken
// for one of the file reopened under the same number.
int owner_id(int h, uint32_t gen) {
  return int(((gen & 0xffffffu) << 7) | uint32_t(h));
}

// What a read that a stop ended says.
const char *stop_text(int why) {
  switch (why) {
    case QNFTPC_STOP_CLOSE:
      return "handle closed during the read";
    case QNFTPC_STOP_DISCONNECT:
      return "the handle's connection was closed by qnftpc_disconnect during "
             "the read";
    case QNFTPC_STOP_SWITCH:
      return "the handle's connection was closed by a transport change during "
             "the read";
    default:
      return "stopped";
  }
}

void free_source(hsource *src) {
  free(src->host);
  free(src->user);
  qnftpc_free_secret(src->pass);
  *src = {};
}

// Takes the session of handle h (generation gen) for a read, waiting while
// another thread holds it. With switch_ok, a session busy with another
// thread's work is not waited for: the handle moves to an idle or second
// session of the same server. A handle whose session was evicted logs in
// again. The session goes into the empty hold *out. The caller holds
// qnftpc_engine_lock.
int take_handle_locked(int h, uint32_t gen, bool switch_ok,
                       qnftpc::sess_hold *out, char *msg, size_t mn)
    QNFTPC_REQUIRES(qnftpc_engine_lock) {
  const timespec dl = wait_deadline(qnftpc_limits.io_ms);
  for (;;) {
    handle_rec *r = slot_of(h);
    if (!r || r->v.gen != gen) {
      snprintf(msg, mn, "%s", k_closed_in_retry);
      return QNRCH_E_NETWORK;
    }
    if (lost_for_good(*r)) {
      snprintf(msg, mn, "%s", k_detached);
      return QNRCH_E_NETWORK;
    }
    pool_sess *s = sess_of_locked(r->sess);
    if (s && !busy_locked(s)) {
      claim_locked(s);
      qnftpc::hold_maker::fill(out, s);
      return 0;
    }
    const hsource &src = r->src;
    if (!s && !src.host) {  // a slot set up without its server
      snprintf(msg, mn, "%s", k_detached);
      return QNRCH_E_NETWORK;
    }
    if (!s || switch_ok) {
      // The texts outlive s and the slot, either of which may go while
      // the engine lock is let go of for the login.
      qnftpc::c_ptr<char> host(qnftpc_strdup(s ? s->s.host : src.host)),
          user(qnftpc_strdup(s ? s->s.user : src.user));
      qnftpc::secret_ptr pass(qnftpc_strdup(s ? s->s.pass : src.pass));
      const int port = s ? s->s.port : src.port;
      const int tls = s ? s->s.tls : src.tls;
      if (!host || !user || !pass) {
        snprintf(msg, mn, "out of memory");
        return QNRCH_E_PROTOCOL;
      }
      qnftpc::sess_hold n;
      int rc = qnftpc::pool_take(host.get(), port, user.get(), pass.get(), tls,
                                 &n, msg, mn);
      if (rc != 0) return rc;
      // Closed, disconnected or switched meanwhile: the new session is not
      // the handle's.
      r = slot_of(h);
      if (!r || r->v.gen != gen || lost_for_good(*r)) {
        n.release_locked();
        snprintf(msg, mn, "%s",
                 r && r->v.gen == gen ? k_detached : k_closed_in_retry);
        return QNRCH_E_NETWORK;
      }
      r->sess = ref_of_locked(n.pooled());
      *out = static_cast<qnftpc::sess_hold &&>(n);
      return 0;
    }
    if (!wait_locked(dl)) {
      r = slot_of(h);
      if (r && r->v.gen == gen && sess_of_locked(r->sess) == s &&
          busy_locked(s)) {
        snprintf(msg, mn, "the connection is busy");
        return QNRCH_E_NETWORK;
      }
    }
  }
}

// A read of handle h (owner mark id) that must abort the running transfer
// of the session *s holds for a new RETR (a seek): ABOR goes out on that
// session, its replies left to the session's next use (a transfer of
// another handle is left running for that handle), and the read moves to
// another idle session of the same server, whose own abort's replies have
// long arrived, so the seek costs no round trip for them. Alternating
// seeks then take turns on the two sessions.
//
// A second login costs more than the round trip a seek saves, so it is
// made at the handle's second seek: a player that seeks once gains
// nothing from it, one that scrubs or probes a file's index seeks again
// and again. It is made holding no session (lock rule 2), and a failed one
// is no failure of the read, which goes back to the handle's session.
// Returns 0 with *s holding the session to read on, or the code of taking
// the handle's own session back.
int seek_elsewhere(int h, uint32_t gen, int id, qnftpc::sess_hold *s, char *msg,
                   size_t mn) QNFTPC_REQUIRES(qnftpc_engine_lock) {
  handle_rec *r = slot_of(h);
  if (!r || r->v.gen != gen) return 0;
  if (r->seeks < 2) r->seeks++;
  const int plan = qnftpc::pool_other_plan_locked(*s, r->seeks >= 2);
  if (plan == 0) return 0;
  const qnftpc_sess &cur = *s->get();
  qnftpc::c_ptr<char> host(qnftpc_strdup(cur.host)),
      user(qnftpc_strdup(cur.user));
  qnftpc::secret_ptr pass(qnftpc_strdup(cur.pass));
  if (!host || !user || !pass) return 0;
  const int port = cur.port, tls = cur.tls;
  const sess_ref mine = ref_of_locked(s->pooled());
  if (qnftpc_xfer_of(s->get(), id)) {
    unlocked u;
    qnftpc_abort_start(s->get());
  }
  s->release_locked();
  qnftpc::sess_hold n;
  char scratch[k_msg];
  const int rc =
      qnftpc::pool_take_other(host.get(), port, user.get(), pass.get(), tls,
                              mine, plan == 2, &n, scratch, sizeof scratch);
  r = slot_of(h);
  if (rc == 0 && r && r->v.gen == gen && !lost_for_good(*r)) {
    r->sess = ref_of_locked(n.pooled());
    *s = static_cast<qnftpc::sess_hold &&>(n);
    return 0;
  }
  n.release_locked();
  return take_handle_locked(h, gen, false, s, msg, mn);
}

}  // namespace

int qnftpc::open_file(const char *path, char *msg, size_t mn) {
  int rc;
  qnftpc::sess_hold s;
  char *raw = nullptr;
  int i = -1;
  uint32_t epoch = 0;
  call_scope call;  // one deadline for the whole call
  {
    qnftpc::mutex_guard g(&qnftpc_engine_lock);
    epoch = g_pool_epoch;  // a switch from now on ends the new handle too
    rc = cur_path_locked(path, &raw, &s, msg, mn);
    if (rc == 0) {
      i = 0;
      while (i < k_max_handles && (g_h[i].v.used || g_opening[i])) i++;
      if (i == k_max_handles) {
        snprintf(msg, mn, "too many open handles (%d)", k_max_handles);
        rc = QNFTPC_E_ARG;
        i = -1;
      } else {
        g_opening[i] = 1;  // kept while the size is looked up
      }
    }
  }
  qnftpc::c_ptr<char> path_raw(raw);
  int64_t size = -1;
  if (rc == 0)
    rc = qnftpc_eng_open_size(s.get(), path_raw.get(), &size, msg, mn);
  if (s && s->pass) qnftpc_scrub(msg, s->pass);
  {
    qnftpc::mutex_guard g(&qnftpc_engine_lock);
    if (i >= 0) {
      handle_rec &r = g_h[i];
      hslot &slot = r.v;
      hsource &src = r.src;
      g_opening[i] = 0;
      if (rc == 0) {
        free_source(&src);
        src.host = qnftpc_strdup(s->host);
        src.user = qnftpc_strdup(s->user);
        src.pass = qnftpc_strdup(s->pass);
        src.port = s->port;
        src.tls = s->tls;
        if (!src.host || !src.user || !src.pass) {
          free_source(&src);
          snprintf(msg, mn, "out of memory");
          rc = QNRCH_E_PROTOCOL;
        }
      }
      if (rc == 0) {
        slot.used = 1;
        // Disconnected meanwhile: the handle's reads fail.
        const bool doomed = s.pooled()->doomed;
        r.sess = doomed ? sess_ref{} : ref_of_locked(s.pooled());
        r.epoch = epoch;
        src.gone = doomed ? QNFTPC_STOP_DISCONNECT : 0;
        slot.path = path_raw.release();
        slot.size = size;
        slot.gen++;
        r.seeks = 0;
        rc = i + 1;
      }
    }
    s.release_locked();
  }
  return rc;
}

int64_t qnftpc::file_size(int h) {
  qnftpc::mutex_guard g(&qnftpc_engine_lock);
  const handle_rec *r = slot_of(h);
  return r ? r->v.size : QNFTPC_E_ARG;
}

int qnftpc::read_file(int h, int64_t off, void *buf, int32_t len, char *out_msg,
                      size_t out_mn) {
  char msg[k_msg] = "";
  char *dst = static_cast<char *>(buf);
  int total = 0, attempts = 0, err = 0;
  bool stopped = false;
  qnftpc::mutex_guard g(&qnftpc_engine_lock);
  const handle_rec *r = slot_of(h);
  if (!r) {
    qnftpc::copy_text(out_msg, out_mn, "bad handle");
    return QNFTPC_E_ARG;
  }
  if (!sess_of_locked(r->sess) && (lost_for_good(*r) || !r->src.host)) {
    qnftpc::copy_text(out_msg, out_mn, k_detached);
    return QNRCH_E_NETWORK;
  }
  const uint32_t gen = r->v.gen;
  const qnftpc_limits_t lim = qnftpc_limits;  // as the call started
  const int id = owner_id(h, gen);
  call_scope call(&g, id, lim);
  // The read works on a copy: the slot may be closed meanwhile.
  hslot snap = r->v;
  qnftpc::c_ptr<char> path(qnftpc_strdup(r->v.path ? r->v.path : ""));
  qnftpc::sess_hold s;
  if (!path) {
    snprintf(msg, sizeof msg, "out of memory");
    err = QNRCH_E_PROTOCOL;
  } else {
    err = take_handle_locked(h, gen, true, &s, msg, sizeof msg);
  }
  snap.path = path.get();
  int want = err == 0 ? len : 0;
  // Of unknown size, a file still ends at the largest offset: a server
  // sending on past it must not carry off + total (or xfer_pos) over.
  const int64_t end = snap.size >= 0 ? snap.size : INT64_MAX;
  if (off >= end) {
    want = 0;  // at or past the end: nothing to fetch
  } else if (end - off < want) {
    want = int(end - off);
  }
  if (want > 0 && qnftpc_xfer_seeks(s.get(), id, gen, off)) {
    err = seek_elsewhere(h, gen, id, &s, msg, sizeof msg);
    if (err != 0) want = 0;
  }
  g.unlock();
  // Every pass adds bytes, ends the loop, or uses up one retry, so it
  // runs at most want + retries + 1 times.
  while (total < want) {
    // Bytes in hand when the call's time is up are its answer: no wait
    // starts for the rest, and the transfer runs on for the next read.
    if (total > 0 && qnftpc::past_deadline(s.get())) break;
    int n = qnftpc_xfer_at(s.get(), snap.path, id, gen, off + total,
                           dst + total, want - total, msg, sizeof msg);
    if (n > 0) {
      total += n;
      continue;
    }
    // Of a file whose size is known, data that ends before the size is
    // a cut transfer, even with a 226: a server that already pushed the
    // rest into its socket buffers reports success when a middlebox cuts
    // the data connection cleanly.
    if (n == 0 && off + total < snap.size)
      n = qnftpc_xfer_short(s.get(), snap.size, msg, sizeof msg);
    if (n == 0) break;  // end of the file
    // A stop (close, disconnect, transport switch) ends the read at once:
    // no abort, no retry; giving the session back drops its connections.
    if (int why = qnftpc::stop_why(s.get())) {
      snprintf(msg, sizeof msg, "%s", stop_text(why));
      err = QNRCH_E_NETWORK;
      stopped = true;
      break;
    }
    if (n != QNRCH_E_NETWORK || attempts >= lim.retries ||
        qnftpc::past_deadline(s.get())) {
      err = n;
      break;
    }
    if (attempts > 0) {
      // Never pause holding the session: another handle may use it. The
      // pause ends early when the handle is closed or detached.
      g.lock();
      s.release_locked();
      const timespec dl = wait_deadline(lim.retry_ms);
      while (!hold_ended_locked() && wait_locked(dl)) {
      }
      // The handle may have been closed (and its slot reused for another
      // file) or disconnected meanwhile: the generation tells a reopened
      // slot from ours. An eviction meanwhile only means a new login.
      r = slot_of(h);
      if (!r || r->v.gen != gen || lost_for_good(*r)) {
        snprintf(msg, sizeof msg, "%s", k_closed_in_retry);
        err = QNRCH_E_NETWORK;
        stopped = true;
        g.unlock();
        break;
      }
      err = take_handle_locked(h, gen, false, &s, msg, sizeof msg);
      g.unlock();
      if (err != 0) break;
    }
    qnftpc_xfer_reset(s.get(), id);
    attempts++;
  }
  // At the end of the file, take the end of the data and the server's
  // final reply now, so the session's next command need not abort.
  if (err == 0 && s && snap.size >= 0)
    qnftpc_xfer_finish(s.get(), id, snap.size);
  if (s && s->pass) qnftpc_scrub(msg, s->pass);
  if (s) {
    g.lock();
    s.release_locked();
    g.unlock();
  }
  if (total > 0 || err == 0) return total;  // bytes win over a later error
  if (err == QNRCH_E_NETWORK && attempts > 0 && !stopped) {
    snprintf(out_msg, out_mn, "%s (after %d retr%s)", msg, attempts,
             attempts == 1 ? "y" : "ies");
  } else {
    qnftpc::copy_text(out_msg, out_mn, msg);
  }
  return err;
}

void qnftpc::handle_attach_locked(int h, sess_ref s, int64_t size) {
  if (h < 1 || h > k_max_handles) return;
  handle_rec &r = g_h[h - 1];
  r.v.used = 1;
  r.v.size = size;
  r.v.gen++;
  r.seeks = 0;
  r.sess = ref_of_locked(sess_of_locked(s));
  r.epoch = g_pool_epoch;
  r.src.gone = 0;
}

bool qnftpc::handle_open_locked(int h) { return slot_of(h) != nullptr; }

qnftpc::sess_ref qnftpc::handle_sess_locked(int h) {
  const handle_rec *r = slot_of(h);
  return r ? ref_of_locked(sess_of_locked(r->sess)) : sess_ref{};
}

void qnftpc::close_file(int h) {
  qnftpc::mutex_guard g(&qnftpc_engine_lock);
  handle_rec *r = slot_of(h);
  if (!r) return;
  pool_sess *s = sess_of_locked(r->sess);
  const int id = owner_id(h, r->v.gen);
  free(r->v.path);
  r->v.path = nullptr;
  r->v.used = 0;
  r->v.size = 0;
  r->v.gen++;
  r->sess = {};
  free_source(&r->src);
  // A read of h in another thread: every session it holds (its own, or
  // one it is logging in) stops waiting now, and a pause or a wait for a
  // session ends (g_freed).
  for (pool_sess *x = g_all; x; x = x->next)
    if (busy_locked(x) && x->hold == id)
      qnftpc::sess_stop(&x->s, QNFTPC_STOP_CLOSE);
  pthread_cond_broadcast(&g_freed);
  // A session in use keeps the transfer until its next command ends it:
  // the owner mark is never this handle's again. An idle one is held for
  // the abort, as for any other work on it.
  if (!s || s->owner != 0) return;
  qnftpc::sess_hold held;
  claim_locked(s);
  qnftpc::hold_maker::fill(&held, s);
  if (qnftpc_xfer_of(held.get(), id)) {
    // ABOR goes out now and its replies wait for the session's next
    // command: the host's call never waits for the server.
    unlocked u;
    qnftpc_abort_start(held.get());
  }
  held.release_locked();
}
