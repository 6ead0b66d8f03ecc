// script_transport.h: a scripted FTP server behind a qnftpc_transport record,
// for unit tests of the protocol and the engine. It shows the protocol rules
// that real servers rarely trigger (oversized replies, odd greetings, every
// abort pattern) without any network.
//
// Model
//   The test queues connection scripts; every connect() the client makes
//   takes the next one, in order: typically the control connection of a
//   login, then the data connections of its transfers, then the control
//   connection of the next login. connect() fails ("no script left") when the
//   queue is empty.
//
//   A control script is a list of reply chunks. The first chunk (usually the
//   greeting) is released when the connection is made; each command line
//   the client writes releases the next chunk, whatever it says (a write of
//   several lines releases as many chunks). A chunk may hold
//   several replies, or part of one. Reads deliver the released bytes (never
//   more than the read's cap, nor more than max_read); when nothing is
//   released, reads return -2 (a silent server) at once, so tests never wait.
//   A chunk equal to one of the markers k_timeout, k_eof or k_error makes the
//   read that reaches it return -2, 0 or -1 instead.
//
//   A data script delivers `body`, then `fill` copies of `fill_byte` (large
//   bodies without a large string), and then ends as `end` says (k_eof by
//   default; k_timeout or k_error instead).
//
//   A refused script makes that connect() fail with its text.
//
//   fail_at makes the n-th transport call fail, for fault loops that run a
//   scenario with n = 1, 2, ... until it completes without a fault.
//
// Recording
//   Every connect attempt is recorded as "host:port" in connects, every
//   command line the client writes (without its CR LF; a write may hold
//   several) in commands and in the connection's own writes, with the
//   lines of each write in lines_per_write, every start_tls in tls_calls
//   ("control" or "data"). open_conns() counts connections made and not yet
//   closed: 0 at the end of a test means no handle leaked.
//
// Use
//   qnftpc_test::script_transport st;
//   st.control(qnftpc_test::login_replies());   // greeting .. TYPE I
//   st.data("-rw-r--r-- 1 u g 5 Jan  1  2020 a\r\n");
//   qnftpc_transport rec = st.record();   // ctx points at st
//   Then either point a session's t at a copy of rec that outlives it (a
//   script_session does both), or install it with qnftpc_set_transport(&rec).
//   st must outlive every connection made through it.
#ifndef QNFTPC_TEST_SCRIPT_TRANSPORT_H
#define QNFTPC_TEST_SCRIPT_TRANSPORT_H

#include <stddef.h>

#include <deque>
#include <string>
#include <vector>

#include "qnftpc.h"
#include "qnftpc_internal.h"

namespace qnftpc_test {

extern const char *const k_timeout;  // read returns -2
extern const char *const k_eof;      // read returns 0
extern const char *const k_error;    // read returns -1

struct script_conn {
  // ---- set by the test ----
  bool data = false;
  std::string refuse;               // non-empty: connect fails with this
  std::string peer = "127.0.0.1";   // what peer_ip reports; "" makes it fail
  std::vector<std::string> chunks;  // control: released as described above
  std::string body;                 // data: bytes delivered first
  size_t fill = 0;                  // data: then this many fill_byte
  char fill_byte = '\n';
  std::string end = "\x01eof";  // data: how the body ends (a marker)
  size_t max_read = 0;          // 0: reads limited by their cap only
  int fail_write = 0;           // n > 0: the n-th write returns -1
  // ---- recorded ----
  std::string host;
  int port = 0;
  bool connected = false;
  bool closed = false;
  std::vector<std::string> writes;   // control: one per command line
  std::vector<int> lines_per_write;  // control: lines of each write
  // ---- internal ----
  size_t next_chunk = 0;
  std::deque<std::string> pending;
  size_t body_pos = 0;
  int nwrites = 0;
};

class script_transport {
 public:
  script_transport() = default;
  script_transport(const script_transport &) = delete;
  script_transport &operator=(const script_transport &) = delete;

  // Queues a control connection with these reply chunks.
  script_conn &control(std::vector<std::string> chunks);
  // Queues a data connection delivering body.
  script_conn &data(std::string body);
  // Queues a connect attempt that fails with err.
  script_conn &refused(std::string err);

  // The record: abi 1, ctx this, every operation; start_tls only when
  // with_tls (it then fails with tls_error when that is not empty).
  qnftpc_transport record(bool with_tls = false);

  // Connections made and not yet closed.
  int open_conns() const;
  // Script i in queue order (also those not used yet).
  script_conn &conn(size_t i) { return conns_[i]; }
  size_t used() const { return next_; }

  std::vector<std::string> connects;
  std::vector<std::string> commands;
  std::vector<std::string> tls_calls;
  std::string tls_error;
  // A data connection's handshake runs out of time (-2, "handshake timed
  // out"), the control connection's still succeeds.
  bool data_tls_timeout = false;
  int last_read_ms = 0;  // time-out of the latest read
  // Fault injection: connect, write and read calls are counted across all
  // connections; the call numbered fail_at (1-based) fails (-1, or "injected
  // failure" for a connect). 0 injects nothing.
  int fail_at = 0;
  int calls = 0;
  bool injected() const { return fail_at > 0 && calls >= fail_at; }

  // Transport operations (public so the C record can reach them).
  int op_connect(const char *host, int port, void **conn, char *err,
                 size_t errcap);
  int op_write(script_conn *c, const void *buf, int len);
  int op_read(script_conn *c, void *buf, int cap, int timeout_ms);
  void op_close(script_conn *c);
  int op_peer(script_conn *c, char *out, size_t cap);
  int op_tls(script_conn *c, char *err, size_t errcap);

 private:
  std::deque<script_conn> conns_;
  size_t next_ = 0;
};

// The password of every script_session.
extern const char *const k_script_pass;

// A session record on st, filled in as the pool fills one: host, user
// "alice", password k_script_pass, port 21, transport rec (st's record
// without TLS; assign rec to change that). When it goes, its connections
// are closed without QUIT and its texts freed.
struct script_session {
  explicit script_session(script_transport &st,
                          const char *host = "ftp.example");
  ~script_session();
  script_session(const script_session &) = delete;
  script_session &operator=(const script_session &) = delete;

  qnftpc_transport rec;  // s.t points here
  qnftpc_sess s = {};
};

// The replies of a plain login with a password: greeting 220, USER 331,
// PASS 230, FEAT (feat, or "500" when empty), SYST 215, TYPE I 200. When
// feat lists UTF8, an OPTS reply (200) is put before SYST's.
std::vector<std::string> login_replies(
    const std::string &feat = "211-Features:\r\n EPSV\r\n SIZE\r\n211 End\r\n");

}  // namespace qnftpc_test

#endif  // QNFTPC_TEST_SCRIPT_TRANSPORT_H
