// qnftpc_proto.cc: the FTP control channel, login, passive data connections,
// listing, size, retrieval and abort. This is the only code that puts bytes
// on a control connection; every verb it may send is in k_ops. The bytes of
// a running retrieval are read by qnftpc_xfer.cc.
#include <stdio.h>
#include <string.h>

#include <string_view>

#include "ftp/qnftpc_ftp.h"
#include "ftp/qnftpc_ftp_int.h"

using qnftpc::copy_text;
using qnftpc::reply_code;
using qnftpc::say;

// ---- the read-only verb table ----

// Nothing that stores, renames or deletes may ever reach a server.
const char *const k_ops[] = {"USER", "PASS", "AUTH", "PBSZ", "PROT", "FEAT",
                             "OPTS", "SYST", "TYPE", "PWD",  "CWD",  "EPSV",
                             "PASV", "MLSD", "LIST", "SIZE", "REST", "RETR",
                             "ABOR", "NOOP", "QUIT", nullptr};

namespace {

constexpr size_t k_list_piece = 16384;      // data read per call, listing
constexpr size_t k_max_listing = 67108864;  // largest listing body
constexpr int k_max_links = 256;            // links probed per listing
constexpr int k_max_prelim = 4;             // replies read for a final one
constexpr int k_abor_replies = 8;           // replies read after ABOR
constexpr int k_resync_replies = 8;         // replies read after PWD
// An abort waits at most this long for each reply (or io_ms when that is
// shorter): a server that does not answer ABOR soon is dropped and logged
// in again, so a stalled transfer costs one io time-out, not two.
constexpr int32_t k_abor_wait_ms = 2000;
// QUIT waits at most this long in all: a dying server must not hold the
// caller, and the call that used the session may be over already.
constexpr int32_t k_quit_ms = 1000;

// What a wait that the call's deadline ended says, after what it waited
// for.
constexpr char k_late[] = ": the call's time limit ran out";
constexpr const char *k_out_of_time = k_late + 2;

bool op_allowed(const char *verb) {
  if (!verb) return false;
  for (const char *const *p = k_ops; *p; ++p)
    if (strcmp(*p, verb) == 0) return true;
  return false;
}

// ---- string_view cursors ----

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Takes 1..max_digits digits from the front of s. Up to 19 digits cannot
// overflow uint64_t. Advances s only on success.
bool take_digits(std::string_view &s, size_t max_digits, uint64_t *out) {
  size_t i = 0;
  uint64_t v = 0;
  while (i < s.size() && i < max_digits && is_digit(s[i])) {
    v = v * 10 + uint64_t(s[i] - '0');
    ++i;
  }
  if (i == 0) return false;
  s.remove_prefix(i);
  *out = v;
  return true;
}

bool eat(std::string_view &s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

// Opens a connection through t within connect_ms. On failure nothing stays
// open (not even a handle a faulty transport left behind) and err holds the
// transport's reason, or "failed" when it gave none.
int dial(qnftpc_sess *s, const char *host, int port, void **c, char *err,
         size_t en) {
  const qnftpc_transport *t = s->t;
  *c = nullptr;
  err[0] = 0;
  qnftpc_stopper *sp = &s->stop;
  const int32_t ms = qnftpc::wait_ms(s, qnftpc::lim_of(s).connect_ms);
  if (ms <= 0) {
    copy_text(err, en, k_out_of_time);
    return -1;
  }
  {
    // No new wait starts on a stopped session; a stop from now on finds
    // the connect by c, the key the wake slot knows it by.
    qnftpc::mutex_guard g(&sp->mu);
    if (sp->why) {
      copy_text(err, en, "stopped");
      return -1;
    }
    sp->pending = c;
  }
  int rc = t->connect(t->ctx, host, port, ms, c, err, en);
  {
    qnftpc::mutex_guard g(&sp->mu);
    sp->pending = nullptr;
  }
  err[en - 1] = 0;
  if (rc == 0) return 0;
  if (*c) t->close(t->ctx, *c);
  *c = nullptr;
  if (!err[0]) copy_text(err, en, "failed");
  return -1;
}

// Makes c, just opened through s's transport, the connection of an empty
// stream of s, whose calls a stop of s can cut short.
void install(qnftpc_sess *s, qnftpc_stream *st, void *c) {
  st->t = s->t;
  st->c = c;
  st->stop = &s->stop;
  st->pos = 0;
  st->len = 0;
}

}  // namespace

// ---- a session's waits, stops and replies ----

// An operation runs with the limits its session was handed; a record that
// was handed none (zeroed, never through the pool) uses the defaults.
qnftpc_limits_t qnftpc::lim_of(const qnftpc_sess *s) {
  if (s->lim.connect_ms > 0) return s->lim;
  return k_default_limits;
}

int32_t qnftpc::wait_ms(const qnftpc_sess *s, int32_t ms) {
  return qnftpc::wait_left(s->deadline, ms);
}

bool qnftpc::past_deadline(const qnftpc_sess *s) {
  return s->deadline > 0 && qnftpc_mono_ms() >= s->deadline;
}

const char *qnftpc::out_of_time(const qnftpc_sess *s) {
  return qnftpc::past_deadline(s) ? k_late : "";
}

void qnftpc::sess_stop(qnftpc_sess *s, int why) {
  qnftpc_stopper *sp = &s->stop;
  qnftpc::mutex_guard g(&sp->mu);
  if (!sp->why) sp->why = why;
  const qnftpc_transport *t = s->t;
  if (!t || !t->wake) return;
  if (sp->busy) {
    t->wake(t->ctx, sp->busy, nullptr);
    sp->cut = 1;
  }
  if (sp->pending) {
    t->wake(t->ctx, nullptr, sp->pending);
    sp->cut = 1;
  }
}

int qnftpc::stop_why(qnftpc_sess *s) {
  qnftpc::mutex_guard g(&s->stop.mu);
  return s->stop.why;
}

bool qnftpc::stop_clear(qnftpc_sess *s) {
  qnftpc::mutex_guard g(&s->stop.mu);
  bool cut = s->stop.cut != 0;
  s->stop.why = 0;
  s->stop.cut = 0;
  return cut;
}

int qnftpc::read_reply(qnftpc_sess *s, qnftpc_reply *r, char *msg, size_t mn) {
  const qnftpc::reply_wait w = {qnftpc::lim_of(s).io_ms, s->deadline, s->pass,
                                qnftpc::trace_on() != 0};
  int rc = qnftpc::stream_reply(&s->ctl, w, r, msg, mn);
  if (rc == QNRCH_E_NETWORK && qnftpc::past_deadline(s) && msg &&
      strstr(msg, "timed out"))
    say(msg, mn,
        "timed out waiting for the server: the call's time limit ran out");
  if (rc != 0) {
    // The stream is out of step or gone: nothing more may be sent on it.
    s->alive = 0;
    r->code = 0;
  }
  return rc;
}

namespace {

// A reply that cannot answer verb was due to an earlier command: from here
// on every reply would answer the command before it (a stale 225 to EPSV,
// then EPSV's 229 to REST, ...). No command can bring such a stream back,
// so the session ends and the call goes on with a new login.
int out_of_step(qnftpc_sess *s, const char *verb, qnftpc_reply *r, char *msg,
                size_t mn) {
  s->alive = 0;
  // Such a server is sent one command at a time from now on: a reply out
  // of step with several commands in one write must not happen again.
  s->serial = 1;
  say(msg, mn, "%s: %s (a reply out of step: no answer to %s)", verb, r->line,
      verb);
  r->code = 0;
  return QNRCH_E_NETWORK;
}

}  // namespace

int qnftpc::read_answer(qnftpc_sess *s, const char *verb, qnftpc_reply *r,
                        char *msg, size_t mn) {
  int rc = qnftpc::read_reply(s, r, msg, mn);
  if (rc != 0) return rc;
  if (qnftpc::reply_answers(verb, r->code)) return 0;
  return out_of_step(s, verb, r, msg, mn);
}

namespace {

// A command line: a verb of k_ops and its argument, or NULL.
struct cmd_line {
  const char *verb;
  const char *arg;
};

// Lines in one write at most: PWD and the lines of a batch behind it.
constexpr int k_max_lines = 4;

int abort_settle(qnftpc_sess *s, const cmd_line *next, int n, bool *sent,
                 char *msg, size_t mn);

// Sends the n (1..k_max_lines) command lines of c in one write; their
// replies are left for read_reply, in order. An abort whose replies are
// still due is finished first, as nothing may be sent while ABOR's reply
// is due (the lines may then go out behind the abort's PWD).
int send_lines(qnftpc_sess *s, const cmd_line *c, int n, char *msg, size_t mn) {
  size_t total = 0;
  bool keeps_pasv = true;
  for (int i = 0; i < n; ++i) {
    const char *verb = c[i].verb, *arg = c[i].arg;
    if (!op_allowed(verb)) {
      say(msg, mn, "internal: %s is not in the read-only op table",
          verb ? verb : "(null)");
      return QNRCH_E_REFUSED_WRITE;
    }
    // No CR or LF may reach a command: either would end the line and let a
    // second command through.
    if (arg && strpbrk(arg, "\r\n")) {
      say(msg, mn,
          "a path or credential contains CR or LF: refused (command "
          "injection)");
      return QNRCH_E_CONFIG;
    }
    total += strlen(verb) + (arg ? 1 + strlen(arg) : 0) + 2;
    keeps_pasv =
        keeps_pasv && (strcmp(verb, "REST") == 0 || strcmp(verb, "RETR") == 0);
  }
  if (s->abor_due) {
    bool sent = false;
    int rc = abort_settle(s, c, n, &sent, msg, mn);
    if (rc != 0 || sent) return rc;
  }
  if (!s->alive || !s->ctl.c) {
    say(msg, mn, "not connected");
    return QNRCH_E_NETWORK;
  }
  // A passive port opened ahead is for the retrieval that comes next; any
  // other command lets the server forget it.
  if (!keeps_pasv) s->pasv_ahead = 0;
  const char *verb = c[0].verb;
  // One block of the exact size, wiped before it is freed: it holds the
  // password for PASS, and a block that grew would leave a copy behind.
  qnftpc::c_ptr<char> line(
      total <= 0x7fffffff ? static_cast<char *>(malloc(total)) : nullptr);
  if (!line) {
    say(msg, mn, "out of memory");
    return QNRCH_E_PROTOCOL;
  }
  char *o = line.get();
  for (int i = 0; i < n; ++i) {
    const char *v = c[i].verb, *arg = c[i].arg;
    if (qnftpc::trace_on()) {
      bool secret = strcmp(v, "PASS") == 0;
      qnftpc::trace("qnftpc > %s%s%s\n", v, arg ? " " : "",
                    arg ? (secret ? "***" : arg) : "");
    }
    size_t vn = strlen(v), an = arg ? strlen(arg) : 0;
    memcpy(o, v, vn);
    o += vn;
    if (arg) {
      *o++ = ' ';
      memcpy(o, arg, an);
      o += an;
    }
    memcpy(o, "\r\n", 2);
    o += 2;
  }
  int len = int(total);
  const int32_t ms = qnftpc::wait_ms(s, qnftpc::lim_of(s).io_ms);
  if (ms <= 0) {
    // Nothing was sent: the stream is still in step.
    qnftpc_wipe(line.get(), total);
    say(msg, mn, "%s: %s", verb, k_out_of_time);
    return QNRCH_E_NETWORK;
  }
  int w = qnftpc::st_write(&s->ctl, line.get(), len, ms);
  qnftpc_wipe(line.get(), total);
  if (w != len) {
    s->alive = 0;
    say(msg, mn, "%s: control connection error while sending", verb);
    return QNRCH_E_NETWORK;
  }
  return 0;
}

// Sends one command line; its reply is left for read_reply.
int send_cmd(qnftpc_sess *s, const char *verb, const char *arg, char *msg,
             size_t mn) {
  const cmd_line c = {verb, arg};
  return send_lines(s, &c, 1, msg, mn);
}

// Commands whose replies do not decide whether the later ones are sent:
// they go out in one write, and their replies are read in order. A server
// that was found answering out of step with such a write (serial) is sent
// each one only once the reply before it has been read.
struct batch {
  const cmd_line *c;
  int n;
  int sent;  // lines sent so far
};

int batch_send(qnftpc_sess *s, batch *b, char *msg, size_t mn) {
  const int k = s->serial ? 1 : b->n;
  int rc = send_lines(s, b->c, k, msg, mn);
  if (rc == 0) b->sent = k;
  return rc;
}

// The reply to line i of b, sending it first when it has not gone out.
int batch_answer(qnftpc_sess *s, batch *b, int i, qnftpc_reply *r, char *msg,
                 size_t mn) {
  if (i >= b->sent) {
    int rc = send_lines(s, b->c + i, 1, msg, mn);
    if (rc != 0) return rc;
    b->sent = i + 1;
  }
  return qnftpc::read_answer(s, b->c[i].verb, r, msg, mn);
}

}  // namespace

int qnftpc_cmd(qnftpc_sess *s, const char *verb, const char *arg,
               qnftpc_reply *r, char *msg, size_t mn) {
  int rc = send_cmd(s, verb, arg, msg, mn);
  if (rc != 0) return rc;
  return qnftpc::read_answer(s, verb, r, msg, mn);
}

int qnftpc_map_reply(int code, int notfound_ok) {
  if (code == 421 || code == 425 || code == 426 || code == 451)
    return QNRCH_E_NETWORK;
  if (code == 450) return notfound_ok ? QNRCH_E_NOTFOUND : QNRCH_E_NETWORK;
  if (code >= 400 && code <= 499) return QNRCH_E_NETWORK;
  if (code == 332 || code == 530 || code == 532) return QNRCH_E_AUTH;
  if (code == 550 || code == 551 || code == 553)
    return notfound_ok ? QNRCH_E_NOTFOUND : QNRCH_E_PROTOCOL;
  return QNRCH_E_PROTOCOL;
}

int qnftpc::fail_reply(qnftpc_sess *s, const char *what, const qnftpc_reply *r,
                       int notfound_ok, char *msg, size_t mn) {
  // 421: the server is closing the control connection.
  if (r->code == 421) s->alive = 0;
  say(msg, mn, "%s: %s", what, r->line);
  // 522 on a protected session: the server refused a data connection's
  // TLS, as vsftpd does when it did not resume the control connection's
  // session ("522 SSL connection failed: session reuse required", once
  // the session has no single-use TLS 1.3 ticket left, after data
  // connections were cut before their first byte). Every later data
  // connection of this login fails the same way: only a new login, with a
  // new TLS session, helps, so this is a network failure of a dead session.
  if (r->code == 522 && s->prot_p) {
    s->alive = 0;
    return QNRCH_E_NETWORK;
  }
  return qnftpc_map_reply(r->code, notfound_ok);
}

// ---- login and feature negotiation ----

void qnftpc::parse_feat(qnftpc_sess *s, const char *text) {
  if (!text) return;
  std::string_view all = text;
  bool first = true;
  // FEAT replies are bounded by read_reply (256 lines, 64 KiB).
  while (!all.empty()) {
    size_t nl = all.find('\n');
    std::string_view ln = all.substr(0, nl);
    all.remove_prefix(nl == all.npos ? all.size() : nl + 1);
    if (first) {
      first = false;
      continue;
    }
    if (reply_code(ln) != 0) continue;
    while (!ln.empty() && (ln[0] == ' ' || ln[0] == '\t')) ln.remove_prefix(1);
    if (ln.size() < 4) continue;
    // ncasecmp stops at a zero byte, so compare through bounded copies.
    char head[12] = {};
    memcpy(head, ln.data(), ln.size() < 11 ? ln.size() : 11);
    if (qnftpc_ncasecmp(head, "MLST", 4) == 0) {
      if (ln.size() == 4 || ln[4] == ' ') s->f_mlst = 1;
    } else if (qnftpc_ncasecmp(head, "UTF8", 4) == 0) {
      s->f_utf8 = 1;
    } else if (qnftpc_ncasecmp(head, "SIZE", 4) == 0) {
      s->f_size = 1;
    } else if (ln.size() >= 11 &&
               qnftpc_ncasecmp(head, "REST STREAM", 11) == 0) {
      s->f_rest = 1;
    } else if (qnftpc_ncasecmp(head, "EPSV", 4) == 0) {
      s->f_epsv = 1;
    } else if (ln.size() >= 8 && qnftpc_ncasecmp(head, "AUTH TLS", 8) == 0) {
      s->f_auth_tls = 1;
    } else if (ln.size() >= 8 && qnftpc_ncasecmp(head, "AUTH ", 5) == 0) {
      // "AUTH SSL;TLS-C": several mechanisms on one line.
      std::string_view rest = ln.substr(5);
      for (size_t i = 0; i + 3 <= rest.size(); ++i) {
        char a = rest[i], b = rest[i + 1], c = rest[i + 2];
        if ((a == 'T' || a == 't') && (b == 'L' || b == 'l') &&
            (c == 'S' || c == 's')) {
          s->f_auth_tls = 1;
          break;
        }
      }
    }
  }
}

namespace {

int login_fail(qnftpc_sess *s, int rc) {
  qnftpc::stream_close(&s->data);
  qnftpc::stream_close(&s->ctl);
  s->xfer = 0;
  s->abor_due = 0;
  s->alive = 0;
  return rc;
}

// USER and PASS refusals are login failures unless the server is busy.
int auth_refused(qnftpc_sess *s, const char *what, const qnftpc_reply *r,
                 char *msg, size_t mn) {
  int rc = qnftpc::fail_reply(s, what, r, 0, msg, mn);
  return rc == QNRCH_E_PROTOCOL ? QNRCH_E_AUTH : rc;
}

int login_tls(qnftpc_sess *s, qnftpc_reply *r, char *msg, size_t mn) {
  int rc = qnftpc_cmd(s, "AUTH", "TLS", r, msg, mn);
  if (rc != 0) return rc;
  if (r->code == 234 || r->code == 334) {
    char err[256] = "";
    // The handshake's own time-out is the latest wait the transport was
    // given: none may start past the deadline.
    if (qnftpc::wait_ms(s, qnftpc::lim_of(s).io_ms) <= 0)
      copy_text(err, sizeof err, k_out_of_time);
    if (err[0] || qnftpc::st_tls(&s->ctl, s->host, err, sizeof err) != 0) {
      err[sizeof err - 1] = 0;
      say(msg, mn, "TLS handshake on the control connection: %s", err);
      return QNRCH_E_NETWORK;
    }
    // Anything read before the handshake was clear text: never trust it.
    s->ctl.pos = 0;
    s->ctl.len = 0;
    return 0;
  }
  say(msg, mn, "AUTH TLS refused (%s): not sending the password in the clear",
      r->line);
  return r->code == 421 ? QNRCH_E_NETWORK : QNRCH_E_NOTSUPPORTED;
}

int login_steps(qnftpc_sess *s, qnftpc_reply *r, char *msg, size_t mn) {
  if (s->tls && !s->t->start_tls) {
    say(msg, mn,
        "FtpEncryption=explicit asked for TLS, but this build has no TLS "
        "backend (SPEC section 6); refusing to send the password in the "
        "clear");
    return QNRCH_E_NOTSUPPORTED;
  }
  void *c = nullptr;
  char err[256];
  if (dial(s, s->host, s->port, &c, err, sizeof err) != 0) {
    say(msg, mn, "connect %s:%d: %s", s->host, int(s->port), err);
    return QNRCH_E_NETWORK;
  }
  install(s, &s->ctl, c);
  s->alive = 1;
  s->peer_known = s->t->peer_ip &&
                  s->t->peer_ip(s->t->ctx, c, s->peer, sizeof s->peer) == 0;
  if (!s->peer_known) copy_text(s->peer, sizeof s->peer, s->host);
  s->peer[sizeof s->peer - 1] = 0;

  int rc = qnftpc::read_reply(s, r, msg, mn);
  if (rc != 0) return rc;
  // 120: "service ready in nnn minutes"; the 220 follows. One is enough.
  if (r->code == 120) {
    rc = qnftpc::read_reply(s, r, msg, mn);
    if (rc != 0) return rc;
  }
  if (r->code != 220) {
    say(msg, mn, "greeting: %s", r->line);
    return r->code >= 400 && r->code <= 499 ? QNRCH_E_NETWORK
                                            : QNRCH_E_PROTOCOL;
  }
  if (s->tls) {
    rc = login_tls(s, r, msg, mn);
    if (rc != 0) return rc;
  }

  rc = qnftpc_cmd(s, "USER", s->user, r, msg, mn);
  if (rc != 0) return rc;
  // In clear text FEAT goes out behind PASS: whatever PASS's reply, FEAT's
  // changes nothing sent before it (a refused login ends the connection).
  const cmd_line pass_feat[2] = {{"PASS", s->pass}, {"FEAT", nullptr}};
  batch login = {pass_feat, s->tls ? 1 : 2, 0};
  if (r->code == 331) {
    rc = batch_send(s, &login, msg, mn);
    if (rc == 0) rc = batch_answer(s, &login, 0, r, msg, mn);
    if (rc != 0) return rc;
    if (r->code != 230 && r->code != 202)
      return auth_refused(s, "PASS", r, msg, mn);
  } else if (r->code != 230 && r->code != 202) {
    return auth_refused(s, "USER", r, msg, mn);
  }

  if (s->tls) {
    rc = qnftpc_cmd(s, "PBSZ", "0", r, msg, mn);
    if (rc != 0) return rc;
    if (r->code != 200) {
      say(msg, mn, "PBSZ 0 refused (%s): not moving data in the clear",
          r->line);
      return QNRCH_E_NOTSUPPORTED;
    }
    rc = qnftpc_cmd(s, "PROT", "P", r, msg, mn);
    if (rc != 0) return rc;
    if (r->code != 200) {
      say(msg, mn, "PROT P refused (%s): not moving data in the clear",
          r->line);
      return QNRCH_E_NOTSUPPORTED;
    }
    s->prot_p = 1;
  }

  if (login.sent == 2) {
    rc = batch_answer(s, &login, 1, r, msg, mn);
  } else {
    rc = qnftpc_cmd(s, "FEAT", nullptr, r, msg, mn);
  }
  if (rc != 0) return rc;
  if (r->code == 211 && r->text.n > 0) qnftpc::parse_feat(s, r->text.p);

  // The rest of the set-up in one write: FEAT's reply decided whether
  // OPTS goes, and none of these replies decides anything else.
  const cmd_line setup[3] = {
      {"OPTS", "UTF8 ON"}, {"SYST", nullptr}, {"TYPE", "I"}};
  const bool opts = s->f_utf8 != 0;
  batch b = {opts ? setup : setup + 1, opts ? 3 : 2, 0};
  rc = batch_send(s, &b, msg, mn);
  if (rc != 0) return rc;
  int at = 0;
  if (opts) {
    rc = batch_answer(s, &b, at++, r, msg, mn);
    if (rc != 0) return rc;
    if (r->code >= 200 && r->code <= 299) s->f_utf8_on = 1;
  }

  rc = batch_answer(s, &b, at++, r, msg, mn);
  if (rc != 0) return rc;
  if (r->code == 215) {
    size_t n = strlen(r->line);
    copy_text(s->syst, sizeof s->syst, r->line + (n < 4 ? n : 4));
    qnftpc_utf8_fix(s->syst);
  }

  rc = batch_answer(s, &b, at, r, msg, mn);
  if (rc != 0) return rc;
  if (r->code != 200) return qnftpc::fail_reply(s, "TYPE I", r, 0, msg, mn);
  return 0;
}

}  // namespace

int qnftpc_sess_login(qnftpc_sess *s, char *msg, size_t mn) {
  qnftpc::stream_close(&s->data);
  qnftpc::stream_close(&s->ctl);
  s->alive = 0;
  s->xfer = 0;
  s->abor_due = 0;
  s->pasv_ahead = 0;
  s->f_mlst = s->f_utf8 = s->f_utf8_on = s->f_size = 0;
  s->f_rest = s->f_epsv = s->f_auth_tls = 0;
  s->epsv_bad = 0;
  s->prot_p = 0;
  s->syst[0] = 0;
  if (!s->t) {
    say(msg, mn, "no transport");
    return QNRCH_E_NETWORK;
  }
  qnftpc::reply_guard r;
  int rc = login_steps(s, r.get(), msg, mn);
  if (rc != 0) return login_fail(s, rc);
  return 0;
}

void qnftpc_sess_drop(qnftpc_sess *s, int quit) {
  if (!s) return;
  qnftpc::stream_close(&s->data);
  s->xfer = 0;
  if (quit && s->alive && s->ctl.c) {
    // A dying server must not hold the caller for the full io_ms. The
    // shorter wait lives in this session's own copy of the limits, so no
    // other thread's operation sees it; the QUIT has a deadline of its
    // own, as the call that used the session last may be long over.
    const qnftpc_limits_t saved = s->lim;
    const int64_t saved_deadline = s->deadline;
    s->lim = qnftpc::lim_of(s);
    if (s->lim.io_ms > k_quit_ms) s->lim.io_ms = k_quit_ms;
    s->deadline = qnftpc_mono_ms() + k_quit_ms;
    qnftpc::reply_guard r;
    char scratch[64];
    (void)qnftpc_cmd(s, "QUIT", nullptr, r.get(), scratch, sizeof scratch);
    s->lim = saved;
    s->deadline = saved_deadline;
  }
  qnftpc::stream_close(&s->ctl);
  s->alive = 0;
  s->abor_due = 0;
  qnftpc_xfer_forget(s);
}

int qnftpc::relogin(qnftpc_sess *s, char *msg, size_t mn) {
  qnftpc_sess_drop(s, 0);  // the old connection is broken: no QUIT
  if (qnftpc::past_deadline(s)) {
    // No time left to log in: the failure that led here says why the
    // call failed, not the login that could not start.
    if (msg && mn > 0 && !msg[0])
      say(msg, mn, "timed out waiting for the server: %s", k_out_of_time);
    return QNRCH_E_NETWORK;
  }
  return qnftpc_sess_login(s, msg, mn);
}

// ---- the session as JSON ----

namespace {

const char *yn(int v) { return v ? "true" : "false"; }

// Host and user are the caller's bytes as given to qnftpc_connect, and the
// peer may be a cut copy of the host: repaired copies keep the object valid
// UTF-8, as JSON must be.
int json_fixed(qnftpc_buf *b, const char *s) {
  qnftpc::c_ptr<char> t(qnftpc_strdup(s ? s : ""));
  if (!t) return -1;
  qnftpc_utf8_fix(t.get());
  return qnftpc_buf_json_str(b, t.get());
}

}  // namespace

int qnftpc_sess_json(const qnftpc_sess *s, qnftpc_buf *b) {
  if (qnftpc_buf_addf(b, "{\"connected\":%s,\"host\":", yn(s->alive)) ||
      json_fixed(b, s->host) ||
      qnftpc_buf_addf(b, ",\"port\":%d,\"user\":", int(s->port)) ||
      json_fixed(b, s->user) ||
      qnftpc_buf_addf(b, ",\"tls\":%s,\"peer\":", yn(s->tls)) ||
      json_fixed(b, s->peer) || qnftpc_buf_adds(b, ",\"syst\":") ||
      qnftpc_buf_json_str(b, s->syst))
    return -1;
  if (qnftpc_buf_addf(b,
                      ",\"features\":{\"mlst\":%s,\"utf8\":%s,\"utf8_on\":%s,"
                      "\"size\":%s,\"rest_stream\":%s,\"epsv\":%s,"
                      "\"auth_tls\":%s}",
                      yn(s->f_mlst), yn(s->f_utf8), yn(s->f_utf8_on),
                      yn(s->f_size), yn(s->f_rest), yn(s->f_epsv),
                      yn(s->f_auth_tls)))
    return -1;
  // Dialect names are fixed ASCII words: no escaping needed.
  return qnftpc_buf_addf(
      b,
      ",\"epsv_refused\":%s,\"prot_p\":%s,\"dialect\":\"%s\","
      "\"rejected\":%d,\"transfer\":%s}",
      yn(s->epsv_bad), yn(s->prot_p), qnftpc_dialect_name(s->dialect),
      int(s->rejected), yn(s->xfer));
}

// ---- passive data connections ----

namespace {

// Four dotted numbers of at most 255 and nothing after them.
bool parse_ipv4(std::string_view s, unsigned out[4]) {
  for (int i = 0; i < 4; ++i) {
    uint64_t v;
    if (!take_digits(s, 3, &v) || v > 255) return false;
    if (!s.empty() && is_digit(s[0])) return false;
    out[i] = unsigned(v);
    if (i < 3 && !eat(s, '.')) return false;
  }
  return s.empty();
}

// One candidate of six comma-separated numbers at the front of s.
bool pasv_candidate(std::string_view s, unsigned n[6]) {
  for (int i = 0; i < 6; ++i) {
    uint64_t v;
    if (!take_digits(s, 3, &v) || v > 255) return false;
    if (!s.empty() && is_digit(s[0])) return false;  // a fourth digit
    n[i] = unsigned(v);
    if (i < 5 && !eat(s, ',')) return false;
  }
  return true;
}

// RFC 2428 lets the server choose the delimiter: printable, not a digit.
bool is_delim(char c) { return c >= 0x21 && c <= 0x7e && !is_digit(c); }

}  // namespace

int qnftpc_ip_private(const char *ip) {
  if (!ip) return 0;
  unsigned n[4];
  if (!parse_ipv4(ip, n)) return 0;
  unsigned a = n[0], b = n[1];
  if (a == 0 || a == 10 || a == 127) return 1;
  if (a == 100 && b >= 64 && b <= 127) return 1;  // shared address space
  if (a == 169 && b == 254) return 1;
  if (a == 172 && b >= 16 && b <= 31) return 1;
  if (a == 192 && b == 168) return 1;
  if (a >= 224) return 1;
  return 0;
}

int qnftpc_parse_pasv(const char *text, const char *control_ip, char *host_out,
                      size_t hn, int *nat_fixed, char *pasv_ip, size_t pn) {
  if (nat_fixed) *nat_fixed = 0;
  if (!text) return -1;
  std::string_view all = text;
  size_t start = reply_code(all) != 0 ? 3 : 0;
  unsigned n[6];
  bool found = false;
  // Some servers put the six numbers after "=", with no parentheses:
  //   "227 Entering Passive Mode =192,168,1,4,195,80"
  // so look at every run of digits, not just after "(".
  for (size_t i = start; i < all.size(); ++i) {
    if (!is_digit(all[i])) continue;
    if (i > 0 && is_digit(all[i - 1])) continue;
    if (pasv_candidate(all.substr(i), n)) {
      found = true;
      break;
    }
  }
  if (!found) return -1;
  int port = int(n[4] * 256 + n[5]);
  if (port == 0) return -1;
  char adv[32];
  snprintf(adv, sizeof adv, "%u.%u.%u.%u", n[0], n[1], n[2], n[3]);
  if (pasv_ip && pn > 0) copy_text(pasv_ip, pn, adv);
  // A 227 reply can name any host and port, and a client that dials it can
  // be made to connect anywhere for the server (CVE-2020-8284): the data
  // connection goes to the control connection's peer, whatever the reply
  // names. Only without a control address is the advertised one used.
  std::string_view ctl = control_ip ? control_ip : "";
  const char *target = ctl.empty() ? adv : control_ip;
  if (!ctl.empty() && ctl != adv && nat_fixed) *nat_fixed = 1;
  if (host_out && hn > 0) copy_text(host_out, hn, target);
  return port;
}

int qnftpc_parse_epsv(const char *text) {
  if (!text) return -1;
  std::string_view s = text;
  size_t open = s.find('(');
  if (open == s.npos) return -1;
  s.remove_prefix(open + 1);
  if (s.size() < 3 || !is_delim(s[0])) return -1;
  char d = s[0];
  if (s[1] != d || s[2] != d) return -1;
  s.remove_prefix(3);
  uint64_t port;
  if (!take_digits(s, 6, &port) || !eat(s, d) || !eat(s, ')')) return -1;
  return port >= 1 && port <= 65535 ? int(port) : -1;
}

// The control connection's peer. When the transport could not tell it, the
// peer field holds the host, and a host name longer than the field would be
// cut: data connections then go to the whole host instead.
static const char *control_peer(const qnftpc_sess *s) {
  if (s->host && strlen(s->host) >= sizeof s->peer &&
      strncmp(s->peer, s->host, sizeof s->peer - 1) == 0)
    return s->host;
  return s->peer;
}

// Where a 227 reply's data connection goes when the transport could not
// tell the control connection's peer and the host stands in for it: the
// advertised address, unless it is private and not the host (a server
// behind NAT advertises its inside address) or the host is not IPv4 (an
// IPv4 address advertised over an IPv6 connection is never usable as it
// stands). 1 when the host replaced it.
static int host_rule(const char *host, const char *adv) {
  std::string_view h = host;
  bool not_v4 = h.find('.') == h.npos || h.find(':') != h.npos;
  return !h.empty() && (not_v4 || (qnftpc_ip_private(adv) && h != adv));
}

namespace {

// A passive data connection's address, as EPSV or PASV gave it.
struct pasv_addr {
  char target[256];  // room for any DNS name
  char adv[32];      // what PASV advertised
  int port;
  int nat;
  bool epsv;
};

// A port asked for ahead stays usable this long: servers keep a passive
// port open for a while only.
constexpr int64_t k_pasv_ahead_ms = 10000;

// The passive address for the next data connection: the one asked for
// ahead, or EPSV's (PASV's with the NAT rule).
int passive(qnftpc_sess *s, pasv_addr *a, char *msg, size_t mn) {
  qnftpc::reply_guard r;
  const char *peer = control_peer(s);
  *a = {};
  a->port = -1;
  if (s->pasv_ahead > 0 && qnftpc_mono_ms() - s->pasv_at < k_pasv_ahead_ms) {
    a->port = s->pasv_ahead;
    s->pasv_ahead = 0;
    copy_text(a->target, sizeof a->target, peer);
    a->epsv = true;
    return 0;
  }
  s->pasv_ahead = 0;
  if (!s->epsv_bad) {
    int rc = qnftpc_cmd(s, "EPSV", nullptr, r.get(), msg, mn);
    if (rc != 0) return rc;
    if (r->code == 229) {
      a->port = qnftpc_parse_epsv(r->line);
      if (a->port < 0) {
        say(msg, mn, "EPSV: no port in \"%s\"", r->line);
        return QNRCH_E_PROTOCOL;
      }
      copy_text(a->target, sizeof a->target, peer);
      a->epsv = true;
    } else if (r->code < 500) {
      return qnftpc::fail_reply(s, "EPSV", r.get(), 0, msg, mn);
    } else {
      s->epsv_bad = 1;  // PASV from now on, until the next login
    }
  }
  if (!a->epsv) {
    int rc = qnftpc_cmd(s, "PASV", nullptr, r.get(), msg, mn);
    if (rc != 0) return rc;
    if (r->code != 227)
      return qnftpc::fail_reply(s, "PASV", r.get(), 0, msg, mn);
    a->port =
        qnftpc_parse_pasv(r->line, s->peer_known ? peer : nullptr, a->target,
                          sizeof a->target, &a->nat, a->adv, sizeof a->adv);
    if (a->port < 0) {
      say(msg, mn, "PASV: no address in \"%s\"", r->line);
      return QNRCH_E_PROTOCOL;
    }
    if (!s->peer_known && host_rule(peer, a->adv)) {
      copy_text(a->target, sizeof a->target, peer);
      a->nat = 1;
    }
  }
  return 0;
}

// Makes the data connection to a.
int dial_data(qnftpc_sess *s, const pasv_addr &a, char *msg, size_t mn) {
  const char *peer = control_peer(s);
  void *c = nullptr;
  char err[256];
  int rc = dial(s, a.target, a.port, &c, err, sizeof err);
  // Only a host standing in for an unknown peer lets an advertised address
  // through; when that cannot be reached, the host gets one try.
  if (rc != 0 && strcmp(a.target, peer) != 0)
    rc = dial(s, peer, a.port, &c, err, sizeof err);
  if (rc != 0) {
    say(msg, mn, "data connection to %s:%d: %s", a.target, a.port, err);
    return QNRCH_E_NETWORK;
  }
  install(s, &s->data, c);
  if (qnftpc::trace_on())
    qnftpc::trace("qnftpc = data connection to %s:%d (%s%s%s)\n", a.target,
                  a.port, a.epsv ? "EPSV" : "PASV said ", a.epsv ? "" : a.adv,
                  !a.nat                     ? ""
                  : qnftpc_ip_private(a.adv) ? ", private and not the control "
                                               "peer: NAT rule, used the "
                                               "control peer"
                                             : ", not the control peer: used "
                                               "the control peer");
  return 0;
}

}  // namespace

int qnftpc::open_data(qnftpc_sess *s, char *msg, size_t mn) {
  pasv_addr a;
  int rc = passive(s, &a, msg, mn);
  return rc != 0 ? rc : dial_data(s, a, msg, mn);
}

int qnftpc::data_tls(qnftpc_sess *s, char *msg, size_t mn) {
  if (!s->prot_p) return 0;
  char err[256] = "";
  if (!s->t->start_tls || !s->data.c) {
    say(msg, mn, "TLS handshake on the data connection: %s",
        "no data connection");
    return QNRCH_E_NETWORK;
  }
  int rc = -2;
  if (qnftpc::wait_ms(s, qnftpc::lim_of(s).io_ms) <= 0)
    copy_text(err, sizeof err, k_out_of_time);  // see login_tls
  else
    rc = qnftpc::st_tls(&s->data, s->host, err, sizeof err);
  if (rc != 0) {
    err[sizeof err - 1] = 0;
    say(msg, mn, "TLS handshake on the data connection: %s", err);
    if (rc == -2) s->stalled = 1;
    return QNRCH_E_NETWORK;
  }
  return 0;
}

// ---- listing, size and retrieval ----

int qnftpc::final_reply(qnftpc_sess *s, const char *verb, qnftpc_reply *r,
                        char *msg, size_t mn) {
  // pure-ftpd sends a multi-line 150, some servers several 1xx lines.
  for (int i = 0; i < k_max_prelim; ++i) {
    int rc = qnftpc::read_answer(s, verb, r, msg, mn);
    if (rc != 0) return rc;
    if (r->code >= 200) return 0;
  }
  s->alive = 0;
  say(msg, mn, "too many preliminary replies: %s", r->line);
  return QNRCH_E_PROTOCOL;
}

namespace {
int abort_replies(qnftpc_sess *s, const cmd_line *next, int n, bool *sent,
                  char *msg, size_t mn);
}  // namespace

namespace {

// Closes the data connection and sends ABOR for the running transfer:
// 0, or QNRCH_E_NETWORK when it could not be sent (the session is then
// dropped and logged in again when next used).
int send_abor(qnftpc_sess *s, const char *note, char *msg, size_t mn) {
  // Closing the data connection first is what makes every server notice
  // the abort at once; ABOR alone is only read between commands by some.
  qnftpc::stream_close(&s->data);
  s->xfer = 0;
  if (qnftpc::trace_on()) qnftpc::trace("qnftpc > ABOR (%s)\n", note);
  // Plain bytes, no urgent data or Telnet IP: servers handle ABOR in-band.
  static const char k_abor[] = "ABOR\r\n";
  int w = -1;
  const int32_t ms = qnftpc::wait_ms(s, qnftpc::lim_of(s).io_ms);
  if (s->ctl.c && s->ctl.t && ms > 0)
    w = qnftpc::st_write(&s->ctl, k_abor, 6, ms);
  if (w != 6) {
    // Past the deadline too: the transfer's replies are still due, so the
    // session is dropped and logged in again when next used.
    s->alive = 0;
    say(msg, mn, "ABOR: %s",
        ms > 0 ? "control connection error" : k_out_of_time);
    return QNRCH_E_NETWORK;
  }
  return 0;
}

// The replies to an ABOR that went out: they come within a short wait or
// the session is dropped (a failed read marks it dead; the caller logs in
// again). The shorter wait lives in this session's own copy of the limits.
// The n lines of next (none when NULL) are the commands to be sent after
// the abort: *sent says whether they went out with the abort's PWD.
int abort_settle(qnftpc_sess *s, const cmd_line *next, int n, bool *sent,
                 char *msg, size_t mn) {
  s->abor_due = 0;
  const qnftpc_limits_t saved = s->lim;
  s->lim = qnftpc::lim_of(s);
  if (s->lim.io_ms > k_abor_wait_ms) s->lim.io_ms = k_abor_wait_ms;
  int rc = abort_replies(s, next, n, sent, msg, mn);
  s->lim = saved;
  return rc;
}

}  // namespace

int qnftpc_abort_xfer(qnftpc_sess *s, char *msg, size_t mn) {
  bool sent = false;
  if (!s->xfer) {
    qnftpc::stream_close(&s->data);
    return s->abor_due ? abort_settle(s, nullptr, 0, &sent, msg, mn) : 0;
  }
  int rc = send_abor(s, "data socket closed first", msg, mn);
  return rc != 0 ? rc : abort_settle(s, nullptr, 0, &sent, msg, mn);
}

namespace {

// Starts the abort of the running transfer: ABOR goes out, and its
// replies are read before the next command is sent (with it, when a PWD
// must tell where they end).
int abort_begin(qnftpc_sess *s, char *msg, size_t mn) {
  if (!s->xfer) {
    qnftpc::stream_close(&s->data);
    return 0;
  }
  int rc = send_abor(s, "data socket closed first", msg, mn);
  if (rc == 0) s->abor_due = 1;
  return rc;
}

}  // namespace

void qnftpc_abort_start(qnftpc_sess *s) {
  char scratch[256];
  (void)abort_begin(s, scratch, sizeof scratch);
}

namespace {

// After an ABOR whose first final reply left the order open: PWD, whose
// 257 marks the point where the stream is back in step. The replies before
// it are the abort's late ones (vsftpd's 225 after the transfer's 226,
// proftpd's 426 after a 226 over TLS). The commands that come next go out
// behind PWD, in the same write, unless the server is sent one command at
// a time: their replies follow PWD's.
int abort_resync(qnftpc_sess *s, qnftpc_reply *r, const cmd_line *next, int n,
                 bool *sent, char *msg, size_t mn) {
  cmd_line lines[k_max_lines] = {{"PWD", nullptr}};
  int k = 1;
  if (next && n > 0 && n < k_max_lines && !s->serial) {
    for (int i = 0; i < n; ++i) lines[k++] = next[i];
  }
  int rc = send_lines(s, lines, k, msg, mn);
  if (rc != 0) return rc;
  *sent = k > 1;
  for (int i = 0; i <= k_resync_replies; ++i) {  // PWD's reply and 8 more
    rc = qnftpc::read_reply(s, r, msg, mn);
    if (rc != 0) return rc;
    if (r->code == 257) return 0;
    if (!qnftpc::reply_answers("ABOR", r->code))
      return out_of_step(s, "PWD", r, msg, mn);
  }
  s->alive = 0;
  say(msg, mn, "ABOR: the reply stream did not resynchronize");
  return QNRCH_E_PROTOCOL;
}

// After ABOR: the replies up to ABOR's own, with nothing sent while it is
// due (pure-ftpd even drops what comes straight after ABOR). The running
// transfer's final reply may come first, or not at all:
// - a preliminary reply is the transfer's (pure-ftpd's statistics);
// - a 225 is always ABOR's;
// - a 4xx or 5xx first is the transfer's, and the next final reply is
//   ABOR's, whatever its code: 426 then 225 (vsftpd), 426 then 226
//   (proftpd), 551 for the reset data connection and, late, 225;
// - a 226 or 250 first is either the transfer's end, with ABOR's reply to
//   come (vsftpd's 226 then 225 when the data had ended), or ABOR's own
//   (a lone 226). When another reply is already there it is ABOR's;
//   otherwise only PWD's 257 can tell.
int abort_replies(qnftpc_sess *s, const cmd_line *next, int n, bool *sent,
                  char *msg, size_t mn) {
  qnftpc::reply_guard r;
  bool ended = false;  // the transfer's final reply was read
  for (int i = 0; i < k_abor_replies; ++i) {
    int rc = qnftpc::read_answer(s, "ABOR", r.get(), msg, mn);
    if (rc != 0) return rc;
    const int c = r->code;
    if (c < 200) continue;
    if (ended || c == 225) return 0;
    if (c < 400 && s->ctl.pos >= s->ctl.len)
      return abort_resync(s, r.get(), next, n, sent, msg, mn);
    ended = true;
  }
  s->alive = 0;
  say(msg, mn, "ABOR: the reply stream did not resynchronize");
  return QNRCH_E_PROTOCOL;
}

}  // namespace

namespace {

// A failing transfer: mark it running so the abort sends ABOR, and keep the
// caller's message.
void abort_quietly(qnftpc_sess *s) {
  char scratch[256];
  s->xfer = 1;
  (void)qnftpc_abort_xfer(s, scratch, sizeof scratch);
}

int cwd(qnftpc_sess *s, const char *dir, int32_t *is_dir, char *msg,
        size_t mn) {
  qnftpc::reply_guard r;
  int rc = qnftpc_cmd(s, "CWD", dir, r.get(), msg, mn);
  if (rc != 0) return rc;
  if (r->code >= 200 && r->code <= 299) {
    if (is_dir) *is_dir = 1;
    return 0;
  }
  rc = qnftpc::fail_reply(s, "CWD", r.get(), 1, msg, mn);
  return rc == QNRCH_E_PROTOCOL ? QNRCH_E_NOTFOUND : rc;
}

// How long a transfer command's first reply is awaited before the data
// connection's TLS handshake starts anyway. Most servers say 150 first and
// then handshake (one, pyftpdlib, resets a handshake that starts before it
// is ready); others finish the handshake before they say anything.
constexpr int k_reply_first_ms = 1000;

// Waits up to ms for bytes of a reply on the control connection, keeping
// them in its stream: 1 when some are there, 0 when none came, or a
// negative code with the message.
int ctl_ready(qnftpc_sess *s, int ms, char *msg, size_t mn) {
  qnftpc_stream *st = &s->ctl;
  if (st->pos < st->len) return 1;
  const int32_t left = qnftpc::wait_ms(s, ms);
  if (left <= 0) {
    s->alive = 0;  // the reply is still due
    say(msg, mn, "timed out waiting for the server: %s", k_out_of_time);
    return QNRCH_E_NETWORK;
  }
  int n = qnftpc::st_read(st, st->buf, int(sizeof st->buf), left);
  if (n == -2) return 0;
  if (n > 0 && n <= int(sizeof st->buf)) {
    st->pos = 0;
    st->len = size_t(n);
    return 1;
  }
  s->alive = 0;
  say(msg, mn, "%s",
      n == 0 ? "control connection closed by the server"
             : "control connection error");
  return QNRCH_E_NETWORK;
}

// Sends a transfer command (LIST, MLSD, RETR) and reads its first reply
// into r. Over PROT P a 125 or 150 comes with the data connection's TLS
// up: the handshake runs after that reply, or, for a server that has said
// nothing within k_reply_first_ms, before it (the order is then kept in
// tls_data_first). A failed handshake after the reply is aborted; one
// before it leaves the reply stream unknown and ends the login, and the
// order is found out again (a server that was slow once to say 150 is not
// taken for one that handshakes first for good).
int xfer_cmd(qnftpc_sess *s, const char *verb, const char *arg, qnftpc_reply *r,
             char *msg, size_t mn) {
  if (!s->prot_p) return qnftpc_cmd(s, verb, arg, r, msg, mn);
  int rc = send_cmd(s, verb, arg, msg, mn);
  if (rc != 0) return rc;
  if (!s->tls_data_first) {
    int io = qnftpc::lim_of(s).io_ms;
    rc = ctl_ready(s, io / 2 < k_reply_first_ms ? io / 2 : k_reply_first_ms,
                   msg, mn);
    if (rc < 0) return rc;
    if (rc == 1) {
      rc = qnftpc::read_answer(s, verb, r, msg, mn);
      if (rc != 0 || (r->code != 125 && r->code != 150)) return rc;
      rc = qnftpc::data_tls(s, msg, mn);
      if (rc != 0) abort_quietly(s);
      return rc;
    }
  }
  rc = qnftpc::data_tls(s, msg, mn);
  if (rc != 0) {
    s->alive = 0;
    s->tls_data_first = 0;
    return rc;
  }
  rc = qnftpc::read_answer(s, verb, r, msg, mn);
  if (rc == 0 && (r->code == 125 || r->code == 150)) s->tls_data_first = 1;
  return rc;
}

// A data connection that ended without TLS close_notify, and a final
// reply that calls it complete: the data was cut on its way.
int cut_data(const char *verb, char *msg, size_t mn) {
  say(msg, mn,
      "%s: the data was cut: the data connection ended without TLS "
      "close_notify",
      verb);
  return QNRCH_E_NETWORK;
}

// The body is parsed as it arrives, while the next piece is on its way.
int collect(qnftpc_sess *s, const char *verb, qnftpc_body_parser *out,
            int *code, char *msg, size_t mn) {
  *code = 0;
  int rc = qnftpc::open_data(s, msg, mn);
  if (rc != 0) return rc;
  qnftpc::reply_guard r;
  rc = xfer_cmd(s, verb, nullptr, r.get(), msg, mn);
  if (rc != 0) {
    qnftpc::stream_close(&s->data);
    return rc;
  }
  if (r->code == 226 || r->code == 250) {
    // Some servers answer an empty folder without opening the transfer.
    qnftpc::stream_close(&s->data);
    return 0;
  }
  if (r->code != 125 && r->code != 150) {
    *code = r->code;
    qnftpc::stream_close(&s->data);
    return qnftpc::fail_reply(s, verb, r.get(), 1, msg, mn);
  }
  char piece[k_list_piece];
  size_t got = 0;
  bool cut = false;
  for (;;) {  // bounded by k_max_listing and the call's deadline
    const int32_t ms = qnftpc::wait_ms(s, qnftpc::lim_of(s).io_ms);
    int n =
        ms > 0 ? qnftpc::st_read(&s->data, piece, int(sizeof piece), ms) : -2;
    if (n == 0) break;
    if (n == QNFTPC_READ_CUT) {
      cut = true;  // the final reply says whether the server knows
      break;
    }
    if (n < 0 || n > int(sizeof piece)) {
      say(msg, mn, "%s: data connection %s%s", verb,
          n == -2 ? "timed out" : "error",
          n == -2 ? qnftpc::out_of_time(s) : "");
      if (n == -2) s->stalled = 1;
      abort_quietly(s);
      return QNRCH_E_NETWORK;
    }
    if (got + size_t(n) > k_max_listing) {
      say(msg, mn, "%s: listing larger than %u bytes", verb,
          unsigned(k_max_listing));
      abort_quietly(s);
      return QNRCH_E_PROTOCOL;
    }
    got += size_t(n);
    if (qnftpc_body_feed(out, piece, size_t(n)) != 0) {
      say(msg, mn, "out of memory");
      abort_quietly(s);
      return QNRCH_E_PROTOCOL;
    }
  }
  qnftpc::stream_close(&s->data);
  rc = qnftpc::final_reply(s, verb, r.get(), msg, mn);
  if (rc != 0) return rc;
  if (r->code == 226 || r->code == 250)
    return cut ? cut_data(verb, msg, mn) : 0;
  return qnftpc::fail_reply(s, verb, r.get(), 0, msg, mn);
}

struct body_guard {  // frees the parser's unfinished line on every return
  qnftpc_body_parser bp = {};
  ~body_guard() { qnftpc_body_free(&bp); }
};

// Links are shown as what they point to: a folder, a file with the
// target's size, or nothing when they point nowhere (kind set to -1).
int probe_links(qnftpc_sess *s, const char *dir_raw, qnftpc_entries *out,
                char *msg, size_t mn) {
  int probed = 0;
  for (size_t i = 0; i < out->n && probed < k_max_links; ++i) {
    qnftpc_entry *e = &out->v[i];
    if (e->kind != 2 || qnftpc_hidden(e->raw)) continue;
    // A CR or LF (legal in a Unix name) can go in no command: such a link
    // stays as listed rather than failing the whole listing.
    if (strpbrk(e->raw, "\r\n")) continue;
    qnftpc::buf_guard path;
    if (qnftpc_path_join(path.get(), dir_raw, e->raw) != 0) {
      say(msg, mn, "out of memory");
      return QNRCH_E_PROTOCOL;
    }
    int rc = cwd(s, path.c_str(), &e->folder, msg, mn);
    if (rc == QNRCH_E_NOTFOUND) {
      int64_t size = -1;
      rc = qnftpc_do_size(s, path.c_str(), &size, msg, mn);
      if (rc == 0) {
        e->size = size;
      } else if (rc == QNRCH_E_NOTFOUND || rc == QNRCH_E_NOTSUPPORTED) {
        e->kind = -1;
      } else {
        return rc;
      }
    } else if (rc != 0) {
      return rc;
    }
    ++probed;
    if (msg && mn > 0) msg[0] = 0;
  }
  return 0;
}

// Removes the links that probing found to point nowhere.
void drop_dead(qnftpc_entries *out) {
  size_t keep = 0;
  for (size_t i = 0; i < out->n; ++i) {
    if (out->v[i].kind < 0) {
      qnftpc_entry_free(&out->v[i]);
      continue;
    }
    if (keep != i) out->v[keep] = out->v[i];
    ++keep;
  }
  out->n = keep;
}

// A listing into out's entries, or, with items set, straight into items
// (out then keeps only the counts and the dialect).
int list_into(qnftpc_sess *s, const char *dir_raw, qnftpc_entries *out,
              qnftpc_items *items, char *msg, size_t mn) {
  s->stalled = 0;  // set again when one of this listing's waits runs out
  if (s->xfer) {
    int rc = abort_begin(s, msg, mn);
    if (rc != 0) return rc;
  }
  int rc = cwd(s, dir_raw, nullptr, msg, mn);
  if (rc != 0) return rc;
  body_guard body;
  const int64_t now = qnftpc_now();
  int code = 0;
  const char *verb = "LIST";
  auto begin = [&](int hint) {
    qnftpc_body_begin(&body.bp, hint, now, out);
    body.bp.items = items;
    if (items) qnftpc_items_reset(items);
  };
  if (s->f_mlst) {
    begin(QNFTPC_D_MLSD);
    verb = "MLSD";
    rc = collect(s, verb, &body.bp, &code, msg, mn);
    if (rc != 0 && (code == 500 || code == 502 || code == 504)) {
      // FEAT promised MLST but MLSD is not there: LIST for this login.
      // Refused before any data, so nothing was parsed.
      s->f_mlst = 0;
      begin(QNFTPC_D_NONE);
      verb = "LIST";
      rc = collect(s, verb, &body.bp, &code, msg, mn);
    }
  } else {
    begin(QNFTPC_D_NONE);
    rc = collect(s, verb, &body.bp, &code, msg, mn);
  }
  if (rc != 0) {
    // A failed listing leaves nothing behind, as when parsing waited for
    // the whole body.
    qnftpc_entries_free(out);
    if (items) qnftpc_items_reset(items);
    out->rejected = out->dialect = 0;
    return rc;
  }
  rc = qnftpc_body_end(&body.bp, msg, mn);
  if (rc != 0) {
    // A data connection cut short can still end with 226 (the server had
    // handed every byte to its socket), leaving a piece of a line that no
    // dialect knows. Servers end every line, so a body that stops inside
    // one says where the fault lies: in the connection, not the format.
    const size_t entries = items ? items->given : out->n;
    if (entries == 0 && body.bp.bytes > 0 && body.bp.last != '\n') {
      char why[512];
      copy_text(why, sizeof why, msg);
      say(msg, mn, "%s: the data ended inside a line, after %zu bytes: %s",
          verb, body.bp.bytes, why);
    }
    return rc;
  }
  s->dialect = out->dialect;
  s->rejected = out->rejected;
  if (!items) {
    rc = probe_links(s, dir_raw, out, msg, mn);
    if (rc == 0) drop_dead(out);
    return rc;
  }
  // Only the held links are probed: the first ones that probing takes.
  rc = probe_links(s, dir_raw, &items->held, msg, mn);
  if (rc != 0) return rc;
  if (qnftpc_items_end(items) != 0) {
    say(msg, mn, "out of memory");
    return QNRCH_E_PROTOCOL;
  }
  return 0;
}

}  // namespace

int qnftpc_do_list(qnftpc_sess *s, const char *dir_raw, qnftpc_entries *out,
                   char *msg, size_t mn) {
  return list_into(s, dir_raw, out, nullptr, msg, mn);
}

int qnftpc_do_list_items(qnftpc_sess *s, const char *dir_raw,
                         qnftpc_items *items, char *msg, size_t mn) {
  qnftpc_entries counts = {};
  items->hold_links = k_max_links;
  return list_into(s, dir_raw, &counts, items, msg, mn);
}

bool qnftpc_sess_alive(const qnftpc_sess *s) { return s->alive != 0; }

bool qnftpc_list_stalled(const qnftpc_sess *s) { return s->stalled != 0; }

namespace {

// SIZE's reply r: 0 with the size, or the refusal's code.
int size_reply(qnftpc_sess *s, const qnftpc_reply *r, int64_t *size, char *msg,
               size_t mn) {
  if (r->code == 500 || r->code == 502 || r->code == 504) {
    say(msg, mn, "SIZE: %s", r->line);
    return QNRCH_E_NOTSUPPORTED;
  }
  if (r->code != 213) {
    int rc = qnftpc::fail_reply(s, "SIZE", r, 1, msg, mn);
    return rc == QNRCH_E_PROTOCOL ? QNRCH_E_NOTFOUND : rc;
  }
  std::string_view v = r->line;
  v.remove_prefix(3);
  while (!v.empty() && v[0] == ' ') v.remove_prefix(1);
  uint64_t n;
  if (!take_digits(v, 19, &n)) {
    say(msg, mn, "SIZE: no number in \"%s\"", r->line);
    return QNRCH_E_PROTOCOL;
  }
  if (n > uint64_t(INT64_MAX)) {
    say(msg, mn, "SIZE: number out of range in \"%s\"", r->line);
    return QNRCH_E_PROTOCOL;
  }
  *size = int64_t(n);
  return 0;
}

int size_of(qnftpc_sess *s, const char *path_raw, int64_t *size, bool ahead,
            char *msg, size_t mn) {
  *size = -1;
  s->stalled = 0;  // no data connection here: a failure is never a stall
  if (s->xfer) {
    int rc = abort_begin(s, msg, mn);
    if (rc != 0) return rc;
  }
  // EPSV rides along only where the retrieval would use its port as it
  // stands: clear text, and a server that takes several commands at once.
  ahead = ahead && !s->prot_p && !s->serial && !s->epsv_bad;
  const cmd_line lines[2] = {{"SIZE", path_raw}, {"EPSV", nullptr}};
  batch b = {lines, ahead ? 2 : 1, 0};
  int rc = batch_send(s, &b, msg, mn);
  if (rc != 0) return rc;
  qnftpc::reply_guard r;
  rc = batch_answer(s, &b, 0, r.get(), msg, mn);
  if (rc != 0) return rc;
  rc = size_reply(s, r.get(), size, msg, mn);
  if (b.sent < 2) return rc;
  // EPSV's reply is read whatever SIZE said; only its port is kept.
  char scratch[256];
  qnftpc::reply_guard e;
  int erc = qnftpc::read_answer(s, "EPSV", e.get(), scratch, sizeof scratch);
  if (erc != 0) {
    if (rc == 0) copy_text(msg, mn, scratch);
    return rc != 0 ? rc : erc;
  }
  if (e->code == 229) {
    const int port = qnftpc_parse_epsv(e->line);
    if (port > 0) {
      s->pasv_ahead = port;
      s->pasv_at = qnftpc_mono_ms();
    }
  } else if (e->code >= 500) {
    s->epsv_bad = 1;  // PASV from now on, until the next login
  }
  return rc;
}

}  // namespace

int qnftpc_do_size(qnftpc_sess *s, const char *path_raw, int64_t *size,
                   char *msg, size_t mn) {
  return size_of(s, path_raw, size, false, msg, mn);
}

int qnftpc_do_open_size(qnftpc_sess *s, const char *path_raw, int64_t *size,
                        char *msg, size_t mn) {
  return size_of(s, path_raw, size, true, msg, mn);
}

namespace {

// How long a refused RETR looks for the server hanging up after it.
constexpr int32_t k_hangup_ms = 100;

// Whether the server closed the control connection right after its last
// reply. Bytes that arrive instead stay in the stream for the next reply.
bool hung_up(qnftpc_sess *s) {
  qnftpc_stream *st = &s->ctl;
  if (st->pos < st->len) return false;  // more replies already here
  if (!st->c || !st->t) return true;
  int32_t ms = qnftpc::wait_ms(s, qnftpc::lim_of(s).io_ms);
  if (ms <= 0) return false;  // no time to look
  int n = qnftpc::st_read(st, st->buf, int(sizeof st->buf),
                          ms < k_hangup_ms ? ms : k_hangup_ms);
  if (n == -2) return false;
  if (n <= 0 || n > int(sizeof st->buf)) return true;
  st->pos = 0;
  st->len = size_t(n);
  return false;
}

}  // namespace

namespace {

// RETR's first reply r: 0 with the transfer running for owner from off, or
// the refusal's code (the data connection closed).
int retr_started(qnftpc_sess *s, qnftpc_reply *r, int64_t off, int owner,
                 char *msg, size_t mn) {
  if (r->code != 125 && r->code != 150) {
    qnftpc::stream_close(&s->data);
    if (r->code >= 500 && hung_up(s)) {
      // A dying server's last words ("500 OOPS: ..." from vsftpd): a
      // network failure, which the read retries on a new login.
      s->alive = 0;
      say(msg, mn, "RETR: %s (then the server closed the connection)", r->line);
      return QNRCH_E_NETWORK;
    }
    return qnftpc::fail_reply(s, "RETR", r, 1, msg, mn);
  }
  s->xfer = 1;
  s->xfer_owner = owner;
  s->xfer_pos = off;
  return 0;
}

// REST's refusal r (not 350): the code, with the data connection closed.
int rest_refused(qnftpc_sess *s, const qnftpc_reply *r, char *msg, size_t mn) {
  qnftpc::stream_close(&s->data);
  if (r->code >= 500 && r->code <= 504) {
    say(msg, mn, "REST: %s (the server cannot resume: no ranged reads)",
        r->line);
    return QNRCH_E_NOTSUPPORTED;
  }
  return qnftpc::fail_reply(s, "REST", r, 0, msg, mn);
}

// One command at a time, the data connection first: over TLS (the
// handshake's order rules) and for a server that is sent one command at a
// time.
int retr_in_turn(qnftpc_sess *s, const char *path_raw, int64_t off, int owner,
                 char *msg, size_t mn) {
  int rc = qnftpc::open_data(s, msg, mn);
  if (rc != 0) return rc;
  qnftpc::reply_guard r;
  if (off > 0) {
    char num[24];
    snprintf(num, sizeof num, "%lld", static_cast<long long>(off));
    rc = qnftpc_cmd(s, "REST", num, r.get(), msg, mn);
    if (rc != 0) {
      qnftpc::stream_close(&s->data);
      return rc;
    }
    if (r->code != 350) return rest_refused(s, r.get(), msg, mn);
  }
  rc = xfer_cmd(s, "RETR", path_raw, r.get(), msg, mn);
  if (rc != 0) {
    qnftpc::stream_close(&s->data);
    return rc;
  }
  return retr_started(s, r.get(), off, owner, msg, mn);
}

// The replies to REST (when off > 0) and RETR sent together as b: 0 with
// RETR's first reply in r, or a code (a refused REST leaves the session in
// step, ending a transfer RETR may have started behind it).
int retr_replies(qnftpc_sess *s, batch *b, int64_t off, qnftpc_reply *r,
                 char *msg, size_t mn) {
  if (off > 0) {
    int rc = batch_answer(s, b, 0, r, msg, mn);
    if (rc != 0) return rc;
    if (r->code != 350) {
      rc = rest_refused(s, r, msg, mn);
      if (b->sent < 2) return rc;
      // RETR went out behind the refused REST: a transfer from the start
      // of the file that nobody wants is ended at once.
      char scratch[256];
      qnftpc::reply_guard rr;
      if (qnftpc::read_answer(s, "RETR", rr.get(), scratch, sizeof scratch) ==
              0 &&
          (rr->code == 125 || rr->code == 150))
        abort_quietly(s);
      return rc;
    }
  }
  return batch_answer(s, b, b->n - 1, r, msg, mn);
}

// In clear text REST and RETR go out together as soon as the passive port
// is known, and the data connection is made while they travel: the server
// accepts it once it has read RETR, as passive mode lets it, so the
// connect's round trip and theirs are the same one.
int retr_ahead(qnftpc_sess *s, const char *path_raw, int64_t off, int owner,
               char *msg, size_t mn) {
  pasv_addr a;
  int rc = passive(s, &a, msg, mn);
  if (rc != 0) return rc;
  char num[24];
  snprintf(num, sizeof num, "%lld", static_cast<long long>(off));
  const cmd_line lines[2] = {{"REST", num}, {"RETR", path_raw}};
  batch b = {off > 0 ? lines : lines + 1, off > 0 ? 2 : 1, 0};
  rc = batch_send(s, &b, msg, mn);
  if (rc != 0) return rc;
  qnftpc::reply_guard r;
  rc = dial_data(s, a, msg, mn);
  if (rc != 0) {
    // A server that refused RETR may have closed its passive port before
    // the connect came (proftpd, for a file that is not there): its
    // refusal is then on its way, and the session stays in step. One that
    // waits for the connection says nothing within a short wait; the
    // session ends, and the read retries on a new login.
    char why[512];
    copy_text(why, sizeof why, msg);
    const qnftpc_limits_t saved = s->lim;
    s->lim = qnftpc::lim_of(s);
    if (s->lim.io_ms > k_abor_wait_ms) s->lim.io_ms = k_abor_wait_ms;
    char scratch[256];
    int got = retr_replies(s, &b, off, r.get(), scratch, sizeof scratch);
    s->lim = saved;
    if (got == 0 && r->code >= 400)
      return retr_started(s, r.get(), off, owner, msg, mn);
    if (got != 0 && s->alive) {  // a refused REST, said in step
      copy_text(msg, mn, scratch);
      return got;
    }
    s->alive = 0;
    copy_text(msg, mn, why);
    return rc;
  }
  rc = retr_replies(s, &b, off, r.get(), msg, mn);
  if (rc != 0) {
    qnftpc::stream_close(&s->data);
    return rc;
  }
  return retr_started(s, r.get(), off, owner, msg, mn);
}

}  // namespace

int qnftpc_start_retr(qnftpc_sess *s, const char *path_raw, int64_t off,
                      int owner, char *msg, size_t mn) {
  // The abort's replies are read before the next command goes out.
  if (s->xfer) {
    int rc = abort_begin(s, msg, mn);
    if (rc != 0) return rc;
  }
  // A server that may refuse REST gets it on its own: RETR behind a
  // refused REST would start a transfer from byte 0.
  const bool ahead = !s->prot_p && !s->serial && (off == 0 || s->f_rest);
  return ahead ? retr_ahead(s, path_raw, off, owner, msg, mn)
               : retr_in_turn(s, path_raw, off, owner, msg, mn);
}

// The end of a retrieval's data: a failed receive aborts the transfer, the
// data connection's close is followed by RETR's final reply.
int qnftpc::retr_data_end(qnftpc_sess *s, int n, char *msg, size_t mn) {
  if (n != 0 && n != QNFTPC_READ_CUT) {
    say(msg, mn, "RETR: data connection %s%s", n == -2 ? "timed out" : "error",
        n == -2 ? qnftpc::out_of_time(s) : "");
    abort_quietly(s);
    return QNRCH_E_NETWORK;
  }
  qnftpc::stream_close(&s->data);
  s->xfer = 0;
  qnftpc::reply_guard r;
  int rc = qnftpc::final_reply(s, "RETR", r.get(), msg, mn);
  if (rc != 0) return rc;
  if (r->code == 226 || r->code == 250)
    return n == 0 ? 0 : cut_data("RETR", msg, mn);
  return qnftpc::fail_reply(s, "RETR", r.get(), 1, msg, mn);
}
