// The launcher on its own: each real server starts, greets over a plain
// loopback socket, logs the test user in, honours the options, and is gone
// after stop(). Uses no library code, so a fault here is the launcher's.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "real_servers.h"

namespace {

using qnftpc_test::ftpd;

// A minimal FTP client over a blocking socket with a receive time-out.
class raw_ftp {
 public:
  ~raw_ftp() { close_fd(); }
  bool connect_to(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    struct timeval tv = {10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0;
  }
  void close_fd() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  bool send_line(const std::string &l) {
    std::string w = l + "\r\n";
    return send(fd_, w.data(), w.size(), MSG_NOSIGNAL) == ssize_t(w.size());
  }
  // One whole reply; its code, or 0 on end of stream, -1 on error.
  int reply(std::string *text = nullptr) {
    std::string all;
    for (int lines = 0; lines < 100; lines++) {
      std::string line;
      int rc = get_line(&line);
      if (rc <= 0) return rc;
      all += line + "\n";
      // The last line of a reply is "ddd " (or just "ddd").
      if (line.size() >= 3 && isdigit(uint8_t(line[0])) &&
          isdigit(uint8_t(line[1])) && isdigit(uint8_t(line[2])) &&
          (line.size() == 3 || line[3] == ' ')) {
        if (text) *text = all;
        return std::stoi(line.substr(0, 3));
      }
    }
    return -1;
  }
  int cmd(const std::string &l, std::string *text = nullptr) {
    return send_line(l) ? reply(text) : -1;
  }

 private:
  // 1 with a line (CRLF removed), 0 at end of stream, -1 on error.
  int get_line(std::string *line) {
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        *line = buf_.substr(0, nl);
        if (!line->empty() && line->back() == '\r') line->pop_back();
        buf_.erase(0, nl + 1);
        return 1;
      }
      if (buf_.size() > 65536) return -1;
      char b[4096];
      ssize_t n = recv(fd_, b, sizeof b, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (n == 0) return 0;
      buf_.append(b, size_t(n));
    }
  }
  int fd_ = -1;
  std::string buf_;
};

// Logs in with USER and, when asked for it, PASS. Returns the final code.
int login(raw_ftp *c, const char *user, const char *pass) {
  int code = c->cmd(std::string("USER ") + user);
  if (code == 331) code = c->cmd(std::string("PASS ") + pass);
  return code;
}

class RealServers : public ::testing::TestWithParam<ftpd> {
 protected:
  static void SetUpTestSuite() {
    fx_err_ = new std::string(qnftpc_test::make_std_fixture(&fx_));
  }
  static void TearDownTestSuite() {
    qnftpc_test::remove_tree(fx_.dir);
    delete fx_err_;
    fx_err_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ("", *fx_err_); }
  static qnftpc_test::std_fixture fx_;
  static std::string *fx_err_;
};
qnftpc_test::std_fixture RealServers::fx_;
std::string *RealServers::fx_err_;

TEST_P(RealServers, StartsGreetsLogsInAndStopsByPid) {
  qnftpc_test::ftpd_server srv;
  ASSERT_EQ("", srv.start(GetParam(), fx_.dir));
  pid_t pid = srv.pid();
  int port = srv.port();
  {
    raw_ftp c;
    ASSERT_TRUE(c.connect_to(port));
    EXPECT_EQ(220, c.reply()) << srv.log();
    EXPECT_EQ(230,
              login(&c, qnftpc_test::k_real_user, qnftpc_test::k_real_pass))
        << srv.log();
    // The login is chrooted: "/" on the wire is the served folder.
    std::string text;
    EXPECT_EQ(257, c.cmd("PWD", &text));
    EXPECT_NE(std::string::npos, text.find("\"/\"")) << text;
    EXPECT_EQ(200, c.cmd("TYPE I"));  // proftpd refuses SIZE in ASCII mode
    EXPECT_EQ(213,
              c.cmd(std::string("SIZE ") + qnftpc_test::k_fx_small, &text));
    EXPECT_NE(std::string::npos, text.find("4099")) << text;
    EXPECT_FALSE(srv.connections().empty());
    c.cmd("QUIT");
  }
  srv.stop();
  EXPECT_FALSE(srv.running());
  // Reaped: no process (and no zombie) of that pid is left, and nothing
  // listens on the port any more.
  EXPECT_NE(0, kill(pid, 0));
  raw_ftp again;
  EXPECT_FALSE(again.connect_to(port));
}

// Only the test users get in, each with the test password: the servers
// read users of their own, never the machine's accounts. Every case has
// its own connection and they go step by step side by side, so that the
// servers' pauses after a refusal (up to seconds) overlap.
TEST_P(RealServers, LogsInOnlyTheTestUsers) {
  qnftpc_test::ftpd_server srv;
  ASSERT_EQ("", srv.start(GetParam(), fx_.dir));
  const struct {
    const char *user, *pass;
    bool in;
  } k_cases[] = {
      {qnftpc_test::k_real_user, qnftpc_test::k_real_pass, true},
      {qnftpc_test::k_real_user2, qnftpc_test::k_real_pass, true},
      {qnftpc_test::k_real_user, "Real-Test-7pX", false},  // one letter off
      {qnftpc_test::k_real_user2, "", false},
      {"qnftpcreal3", qnftpc_test::k_real_pass, false},  // no such user
      {"root", qnftpc_test::k_real_pass, false},         // a system user
      {"ftp", qnftpc_test::k_real_pass, false},   // vsftpd serves logins as ftp
      {"anonymous", "guest@example.com", false},  // not asked for here
  };
  constexpr size_t n = sizeof k_cases / sizeof k_cases[0];
  raw_ftp ftp[n];
  int code[n];
  for (size_t i = 0; i < n; i++) {
    ASSERT_TRUE(ftp[i].connect_to(srv.port()));
    ASSERT_EQ(220, ftp[i].reply());
  }
  for (size_t i = 0; i < n; i++)
    code[i] = ftp[i].cmd(std::string("USER ") + k_cases[i].user);
  for (size_t i = 0; i < n; i++)
    if (code[i] == 331)
      ftp[i].send_line(std::string("PASS ") + k_cases[i].pass);
  for (size_t i = 0; i < n; i++)
    if (code[i] == 331) code[i] = ftp[i].reply();
  for (size_t i = 0; i < n; i++) {
    const auto &c = k_cases[i];
    SCOPED_TRACE(std::string(c.user) + " / " + c.pass);
    if (c.in) {
      EXPECT_EQ(230, code[i]) << srv.log();
      std::string text;
      EXPECT_EQ(257, ftp[i].cmd("PWD", &text));
      EXPECT_NE(std::string::npos, text.find("\"/\"")) << text;
    } else {
      // A refusal, or a server that hangs up on it: never a login.
      EXPECT_TRUE(code[i] <= 0 || (code[i] >= 500 && code[i] < 600)) << code[i];
      EXPECT_NE(257, ftp[i].cmd("PWD"));
    }
  }
}

TEST_P(RealServers, AnonymousWhenAsked) {
  qnftpc_test::ftpd_server srv;
  qnftpc_test::ftpd_options o;
  o.anonymous = true;
  std::string err = srv.start(GetParam(), fx_.dir, o);
  if (GetParam() == ftpd::pureftpd) {
    // It would serve the system user ftp's home, which the tests never
    // point at their fixture: refused with the reason, nothing started.
    EXPECT_EQ(qnftpc_test::k_pure_no_anonymous, err);
    EXPECT_FALSE(srv.running());
    return;
  }
  ASSERT_EQ("", err);
  raw_ftp c;
  ASSERT_TRUE(c.connect_to(srv.port()));
  ASSERT_EQ(220, c.reply());
  EXPECT_EQ(230, login(&c, "anonymous", "guest@example.com")) << srv.log();
  std::string text;
  EXPECT_EQ(200, c.cmd("TYPE I"));
  EXPECT_EQ(213, c.cmd(std::string("SIZE ") + qnftpc_test::k_fx_inner, &text))
      << text;
  EXPECT_NE(std::string::npos, text.find("777")) << text;
}

TEST_P(RealServers, KilledConnectionClosesTheClient) {
  qnftpc_test::ftpd_server srv;
  ASSERT_EQ("", srv.start(GetParam(), fx_.dir));
  raw_ftp c;
  ASSERT_TRUE(c.connect_to(srv.port()));
  ASSERT_EQ(220, c.reply());
  ASSERT_EQ(230, login(&c, qnftpc_test::k_real_user, qnftpc_test::k_real_pass));
  EXPECT_GT(srv.kill_connections(), 0);
  EXPECT_TRUE(srv.connections().empty());
  // The control connection is gone: end of stream or a reset, no reply.
  EXPECT_LE(c.cmd("NOOP"), 0);
  // The listener itself lives on and takes the next client.
  EXPECT_TRUE(srv.running());
  raw_ftp next;
  ASSERT_TRUE(next.connect_to(srv.port()));
  EXPECT_EQ(220, next.reply());
}

TEST_P(RealServers, MissingBinaryFailsInsteadOfSkipping) {
  qnftpc_test::ftpd_server srv;
  qnftpc_test::ftpd_options o;
  o.binary = "/nonexistent/ftpd";
  std::string err = srv.start(GetParam(), fx_.dir, o);
  EXPECT_NE(std::string::npos, err.find("/nonexistent/ftpd")) << err;
  EXPECT_FALSE(srv.running());
}

TEST_P(RealServers, TwoServersOfOneKindRunSideBySide) {
  qnftpc_test::ftpd_server a, b;
  ASSERT_EQ("", a.start(GetParam(), fx_.dir));
  ASSERT_EQ("", b.start(GetParam(), fx_.dir));
  EXPECT_NE(a.port(), b.port());
  for (auto *s : {&a, &b}) {
    raw_ftp c;
    ASSERT_TRUE(c.connect_to(s->port()));
    EXPECT_EQ(220, c.reply());
  }
}

INSTANTIATE_TEST_SUITE_P(All, RealServers,
                         ::testing::Values(ftpd::vsftpd, ftpd::proftpd,
                                           ftpd::pureftpd, ftpd::pyftpdlib),
                         [](const auto &i) {
                           return std::string(qnftpc_test::ftpd_name(i.param));
                         });

// pure-ftpd counts its idle time in whole minutes: too slow for a test.
class RealServersIdle : public RealServers {};

TEST_P(RealServersIdle, ShortIdleTimeOutClosesTheSession) {
  qnftpc_test::ftpd_server srv;
  qnftpc_test::ftpd_options o;
  o.idle_s = 1;
  ASSERT_EQ("", srv.start(GetParam(), fx_.dir, o));
  raw_ftp c;
  ASSERT_TRUE(c.connect_to(srv.port()));
  ASSERT_EQ(220, c.reply());
  ASSERT_EQ(230, login(&c, qnftpc_test::k_real_user, qnftpc_test::k_real_pass));
  // Silent now: the server says 421 on its own and hangs up.
  EXPECT_EQ(421, c.reply());
  EXPECT_EQ(0, c.reply());
}

INSTANTIATE_TEST_SUITE_P(Short, RealServersIdle,
                         ::testing::Values(ftpd::vsftpd, ftpd::proftpd),
                         [](const auto &i) {
                           return std::string(qnftpc_test::ftpd_name(i.param));
                         });

}  // namespace
