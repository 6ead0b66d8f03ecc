// reply_fuzz.cc: the control-channel reply reader and the protocol steps
// built on it, fed by a transport that plays the input back.
// Input: one mode byte, then the recording: parts separated by zero bytes,
// part k being what connection k receives (the control connection first,
// then each data connection in turn).
// Mode bits: 0x20 read bare replies only (no login); 0x03 how a used-up
// part ends (0 end of stream, 1 time-out, 2 error; 3 also makes the TLS
// handshake fail); 0x1c the largest read; 0x40 the peer address is unknown
// and the server has a long name; 0x80 the source asks for TLS over a
// transport that offers it.
#include "ftp/qnftpc_ftp_int.h"
#include "fuzz_check.h"
#include "playback.h"

namespace {

constexpr const char *k_pass = "s3cret!pw";
constexpr const char *k_long_host =
    "media-archive-primary.storage-cluster-04.eu-west.example-hosting.net";
constexpr size_t k_reads[] = {0, 1, 2, 3, 7, 64, 512, 4096};

// FUZZ_SHOW=1 prints every message and command, to see how far an input
// gets.
bool showing() {
  static const bool on = getenv("FUZZ_SHOW") != nullptr;
  return on;
}

void check_msg(const char *msg) {
  if (showing() && *msg) fprintf(stderr, "  msg: %s\n", msg);
  fuzz::require(fuzz::utf8_msg(msg, 512), "message is not UTF-8", msg);
  fuzz::require(!fuzz::leaks(msg, k_pass), "message carries the password", msg);
}

// What went on the wire: whole lines (a write may hold several, each
// ending in CR LF), each with a verb from the read-only table and no CR or
// LF inside it, so no second command is smuggled in.
void check_writes(const fuzz::playback &p) {
  for (const std::string &w : p.writes) {
    if (showing()) fprintf(stderr, "  > %.*s", int(w.size()), w.data());
    fuzz::require(w.size() >= 2 && w.compare(w.size() - 2, 2, "\r\n") == 0,
                  "command without CR LF", w);
    std::string_view rest(w);
    while (!rest.empty()) {
      const size_t end = rest.find("\r\n");
      std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end + 2);  // w ends in CR LF: end is never npos
      fuzz::require(line.find_first_of("\r\n") == line.npos,
                    "CR or LF inside a command line", w);
      std::string verb(line.substr(0, line.find(' ')));
      bool known = false;
      for (const char *const *op = k_ops; *op; ++op)
        known = known || verb == *op;
      fuzz::require(known, "verb outside the read-only table", w);
    }
  }
}

// Where the client connected: the server's name (control connections and
// the peer fallback), the peer address, or an address a PASV reply named;
// always a port 1..65535.
void check_connects(const fuzz::playback &p, const qnftpc_sess &s) {
  for (size_t i = 0; i < p.connects.size(); ++i) {
    const std::string &h = p.connects[i];
    unsigned a, b, c, d;
    char end;
    bool quad = sscanf(h.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &end) == 4 &&
                a < 256 && b < 256 && c < 256 && d < 256;
    fuzz::require(h == s.host || h == "127.0.0.1" || quad,
                  "connected to a host nobody named", h);
    fuzz::require(p.ports[i] >= 1 && p.ports[i] <= 65535, "connect port", h);
  }
}

void check_reply(const qnftpc_reply &r) {
  fuzz::require(r.code >= 100 && r.code <= 599, "reply code", r.line);
  size_t n = strnlen(r.line, sizeof r.line);
  fuzz::require(n < sizeof r.line, "reply line not terminated");
  std::string_view line(r.line, n);
  fuzz::require(fuzz::utf8(line), "cleaned line is not UTF-8", line);
  for (char c : line)
    fuzz::require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f,
                  "control character in the cleaned line", line);
  fuzz::require(!fuzz::leaks(line, k_pass), "cleaned line carries the password",
                line);
  fuzz::require(r.text.n >= 4 && r.text.p[r.text.n - 1] == '\n' &&
                    r.text.n <= 65536 + 8192 + 2,
                "reply text",
                std::string_view(r.text.p ? r.text.p : "", r.text.n));
}

void bare_replies(qnftpc_sess *s, const qnftpc_transport *t) {
  void *c = nullptr;
  char err[64];
  if (t->connect(t->ctx, s->host, 21, 100, &c, err, sizeof err) != 0) return;
  s->ctl.t = t;
  s->ctl.c = c;
  s->alive = 1;
  qnftpc::reply_guard r;
  for (int i = 0; i < 400; ++i) {
    char msg[512] = "";
    int rc = qnftpc::read_reply(s, r.get(), msg, sizeof msg);
    if (rc != 0) {
      check_msg(msg);
      fuzz::require(rc == QNRCH_E_NETWORK || rc == QNRCH_E_PROTOCOL,
                    "read_reply result", msg);
      fuzz::require(s->alive == 0, "a failed read left the session alive", msg);
      break;
    }
    check_reply(r.r);
  }
}

void check_entries(const qnftpc_entries &es) {
  for (size_t i = 0; i < es.n; ++i) {
    const qnftpc_entry &e = es.v[i];
    fuzz::require(e.kind >= 0 && e.kind <= 2, "listed entry kind", e.raw);
    fuzz::require_entry_json(e, nullptr);
  }
}

// A session's working life: log in, list, size, read a file to its end,
// start a second read and abort it, log in again if the server was lost.
void session(qnftpc_sess *s) {
  char msg[512] = "";
  int rc = qnftpc_sess_login(s, msg, sizeof msg);
  check_msg(msg);
  if (rc != 0) return;
  fuzz::require(s->alive == 1, "logged in but not alive");
  fuzz::require(
      strnlen(s->syst, sizeof s->syst) < sizeof s->syst && fuzz::utf8(s->syst),
      "system name", s->syst);
  for (int round = 0; round < 2; ++round) {
    {
      qnftpc::entries_guard es;
      msg[0] = '\0';
      rc = qnftpc_do_list(s, round ? "/M\xC3\xBAsica" : "/", es.get(), msg,
                          sizeof msg);
      check_msg(msg);
      if (rc == 0) check_entries(*es.get());
    }
    int64_t size = 0;
    msg[0] = '\0';
    rc = qnftpc_do_size(s, "/a b.mp3", &size, msg, sizeof msg);
    check_msg(msg);
    fuzz::require(rc != 0 || size >= 0, "SIZE gave a negative size");
    msg[0] = '\0';
    rc = qnftpc_start_retr(s, "/a b.mp3", 0, 1, msg, sizeof msg);
    check_msg(msg);
    char buf[300];
    for (int i = 0; rc == 0 && i < 2000; ++i) {
      int n = qnftpc_xfer_read(s, buf, sizeof buf, msg, sizeof msg);
      fuzz::require(n <= int(sizeof buf), "read more than asked");
      if (n <= 0) break;
    }
    check_msg(msg);
    msg[0] = '\0';
    rc = qnftpc_start_retr(s, "/a b.mp3", 1000, 2, msg, sizeof msg);
    check_msg(msg);
    if (rc == 0) {
      fuzz::require(s->xfer == 1 && s->xfer_pos == 1000, "transfer state");
      (void)qnftpc_xfer_read(s, buf, 7, msg, sizeof msg);
      check_msg(msg);
    }
    msg[0] = '\0';
    rc = qnftpc_abort_xfer(s, msg, sizeof msg);
    check_msg(msg);
    fuzz::require(s->xfer == 0 && s->data.c == nullptr,
                  "abort left a transfer behind");
    if (s->alive) break;
    // The engine logs a lost session in again once.
    msg[0] = '\0';
    if (qnftpc_sess_login(s, msg, sizeof msg) != 0) {
      check_msg(msg);
      break;
    }
  }
  fuzz::require(s->dialect >= 0 && s->dialect <= 4 && s->rejected >= 0,
                "listing statistics");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  uint8_t mode = data[0];
  fuzz::playback p;
  p.parts = fuzz::split(data + 1, size - 1, 64);
  static const int k_ends[] = {0, -2, -1, 0};
  p.end_result = k_ends[mode & 3];
  p.tls_fails = (mode & 3) == 3;
  p.max_read = k_reads[(mode >> 2) & 7];
  p.peer_fails = mode & 0x40;
  bool tls = mode & 0x80;
  qnftpc_transport t = p.record(tls);

  qnftpc_limits_t saved = qnftpc_limits;
  qnftpc_sess s = {};
  // Without a peer address the server's name is the data target too; a
  // long one shows whether it is used whole.
  s.host = qnftpc_strdup(p.peer_fails ? k_long_host : "ftp.example");
  s.user = qnftpc_strdup("alice");
  s.pass = qnftpc_strdup(k_pass);
  s.port = 21;
  s.tls = tls;
  s.t = &t;
  if (mode & 0x20)
    bare_replies(&s, &t);
  else
    session(&s);
  qnftpc_sess_drop(&s, 1);
  fuzz::require(p.open == 0, "a connection was left open");
  check_writes(p);
  check_connects(p, s);
  free(s.host);
  free(s.user);
  qnftpc_free_secret(s.pass);
  qnftpc_limits = saved;
  return 0;
}
