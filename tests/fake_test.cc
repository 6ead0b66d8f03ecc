// Tests of the simulated FTP server: its transport driven operation by
// operation, its command interpreter driven line by line, and its control
// API (tree, options, counters, log, expected contents).
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "fake/qnftpc_fake_int.h"
#include "fake_support.h"
#include "qnftpc_internal.h"

namespace {

using fake_support::expected;

// ---- transport, driven directly ----

class FakeTransport : public ::testing::Test {
 protected:
  // The simulated server is shared by the whole process, so options, files and counters left by an
  // earlier test have to be cleared before this one starts.
  void SetUp() override {
    qnftpc_fake_reset();
    t_ = qnftpc_fake_transport();
  }
  // Handles the test left open are closed before the reset. Those given to hang_up() have already
  // left open_, so no handle is closed twice.
  void TearDown() override {
    for (void *c : open_) t_->close(t_->ctx, c);
    qnftpc_fake_reset();
  }

  // Connects and returns the handle, or NULL with the message in err_.
  void *dial(const char *host = "ftp.example.org", int port = 21) {
    // The handle starts as a non-null dummy, so that the check after a refusal proves that connect
    // itself stored NULL.
    void *c = reinterpret_cast<void *>(1);
    int rc = t_->connect(t_->ctx, host, port, 1000, &c, err_, sizeof err_);
    if (rc != 0) {
      EXPECT_EQ(nullptr, c);
      return nullptr;
    }
    // err_ may still hold the text of an earlier refusal, so an empty string here shows that a
    // successful connect clears the message.
    EXPECT_STREQ("", err_);
    open_.push_back(c);
    return c;
  }
  // The handle has to leave open_ as well as being closed, or TearDown() would close it a second
  // time.
  void hang_up(void *c) {
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (*it == c) {
        open_.erase(it);
        break;
      }
    }
    t_->close(t_->ctx, c);
  }
  // Reads until nothing more comes (what is queued on a control
  // connection, a data connection to its end or failure), in pieces small
  // enough to show piecewise reads; last_ keeps the result that ended it.
  std::string drain(void *c) {
    std::string s;
    char b[1000];
    // The bound ends the test if a read keeps returning data; at 1000 bytes a turn it allows 100
    // MB. A normal end is a result of 0 for the end of the stream, -2 when nothing is queued and
    // -1 for a failed connection, and callers read it from last_.
    for (int i = 0; i < 100000; ++i) {
      last_ = t_->read(t_->ctx, c, b, sizeof b, 1000);
      if (last_ <= 0) break;
      s.append(b, size_t(last_));
    }
    return s;
  }
  // The server produces its replies while the write is running, so they can be drained straight
  // afterwards without another thread. Replies still queued from earlier steps come back too,
  // which is why tests drain a connection before they compare the next answer.
  std::string say(void *c, const std::string &text) {
    EXPECT_EQ(int(text.size()),
              t_->write(t_->ctx, c, text.data(), int(text.size()), 1000));
    return drain(c);
  }
  // The greeting is drained first so that it does not run into the reply to USER. Null is returned
  // only when the connect fails; a refused password is recorded as a test failure, and the handle
  // is still returned.
  void *logged_in(const char *host = "ftp.example.org") {
    void *c = dial(host);
    if (!c) return nullptr;
    drain(c);
    say(c, "USER fakeuser\r\n");
    EXPECT_EQ("230 Login successful.\r\n", say(c, "PASS mock-gatecode-9\r\n"));
    return c;
  }
  // The port starts after the four characters "(|||", and the conversion stops at the closing bar.
  // A reply without that mark, such as a refusal, gives -1.
  int epsv(void *c) {
    std::string r = say(c, "EPSV\r\n");
    size_t p = r.find("(|||");
    if (p == r.npos) return -1;
    return std::stoi(r.substr(p + 4));
  }

  const qnftpc_transport *t_ = nullptr;
  // Holds the handles that dial() returned and hang_up() has not closed yet; TearDown() closes
  // what remains.
  std::vector<void *> open_;
  char err_[256] = {};
  // The result that ended the latest drain(), which tells an idle connection (-2) from a finished
  // (0) or broken one (-1).
  int last_ = 0;
};

// The host name is not looked up: even a name that cannot resolve reaches the server, on a port
// other than 21 as well.
TEST_F(FakeTransport, AnyHostGetsTheGreetingThenNothing) {
  void *c = dial("no.such.host.invalid", 2121);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ("220 (qnftpc fake FTP server)\r\n", drain(c));
  EXPECT_EQ(-2, last_);  // nothing more queued: the client sees a time-out
  EXPECT_NE(nullptr, strstr(qnftpc_fake_log(), "D: connect control\n"));

  // The greeting is read when a connection is made, so changing it affects the next dial. The line
  // break inside the value is kept, and the final one is added by the server.
  ASSERT_EQ(0, qnftpc_fake_set("greeting", "220-Hello\r\n220 there"));
  void *c2 = dial();
  ASSERT_NE(nullptr, c2);
  EXPECT_EQ("220-Hello\r\n220 there\r\n", drain(c2));
}

TEST_F(FakeTransport, CommandLinesAreAssembledAcrossWrites) {
  void *c = dial();
  ASSERT_NE(nullptr, c);
  drain(c);
  // Two lines in one write: two replies.
  EXPECT_EQ("200 NOOP ok.\r\n200 NOOP ok.\r\n", say(c, "NOOP\r\nNOOP\r\n"));
  // One line split over three writes: answered once, when its LF arrives.
  EXPECT_EQ("", say(c, "NO"));
  EXPECT_EQ(-2, last_);
  EXPECT_EQ("", say(c, "OP\r"));
  EXPECT_EQ("200 NOOP ok.\r\n", say(c, "\n"));
  // A bare LF also ends a line.
  EXPECT_EQ("200 NOOP ok.\r\n", say(c, "noop\n"));
  // Four lines were completed: two in one write, one in three pieces and one in lower case. The
  // pieces count once, and the letter case does not split the counter.
  EXPECT_EQ(4, qnftpc_fake_calls("NOOP"));
  // An empty write is no error and completes no line.
  EXPECT_EQ(0, t_->write(t_->ctx, c, "x", 0, 1000));
}

// QUIT ends the connection only after the write that carried it has been worked through, so the
// NOOP behind it is still answered. Queued replies stay readable, then reads give 0 and further
// writes fail.
TEST_F(FakeTransport, QuitEndsTheStreamAndLaterLinesOfTheWriteAreAnswered) {
  void *c = dial();
  ASSERT_NE(nullptr, c);
  drain(c);
  EXPECT_EQ("221 Goodbye.\r\n200 NOOP ok.\r\n", say(c, "QUIT\r\nNOOP\r\n"));
  EXPECT_EQ(0, last_);  // end of stream after the queued replies
  EXPECT_EQ(-1, t_->write(t_->ctx, c, "NOOP\r\n", 6, 1000));
  EXPECT_EQ(0, t_->read(t_->ctx, c, err_, 10, 1000));
}

TEST_F(FakeTransport, DroppedConnectionIgnoresTheRestOfTheWrite) {
  void *c = dial();
  ASSERT_NE(nullptr, c);
  drain(c);
  // The presence of the option is enough to drop the connection, so an empty value works as well.
  ASSERT_EQ(0, qnftpc_fake_set("drop_next", ""));
  // The write still reports its 9 bytes as taken, because a client learns of the drop from the
  // next read. SYST behind the dropped line is not processed, so the counter below stays at 1.
  EXPECT_EQ(9, t_->write(t_->ctx, c, "NOOP\nSYST", 9, 1000));
  EXPECT_EQ("", drain(c));
  EXPECT_EQ(0, last_);
  EXPECT_EQ(-1, t_->write(t_->ctx, c, "NOOP\r\n", 6, 1000));
  EXPECT_EQ(1, qnftpc_fake_calls(nullptr));
  EXPECT_NE(nullptr, strstr(qnftpc_fake_log(), "S: (connection dropped)\n"));
}

// What makes a connection a data connection is that it goes to a port handed out by EPSV or PASV
// and not yet used. The first dial takes the port; a second dial to the same number gets a
// greeting like any control connection.
TEST_F(FakeTransport, PassivePortConnectionIsDataOnlyOnce) {
  void *c = logged_in();
  ASSERT_NE(nullptr, c);
  int port = epsv(c);
  ASSERT_GE(port, 40000);
  ASSERT_LE(port, 59999);
  void *d = dial("192.0.2.21", port);
  ASSERT_NE(nullptr, d);
  std::string line = "D: connect 192.0.2.21:" + std::to_string(port) + "\n";
  EXPECT_NE(nullptr, strstr(qnftpc_fake_log(), line.c_str()));
  EXPECT_EQ(-1, t_->write(t_->ctx, d, "x", 1, 1000));   // data is read-only
  EXPECT_EQ(-2, t_->read(t_->ctx, d, err_, 10, 1000));  // not armed yet
  // The port's data connection is taken: a second one is a control one.
  void *c2 = dial("192.0.2.21", port);
  ASSERT_NE(nullptr, c2);
  EXPECT_EQ("220 (qnftpc fake FTP server)\r\n", drain(c2));
}

// The limit is 64 control connections at a time. Closing one from the middle shows that its place
// becomes free again, not just the last one.
TEST_F(FakeTransport, SixtyFifthControlConnectionIsRefused) {
  std::vector<void *> cs;
  for (int i = 0; i < 64; ++i) {
    void *c = dial();
    ASSERT_NE(nullptr, c) << i;
    cs.push_back(c);
  }
  EXPECT_EQ(nullptr, dial());
  EXPECT_STREQ("fake: too many connections", err_);
  hang_up(cs[17]);
  EXPECT_NE(nullptr, dial());
}

// The two options are separate: "connect" stops control connections and "data_connect" those to a
// passive port. The port is fetched before the second option is set, so the login is not affected
// by it.
TEST_F(FakeTransport, RefusalOptionsHaveTheirMessages) {
  ASSERT_EQ(0, qnftpc_fake_set("connect", "refuse"));
  EXPECT_EQ(nullptr, dial());
  EXPECT_STREQ("Connection refused (fake connect=refuse)", err_);
  ASSERT_EQ(0, qnftpc_fake_set("connect", "Refuse"));  // compared exactly
  void *c = logged_in();
  ASSERT_NE(nullptr, c);
  int port = epsv(c);
  ASSERT_EQ(0, qnftpc_fake_set("data_connect", "refuse"));
  EXPECT_EQ(nullptr, dial("192.0.2.21", port));
  EXPECT_STREQ("Connection refused (fake data_connect=refuse)", err_);
}

// A passive reply may name another host, but the simulated network only reaches the server's own
// address. A client that trusts the reply fails, and one that uses the peer address of its control
// connection gets through.
TEST_F(FakeTransport, PasvAddressOtherThanTheServerIsUnreachable) {
  ASSERT_EQ(0, qnftpc_fake_set("pasv_ip", "10.1.2.3"));
  void *c = logged_in();
  ASSERT_NE(nullptr, c);
  std::string r = say(c, "PASV\r\n");
  const std::string head = "227 Entering Passive Mode (10,1,2,3,";
  ASSERT_EQ(0u, r.find(head)) << r;
  int p1 = 0, p2 = 0;
  ASSERT_EQ(2, sscanf(r.c_str() + head.size(), "%d,%d).", &p1, &p2)) << r;
  // The reply gives the high and the low byte of the port, so 195,80 would mean 195 * 256 + 80 =
  // 50000.
  int port = p1 * 256 + p2;

  EXPECT_EQ(nullptr, dial("10.1.2.3", port));
  EXPECT_STREQ("No route to host (fake: 10.1.2.3 is not the server)", err_);
  std::string line =
      "D: connect 10.1.2.3:" + std::to_string(port) + " unreachable\n";
  EXPECT_NE(nullptr, strstr(qnftpc_fake_log(), line.c_str()));

  // The control connection's peer address is the way in.
  char peer[64] = {};
  ASSERT_EQ(0, t_->peer_ip(t_->ctx, c, peer, sizeof peer));
  EXPECT_STREQ("192.0.2.21", peer);
  // The unreachable attempt did not use up the port, so the same number still works through the
  // right address.
  EXPECT_NE(nullptr, dial(peer, port));

  // The option is read when the address is asked for, so a connection that is already open reports
  // the new one.
  ASSERT_EQ(0, qnftpc_fake_set("server_ip", "127.0.0.1"));
  ASSERT_EQ(0, t_->peer_ip(t_->ctx, c, peer, sizeof peer));
  EXPECT_STREQ("127.0.0.1", peer);
}

// The final reply is tied to the data being read: RETR itself yields just the 150 line, and the
// 226 is found on the control connection after the data has been drained. REST 1200 leaves 3800 of
// the 5000 bytes, yet the 150 line names the full size.
TEST_F(FakeTransport, RetrSendsTheExpectedBytesThenTheFinalReply) {
  ASSERT_EQ(0, qnftpc_fake_add("/m/a.bin", 0, 5000, 0, nullptr));
  const struct {
    const char *style;
    const char *end;
  } k_cases[] = {
      {"", "226 Transfer complete.\r\n"},
      {"proftpd", "226 Transfer complete.\r\n"},
      // pure-ftpd puts a statistics line before the 226.
      {"pureftpd",
       "150 0.101 seconds (measured here), 9.90 Mbytes per second\r\n"
       "226 Transfer complete.\r\n"},
  };
  for (const auto &k : k_cases) {
    SCOPED_TRACE(k.style);
    ASSERT_EQ(0, qnftpc_fake_set("abor_style", k.style));
    void *c = logged_in();
    ASSERT_NE(nullptr, c);
    void *d = dial("192.0.2.21", epsv(c));
    ASSERT_NE(nullptr, d);
    say(c, "REST 1200\r\n");
    EXPECT_EQ(
        "150 Opening BINARY mode data connection for /m/a.bin (5000 "
        "bytes).\r\n",
        say(c, "RETR /m/a.bin\r\n"));
    EXPECT_EQ(expected("/m/a.bin", 1200, 5000), drain(d));
    EXPECT_EQ(0, last_);
    EXPECT_EQ(k.end, drain(c));
    EXPECT_EQ(0, t_->read(t_->ctx, d, err_, 10, 1000));  // stays at the end
    hang_up(d);
    EXPECT_EQ("", drain(c));  // closing after the end reports nothing more
    hang_up(c);
  }
}

// With "3000" the cut falls exactly at the end of the file. The client has received all the bytes
// and must still see a failure, which tells a cut apart from a normal end.
TEST_F(FakeTransport, CutTransferFailsReadsAndQueues426Once) {
  ASSERT_EQ(0, qnftpc_fake_add("/a.bin", 0, 3000, 0, nullptr));
  const struct {
    const char *after;
    size_t bytes;  // delivered before the cut
  } k_cases[] = {
      {"0", 0},
      {"1000", 1000},
      {"3000", 3000},  // the whole file, and then -1 instead of 0
  };
  for (const auto &k : k_cases) {
    SCOPED_TRACE(k.after);
    ASSERT_EQ(0, qnftpc_fake_set("drop_after", k.after));
    // A cut is armed once by default, and drops_done remembers that it has happened. Without
    // clearing it, the second and third cases would run to the end undisturbed.
    ASSERT_EQ(0, qnftpc_fake_set("drops_done", nullptr));
    void *c = logged_in();
    void *d = dial("192.0.2.21", epsv(c));
    ASSERT_NE(nullptr, d);
    say(c, "RETR /a.bin\r\n");
    EXPECT_EQ(expected("/a.bin", 0, k.bytes), drain(d));
    EXPECT_EQ(-1, last_);
    EXPECT_EQ("426 Connection closed; transfer aborted.\r\n", drain(c));
    // The failure is lasting, and neither another read nor the close below queues a second 426.
    EXPECT_EQ(-1, t_->read(t_->ctx, d, err_, 10, 1000));
    hang_up(d);
    EXPECT_EQ("", drain(c));  // the end was already reported
    EXPECT_EQ("225 No transfer to ABOR.\r\n", say(c, "ABOR\r\n"));
    hang_up(c);
  }
}

// Closing the data connection after 100 of 100000 bytes is what makes the server report the abort,
// before any ABOR is sent. What ABOR then adds depends on the style, and a client has to stay in
// step with each of them.
TEST_F(FakeTransport, ClosingDataHalfwayReportsTheAbortInTheServersStyle) {
  ASSERT_EQ(0, qnftpc_fake_add("/a.bin", 0, 100000, 0, nullptr));
  const struct {
    const char *style;
    const char *on_close;
    const char *on_abor;
  } k_cases[] = {
      {"", "426 Failure writing network stream.\r\n",
       "225 No transfer to ABOR.\r\n"},
      {"proftpd", "426 Failure writing network stream.\r\n",
       "226 Abort successful\r\n"},
      // pure-ftpd has already answered the ABOR when the data broke off.
      {"pureftpd",
       "426 ABORT\r\n226-Transfer aborted\r\n"
       "226 0.302 seconds (measured here), 13.25 Mbytes per second\r\n",
       ""},
      // ABOR's late reply comes once the client waits for it.
      {"ftpsrv", "551 Data connection reset\r\n",
       "225 Data connection open; no transfer in progress\r\n"},
  };
  for (const auto &k : k_cases) {
    SCOPED_TRACE(k.style);
    ASSERT_EQ(0, qnftpc_fake_set("abor_style", k.style));
    void *c = logged_in();
    void *d = dial("192.0.2.21", epsv(c));
    say(c, "RETR /a.bin\r\n");
    char b[100];
    ASSERT_EQ(100, t_->read(t_->ctx, d, b, sizeof b, 1000));
    hang_up(d);
    EXPECT_EQ(k.on_close, drain(c));
    EXPECT_EQ(k.on_abor, say(c, "ABOR\r\n"));
    EXPECT_EQ(-2, last_);
    // PWD proves that the replies are back in step: a leftover line from the abort would turn up
    // in front of the 257.
    EXPECT_EQ(0u, say(c, "PWD\r\n").find("257 \"/\""));
    hang_up(c);
  }
  // Each line of the pure-ftpd reply is its own log line.
  EXPECT_NE(nullptr,
            strstr(qnftpc_fake_log(),
                   "S: 426 ABORT\nS: 226-Transfer aborted\nS: 226 0.302"));
}

// A client that sends on after ABOR gets its command's reply before ABOR's.
TEST_F(FakeTransport, FtpSrvStyleAnswersAborAfterTheNextCommand) {
  ASSERT_EQ(0, qnftpc_fake_add("/a.bin", 0, 100000, 0, nullptr));
  ASSERT_EQ(0, qnftpc_fake_set("abor_style", "ftpsrv"));
  void *c = logged_in();
  void *d = dial("192.0.2.21", epsv(c));
  say(c, "RETR /a.bin\r\n");
  hang_up(d);
  EXPECT_EQ("551 Data connection reset\r\n", drain(c));
  // Written directly and not with say(), because say() drains the connection, and waiting for the
  // reply is what makes the server release it. Here the reply has to remain held back until PWD
  // arrives.
  ASSERT_EQ(6, t_->write(t_->ctx, c, "ABOR\r\n", 6, 1000));
  EXPECT_EQ(
      "257 \"/\" is the current directory\r\n"
      "225 Data connection open; no transfer in progress\r\n",
      say(c, "PWD\r\n"));
  EXPECT_EQ("", drain(c));  // nothing more is held back
  hang_up(c);
  // The log keeps the order in which things happened: ABOR is recorded with an empty reply, and
  // its 225 line follows the answer to PWD.
  EXPECT_NE(nullptr, strstr(qnftpc_fake_log(),
                            "C: ABOR\nS: \nC: PWD\nS: 257 \"/\" is the "
                            "current directory\nS: 225 Data connection open"));
}

// Both commands have to go out in a single write, since that is how the second one can be lost. In
// the pure-ftpd style the NOOP is neither answered nor counted; in the other styles it gets its
// reply after ABOR's.
TEST_F(FakeTransport, PureFtpdDiscardsInputAfterAbor) {
  const struct {
    const char *style;
    const char *replies;
  } k_cases[] = {
      {"pureftpd", "226 Since you see this ABOR must've succeeded\r\n"},
      {"proftpd", "226 Abort successful\r\n200 NOOP ok.\r\n"},
      {"", "225 No transfer to ABOR.\r\n200 NOOP ok.\r\n"},
  };
  for (const auto &k : k_cases) {
    SCOPED_TRACE(k.style);
    // The log and the NOOP counter are read below, so each style starts from an empty server.
    qnftpc_fake_reset();
    ASSERT_EQ(0, qnftpc_fake_set("abor_style", k.style));
    void *c = dial();
    drain(c);
    std::string r = say(c, "ABOR\r\nNOOP\r\n");
    if (strcmp(k.style, "pureftpd") == 0) {
      // Its ABOR reply starts with a statistics line.
      EXPECT_EQ(0u, r.find("150 0.301 seconds"));
      EXPECT_NE(nullptr, strstr(qnftpc_fake_log(),
                                "D: input after ABOR discarded (pure-ftpd)\n"));
      EXPECT_EQ(0, qnftpc_fake_calls("NOOP"));
    } else {
      EXPECT_EQ(1, qnftpc_fake_calls("NOOP"));
    }
    EXPECT_NE(r.npos, r.find(k.replies));
    // ABOR alone in its write swallows nothing.
    EXPECT_EQ("200 NOOP ok.\r\n", say(c, "NOOP\r\n"));
    hang_up(c);
  }
}

// Closing the control connection breaks the transfer that belongs to it: the read fails although
// none of the 10 bytes has been fetched yet.
TEST_F(FakeTransport, DataConnectionOfAClosedControlConnectionFails) {
  ASSERT_EQ(0, qnftpc_fake_add("/a.bin", 0, 10, 0, nullptr));
  void *c = logged_in();
  void *d = dial("192.0.2.21", epsv(c));
  say(c, "RETR /a.bin\r\n");
  hang_up(c);
  char b[10];
  EXPECT_EQ(-1, t_->read(t_->ctx, d, b, sizeof b, 1000));
  hang_up(d);  // reports to nobody
}

TEST_F(FakeTransport, TlsStartsOnlyAfterAuthAndOnDataOnlyWithProtP) {
  ASSERT_EQ(0, qnftpc_fake_set("tls", "1"));
  void *c = dial();
  drain(c);
  EXPECT_EQ(-1, t_->start_tls(t_->ctx, c, "h", err_, sizeof err_));
  EXPECT_STREQ("fake: TLS without AUTH TLS", err_);
  EXPECT_EQ("234 Proceed with negotiation.\r\n", say(c, "AUTH TLS\r\n"));
  EXPECT_EQ(0, t_->start_tls(t_->ctx, c, "h", err_, sizeof err_));
  EXPECT_NE(nullptr, strstr(qnftpc_fake_log(), "D: TLS on control\n"));
  // The accepted AUTH was used up by the first TLS start, so a second start is refused with the
  // same message as one without AUTH.
  EXPECT_EQ(-1, t_->start_tls(t_->ctx, c, "h", err_, sizeof err_));
  EXPECT_STREQ("fake: TLS without AUTH TLS", err_);

  say(c, "USER fakeuser\r\n");
  say(c, "PASS mock-gatecode-9\r\n");
  // The data connection is opened before PROT P is sent and can start TLS afterwards. The
  // protection level is therefore looked at when TLS starts, not when the connection is made.
  void *d = dial("192.0.2.21", epsv(c));
  EXPECT_EQ(-1, t_->start_tls(t_->ctx, d, "h", err_, sizeof err_));
  EXPECT_STREQ("fake: TLS on a data connection without PROT P", err_);
  EXPECT_EQ("200 PBSZ set to 0.\r\n", say(c, "PBSZ 0\r\n"));
  EXPECT_EQ("200 PROT now Private.\r\n", say(c, "PROT P\r\n"));
  EXPECT_EQ(0, t_->start_tls(t_->ctx, d, "h", err_, sizeof err_));
}

// ---- interpreter, driven line by line ----

class FakeInterp : public ::testing::Test {
 protected:
  // These tests talk to the command interpreter without the transport, so no connection exists: a
  // session object takes the lines, and the test plays the part of the data connection.
  void SetUp() override {
    qnftpc_fake_reset();
    f_ = qnftpc_fsrv_new();
    ASSERT_NE(nullptr, f_);
  }
  // The transfer and the pending final reply belong to the test, not to the session, and are
  // released here. The clock goes back to its default because derived tests set it and it outlives
  // the session.
  void TearDown() override {
    qnftpc_fxfer_free(&x_);
    free(final_);
    qnftpc_fsrv_free(f_);
    qnftpc_set_clock(0);
    qnftpc_fake_reset();
  }
  // Runs one command and returns its reply, with "(dropped)" for the null pointer that means a
  // lost connection. The reply is allocated for the caller and freed after copying. The final
  // reply of a transfer stays in final_ until the next command, so a test has to look at it before
  // then. The default data_ready pretends that the client has already connected to the passive
  // port.
  std::string run(const char *line, int data_ready = 1) {
    free(final_);
    final_ = nullptr;
    char *r = qnftpc_fsrv_command(f_, line, data_ready, &x_, &final_);
    if (!r) return "(dropped)";
    std::string s = r;
    free(r);
    return s;
  }
  // A failed ASSERT leaves just this helper, so a test carries on without a login and fails at its
  // next command.
  void login() {
    run("USER fakeuser");
    ASSERT_EQ("230 Login successful.\r\n", run("PASS mock-gatecode-9"));
  }
  // A LIST-like command after a fresh passive port, giving the body.
  std::string listing(const char *line) {
    // A transfer uses up its passive port, so a new one is requested for each listing. A refusal
    // comes back in parentheses so that it cannot be mistaken for a body.
    run("EPSV");
    std::string r = run(line);
    if (r != "150 Here comes the directory listing.\r\n") return "(" + r + ")";
    // The body is taken by its length, as nothing here promises a terminating NUL.
    return std::string(x_.buf, x_.len);
  }

  qnftpc_fsrv *f_ = nullptr;
  qnftpc_fxfer x_ = {0, 0, nullptr, 0, 0, 0, 0, -1, 0};
  char *final_ = nullptr;
};

// A wrong user name is not revealed at USER, which answers 331 and leaves the refusal to PASS.
// With the password option "*" any text will do, but a missing password is still refused; the
// anonymous login accepts even that.
TEST_F(FakeInterp, LoginRules) {
  const char *ok = "230 Login successful.\r\n";
  const char *bad = "530 Login incorrect.\r\n";
  const struct {
    const char *key, *value;  // one option, or none
    const char *user, *pass;  // command lines
    const char *user_reply, *pass_reply;
  } k_cases[] = {
      {nullptr, nullptr, "USER fakeuser", "PASS mock-gatecode-9",
       "331 Please specify the password.\r\n", ok},
      // The verb is case-insensitive, the argument is not.
      {nullptr, nullptr, "user fakeuser", "pass mock-gatecode-9",
       "331 Please specify the password.\r\n", ok},
      {nullptr, nullptr, "USER FakeUser", "PASS mock-gatecode-9",
       "331 Please specify the password.\r\n", bad},
      {nullptr, nullptr, "USER fakeuser", "PASS wrong",
       "331 Please specify the password.\r\n", bad},
      // No argument: 331 all the same, but the PASS is refused.
      {nullptr, nullptr, "USER", "PASS mock-gatecode-9",
       "331 Please specify the password.\r\n", bad},
      {nullptr, nullptr, "USER anonymous", "PASS x@y",
       "331 Please specify the password.\r\n", bad},
      {"anonymous", "1", "USER anonymous", "PASS x@y",
       "331 Please specify the password.\r\n", ok},
      {"anonymous", "1", "USER anonymous", "PASS",
       "331 Please specify the password.\r\n", ok},
      {"anonymous", "1", "USER Anonymous", "PASS x@y",
       "331 Please specify the password.\r\n", bad},
      {"pass", "*", "USER fakeuser", "PASS anything",
       "331 Please specify the password.\r\n", ok},
      {"pass", "*", "USER fakeuser", "PASS",
       "331 Please specify the password.\r\n", bad},
      {"user", "alice", "USER alice", "PASS mock-gatecode-9",
       "331 Please specify the password.\r\n", ok},
      {"require_tls", "1", "USER fakeuser", "PASS mock-gatecode-9",
       "530 Non-anonymous sessions must use encryption.\r\n", bad},
  };
  for (const auto &k : k_cases) {
    SCOPED_TRACE(std::string(k.key ? k.key : "-") + " " + k.user + " / " +
                 k.pass);
    qnftpc_fake_reset();
    if (k.key) {
      ASSERT_EQ(0, qnftpc_fake_set(k.key, k.value));
    }
    // The session is created anew after the reset, so neither a login nor a user name from the
    // previous case can carry over.
    qnftpc_fsrv_free(f_);
    f_ = qnftpc_fsrv_new();
    EXPECT_EQ(k.user_reply, run(k.user));
    EXPECT_EQ(k.pass_reply, run(k.pass));
    // The comparison is between pointers, which works because the table rows store the variable ok
    // itself. A row with the same text written out as a literal might not match.
    EXPECT_EQ(k.pass_reply == ok ? 1 : 0, f_->logged_in);
  }
}

// The order matters: AUTH is accepted, then TLS is reported as running, and only then does USER
// pass. Reporting TLS again gives -1, because an AUTH can be used once.
TEST_F(FakeInterp, RequireTlsRefusesEveryoneUntilTlsIsOn) {
  ASSERT_EQ(0, qnftpc_fake_set("require_tls", "1"));
  ASSERT_EQ(0, qnftpc_fake_set("anonymous", "1"));
  ASSERT_EQ(0, qnftpc_fake_set("tls", "1"));
  EXPECT_EQ("530 Non-anonymous sessions must use encryption.\r\n",
            run("USER anonymous"));
  EXPECT_EQ("234 Proceed with negotiation.\r\n", run("AUTH tls"));
  EXPECT_EQ("530 Non-anonymous sessions must use encryption.\r\n",
            run("USER fakeuser"));  // AUTH alone is not TLS yet
  EXPECT_EQ(0, qnftpc_fsrv_tls(f_, 1));
  EXPECT_EQ(-1, qnftpc_fsrv_tls(f_, 1));  // nothing pending any more
  EXPECT_EQ("331 Please specify the password.\r\n", run("USER fakeuser"));
  EXPECT_EQ("230 Login successful.\r\n", run("PASS mock-gatecode-9"));
  // A later USER logs out, even a refused one.
  run("USER nobody");
  // The refused USER has already ended the earlier login, so a command that needs one is turned
  // away.
  EXPECT_EQ("530 Please login with USER and PASS.\r\n", run("PWD"));
}

// An AUTH that is not accepted falls through to the login check and gets its message, and it must
// not leave auth_pending set. The word after AUTH may be in either case, but SSL does not count as
// TLS.
TEST_F(FakeInterp, AuthNeedsTheTlsOptionAndTheWordTls) {
  const char *no = "530 Please login with USER and PASS.\r\n";
  EXPECT_EQ(no, run("AUTH TLS"));
  ASSERT_EQ(0, qnftpc_fake_set("tls", "1"));
  EXPECT_EQ(no, run("AUTH SSL"));
  EXPECT_EQ(no, run("AUTH"));
  EXPECT_EQ(0, f_->auth_pending);
  EXPECT_EQ("234 Proceed with negotiation.\r\n", run("AUTH TLS"));
  EXPECT_EQ(1, f_->auth_pending);
}

// The same lines run twice on one session, before and after the login, so none of them may change
// its state in a way that affects a later one. Write commands are refused in both rounds with the
// read-only message, while unknown ones are asked for a login first. QUIT is kept out of the table
// because it ends the session.
TEST_F(FakeInterp, VerbsBeforeAndAfterLogin) {
  const char *need = "530 Please login with USER and PASS.\r\n";
  const struct {
    const char *line, *before, *after;
  } k_cases[] = {
      {"NOOP", "200 NOOP ok.\r\n", "200 NOOP ok.\r\n"},
      {"SYST", "215 UNIX Type: L8\r\n", "215 UNIX Type: L8\r\n"},
      {"OPTS UTF8 ON", "200 Always in UTF8 mode.\r\n",
       "200 Always in UTF8 mode.\r\n"},
      {"OPTS utf8 on", "200 Always in UTF8 mode.\r\n",
       "200 Always in UTF8 mode.\r\n"},
      {"OPTS MLST type;", "501 Option not understood.\r\n",
       "501 Option not understood.\r\n"},
      {"ABOR", "225 No transfer to ABOR.\r\n", "225 No transfer to ABOR.\r\n"},
      {"STOR x", "550 Permission denied (the fake server is read-only).\r\n",
       "550 Permission denied (the fake server is read-only).\r\n"},
      {"dele x", "550 Permission denied (the fake server is read-only).\r\n",
       "550 Permission denied (the fake server is read-only).\r\n"},
      {"MFF x", "550 Permission denied (the fake server is read-only).\r\n",
       "550 Permission denied (the fake server is read-only).\r\n"},
      {"PWD", need, "257 \"/\" is the current directory\r\n"},
      {"TYPE I", need, "200 Switching to Binary mode.\r\n"},
      {"PBSZ 0", need, "503 PBSZ needs a secure connection.\r\n"},
      {"PROT P", need, "503 PROT needs a secure connection.\r\n"},
      {"PORT 1,2,3,4,5,6", need, "500 Unknown command.\r\n"},  // passive only
      {"XYZZY", need, "500 Unknown command.\r\n"},
      {"", need, "500 Unknown command.\r\n"},
  };
  for (const auto &k : k_cases) {
    SCOPED_TRACE(k.line);
    EXPECT_EQ(k.before, run(k.line));
  }
  login();
  for (const auto &k : k_cases) {
    SCOPED_TRACE(k.line);
    EXPECT_EQ(k.after, run(k.line));
  }
  EXPECT_EQ("221 Goodbye.\r\n", run("QUIT"));
  EXPECT_EQ(1, f_->quit);
}

// The fixed lines come first in the answer, and the options add to what follows them. Lines for
// TLS and MLST appear only when the matching option makes the command available, so a client that
// reads FEAT picks its commands from this.
TEST_F(FakeInterp, FeatureReplyFollowsTheOptions) {
  const char *base = " EPSV\r\n PASV\r\n REST STREAM\r\n SIZE\r\n";
  const struct {
    const char *key, *value, *body;
  } k_cases[] = {
      {nullptr, nullptr, " UTF8\r\n"},
      {"utf8", "0", ""},
      {"utf8", "", " UTF8\r\n"},  // empty leaves the default
      {"dialect", "mlsd", " UTF8\r\n MLST type*;size*;modify*;perm*;\r\n"},
      {"mlsd_broken", "1", " UTF8\r\n MLST type*;size*;modify*;perm*;\r\n"},
      {"tls", "1", " UTF8\r\n AUTH TLS\r\n PBSZ\r\n PROT\r\n"},
      {"epsv", "0", " UTF8\r\n"},  // still advertised when switched off
  };
  for (const auto &k : k_cases) {
    SCOPED_TRACE(k.key ? k.key : "-");
    qnftpc_fake_reset();
    if (k.key) {
      ASSERT_EQ(0, qnftpc_fake_set(k.key, k.value));
    }
    EXPECT_EQ(std::string("211-Features:\r\n") + base + k.body + "211 End\r\n",
              run("FEAT"));
  }
  // The option replaces the whole feature list, split at commas. The empty item between two commas
  // becomes a line with a lone space, while the comma at the end adds no line.
  ASSERT_EQ(0, qnftpc_fake_set("feat", "MDTM,,SIZE,"));
  EXPECT_EQ("211-Features:\r\n MDTM\r\n \r\n SIZE\r\n211 End\r\n", run("FEAT"));
  ASSERT_EQ(0, qnftpc_fake_set("feat", "none"));
  EXPECT_EQ("500 Unknown command.\r\n", run("FEAT"));
  // The dialect option also decides how the server describes its system, which a client may use to
  // choose a listing parser.
  ASSERT_EQ(0, qnftpc_fake_set("dialect", "dos"));
  EXPECT_EQ("215 Windows_NT\r\n", run("SYST"));
  ASSERT_EQ(0, qnftpc_fake_set("utf8", "0"));
  EXPECT_EQ("501 Option not understood.\r\n", run("OPTS UTF8 ON"));
}

// An absent or empty option leaves the feature on; otherwise the leading number decides, and 0
// turns it off. So " +2" reads as 2 and keeps it on, while "abc" and " -0x" both read as 0.
TEST_F(FakeInterp, FeatureSwitchesReadPresenceAndNumber) {
  ASSERT_EQ(0, qnftpc_fake_add("/f", 0, 7, 0, nullptr));
  login();
  const struct {
    const char *value;  // for "rest", "size" and "epsv"; NULL: absent
    bool on;
  } k_cases[] = {
      {nullptr, true}, {"", true},   {"1", true},
      {" +2", true},   {"0", false}, {"abc", false},  // no digits reads as 0
      {" -0x", false},
  };
  for (const auto &k : k_cases) {
    SCOPED_TRACE(k.value ? k.value : "(absent)");
    for (const char *key : {"rest", "size", "epsv"})
      ASSERT_EQ(0, qnftpc_fake_set(key, k.value));
    EXPECT_EQ(k.on ? "350 Restart position accepted (7).\r\n"
                   : "502 REST not implemented.\r\n",
              run("REST 7"));
    EXPECT_EQ(k.on ? "213 7\r\n" : "502 SIZE not implemented.\r\n",
              run("SIZE /f"));
    // find() gives 0 when the reply begins with this text, so one expectation covers both cases: a
    // reply at position 0, or no match when EPSV is refused.
    EXPECT_EQ(k.on ? 0u : std::string::npos,
              run("EPSV").find("229 Entering Extended Passive Mode (|||"));
  }
}

TEST_F(FakeInterp, OverridesReplaceTheWholeAnswer) {
  ASSERT_EQ(0, qnftpc_fake_set("reply.PASV", "421 Go away"));
  ASSERT_EQ(0, qnftpc_fake_set("reply.QUIT", "200 Not today"));
  EXPECT_EQ("200 Not today\r\n", run("quit"));
  EXPECT_EQ(0, f_->quit);  // the verb's own effect does not happen
  login();
  EXPECT_EQ("421 Go away\r\n", run("PASV"));
  // The canned answer replaced the work of the command as well, so no passive port was reserved.
  EXPECT_EQ(0, f_->pasv_port);
  // Overrides apply before the login check too.
  ASSERT_EQ(0, qnftpc_fake_set("reply.SIZE", "213 99"));
  // This USER ends the login, so without the override SIZE would be refused. The canned answer
  // does not look at the path either, as /nothing does not exist.
  run("USER x");
  EXPECT_EQ("213 99\r\n", run("SIZE /nothing"));
  EXPECT_NE(nullptr, strstr(qnftpc_fake_log(), "S: 213 99\n"));
}

TEST_F(FakeInterp, DropNextAndCloseAfter) {
  ASSERT_EQ(0, qnftpc_fake_set("drop_next", "yes"));
  EXPECT_EQ("(dropped)", run("NOOP"));
  EXPECT_EQ(0, qnftpc_fake_option("drop_next", nullptr, 0));  // removed
  EXPECT_EQ("200 NOOP ok.\r\n", run("NOOP"));

  // A new session is used so that the two commands above cannot count towards the limit of three.
  qnftpc_fsrv_free(f_);
  f_ = qnftpc_fsrv_new();
  ASSERT_EQ(0, qnftpc_fake_set("close_after", "3"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ("200 NOOP ok.\r\n", run("NOOP")) << i;
  EXPECT_EQ("(dropped)", run("NOOP"));
  EXPECT_EQ("(dropped)", run("NOOP"));
  // Every line is counted and logged, dropped ones too.
  EXPECT_EQ(7, qnftpc_fake_calls("noop"));
}

// REST takes the leading digits, so "12abc" is 12, and turns a negative or missing number into 0.
// It does not know the file yet, so a position past the end is accepted and brought down to the
// file size by RETR: with 50 bytes, 100 becomes start 50 and end 50.
TEST_F(FakeInterp, RestPositionsAndRetrStart) {
  ASSERT_EQ(0, qnftpc_fake_add("/f50", 0, 50, 0, nullptr));
  login();
  EXPECT_EQ("350 Restart position accepted (0).\r\n", run("REST -5"));
  EXPECT_EQ("350 Restart position accepted (0).\r\n", run("REST"));
  EXPECT_EQ("350 Restart position accepted (12).\r\n", run("REST 12abc"));
  EXPECT_EQ("350 Restart position accepted (100).\r\n", run("REST 100"));
  run("EPSV");
  // Past the end: no bytes, and the 150 still names the full size.
  EXPECT_EQ("150 Opening BINARY mode data connection for /f50 (50 bytes).\r\n",
            run("RETR /f50"));
  EXPECT_EQ(1, x_.active);
  EXPECT_EQ(1, x_.is_file);
  EXPECT_EQ(50, x_.start);
  EXPECT_EQ(50, x_.end);
  // A drop_after of -1 means that the transfer is not cut.
  EXPECT_EQ(-1, x_.drop_after);
  EXPECT_STREQ("226 Transfer complete.\r\n", final_);
  char b[8];
  EXPECT_EQ(0u, qnftpc_fxfer_read(&x_, 0, b, sizeof b));
  // The position was consumed: the next RETR starts at 0, even after a
  // RETR that failed.
  run("REST 10");
  EXPECT_EQ("550 Failed to open file.\r\n", run("RETR /missing"));
  run("EPSV");
  run("RETR f50");
  EXPECT_EQ(0, x_.start);
  EXPECT_EQ(0, f_->rest);
}

TEST_F(FakeInterp, TransfersNeedAPassivePortAndADataConnection) {
  ASSERT_EQ(0, qnftpc_fake_add("/d/f", 0, 5, 0, nullptr));
  login();
  const char *no = "425 Use PORT or PASV first.\r\n";
  EXPECT_EQ(no, run("LIST"));
  EXPECT_EQ(no, run("RETR /d/f"));
  run("PASV");
  // The refusal must not use up the pending port: the LIST in the next line succeeds without a new
  // PASV.
  EXPECT_EQ(no, run("LIST", 0));  // port pending, no data connection
  EXPECT_EQ("150 Here comes the directory listing.\r\n", run("LIST"));
  EXPECT_EQ(0, f_->pasv_port);
  EXPECT_STREQ("226 Directory send OK.\r\n", final_);
  EXPECT_EQ(no, run("NLST"));  // each transfer needs its own PASV
  // Refusals for the path come before the passive check.
  EXPECT_EQ("550 No such directory.\r\n", run("LIST /nope"));
  EXPECT_EQ("550 No such directory.\r\n", run("LIST /d/f"));
  EXPECT_EQ("550 Failed to open file.\r\n", run("RETR /d"));
  // A refused command must leave no active transfer in x_, or the transport would go on to send
  // data.
  EXPECT_EQ(0, x_.active);
}

TEST_F(FakeInterp, PassivePortsFollowTheSequenceAndTheSetPort) {
  login();
  std::string r = run("EPSV");
  int first = std::stoi(r.substr(r.find("(|||") + 4));
  EXPECT_EQ(first, f_->pasv_port);
  r = run("EPSV");
  int second = std::stoi(r.substr(r.find("(|||") + 4));
  // The sequence runs from 40000 to 59999 and then starts again. Where it stands depends on the
  // tests that ran before, so the wrap has to be allowed for here.
  EXPECT_EQ(first == 59999 ? 40000 : first + 1, second);

  // A set port is used for one reply, while the set address stays until it is cleared. Port 50000
  // is sent as 195,80 because 195 * 256 + 80 = 50000.
  qnftpc_fsrv_set_pasv_port(f_, 50000, "10.0.0.7");
  EXPECT_EQ("227 Entering Passive Mode (10,0,0,7,195,80).\r\n", run("PASV"));
  EXPECT_EQ(50000, qnftpc_fsrv_pasv_port(f_));
  // The address stays, the port goes back to the sequence.
  EXPECT_EQ(0u, run("PASV").find("227 Entering Passive Mode (10,0,0,7,"));
  EXPECT_NE(50000, f_->pasv_port);
  // "pasv_ip" wins over the set address; unreadable numbers are 0.
  ASSERT_EQ(0, qnftpc_fake_set("pasv_ip", "1.2.x"));
  EXPECT_EQ(0u, run("PASV").find("227 Entering Passive Mode (1,2,0,0,"));
  // Clearing the set address and removing the option shows the fallbacks: the default server
  // address first, then the value of server_ip.
  qnftpc_fsrv_set_pasv_port(f_, 0, nullptr);
  ASSERT_EQ(0, qnftpc_fake_set("pasv_ip", nullptr));
  EXPECT_EQ(0u, run("PASV").find("227 Entering Passive Mode (192,0,2,21,"));
  ASSERT_EQ(0, qnftpc_fake_set("server_ip", "127.0.0.1"));
  EXPECT_EQ(0u, run("PASV").find("227 Entering Passive Mode (127,0,0,1,"));

  // A reset leaves the sequence running.
  r = run("EPSV");
  int before = std::stoi(r.substr(r.find("(|||") + 4));
  // The reset clears counters and log but not the port sequence, so a number handed out before it
  // is not given out again straight away.
  qnftpc_fake_reset();
  EXPECT_EQ(0, qnftpc_fake_calls(nullptr));
  EXPECT_STREQ("", qnftpc_fake_log());
  login();
  r = run("EPSV");
  EXPECT_EQ(before == 59999 ? 40000 : before + 1,
            std::stoi(r.substr(r.find("(|||") + 4)));
}

// The steps form one walk in which each starts from the folder the last one left, so their order
// cannot be changed. Four ".." from the two levels of /music/rock stop at the root, and a refused
// step leaves the current folder as it was.
TEST_F(FakeInterp, CwdFollowsLinksAndNeverClimbsAboveTheRoot) {
  ASSERT_EQ(0, qnftpc_fake_add("/music/rock/a.mp3", 0, 1, 0, nullptr));
  ASSERT_EQ(0, qnftpc_fake_add("/fav", 2, 0, 0, "music/rock"));
  login();
  const char *ok = "250 Directory successfully changed.\r\n";
  const char *no = "550 Failed to change directory.\r\n";
  const struct {
    const char *line, *reply, *cwd;
  } k_steps[] = {
      {"CWD ..", ok, "/"},
      {"CWD music", ok, "/music"},
      {"CWD ./rock/", ok, "/music/rock"},
      {"CWD a.mp3", no, "/music/rock"},  // a file
      {"CWD ../../../..", ok, "/"},
      {"CWD /fav", ok, "/music/rock"},  // lands in the link's target
      {"CWD /nope", no, "/music/rock"},
      {"CWD", ok, "/music/rock"},
      {"CWD //", ok, "/"},
  };
  for (const auto &k : k_steps) {
    SCOPED_TRACE(k.line);
    EXPECT_EQ(k.reply, run(k.line));
    EXPECT_STREQ(k.cwd, f_->cwd);
  }
  EXPECT_EQ("257 \"/\" is the current directory\r\n", run("PWD"));
  EXPECT_EQ("213 1\r\n", run("SIZE music/rock/a.mp3"));
  // The link leads to a folder, and a folder has no size to report.
  EXPECT_EQ("550 Could not get file size.\r\n", run("SIZE fav"));
  EXPECT_EQ("550 Could not get file size.\r\n", run("SIZE"));
}

// Adds a small tree with one file, one folder and one link, and a fixed clock. Unix listings show
// a time or a year depending on the age of an entry, so their text would otherwise change from day
// to day.
class FakeListing : public FakeInterp {
 protected:
  void SetUp() override {
    FakeInterp::SetUp();
    qnftpc_set_clock(1718000000);  // 2024-06-10 06:13:20 UTC
    ASSERT_EQ(0, qnftpc_fake_add("/song.flac", 0, 123, 1717000000, nullptr));
    ASSERT_EQ(0, qnftpc_fake_add("/old", 1, -1, 1600000000, nullptr));
    ASSERT_EQ(0, qnftpc_fake_add("/ln", 2, 0, -5, "song.flac"));
    ASSERT_EQ(0,
              qnftpc_fake_add("/old/deep/x", 0, 1, 0, nullptr));  // not listed
    login();
  }
};

TEST_F(FakeListing, FourDialects) {
  // The EPLF lines carry an id derived from the path. It is computed here with the same function
  // and cut to six digits, so the expected text follows any change in that function.
  unsigned long long id_song = qnftpc::seed_of("/song.flac") % 1000000;
  unsigned long long id_old = qnftpc::seed_of("/old") % 1000000;
  const struct {
    const char *dialect;
    std::string body;
  } k_cases[] = {
      {"unix",
       "total 8\r\n"
       "-rw-r--r--    1 ftp      ftp           123 May 29 16:26 song.flac\r\n"
       "drwxr-xr-x    2 ftp      ftp          4096 Sep 13  2020 old\r\n"
       // A negative time shows as 1970; the size is the target's length.
       "lrwxrwxrwx    1 ftp      ftp             9 Jan 01  1970 ln -> "
       "song.flac\r\n"},
      {"dos",  // links have no DOS form and are left out
       "05-29-24  04:26PM                  123 song.flac\r\n"
       "09-13-20  12:26PM       <DIR>          old\r\n"},
      {"eplf", "+i" + std::to_string(id_song) +
                   ",m1717000000,r,s123,\tsong.flac\r\n+i" +
                   std::to_string(id_old) + ",m1600000000,/,\told\r\n"},
      {"mlsd",
       "type=cdir;modify=20240101000000;perm=el; .\r\n"
       "type=pdir;modify=20240101000000;perm=el; ..\r\n"
       "type=file;size=123;modify=20240529162640;perm=r; song.flac\r\n"
       "type=dir;modify=20200913122640;perm=el; old\r\n"
       "type=OS.unix=slink:song.flac;modify=19700101000000; ln\r\n"},
      // An unknown dialect: Unix lines without the header.
      {"vms",
       "-rw-r--r--    1 ftp      ftp           123 May 29 16:26 song.flac\r\n"
       "drwxr-xr-x    2 ftp      ftp          4096 Sep 13  2020 old\r\n"
       "lrwxrwxrwx    1 ftp      ftp             9 Jan 01  1970 ln -> "
       "song.flac\r\n"},
  };
  for (const auto &k : k_cases) {
    SCOPED_TRACE(k.dialect);
    ASSERT_EQ(0, qnftpc_fake_set("dialect", k.dialect));
    EXPECT_EQ(k.body, listing("LIST"));
    // NLST answers with the same full lines as LIST, and the flag argument changes nothing.
    EXPECT_EQ(k.body, listing("NLST -la"));
  }
  // MLSD is always in its own format.
  ASSERT_EQ(0, qnftpc_fake_set("dialect", "dos"));
  // The expected body is found by its position in the table, so the "mlsd" row has to stay the
  // fourth one.
  EXPECT_EQ(k_cases[3].body, listing("MLSD"));
}

// The time of day is shown when an entry is less than 180 days old (180 * 86400 = 15552000
// seconds) and less than one day ahead of the clock; both limits themselves already show the year.
TEST_F(FakeListing, UnixDatesShowTheYearOutsideTheLast180Days) {
  const int64_t now = 1718000000;
  const struct {
    int64_t t;
    const char *date;
  } k_cases[] = {
      {now - 15552000 + 1, "Dec 13 06:13"},  // just inside 180 days
      {now - 15552000, "Dec 13  2023"},      // exactly 180 days: the year
      {now + 86399, "Jun 11 06:13"},         // under one day ahead
      {now + 86400, "Jun 11  2024"},
      {1600041600, "Sep 14  2020"},  // midnight, day with a leading zero
      {1577923200, "Jan 02  2020"},
  };
  for (const auto &k : k_cases) {
    SCOPED_TRACE(k.date);
    // The reset removes the tree from SetUp() and the file of the previous round but leaves the
    // clock, on which the expected dates depend.
    qnftpc_fake_reset();
    login();
    ASSERT_EQ(0, qnftpc_fake_add("/f", 0, 1, k.t, nullptr));
    std::string body = listing("LIST");
    EXPECT_NE(body.npos, body.find(std::string(" ") + k.date + " f\r\n"))
        << body;
  }
  // At the ends of the clock's range the window must not overflow.
  const struct {
    int64_t now, t;
    const char *date;
  } k_edges[] = {
      {INT64_MAX - 100, INT64_MAX - 50, "Dec 04 15:29"},  // now + 1 day: past
      {INT64_MAX, INT64_MAX, "Dec 04 15:30"},             // the top
      {1, 0, "Jan 01 00:00"},  // 180 days back lies before 1970
  };
  for (const auto &k : k_edges) {
    SCOPED_TRACE(k.date);
    qnftpc_fake_reset();
    // The first two clocks are so large that adding a day would pass the largest 64 bit value, and
    // the third is so small that going back 180 days gives a negative time. The comparison has to
    // give the right date in each.
    qnftpc_set_clock(k.now);
    login();
    ASSERT_EQ(0, qnftpc_fake_add("/f", 0, 1, k.t, nullptr));
    std::string body = listing("LIST");
    EXPECT_NE(body.npos, body.find(std::string(" ") + k.date + " f\r\n"))
        << body;
  }
  // DOS: midnight is 12 AM, noon 12 PM.
  qnftpc_fake_reset();
  // The clock still stands at 1 from the last edge case. The DOS form is not affected, as its
  // lines carry the date, year and time whatever the clock says.
  login();
  ASSERT_EQ(0, qnftpc_fake_set("dialect", "dos"));
  ASSERT_EQ(0, qnftpc_fake_add("/a", 1, -1, 1600041600, nullptr));
  ASSERT_EQ(0,
            qnftpc_fake_add("/b", 1, -1, 1600041600 + 12 * 3600 + 60, nullptr));
  EXPECT_EQ(
      "09-14-20  12:00AM       <DIR>          a\r\n"
      "09-14-20  12:01PM       <DIR>          b\r\n",
      listing("LIST /"));
}

// Arguments that begin with a dash are flags and are skipped, so "LIST -la" lists the current
// folder just as a bare LIST does. A path that names a file is refused and not listed as a single
// entry.
TEST_F(FakeListing, ListArgumentsAndOverrides) {
  ASSERT_EQ(0, qnftpc_fake_set("dialect", "mlsd"));
  run("CWD old");
  std::string here = listing("LIST -la");
  EXPECT_NE(here.npos, here.find("; deep\r\n")) << here;
  EXPECT_EQ(here, listing("LIST"));
  EXPECT_EQ(here, listing("LIST /old"));
  EXPECT_EQ("(550 No such directory.\r\n)", listing("LIST /song.flac"));
  EXPECT_EQ("(550 No such directory.\r\n)", listing("LIST missing"));

  // An override is the whole body, in every dialect, nodes or not.
  ASSERT_EQ(0, qnftpc_fake_listing("/old", "anything at all\r\n"));
  // MLSD without an argument takes the current folder, which is still /old.
  EXPECT_EQ("anything at all\r\n", listing("MLSD"));
  ASSERT_EQ(0, qnftpc_fake_set("dialect", "dos"));
  EXPECT_EQ("anything at all\r\n", listing("LIST /old"));
  ASSERT_EQ(0, qnftpc_fake_listing("/old", "replaced\r\n"));
  EXPECT_EQ("replaced\r\n", listing("NLST"));
  // An override makes its directory exist.
  ASSERT_EQ(0, qnftpc_fake_listing("/made/here", "x\r\n"));
  EXPECT_EQ("x\r\n", listing("LIST /made/here"));
  // The folder above the one with the override has come into being too, so it can be entered.
  EXPECT_EQ("250 Directory successfully changed.\r\n", run("CWD /made"));
  // Another spelling of the path takes no effect and adds no folder.
  ASSERT_EQ(0, qnftpc_fake_listing("/other//", "y\r\n"));
  EXPECT_EQ("(550 No such directory.\r\n)", listing("LIST /other"));
}

// The mismatch between FEAT and MLSD is what a client has to cope with: it tries MLSD because of
// the advertised feature, gets a 500 and falls back to LIST on the same port.
TEST_F(FakeListing, BrokenMlsdIsAdvertisedButRefused) {
  ASSERT_EQ(0, qnftpc_fake_set("mlsd_broken", "1"));
  EXPECT_NE(std::string::npos, run("FEAT").find(" MLST "));
  run("EPSV");
  EXPECT_EQ("500 Unknown command.\r\n", run("MLSD"));
  EXPECT_NE(0, f_->pasv_port);  // still pending for the LIST that follows
  EXPECT_EQ("150 Here comes the directory listing.\r\n", run("LIST"));
}

// Without drop_times a single transfer is cut, a number sets how many, and -1 removes the limit.
// Transfers that are left alone show a drop_after of -1.
TEST_F(FakeInterp, RetrArmsCutsAsOftenAsDropTimesSays) {
  ASSERT_EQ(0, qnftpc_fake_add("/f", 0, 5000, 0, nullptr));
  login();
  const struct {
    const char *after, *times;
    std::vector<int64_t> armed;  // drop_after of successive RETRs
  } k_cases[] = {
      {"1000", nullptr, {1000, -1, -1}},
      {"1000", "2", {1000, 1000, -1}},
      {"7", "-1", {7, 7, 7}},
      {"", nullptr, {-1, -1}},  // armed, but an empty value cuts nothing
  };
  for (const auto &k : k_cases) {
    SCOPED_TRACE(std::string(k.after) + "/" + (k.times ? k.times : "-"));
    ASSERT_EQ(0, qnftpc_fake_set("drop_after", k.after));
    ASSERT_EQ(0, qnftpc_fake_set("drop_times", k.times));
    // drops_done counts the armed transfers across commands and sessions, so it is removed between
    // cases to let the next one begin with its full number.
    ASSERT_EQ(0, qnftpc_fake_set("drops_done", nullptr));
    for (int64_t want : k.armed) {
      run("EPSV");
      run("RETR /f");
      EXPECT_EQ(want, x_.drop_after);
    }
  }
  char done[8];
  ASSERT_EQ(1, qnftpc_fake_option("drops_done", done, sizeof done));
  EXPECT_STREQ("1", done);  // the empty value still counted as armed
}

// The reply depends on three things: whether the transfer was completed, whether it was a file and
// which style is set. A broken transfer ignores the prepared final reply, and a completed one
// without any gets "226 OK". The statistics line of pure-ftpd appears for files only.
TEST(FakeXferEnd, RepliesByStyleAndOutcome) {
  const char *pure_abort =
      "426 ABORT\r\n226-Transfer aborted\r\n"
      "226 0.302 seconds (measured here), 13.25 Mbytes per second\r\n";
  const char *pure_stats =
      "150 0.101 seconds (measured here), 9.90 Mbytes per second\r\n";
  const struct {
    const char *style;
    int completed, is_file;
    const char *final;
    std::string reply;
    int silent;
  } k_cases[] = {
      {"", 0, 1, "226 Transfer complete.\r\n",
       "426 Failure writing network stream.\r\n", 0},
      {"proftpd", 0, 0, nullptr, "426 Failure writing network stream.\r\n", 0},
      {"pureftpd", 0, 1, nullptr, pure_abort, 1},
      {"", 1, 1, "226 Transfer complete.\r\n", "226 Transfer complete.\r\n", 0},
      {"", 1, 0, nullptr, "226 OK\r\n", 0},
      {"pureftpd", 1, 1, "226 Transfer complete.\r\n",
       std::string(pure_stats) + "226 Transfer complete.\r\n", 0},
      {"pureftpd", 1, 0, "226 Directory send OK.\r\n",
       "226 Directory send OK.\r\n", 0},
  };
  for (const auto &k : k_cases) {
    SCOPED_TRACE(std::string(k.style) + " " + std::to_string(k.completed) +
                 std::to_string(k.is_file));
    qnftpc_fake_reset();
    ASSERT_EQ(0, qnftpc_fake_set("abor_style", k.style));
    qnftpc_fsrv *f = qnftpc_fsrv_new();
    char *r = qnftpc_fsrv_xfer_end(f, k.completed, k.is_file, k.final);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(k.reply, r);
    // Set when the abort text already includes the answer to an ABOR, so that the ABOR sent
    // afterwards gets no reply of its own.
    EXPECT_EQ(k.silent, f->abor_silent);
    EXPECT_EQ(strcmp(k.style, "pureftpd") == 0 ? 1 : 0,
              qnftpc_fsrv_swallows_after_abor());
    free(r);
    qnftpc_fsrv_free(f);
  }
  // There is no fixture to clean up here, and the style option would otherwise remain set for the
  // tests that follow.
  qnftpc_fake_reset();
}

// ---- control API ----

class FakeControl : public FakeInterp {
 protected:
  // The listing of dir in MLSD form without its header.
  std::string tree(const char *dir) {
    // The login is done on first use, because many tests of this group change the tree without
    // needing a session.
    if (!f_->logged_in) login();
    std::string b = listing((std::string("MLSD ") + dir).c_str());
    // The header ends with the line for "..", and the mark found here is 5 characters long, so the
    // rest starts at cut + 5. A refusal has no such mark and is returned whole, which lets it show
    // up in a failed comparison.
    size_t cut = b.find(" ..\r\n");
    return cut == b.npos ? b : b.substr(cut + 5);
  }
};

// Folders that are missing on the way are created with the time of the entry that needed them,
// which is why /a and /a/b show the time of c.bin. Replaced entries keep their place in the order,
// so b is listed before z throughout.
TEST_F(FakeControl, AddCreatesAncestorsAndUpdatesInPlace) {
  ASSERT_EQ(0, qnftpc_fake_add("/a/b/c.bin", 0, 10, 1700000000, nullptr));
  EXPECT_EQ("type=dir;modify=20231114221320;perm=el; a\r\n", tree("/"));
  EXPECT_EQ("type=dir;modify=20231114221320;perm=el; b\r\n", tree("/a"));
  EXPECT_EQ("type=file;size=10;modify=20231114221320;perm=r; c.bin\r\n",
            tree("/a/b"));
  // An existing folder keeps even its time.
  ASSERT_EQ(0, qnftpc_fake_add("/a", 1, -1, 0, nullptr));
  ASSERT_EQ(0, qnftpc_fake_add("/a/z", 0, 1, 0, nullptr));
  EXPECT_EQ("type=dir;modify=20231114221320;perm=el; a\r\n", tree("/"));
  // A file at a folder's path replaces it where it stands.
  ASSERT_EQ(0, qnftpc_fake_add("/a/b", 0, 3, 0, nullptr));
  EXPECT_EQ(
      "type=file;size=3;modify=19700101000000;perm=r; b\r\n"
      "type=file;size=1;modify=19700101000000;perm=r; z\r\n",
      tree("/a"));
  // And a path below a file turns that file back into a folder.
  ASSERT_EQ(0, qnftpc_fake_add("/a/b/new", 0, 2, 86400, nullptr));
  EXPECT_EQ(
      "type=dir;modify=19700102000000;perm=el; b\r\n"
      "type=file;size=1;modify=19700101000000;perm=r; z\r\n",
      tree("/a"));
  // The root is never a node; a messy path is normalised.
  ASSERT_EQ(0, qnftpc_fake_add("/", 1, -1, 0, nullptr));
  // Double slashes, a "." part and slashes at the end are removed, so the entry ends up as /a/y.
  ASSERT_EQ(0, qnftpc_fake_add("//a/./y//", 1, -1, 0, nullptr));
  EXPECT_NE(std::string::npos,
            tree("/a").find("type=dir;modify=19700101000000;perm=el; y\r\n"));
  EXPECT_EQ("type=dir;modify=20231114221320;perm=el; a\r\n", tree("/"));
  // A backslash is a byte of a name, as on the Unix servers this one
  // stands in for: a\b.txt sits in /a, beside a folder it never makes.
  ASSERT_EQ(0, qnftpc_fake_add("/a/y\\b.txt", 0, 3, 0, nullptr));
  EXPECT_NE(std::string::npos,
            tree("/a").find("type=file;size=3;modify=19700101000000;perm=r; "
                            "y\\b.txt\r\n"))
      << tree("/a");
  // If the backslash were taken as a separator, the file would have landed in the folder y, which
  // exists by now.
  EXPECT_EQ(std::string::npos, tree("/a/y").find("b.txt"));
}

// Besides malformed paths, the arguments have to suit the kind: a link needs a target and a file
// needs a size of 0 or more. A path that contains ".." is refused even where it would stay below
// the root, as in /a/../b.
TEST_F(FakeControl, AddRefusesBadArguments) {
  const struct {
    const char *path;
    int kind;
    int64_t size;
    const char *link;
  } k_cases[] = {
      {nullptr, 1, -1, nullptr},   {"a/b", 1, -1, nullptr},
      {"", 1, -1, nullptr},        {"/x", 3, 0, nullptr},
      {"/x", -1, 0, nullptr},      {"/x", 2, 0, nullptr},  // link, no target
      {"/x", 0, -1, nullptr},       // file without a size
      {"/a/../b", 1, -1, nullptr},  // climbs
      {"/..", 0, 1, nullptr},
  };
  for (const auto &k : k_cases) {
    SCOPED_TRACE(k.path ? k.path : "(null)");
    EXPECT_EQ(QNFTPC_E_ARG, qnftpc_fake_add(k.path, k.kind, k.size, 0, k.link));
  }
  // The longest accepted path has 4096 characters with its leading slash, and one more is refused.
  // Reading a byte back at the end shows that the long path was stored whole, not cut.
  std::string longest = "/" + std::string(4095, 'n');
  EXPECT_EQ(0, qnftpc_fake_add(longest.c_str(), 0, 1, 0, nullptr));
  EXPECT_EQ(QNFTPC_E_ARG,
            qnftpc_fake_add((longest + "n").c_str(), 0, 1, 0, nullptr));
  char one;
  EXPECT_EQ(1, qnftpc_fake_expect(longest.c_str(), 0, &one, 1));
}

// A relative target is resolved from the folder that holds the link, so "../b" in /d means /b. Up
// to 7 links are followed: /c2 still reaches the file, while /c1 needs 8 and fails. The same limit
// puts an end to the loop between /p and /q.
TEST_F(FakeControl, LinksResolveForExpectedContents) {
  ASSERT_EQ(0, qnftpc_fake_add("/b", 0, 64, 0, nullptr));
  ASSERT_EQ(0, qnftpc_fake_add("/d/l", 2, 0, 0, "../b"));
  ASSERT_EQ(0, qnftpc_fake_add("/d/far", 2, 0, 0, "../../../../b"));
  ASSERT_EQ(0, qnftpc_fake_add("/d/abs", 2, 0, 0, "/b"));
  ASSERT_EQ(0, qnftpc_fake_add("/root", 2, 0, 0, "/"));
  ASSERT_EQ(0, qnftpc_fake_add("/p", 2, 0, 0, "q"));
  ASSERT_EQ(0, qnftpc_fake_add("/q", 2, 0, 0, "p"));
  ASSERT_EQ(0, qnftpc_fake_add("/dangling", 2, 0, 0, "nothing"));
  ASSERT_EQ(0, qnftpc_fake_add("/d", 1, -1, 0, nullptr));
  // Chains: /c1 -> /c2 -> ... -> /cN -> /b.
  for (int i = 1; i <= 8; ++i) {
    std::string name = "/c" + std::to_string(i);
    std::string next = i == 8 ? "b" : "c" + std::to_string(i + 1);
    ASSERT_EQ(0, qnftpc_fake_add(name.c_str(), 2, 0, 0, next.c_str()));
  }
  std::string want(64, '\0');
  // The reference is read through the real path. Contents depend on the path, so a link has to
  // yield the bytes of its target and not bytes made from its own name.
  ASSERT_EQ(64, qnftpc_fake_expect("/b", 0, want.data(), 64));
  const struct {
    const char *path;
    int rc;
  } k_cases[] = {
      {"/d/l", 64},      {"/d/far", 64},  // more ".." than levels stop at "/"
      {"/d/abs", 64},    {"/c2", 64},     // 7 links
      {"/c1", -2},                        // 8 links
      {"/root", -2},     {"/p", -2},
      {"/dangling", -2}, {"/d", -2},  // a folder
      {"/", -2},         {"/nothing", -2},
      {"/d/../b", -2},  // not normalised: no such node
  };
  for (const auto &k : k_cases) {
    SCOPED_TRACE(k.path);
    std::string got(64, '\0');
    ASSERT_EQ(k.rc, qnftpc_fake_expect(k.path, 0, got.data(), 64));
    if (k.rc > 0) {
      EXPECT_EQ(want, got);
    }
  }
}

// The result is the number of bytes up to the end of the file: from offset 60 of 100 there are 40,
// however large the buffer is. An offset at or past the end gives 0, while negative numbers and
// null pointers are argument errors.
TEST_F(FakeControl, ExpectCountsAndArguments) {
  ASSERT_EQ(0, qnftpc_fake_add("/f", 0, 100, 0, nullptr));
  ASSERT_EQ(0, qnftpc_fake_add("/g", 0, 100, 0, nullptr));
  char a[200], b[200];
  EXPECT_EQ(100, qnftpc_fake_expect("/f", 0, a, 200));
  EXPECT_EQ(40, qnftpc_fake_expect("/f", 60, b, 200));
  EXPECT_EQ(0, memcmp(a + 60, b, 40));  // bytes depend on the offset only
  EXPECT_EQ(100, qnftpc_fake_expect("/g", 0, b, 200));
  EXPECT_NE(0, memcmp(a, b, 100));  // and on the path
  EXPECT_EQ(0, qnftpc_fake_expect("/f", 100, a, 10));
  EXPECT_EQ(0, qnftpc_fake_expect("/f", 1000, a, 10));
  EXPECT_EQ(0, qnftpc_fake_expect("/f", 0, a, 0));
  EXPECT_EQ(QNFTPC_E_ARG, qnftpc_fake_expect("/f", -1, a, 10));
  EXPECT_EQ(QNFTPC_E_ARG, qnftpc_fake_expect("/f", 0, a, -1));
  EXPECT_EQ(QNFTPC_E_ARG, qnftpc_fake_expect("/f", 0, nullptr, 10));
  EXPECT_EQ(QNFTPC_E_ARG, qnftpc_fake_expect(nullptr, 0, a, 10));
  // A huge file costs nothing: its last bytes are there.
  ASSERT_EQ(0, qnftpc_fake_add("/huge", 0, INT64_MAX, 0, nullptr));
  // One byte is left at this offset although 10 are asked for, and adding 10 to it would overflow.
  // The count has to come from the remaining size.
  EXPECT_EQ(1, qnftpc_fake_expect("/huge", INT64_MAX - 1, a, 10));
}

TEST_F(FakeControl, OptionsSetReplaceAndRemove) {
  char v[8];
  EXPECT_EQ(QNFTPC_E_ARG, qnftpc_fake_set(nullptr, "x"));
  EXPECT_EQ(QNFTPC_E_ARG, qnftpc_fake_set("", "x"));
  EXPECT_EQ(0, qnftpc_fake_set("missing", nullptr));
  ASSERT_EQ(0, qnftpc_fake_set("user", "bob"));
  ASSERT_EQ(0, qnftpc_fake_set("other", "1"));
  ASSERT_EQ(0, qnftpc_fake_set("user", "carol"));
  // With room for 4 bytes the value is cut to three letters and a NUL, and the return value still
  // says that the option exists.
  EXPECT_EQ(1, qnftpc_fake_option("user", v, 4));
  EXPECT_STREQ("car", v);                                 // cut to the buffer
  EXPECT_EQ(0, qnftpc_fake_option("User", v, sizeof v));  // case matters
  run("USER carol");
  EXPECT_EQ("230 Login successful.\r\n", run("PASS mock-gatecode-9"));
  // A null value removes the option, which is different from setting an empty one. Its neighbour
  // "other" has to survive the removal.
  ASSERT_EQ(0, qnftpc_fake_set("user", nullptr));  // back to the default
  EXPECT_EQ(0, qnftpc_fake_option("user", v, sizeof v));
  EXPECT_EQ(1, qnftpc_fake_option("other", v, sizeof v));
  run("USER fakeuser");
  EXPECT_EQ("230 Login successful.\r\n", run("PASS mock-gatecode-9"));
  EXPECT_EQ(QNFTPC_E_ARG, qnftpc_fake_listing(nullptr, "x"));
  EXPECT_EQ(QNFTPC_E_ARG, qnftpc_fake_listing("/x", nullptr));
}

// Counters are kept for 64 different verbs. Lines with further verbs still enter the total, so 64
// + 3 gives 67, while RETR as the 65th reads as 0.
TEST_F(FakeControl, CountersByVerbAndInTotal) {
  for (int i = 0; i < 64; ++i) run(("V" + std::to_string(i) + " arg").c_str());
  run("RETR x");  // a 65th verb: in the total only
  run("retr y");
  run("AVERYLONGVERBNAMEXYZ");  // cut to 15 characters
  EXPECT_EQ(67, qnftpc_fake_calls(nullptr));
  EXPECT_EQ(0, qnftpc_fake_calls("RETR"));
  EXPECT_EQ(1, qnftpc_fake_calls("v0"));
  EXPECT_EQ(1, qnftpc_fake_calls("V63"));
  EXPECT_EQ(0, qnftpc_fake_calls("NOOP"));

  qnftpc_fake_reset();
  run("RETR a");
  run("retr b");
  run("Retr");
  run("");
  run("AVERYLONGVERBNAMEXYZ");
  EXPECT_EQ(3, qnftpc_fake_calls("retr"));
  // An empty line is counted as well, under the empty name. That is not the same as a null name,
  // which asks for the total.
  EXPECT_EQ(1, qnftpc_fake_calls(""));
  EXPECT_EQ(1, qnftpc_fake_calls("AVERYLONGVERBNA"));
  // The name asked for is cut to 15 characters and compared without regard to case, just like the
  // verb of a command, so the full name finds the same counter.
  EXPECT_EQ(1, qnftpc_fake_calls("averylongverbnamexyz"));
  EXPECT_EQ(5, qnftpc_fake_calls(nullptr));
}

// The password is masked whatever the case of the verb, and a PASS without any argument is logged
// the same way, so the log does not even tell whether one was given.
TEST_F(FakeControl, LogMasksPasswordsAndStopsAtItsMark) {
  run("pass secret-word");
  run("PASS");
  run("USER someone");
  std::string log = qnftpc_fake_log();
  EXPECT_EQ(std::string::npos, log.find("secret-word"));
  EXPECT_EQ(0u, log.find("C: PASS ***\nS: 530 Login incorrect.\n"
                         "C: PASS ***\nS: 530 Login incorrect.\n"
                         "C: USER someone\n"));

  std::string arg(1000, 'x');
  std::string line = "NOOP " + arg;
  // A command adds more than 1000 bytes to the log, so 300 of them are enough to pass the mark at
  // 262143.
  for (int i = 0; i < 300; ++i) run(line.c_str());
  size_t full = strlen(qnftpc_fake_log());
  EXPECT_GT(full, 262143u);
  // The check for the mark comes before a line is added, so the last line goes in whole and may
  // overshoot by its own length. The 8 extra bytes leave room for the "C: " prefix and the line
  // end.
  EXPECT_LT(full, 262143u + line.size() + 8);  // one whole line past it
  EXPECT_EQ('\n', qnftpc_fake_log()[full - 1]);
  EXPECT_EQ("200 NOOP ok.\r\n", run("NOOP"));  // still answered
  // Past the mark nothing more is recorded, though commands are still answered as before.
  EXPECT_EQ(full, strlen(qnftpc_fake_log()));
}

TEST_F(FakeControl, LogCopiesBelongToTheirThread) {
  run("NOOP");
  // The raw pointer is kept on purpose beside a copy of its text, so that the later comparisons
  // show whether the memory behind it has changed.
  const char *mine = qnftpc_fake_log();
  std::string before = mine;
  std::string theirs;
  std::thread other([&] { theirs = qnftpc_fake_log(); });
  other.join();
  EXPECT_EQ(before, mine);  // still valid after another thread's call
  EXPECT_EQ(before, theirs);
  qnftpc_fake_reset();
  EXPECT_EQ(before, mine);  // a reset leaves handed-out copies alone
  // This call may replace the thread's copy, so the old pointer is not used after it.
  EXPECT_STREQ("", qnftpc_fake_log());
}

}  // namespace
