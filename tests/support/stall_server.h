// stall_server.h: a small plain FTP server on 127.0.0.1 that serves one
// file and then stops answering where a test says: a server whose disks
// went to sleep, a Wi-Fi link gone mid-file. For tests and benchmarks of
// stopping a blocked call. Test code only.
//
//   qnftpc_test::stall_server srv;
//   srv.start({qnftpc_test::stall_server::k_data, 1 << 20, 1000});
//   qnftpc_connect("127.0.0.1", srv.port(), "u", "p", 0);
//
// Commands: USER, PASS, FEAT (EPSV, SIZE, REST STREAM), SYST, TYPE, PWD,
// CWD, SIZE, EPSV, REST, RETR, LIST, ABOR, NOOP, QUIT. Every path names the
// one file: options::content, or byte(i) below. The greeting and login are
// always answered; only the chosen wait stalls.
//
// A hostile or odd server is a script on top: start(options, script)
// answers chosen commands with texts of the test's own (a 550 carrying
// escape sequences, a 332 to PASS, a SIZE that says less than RETR sends),
// and gives the bodies LIST sends.
#ifndef QNFTPC_TEST_STALL_SERVER_H
#define QNFTPC_TEST_STALL_SERVER_H

#include <stdint.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qnftpc_test {

class stall_server {
 public:
  enum kind {
    k_none,      // serves every RETR whole
    k_data,      // RETR sends `before` bytes, then the data goes silent
    k_reply,     // RETR is never answered: the control connection goes silent
    k_connect,   // EPSV names a listener whose backlog is full
    k_refuse,    // RETR is answered 425 (a network failure, retried)
    k_greeting,  // the greeting never comes
    k_oops,      // one RETR gets vsftpd's dying "500 OOPS", then the control
                 // connection closes; later ones are served
    k_sleep      // one RETR sends `before` bytes, then that login goes silent
                 // on both connections (ABOR unanswered); new logins are served
  };
  struct options {
    kind stall = k_none;
    int64_t size = 1 << 20;
    int64_t before = 0;   // k_data: bytes sent before the silence
    std::string content;  // the file's bytes; empty: size bytes of byte(i)
  };
  // What the server says instead of its own answers.
  struct script {
    // The n-th command of a verb (counted from 0 over every connection)
    // is answered with replies[verb][n], the last text again once they run
    // out; "greeting" replaces the greeting. Each text goes out as it is,
    // CR LF included; an empty one leaves that command to the server's own
    // answer. A scripted RETR or LIST sends no data.
    std::map<std::string, std::vector<std::string>> replies;
    // The n-th LIST sends listings[n] (the last one again); none: 502.
    std::vector<std::string> listings;
  };
  static char byte(int64_t i) { return char((i * 131 + 7) & 0xff); }

  stall_server() = default;
  stall_server(const stall_server &) = delete;
  stall_server &operator=(const stall_server &) = delete;
  ~stall_server() { stop(); }
  // Listens and serves until stop(); false when no port could be had.
  bool start(const options &o);
  bool start(const options &o, const script &s);
  void stop();
  int port() const { return port_; }
  // Control connections accepted so far, and RETR commands received.
  int logins() const { return logins_.load(); }
  int retrs() const { return retrs_.load(); }
  // Changes the stall for the commands that follow.
  void set_stall(kind k) { stall_.store(k); }
  // Before start: what goes out one byte every ms from then on,
  // "greeting", a verb (its replies, scripted ones too) or "data" (what
  // RETR and LIST send); "" for nothing.
  void set_trickle(const std::string &what, int ms = 100) {
    trickle_ = what;
    trickle_ms_ = ms;
  }

 private:
  void accept_loop();
  void serve(int fd);
  // The scripted reply to the next command of verb into *out; false when
  // the script has none.
  bool scripted(const std::string &verb, std::string *out);
  // 150, body on the data connection accepted from dl, 226.
  void send_data(int fd, int dl, const std::string &body);
  // Sends s whole, or one byte every trickle_ms when what is what trickles
  // (until the peer goes or the server stops); false when it failed.
  bool send_as(const char *what, int fd, const std::string &s);

  options o_;
  script script_;
  std::string trickle_;
  int trickle_ms_ = 100;
  std::atomic<int> stall_{k_none};
  int lfd_ = -1;
  int port_ = 0;
  int full_fd_ = -1;  // the full-backlog listener and what fills it
  int full_port_ = 0;
  std::vector<int> fillers_;
  std::atomic<bool> stop_{false};
  std::atomic<int> logins_{0}, retrs_{0};
  std::thread acceptor_;
  std::mutex mu_;  // guards conns_ and said_
  std::vector<std::thread> conns_;
  std::map<std::string, size_t> said_;  // scripted replies given, per verb
};

}  // namespace qnftpc_test

#endif  // QNFTPC_TEST_STALL_SERVER_H
