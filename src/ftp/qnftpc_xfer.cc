// qnftpc_xfer.cc: the running transfer of a ranged read and its backward
// window. A read at an offset is served from the window, by reading on,
// by skipping ahead or by a new retrieval from the offset; the FTP
// commands of a retrieval (REST, RETR, its final reply, ABOR) are sent by
// qnftpc_proto.cc. Everything here works on a session its caller holds.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "ftp/qnftpc_ftp.h"
#include "ftp/qnftpc_ftp_int.h"

using qnftpc::say;

namespace {

// A window fill asks for at least this much: a demuxer reading 32 KiB at a
// time then costs one system call per 64 KiB, and the ring keeps three
// quarters of its bytes behind the newest read.
constexpr int64_t k_fill_min = 65536;

// A forward seek up to this far is served by reading on: on a LAN that is
// cheaper than ABOR, PWD, EPSV, REST and RETR.
constexpr int64_t k_skip_max = 262144;

int no_transfer(qnftpc_sess *s, char *msg, size_t mn) {
  if (s->xfer && s->data.c) return 0;
  say(msg, mn, "no transfer running");
  return QNRCH_E_NETWORK;
}

// A running transfer and its window, allocated on first need (empty: the
// bytes before xfer_pos were never kept).
int window_ready(qnftpc_sess *s, char *msg, size_t mn) {
  int rc = no_transfer(s, msg, mn);
  if (rc != 0 || s->win) return rc;
  s->win = static_cast<char *>(malloc(size_t(k_win)));
  if (!s->win) {
    say(msg, mn, "out of memory");
    return QNRCH_E_PROTOCOL;
  }
  s->win_lo = s->xfer_pos;
  return 0;
}

// One transport read of the running transfer into dst (cap > 0 bytes).
// The caller moves xfer_pos on by a positive count.
int xfer_recv(qnftpc_sess *s, void *dst, int cap, char *msg, size_t mn) {
  const int32_t io = qnftpc::lim_of(s).io_ms;
  const int32_t ms = qnftpc::wait_ms(s, io);
  int n = ms > 0 ? qnftpc::st_read(&s->data, dst, cap, ms) : -2;
  if (n > 0 && n <= cap) return n;
  if (n == -2 && ms < io && qnftpc::past_deadline(s)) {
    // The call's time ran out, not the transfer's: a slow server is not a
    // stalled one, and the transfer runs on for the next read.
    say(msg, mn, "RETR: data connection timed out%s", qnftpc::out_of_time(s));
    return QNRCH_E_NETWORK;
  }
  return qnftpc::retr_data_end(s, n, msg, mn);
}

// Receives the next bytes of the running transfer into the window, asking
// the transport for at least want bytes where the ring has room. Returns
// the count, 0 at the confirmed end, or a negative code as qnftpc_xfer_read.
int xfer_fill(qnftpc_sess *s, int64_t want, char *msg, size_t mn) {
  int rc = window_ready(s, msg, mn);
  if (rc != 0) return rc;
  // The bytes received overwrite the oldest ones, which leave the window.
  int64_t at = s->xfer_pos % k_win;
  int64_t ask = want > k_fill_min ? want : k_fill_min;
  if (ask > k_win - at) ask = k_win - at;
  // Near the largest offset a file can have, xfer_pos must not carry over.
  if (ask > INT64_MAX - s->xfer_pos) ask = INT64_MAX - s->xfer_pos;
  if (ask <= 0) {
    say(msg, mn, "internal: transfer at offset %lld",
        static_cast<long long>(s->xfer_pos));
    return QNRCH_E_PROTOCOL;
  }
  int n = xfer_recv(s, s->win + at, int(ask), msg, mn);
  if (n > 0) {
    s->xfer_pos += n;
    if (s->xfer_pos - s->win_lo > k_win) s->win_lo = s->xfer_pos - k_win;
  }
  return n;
}

// Reads the next bytes of the running transfer straight into dst (up to n)
// and keeps a copy of them in the window. Results as qnftpc_xfer_read.
int xfer_take(qnftpc_sess *s, void *dst, int n, char *msg, size_t mn) {
  int rc = window_ready(s, msg, mn);
  if (rc != 0) return rc;
  if (n > INT64_MAX - s->xfer_pos) n = int(INT64_MAX - s->xfer_pos);
  if (n <= 0) {
    say(msg, mn, "internal: read of %d bytes", n);
    return QNRCH_E_PROTOCOL;
  }
  int got = xfer_recv(s, dst, n, msg, mn);
  if (got <= 0) return got;
  // Only the newest k_win bytes can stay; they go in at their offsets.
  const char *src = static_cast<const char *>(dst);
  int64_t keep = got < k_win ? got : k_win;
  int64_t from = s->xfer_pos + got - keep;
  src += got - keep;
  while (keep > 0) {
    int64_t at = from % k_win;
    int64_t k = keep < k_win - at ? keep : k_win - at;
    memcpy(s->win + at, src, size_t(k));
    src += k;
    from += k;
    keep -= k;
  }
  s->xfer_pos += got;
  if (s->xfer_pos - s->win_lo > k_win) s->win_lo = s->xfer_pos - k_win;
  return got;
}

// Copies up to n bytes at file offset pos from the window into dst: the
// count, 0 when the window does not hold pos.
int window_copy(const qnftpc_sess *s, int64_t pos, void *dst, int n) {
  if (!s->win || n <= 0 || pos < s->win_lo || pos >= s->xfer_pos) return 0;
  int64_t have = s->xfer_pos - pos < n ? s->xfer_pos - pos : n;
  int64_t at = pos % k_win;
  int64_t first = have < k_win - at ? have : k_win - at;
  char *out = static_cast<char *>(dst);
  memcpy(out, s->win + at, size_t(first));
  if (have > first) memcpy(out + first, s->win, size_t(have - first));
  return int(have);
}

// A read that falls in the bytes this handle's transfer received last is
// served from memory: a demuxer that jumps back a few dozen KB then costs
// no ABOR, PWD, EPSV, REST and RETR. The generation tells the handle from
// a later one that got the same number.
int from_window(const qnftpc_sess *s, int owner, uint32_t gen, int64_t pos,
                char *dst, int n) {
  if (s->xfer_owner != owner || s->win_gen != gen) return 0;
  return window_copy(s, pos, dst, n);
}

// Receives transfer data into the window up to pos, then reads from pos
// on: from the window where the last receive went past pos, else from the
// transfer. Returns that count, or the receive's result (0 at the end of
// the file, negative on failure). Each receive moves xfer_pos on by at
// least one byte, and the caller allows at most k_skip_max bytes before
// pos, so the loop ends. The bytes skipped stay in the window, where a
// later backward seek may find them.
int skip_to(qnftpc_sess *s, int64_t pos, char *dst, int n, char *msg,
            size_t mn) {
  while (s->xfer_pos < pos) {
    int rc = xfer_fill(s, pos - s->xfer_pos + n, msg, mn);
    if (rc <= 0) return rc;
  }
  if (s->xfer_pos > pos) return window_copy(s, pos, dst, n);
  return s->win_keep ? xfer_take(s, dst, n, msg, mn)
                     : qnftpc_xfer_read(s, dst, n, msg, mn);
}

}  // namespace

// ---- reads at an offset ----

int qnftpc_xfer_at(qnftpc_sess *s, const char *path_raw, int owner,
                   uint32_t gen, int64_t pos, void *buf, int n, char *msg,
                   size_t mn) {
  char *dst = static_cast<char *>(buf);
  int got = from_window(s, owner, gen, pos, dst, n);
  if (got > 0) return got;
  if (!s->alive) {
    int rc = qnftpc::relogin(s, msg, mn);
    if (rc != 0) return rc;
  } else if (s->xfer && s->xfer_owner == owner && pos >= s->xfer_pos &&
             pos - s->xfer_pos <= k_skip_max) {
    return skip_to(s, pos, dst, n, msg, mn);
  }
  // No transfer, another handle's, a seek back past the window or one too
  // far ahead.
  const bool own = s->xfer_owner == owner && s->win_gen == gen;
  // The handle's own transfer stopped a short way before pos (cut while the
  // read skipped ahead, or aborted for other work): it is resumed where its
  // bytes stopped and skipped on, as the transfer would have gone on, so
  // the reading pattern, and what the window keeps, stays as it was.
  const int64_t from =
      own && pos > s->xfer_pos && pos - s->xfer_pos <= k_skip_max ? s->xfer_pos
                                                                  : pos;
  if (own && pos < s->xfer_pos && s->xfer_pos - pos <= k_win) {
    s->win_keep = 1;  // a seek back that a kept window would have served
  } else if (own && from != s->xfer_pos) {
    s->win_keep = 0;  // a long seek starts a new stretch of reading
  }
  // A transfer that resumes its owner's bytes where they stopped (after a
  // cut) keeps the window; any other starts it empty.
  const bool resumes = owner == s->xfer_owner && from == s->xfer_pos;
  int rc = qnftpc_start_retr(s, path_raw, from, owner, msg, mn);
  if (rc != 0) return rc;
  if (!resumes) s->win_lo = from;
  if (!own) {  // another handle's bytes, or an older handle's
    s->win_lo = s->xfer_pos;
    s->win_keep = 0;
  }
  s->win_gen = gen;
  return skip_to(s, pos, dst, n, msg, mn);
}

int qnftpc_xfer_read(qnftpc_sess *s, void *buf, int len, char *msg, size_t mn) {
  int rc = no_transfer(s, msg, mn);
  if (rc != 0) return rc;
  if (len <= 0 || !buf) {
    // A zero-byte read would look like the end of the file.
    say(msg, mn, "internal: read of %d bytes", len);
    return QNRCH_E_PROTOCOL;
  }
  int n = xfer_recv(s, buf, len, msg, mn);
  if (n > 0) {
    s->xfer_pos += n;
    s->win_lo = s->xfer_pos;  // bytes that went past the window
  }
  return n;
}

// ---- a ranged read's view of the transfer ----

bool qnftpc_xfer_of(const qnftpc_sess *s, int owner) {
  return s->xfer && s->xfer_owner == owner;
}

bool qnftpc_xfer_seeks(const qnftpc_sess *s, int owner, uint32_t gen,
                       int64_t pos) {
  if (!s->alive || !s->xfer || !s->data.c) return false;
  char one;
  if (from_window(s, owner, gen, pos, &one, 1) > 0) return false;
  if (s->xfer_owner != owner) return true;
  // A short seek back restarts here: the restart turns on this session's
  // copy of delivered bytes, which serves the next such seek from memory.
  if (pos < s->xfer_pos) return s->xfer_pos - pos > k_win;
  return pos - s->xfer_pos > k_skip_max;
}

int qnftpc_xfer_short(const qnftpc_sess *s, int64_t size, char *msg,
                      size_t mn) {
  say(msg, mn, "RETR: transfer ended at byte %lld of %lld",
      static_cast<long long>(s->xfer_pos), static_cast<long long>(size));
  return QNRCH_E_NETWORK;
}

void qnftpc_xfer_reset(qnftpc_sess *s, int owner) {
  if (qnftpc_xfer_of(s, owner)) {
    char scratch[256];  // the failure that led here keeps its own message
    qnftpc_abort_xfer(s, scratch, sizeof scratch);
  }
  if (!s->alive) qnftpc_sess_drop(s, 0);
}

void qnftpc_xfer_finish(qnftpc_sess *s, int owner, int64_t size) {
  if (!s->alive || !qnftpc_xfer_of(s, owner) || s->xfer_pos != size) return;
  char one, scratch[256];
  qnftpc_xfer_read(s, &one, 1, scratch, sizeof scratch);
}

void qnftpc_xfer_forget(qnftpc_sess *s) {
  free(s->win);  // a dropped session holds no transfer memory
  s->win = nullptr;
  s->win_lo = s->xfer_pos;
}
