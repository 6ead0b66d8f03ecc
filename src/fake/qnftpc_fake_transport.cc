// qnftpc_fake_transport.cc: the transport record that puts the simulated
// server's interpreter behind qnftpc_transport: control and data
// connections in memory, the passive port that tells them apart, and the
// cuts, stalls and refusals its options script.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string_view>

#include "fake/qnftpc_fake.h"
#include "fake/qnftpc_fake_int.h"

using qnftpc::copy_text;
using namespace qnftpc::fake;

namespace {

using qnftpc::c_ptr;
using qnftpc::mutex_guard;

constexpr int k_max_conns = 64;

// ---- connections ----

// One simulated connection, control or data. Lock rules: g_conns guards
// every connection and g_ctls. Every transport operation holds it for its
// whole call (none of them waits), so callers on different threads never
// meet inside it. g_conns is taken before g_lock; both are innermost
// locks (see the lock rules at the top of engine/qnftpc_pool.cc).
struct fconn {
  int32_t is_data;
  qnftpc_fsrv *f;     // control: owned protocol state
  qnftpc_buf out;     // control: replies queued for the client
  size_t out_pos;     // control: bytes of out already read
  qnftpc_buf in;      // control: the command line being received
  int32_t eof_after;  // control: finished; reads drain out, then end
  fconn *data;        // control: attached data connection, not owned
  fconn *ctl;         // data: owning control connection, not owned
  int32_t port;       // data: port it connected to
  qnftpc_fxfer x;     // data: the transfer being served
  int64_t xpos;       // data: bytes of x served so far
  int32_t x_done;     // data: its end has been reported
  char *final;        // data: reply that completes the transfer
  int32_t stalled;    // control: went silent (stall_verb)
  int32_t woken;      // the wake slot was called: every later call fails
  // control: a transfer command that came before its data connection, and
  // whatever was sent after it, run once the data connection is made (a
  // server waits in accept; the lines behind wait with it).
  qnftpc_buf held;
};

constinit qnftpc_lock_t g_conns = QNFTPC_LOCK_INIT;
fconn *g_ctls[k_max_conns] QNFTPC_GUARDED_BY(g_conns);
// Signalled when a connection is woken.
constinit pthread_cond_t g_stall = PTHREAD_COND_INITIALIZER;

// A silent connection (drop_style=stall, stall_verb) waits out the read's
// time-out for real, so that stopping such a wait can be tested: -2 when
// the time is up, -1 once the connection is woken.
int stall_wait(fconn *c, int timeout_ms) QNFTPC_REQUIRES(g_conns) {
  timespec dl = {};
  clock_gettime(CLOCK_REALTIME, &dl);
  int64_t ns = int64_t(dl.tv_nsec) + int64_t(timeout_ms % 1000) * 1000000;
  dl.tv_sec += time_t(timeout_ms / 1000 + ns / 1000000000);
  dl.tv_nsec = long(ns % 1000000000);
  while (!c->woken)
    if (pthread_cond_timedwait(&g_stall, &g_conns.m, &dl) != 0) break;
  return c->woken ? -1 : -2;
}

QNFTPC_PRINTF(3, 4) void set_err(char *err, size_t errcap, const char *f, ...) {
  if (!err || errcap == 0) return;
  va_list ap;
  va_start(ap, f);
  vsnprintf(err, errcap, f, ap);
  va_end(ap);
}

const char *server_ip(char *b, size_t n) {
  if (!qnftpc_fake_option("server_ip", b, n)) copy_text(b, n, k_default_ip);
  return b;
}

bool option_is(const char *key, const char *value) {
  char v[64];
  return qnftpc_fake_option(key, v, sizeof v) && strcmp(v, value) == 0;
}

void fconn_free(fconn *c) {
  qnftpc_fsrv_free(c->f);
  qnftpc_buf_free(&c->out);
  if (c->in.p) qnftpc_wipe(c->in.p, c->in.n);  // a PASS line cut short
  qnftpc_buf_free(&c->in);
  qnftpc_buf_free(&c->held);
  qnftpc_fxfer_free(&c->x);
  free(c->final);
  free(c);
}

// Logs every line of a transfer's end reply, one "S: " line each.
void log_reply_lines(const char *r) {
  mutex_guard g(&g_lock);
  std::string_view s = r;
  while (!s.empty()) {  // each turn consumes at least one byte
    size_t e = s.find_first_of("\r\n");
    if (e == s.npos) e = s.size();
    log_locked("S: ", s.data(), e);
    s.remove_prefix(e);
    if (!s.empty() && s[0] == '\r') s.remove_prefix(1);
    if (!s.empty() && s[0] == '\n') s.remove_prefix(1);
  }
}

// Reports the end of data connection d's transfer on its control
// connection, once.
void data_gone(fconn *d, int aborted) {
  if (!d->ctl || !d->x.active || d->x_done) return;
  fconn *ctl = d->ctl;
  c_ptr<char> r(qnftpc_fsrv_xfer_end(ctl->f, !aborted, d->x.is_file, d->final));
  d->x_done = 1;
  if (!r) return;
  log_reply_lines(r.get());
  qnftpc_buf_adds(&ctl->out, r.get());  // no memory: the client times out
}

int feed(fconn *c, const char *p, const char *end) QNFTPC_REQUIRES(g_conns);

int connect_data(fconn *ctl, const char *host, int port, void **conn, char *err,
                 size_t errcap) QNFTPC_REQUIRES(g_conns) {
  if (option_is("data_connect", "refuse")) {
    set_err(err, errcap, "Connection refused (fake data_connect=refuse)");
    return -1;
  }
  char ip[64];
  char line[160];
  if (strcmp(host, server_ip(ip, sizeof ip)) != 0) {
    snprintf(line, sizeof line, "D: connect %s:%d unreachable", host, port);
    log_str(line);
    set_err(err, errcap, "No route to host (fake: %s is not the server)", host);
    return -1;
  }
  auto *d = static_cast<fconn *>(calloc(1, sizeof(fconn)));
  if (!d) {
    set_err(err, errcap, "out of memory");
    return -1;
  }
  d->is_data = 1;
  d->ctl = ctl;
  d->port = port;
  d->x.drop_after = -1;
  ctl->data = d;
  snprintf(line, sizeof line, "D: connect %s:%d", host, port);
  log_str(line);
  *conn = d;
  if (ctl->held.n > 0) {  // the transfer command that waited runs now
    qnftpc_buf held = ctl->held;
    ctl->held = {};
    (void)feed(ctl, held.p, held.p + held.n);
    qnftpc_wipe(held.p, held.n);
    qnftpc_buf_free(&held);
  }
  return 0;
}

int connect_control(void **conn, char *err, size_t errcap)
    QNFTPC_REQUIRES(g_conns) {
  if (option_is("connect", "refuse")) {
    set_err(err, errcap, "Connection refused (fake connect=refuse)");
    return -1;
  }
  int slot = -1;
  for (int i = 0; i < k_max_conns && slot < 0; ++i)
    if (!g_ctls[i]) slot = i;
  if (slot < 0) {
    set_err(err, errcap, "fake: too many connections");
    return -1;
  }
  auto *c = static_cast<fconn *>(calloc(1, sizeof(fconn)));
  if (!c || !(c->f = qnftpc_fsrv_new())) {
    free(c);
    set_err(err, errcap, "out of memory");
    return -1;
  }
  c->x.drop_after = -1;
  if (c_ptr<char> hello{qnftpc_fsrv_greeting(c->f)})
    qnftpc_buf_adds(&c->out, hello.get());  // none queued when it fails
  g_ctls[slot] = c;
  log_str("D: connect control");
  *conn = c;
  return 0;
}

int f_connect(void *, const char *host, int port, int, void **conn, char *err,
              size_t errcap) {
  mutex_guard g(&g_conns);
  if (err && errcap) err[0] = '\0';
  if (!conn) {
    set_err(err, errcap, "fake: no place for the connection");
    return -1;
  }
  *conn = nullptr;
  if (!host) host = "";
  // A connection to a control connection's pending passive port is its
  // data connection; anything else is a new control connection.
  for (fconn *c : g_ctls) {
    if (c && !c->data && c->f->pasv_port != 0 && c->f->pasv_port == port)
      return connect_data(c, host, port, conn, err, errcap);
  }
  return connect_control(conn, err, errcap);
}

// Queues a reply that was held back, with its log lines.
bool send_late(fconn *c, const char *late) {
  log_reply_lines(late);
  return qnftpc_buf_adds(&c->out, late) == 0;
}

// Answers the command line now held in c->in. false when the connection
// was dropped (or memory ran out) and the rest of the write is ignored.
bool run_line(fconn *c) {
  size_t n = c->in.n;
  if (n && c->in.p[n - 1] == '\r') --n;  // one trailing CR belongs to CRLF
  if (c->in.p) c->in.p[n] = '\0';
  // stall_verb=VERB: that command is never answered, and the control
  // connection stays silent from then on.
  char stall[16];
  if (c->in.p && qnftpc_fake_option("stall_verb", stall, sizeof stall) &&
      stall[0] && qnftpc_ncasecmp(c->in.p, stall, strlen(stall)) == 0) {
    log_str("D: control connection stalled");
    qnftpc_wipe(c->in.p, c->in.n);
    c->in.n = 0;
    c->stalled = 1;
    return true;
  }
  qnftpc_fxfer x = {};
  x.drop_after = -1;
  char *fin = nullptr;
  c_ptr<char> late(c->f->late);  // held back before this command
  c->f->late = nullptr;
  c_ptr<char> r(qnftpc_fsrv_command(c->f, c->in.p ? c->in.p : "",
                                    c->data != nullptr, &x, &fin));
  // The line may have been a PASS: leave no password in the buffer.
  if (c->in.p) qnftpc_wipe(c->in.p, c->in.n);
  c->in.n = 0;
  if (!r || qnftpc_buf_adds(&c->out, r.get()) != 0 ||
      (late && !send_late(c, late.get()))) {
    c->eof_after = 1;
    qnftpc_fxfer_free(&x);
    free(fin);
    return false;
  }
  if (x.active && c->data) {
    fconn *d = c->data;
    qnftpc_fxfer_free(&d->x);
    free(d->final);
    d->x = x;
    d->xpos = 0;
    d->x_done = 0;
    d->final = fin;
  } else {
    qnftpc_fxfer_free(&x);
    free(fin);
  }
  if (c->f->quit) c->eof_after = 1;
  return true;
}

// Whether the line in c->in is a transfer command whose data connection
// is not made yet, though a passive port waits for it.
bool waits_for_data(const fconn *c) QNFTPC_REQUIRES(g_conns) {
  if (c->data || c->f->pasv_port == 0 || c->in.n < 4) return false;
  for (const char *v : {"RETR", "LIST", "MLSD", "NLST"})
    if (qnftpc_ncasecmp(c->in.p, v, 4) == 0) return true;
  return false;
}

// Runs the command lines in [p, end), one per turn. -1 when memory ran out.
int feed(fconn *c, const char *p, const char *end) QNFTPC_REQUIRES(g_conns) {
  while (p < end) {
    if (c->held.n > 0)  // behind a transfer command that waits
      return qnftpc_buf_add(&c->held, p, size_t(end - p));
    const char *lf =
        static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
    if (!lf) return qnftpc_buf_add(&c->in, p, size_t(end - p));  // waits
    if (qnftpc_buf_add(&c->in, p, size_t(lf - p)) != 0) return -1;
    if (waits_for_data(c)) {
      log_str("D: transfer command waits for its data connection");
      const int rc = qnftpc_buf_add(&c->held, c->in.p, c->in.n);
      c->in.n = 0;
      if (rc != 0 || qnftpc_buf_adds(&c->held, "\n") != 0) return -1;
      p = lf + 1;
      continue;
    }
    p = lf + 1;
    bool abor = c->in.n >= 4 && qnftpc_ncasecmp(c->in.p, "ABOR", 4) == 0;
    if (!run_line(c)) break;
    // pure-ftpd throws away what a client pipelines after ABOR.
    if (abor && p < end && qnftpc_fsrv_swallows_after_abor()) {
      log_str("D: input after ABOR discarded (pure-ftpd)");
      break;
    }
  }
  return 0;
}

int f_write(void *, void *conn, const void *buf, int len, int) {
  mutex_guard g(&g_conns);
  auto *c = static_cast<fconn *>(conn);
  if (!c || c->is_data || c->eof_after || c->woken) return -1;
  if (len <= 0) return len;
  if (!buf) return -1;
  const char *p = static_cast<const char *>(buf);
  return feed(c, p, p + len) == 0 ? len : -1;
}

int read_data(fconn *d, void *buf, int cap, int timeout_ms)
    QNFTPC_REQUIRES(g_conns) {
  if (!d->ctl) return -1;
  if (!d->x.active) return -2;
  if (d->x.drop_after >= 0) {
    if (d->xpos >= d->x.drop_after) {
      if (d->x.drop_fin == 2) return stall_wait(d, timeout_ms);
      if (d->x.drop_fin) {
        data_gone(d, 0);
        return 0;
      }
      if (!d->x_done) {
        static const char k_cut[] =
            "426 Connection closed; transfer aborted.\r\n";
        d->x_done = 1;
        log_reply_lines(k_cut);
        qnftpc_buf_adds(&d->ctl->out, k_cut);
      }
      return -1;
    }
    int64_t room = d->x.drop_after - d->xpos;
    if (room < cap) cap = int(room);
  }
  size_t k = qnftpc_fxfer_read(&d->x, d->xpos, buf, size_t(cap));
  if (k > 0) {
    d->xpos += int64_t(k);
    return int(k);
  }
  data_gone(d, 0);
  return 0;
}

int f_read(void *, void *conn, void *buf, int cap, int timeout_ms) {
  mutex_guard g(&g_conns);
  auto *c = static_cast<fconn *>(conn);
  if (!c || !buf || cap <= 0 || c->woken) return -1;
  if (c->is_data) return read_data(c, buf, cap, timeout_ms);
  size_t queued = c->out.n - c->out_pos;
  if (queued == 0 && c->f->late) {  // the client waits: the late reply comes
    c_ptr<char> late(c->f->late);
    c->f->late = nullptr;
    if (!send_late(c, late.get())) return -1;
    queued = c->out.n - c->out_pos;
  }
  if (queued == 0 && c->stalled) return stall_wait(c, timeout_ms);
  if (queued == 0) return c->eof_after ? 0 : -2;
  size_t k = queued < size_t(cap) ? queued : size_t(cap);
  memcpy(buf, c->out.p + c->out_pos, k);
  c->out_pos += k;
  if (c->out_pos == c->out.n) {
    c->out.n = 0;
    c->out.p[0] = '\0';
    c->out_pos = 0;
  }
  return int(k);
}

void f_close(void *, void *conn) {
  mutex_guard g(&g_conns);
  auto *c = static_cast<fconn *>(conn);
  if (!c) return;
  if (c->is_data) {
    if (c->ctl) {
      data_gone(c, 1);  // a transfer still running was abandoned
      c->ctl->data = nullptr;
    }
  } else {
    if (c->data) c->data->ctl = nullptr;  // its reads now fail
    for (fconn *&slot : g_ctls)
      if (slot == c) slot = nullptr;
  }
  fconn_free(c);
}

int f_peer_ip(void *, void *, char *out, size_t cap) {
  if (!out || cap == 0) return -1;
  server_ip(out, cap);
  return 0;
}

// No encryption happens: the bytes stay as they are and only the protocol
// state records that TLS is on.
int f_start_tls(void *, void *conn, const char *, char *err, size_t errcap) {
  mutex_guard g(&g_conns);
  auto *c = static_cast<fconn *>(conn);
  if (err && errcap) err[0] = '\0';
  if (!c) return -1;
  if (c->woken) {
    set_err(err, errcap, "fake: connection woken");
    return -1;
  }
  if (c->is_data) {
    if (c->ctl && c->ctl->f->prot_p) return 0;
    set_err(err, errcap, "fake: TLS on a data connection without PROT P");
    return -1;
  }
  if (qnftpc_fsrv_tls(c->f, 1) != 0) {
    set_err(err, errcap, "fake: TLS without AUTH TLS");
    return -1;
  }
  log_str("D: TLS on control");
  return 0;
}

// A connect never waits here, so only open connections are woken.
void f_wake(void *, void *conn, void **) {
  if (!conn) return;
  mutex_guard g(&g_conns);
  static_cast<fconn *>(conn)->woken = 1;
  pthread_cond_broadcast(&g_stall);
}

constexpr qnftpc_transport k_fake = {1,         nullptr,     f_connect,
                                     f_write,   f_read,      f_close,
                                     f_peer_ip, f_start_tls, f_wake};

}  // namespace

const qnftpc_transport *qnftpc_fake_transport(void) { return &k_fake; }
