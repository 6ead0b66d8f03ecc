// Stopping a call that waits on the network: qnftpc_close, qnftpc_disconnect
// and a transport switch from another thread end a read blocked on a data
// connection, a control reply, a connect or its retry pause long before the
// io time-out, on the socket transport (a loopback server that stops
// answering) and on the simulated server; the session stays usable. Also
// the call's deadline against a trickling server, the handle re-attached
// after a disconnect, a dying server's refusal retried, and threads
// reading and closing while others stop them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine_state.h"
#include "qnftpc.h"
#include "qnftpc_internal.h"
#include "real_servers.h"
#include "stall_server.h"

namespace {

using qnftpc_test::stall_server;

// Every wait is 20 s: a call back within 2 s was cut short.
constexpr int32_t k_long_ms = 20000;
constexpr int64_t k_bound_ms = 2000;

enum stop_by { k_close, k_disconnect, k_switch };
const char *const k_by_name[] = {"qnftpc_close", "qnftpc_disconnect",
                                 "transport switch"};

struct outcome {
  int rc = 0;
  std::string err;
  int64_t after_stop_ms = -1;  // from the start of the stop to the return
  bool early = false;          // the call returned before the stop
};

// Runs call on another thread, gives it settle_ms to block, stops it by
// `how` (closing handle h) and measures how long the call then took.
outcome stop_after(const std::function<int()> &call, stop_by how, int h,
                   void (*switch_fn)(), int settle_ms = 300) {
  outcome o;
  std::atomic<int64_t> done_at{0};
  std::thread t([&] {
    o.rc = call();
    o.err = qnftpc_last_error();
    done_at = qnftpc_mono_ms();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
  o.early = done_at.load() != 0;
  int64_t t0 = qnftpc_mono_ms();
  if (how == k_close) {
    qnftpc_close(h);
  } else if (how == k_disconnect) {
    qnftpc_disconnect();
  } else {
    switch_fn();
  }
  t.join();
  o.after_stop_ms = done_at - t0;
  return o;
}

void to_sockets() { qnftpc_use_sockets(); }
void to_fake() { qnftpc_use_fake(); }

// What a read that a stop ended says.
const char *stop_words(stop_by how, bool in_pause) {
  if (in_pause) return "handle closed during a retry";
  return how == k_close        ? "handle closed during the read"
         : how == k_disconnect ? "qnftpc_disconnect"
                               : "transport change";
}

// Reads n bytes at off through a new handle of the current session and
// compares them with the stall server's file.
::testing::AssertionResult reads_ok(int64_t off, int n) {
  int h = qnftpc_open("/f.bin");
  if (h <= 0)
    return ::testing::AssertionFailure() << "open: " << qnftpc_last_error();
  std::string got(size_t(n), '\0');
  int r = qnftpc_read_at(h, off, &got[0], n);
  std::string err = qnftpc_last_error();
  qnftpc_close(h);
  if (r != n)
    return ::testing::AssertionFailure() << "read " << r << ": " << err;
  for (int i = 0; i < n; i++)
    if (got[size_t(i)] != stall_server::byte(off + i))
      return ::testing::AssertionFailure() << "byte " << off + i << " differs";
  return ::testing::AssertionSuccess();
}

class SocketStop : public ::testing::Test {
 protected:
  void SetUp() override {
    qnftpc_use_sockets();
    ASSERT_EQ(0, qnftpc_set_limits(k_long_ms, k_long_ms, 3, k_long_ms));
  }
  void TearDown() override {
    qnftpc_test::engine_reset();
    srv_.stop();
  }
  void start(stall_server::kind k, int64_t before = 0) {
    srv_.stop();
    ASSERT_TRUE(srv_.start({k, 1 << 20, before, {}}));
  }
  int connect() {
    return qnftpc_connect("127.0.0.1", srv_.port(), "u", "pw-stop-1", 0);
  }
  stall_server srv_;
};

TEST_F(SocketStop, EveryWaitOfAReadEndsAtOnceAndTheSessionStaysUsable) {
  struct wait_case {
    const char *name;
    stall_server::kind kind;
    int64_t before;  // bytes the read gets before the wait
    bool pause;      // the wait is the pause before a retry
  };
  const wait_case cases[] = {
      {"data connection silent", stall_server::k_data, 0, false},
      {"data silent after some bytes", stall_server::k_data, 1000, false},
      {"no reply to RETR", stall_server::k_reply, 0, false},
      {"data connect to a full backlog", stall_server::k_connect, 0, false},
      {"retry pause", stall_server::k_refuse, 0, true},
  };
  for (const wait_case &c : cases)
    for (stop_by how : {k_close, k_disconnect, k_switch}) {
      SCOPED_TRACE(std::string(c.name) + ", stopped by " + k_by_name[how]);
      start(c.kind, c.before);
      ASSERT_EQ(0, connect()) << qnftpc_last_error();
      int h = qnftpc_open("/f.bin");
      ASSERT_GT(h, 0) << qnftpc_last_error();
      std::vector<char> buf(65536);
      outcome o = stop_after(
          [&] { return qnftpc_read_at(h, 0, buf.data(), int(buf.size())); },
          how, h, to_sockets);
      ASSERT_FALSE(o.early) << o.rc << " " << o.err;
      EXPECT_LT(o.after_stop_ms, k_bound_ms);
      if (c.before > 0) {
        EXPECT_EQ(c.before, o.rc) << "bytes delivered win: " << o.err;
        EXPECT_EQ(0, memcmp(buf.data(), "\x07\x8a", 2));
      } else {
        EXPECT_EQ(QNRCH_E_NETWORK, o.rc);
        EXPECT_NE(std::string::npos, o.err.find(stop_words(how, c.pause)))
            << o.err;
      }
      // Usable afterwards: the same session after a close, a new login
      // after a disconnect or a switch.
      srv_.set_stall(stall_server::k_none);
      if (how != k_close) {
        ASSERT_EQ(0, connect()) << qnftpc_last_error();
      }
      EXPECT_TRUE(reads_ok(5000, 3000));
      qnftpc_close(h);
      qnftpc_disconnect();
    }
}

// A login whose greeting never comes is no session yet: only a switch
// reaches it, and the login starts again on the new transport (here the
// simulated server, which answers at once).
TEST_F(SocketStop, TransportSwitchEndsALoginWaitingForItsGreeting) {
  start(stall_server::k_greeting);
  outcome o = stop_after([&] { return connect(); }, k_switch, 0, to_fake);
  ASSERT_FALSE(o.early);
  EXPECT_LT(o.after_stop_ms, k_bound_ms);
  EXPECT_EQ(1, srv_.logins());
  EXPECT_EQ(1, qnftpc_fake_calls("USER")) << o.err;  // refused: other user
}

// A server that trickles a byte at a time within each wait's time-out is
// still bound by the call's deadline: connect + io * (retries + 2).
TEST_F(SocketStop, TricklingServerIsStoppedByTheCallsDeadline) {
  int port = 0;
  int lfd = qnftpc_test::listen_loopback(&port);
  ASSERT_GE(lfd, 0);
  std::atomic<bool> stop{false};
  std::thread srv([&] {
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    static const char k_greeting[] = "220-Welcome, slowly.\r\n220 ready\r\n";
    for (size_t i = 0; !stop && i < 10000; i++) {
      (void)!send(fd, &k_greeting[i % (sizeof k_greeting - 5)], 1,
                  MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    close(fd);
  });
  // 200 + 200 * (0 + 2) = 600 ms for the whole call.
  ASSERT_EQ(0, qnftpc_set_limits(200, 200, 0, 0));
  int64_t t0 = qnftpc_mono_ms();
  int rc = qnftpc_connect("127.0.0.1", port, "u", "pw", 0);
  int64_t took = qnftpc_mono_ms() - t0;
  std::string err = qnftpc_last_error();
  stop = true;
  srv.join();
  close(lfd);
  EXPECT_EQ(QNRCH_E_NETWORK, rc);
  EXPECT_NE(std::string::npos, err.find("time limit")) << err;
  EXPECT_LT(took, 3000) << "each wait restarted its own time-out only";
}

// A byte every 100 ms keeps each single wait far below io_ms, so only the
// call's deadline ends these calls: 500 + 500 * (2 + 2) = 2.5 s, whether
// the bytes are a greeting's one long line, a line of a multi-line reply,
// a file's data or a listing. A reply or a listing that the deadline cuts
// fails with the time limit named; a read returns the bytes it has, and
// the transfer runs on for the next read.
TEST_F(SocketStop, TrickledRepliesAndDataEndAtTheCallsDeadline) {
  constexpr int64_t k_deadline_ms = 2500;
  // The deadline comes in the reply's second line.
  const std::string feat = "211-Features:\r\n SLOW-" + std::string(60, 'f') +
                           "\r\n EPSV\r\n SIZE\r\n REST STREAM\r\n211 End\r\n";
  std::string listing;
  for (int i = 0; i < 20; i++)
    listing += "-rw-r--r--   1 u g        5 Jan  1  2020 slow" +
               std::to_string(i) + ".txt\r\n";
  enum call { k_login, k_read, k_list };
  const struct {
    const char *what;
    const char *trickle;
    stall_server::script script;
    call how;
    const char *msg;  // "" for a read that returns the bytes it has
  } k_cases[] = {
      {"greeting of 150 bytes",
       "greeting",
       {{{"greeting", {"220 " + std::string(144, 'g') + "\r\n"}}}, {}},
       k_login,
       "timed out waiting for the server: the call's time limit ran out"},
      {"multi-line FEAT",
       "FEAT",
       {{{"FEAT", {feat}}}, {}},
       k_login,
       "timed out waiting for the server: the call's time limit ran out"},
      {"RETR's data", "data", {}, k_read, ""},
      {"a listing",
       "data",
       {{}, {listing}},
       k_list,
       "LIST: data connection timed out: the call's time limit ran out"},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.what);
    srv_.stop();
    srv_.set_trickle(c.trickle);
    ASSERT_TRUE(srv_.start({}, c.script));
    ASSERT_EQ(0, qnftpc_set_limits(500, 500, 2, 0));
    if (c.how != k_login) {
      ASSERT_EQ(0, connect()) << qnftpc_last_error();
    }
    int h = c.how == k_read ? qnftpc_open("/f.bin") : 0;
    ASSERT_GE(h, 0) << qnftpc_last_error();
    std::string buf(4096, '\0');
    int64_t t0 = qnftpc_mono_ms();
    int rc = c.how == k_login  ? connect()
             : c.how == k_read ? qnftpc_read_at(h, 0, &buf[0], int(buf.size()))
                               : qnftpc_list("/");
    int64_t took = qnftpc_mono_ms() - t0;
    std::string err = qnftpc_last_error();
    EXPECT_LT(took, k_deadline_ms + 1500) << "a wait ran past the deadline";
    if (c.msg[0]) {
      EXPECT_EQ(QNRCH_E_NETWORK, rc);
      EXPECT_EQ(c.msg, err);
    } else {
      ASSERT_GT(rc, 0) << err;
      EXPECT_LT(rc, int(buf.size()));
      EXPECT_EQ("", err);
      for (int i = 0; i < rc; i++)
        ASSERT_EQ(stall_server::byte(i), buf[size_t(i)]) << "byte " << i;
      // The next read takes up the same transfer.
      char next = 0;
      EXPECT_EQ(1, qnftpc_read_at(h, rc, &next, 1)) << qnftpc_last_error();
      EXPECT_EQ(stall_server::byte(rc), next);
      EXPECT_EQ(1, srv_.retrs());
    }
    if (h > 0) qnftpc_close(h);
    qnftpc_test::engine_reset();
  }
}

// Open descriptors below n, counted without opening one.
int open_below(int n) {
  int k = 0;
  for (int fd = 0; fd < n; fd++) k += fcntl(fd, F_GETFD) != -1;
  return k;
}

// A session holds its connections' sockets and nothing more: one
// descriptor idle, two with a transfer running, and a third only while a
// connect is under way (the wake descriptor a stop needs then). So a
// process left three free descriptors logs in and reads, where a wake
// descriptor per connection needs four ("Too many open files"). Counted in
// a child process, whose limit is its own, while the server runs here.
TEST_F(SocketStop, ASessionHoldsOneDescriptorPerConnection) {
  start(stall_server::k_none);
  int out[2];
  ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only this thread runs here: no test macros, no stdio, _exit.
    close(out[0]);
    int lim = 0;
    for (int free_seen = 0; free_seen < 3; lim++)
      free_seen += fcntl(lim, F_GETFD) == -1;
    rlimit rl = {};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rlim_t(lim);
    int base = open_below(lim);
    int rc = setrlimit(RLIMIT_NOFILE, &rl) == 0 ? connect() : -100;
    int idle = open_below(lim) - base;
    int h = rc == 0 ? qnftpc_open("/f.bin") : rc;
    char buf[1000];
    int n = h > 0 ? qnftpc_read_at(h, 0, buf, int(sizeof buf)) : h;
    int busy = open_below(lim) - base;
    char text[700];
    int len = snprintf(text, sizeof text, "%d %d %d %d %s", rc, n, idle, busy,
                       qnftpc_last_error());
    (void)!write(out[1], text, size_t(len));
    _exit(0);
  }
  close(out[1]);
  std::string got;
  char b[256];
  for (ssize_t k; (k = read(out[0], b, sizeof b)) > 0;)
    got.append(b, size_t(k));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << got;
  int rc = -1, n = -1, idle = -1, busy = -1, used = 0;
  ASSERT_EQ(4,
            sscanf(got.c_str(), "%d %d %d %d %n", &rc, &n, &idle, &busy, &used))
      << got;
  std::string err = got.substr(size_t(used));
  EXPECT_EQ(0, rc) << err;
  EXPECT_EQ(1000, n) << err;
  EXPECT_EQ(1, idle) << "an idle session: its control connection";
  EXPECT_EQ(2, busy) << "a transfer: control and data connections";
}

// vsftpd killed mid-session answers RETR with "500 OOPS" and closes the
// control connection: a network failure, retried on a new login.
TEST_F(SocketStop, DyingServersRefusalIsRetried) {
  ASSERT_EQ(0, qnftpc_set_limits(2000, 2000, 3, 1));
  start(stall_server::k_oops);
  ASSERT_EQ(0, connect()) << qnftpc_last_error();
  EXPECT_TRUE(reads_ok(100, 5000));
  EXPECT_EQ(2, srv_.logins());
  EXPECT_EQ(2, srv_.retrs());
}

// ---- the simulated server ----

class FakeStop : public ::testing::Test {
 protected:
  void SetUp() override {
    qnftpc_use_fake();
    qnftpc_fake_reset();
    ASSERT_EQ(0, qnftpc_set_limits(k_long_ms, k_long_ms, 3, k_long_ms));
    ASSERT_EQ(0, qnftpc_fake_add("/f.bin", 0, 1 << 20, 1700000000, nullptr));
    ASSERT_EQ(0, qnftpc_fake_add("/g.bin", 0, 300000, 1700000000, nullptr));
  }
  void TearDown() override { qnftpc_test::engine_reset(); }
  static int connect() {
    return qnftpc_connect("files.test", 21, "fakeuser", "mock-gatecode-9", 0);
  }
  static ::testing::AssertionResult fake_reads_ok(const char *path, int64_t off,
                                                  int n) {
    int h = qnftpc_open(path);
    if (h <= 0)
      return ::testing::AssertionFailure() << "open: " << qnftpc_last_error();
    std::vector<char> got(static_cast<size_t>(n)), exp(static_cast<size_t>(n));
    int r = qnftpc_read_at(h, off, got.data(), n);
    std::string err = qnftpc_last_error();
    qnftpc_close(h);
    if (r != n) return ::testing::AssertionFailure() << r << ": " << err;
    qnftpc_fake_expect(path, off, exp.data(), n);
    if (got != exp) return ::testing::AssertionFailure() << "bytes differ";
    return ::testing::AssertionSuccess();
  }
};

TEST_F(FakeStop, EveryWaitOfAReadEndsAtOnceAndTheSessionStaysUsable) {
  struct wait_case {
    const char *name;
    std::vector<std::pair<const char *, const char *>> options;
    bool pause;
  };
  const wait_case cases[] = {
      {"data connection silent",
       {{"drop_after", "0"}, {"drop_style", "stall"}},
       false},
      {"no reply to RETR", {{"stall_verb", "RETR"}}, false},
      {"retry pause", {{"drop_after", "0"}, {"drop_times", "-1"}}, true},
  };
  for (const wait_case &c : cases)
    for (stop_by how : {k_close, k_disconnect, k_switch}) {
      SCOPED_TRACE(std::string(c.name) + ", stopped by " + k_by_name[how]);
      TearDown();
      SetUp();
      ASSERT_EQ(0, connect()) << qnftpc_last_error();
      int h = qnftpc_open("/f.bin");
      ASSERT_GT(h, 0) << qnftpc_last_error();
      for (const auto &kv : c.options)
        ASSERT_EQ(0, qnftpc_fake_set(kv.first, kv.second));
      std::vector<char> buf(65536);
      outcome o = stop_after(
          [&] { return qnftpc_read_at(h, 0, buf.data(), int(buf.size())); },
          how, h, to_fake);
      ASSERT_FALSE(o.early) << o.rc << " " << o.err;
      EXPECT_LT(o.after_stop_ms, k_bound_ms);
      EXPECT_EQ(QNRCH_E_NETWORK, o.rc);
      EXPECT_NE(std::string::npos, o.err.find(stop_words(how, c.pause)))
          << o.err;
      for (const auto &kv : c.options)
        ASSERT_EQ(0, qnftpc_fake_set(kv.first, nullptr));
      if (how == k_switch) {
        // The switch emptied the pool; the server's state is kept.
        ASSERT_EQ(0, connect()) << qnftpc_last_error();
      } else if (how == k_disconnect) {
        ASSERT_EQ(0, connect()) << qnftpc_last_error();
      }
      EXPECT_TRUE(fake_reads_ok("/g.bin", 1000, 5000));
      qnftpc_close(h);
    }
}

// A close racing a read that completes at the same moment, and one racing
// the retry pause: the read returns its bytes or says the handle was
// closed, and the session goes on working.
TEST_F(FakeStop, CloseRacingAReadThatEnds) {
  ASSERT_EQ(0, qnftpc_set_limits(2000, 2000, 3, 1));
  ASSERT_EQ(0, connect());
  std::mt19937 rng(7);
  for (int round = 0; round < 300; round++) {
    const bool cut = round % 3 == 2;  // cut transfers: retries and pauses
    if (cut) {
      ASSERT_EQ(0, qnftpc_fake_set("drop_after", "1000"));
      ASSERT_EQ(0, qnftpc_fake_set("drop_times", "-1"));
    }
    int h = qnftpc_open("/f.bin");
    ASSERT_GT(h, 0) << qnftpc_last_error();
    const int64_t off = int64_t(rng() % (1 << 19));
    std::vector<char> got(32768);
    int rc = 0;
    std::string err;
    std::thread reader([&] {
      rc = qnftpc_read_at(h, off, got.data(), int(got.size()));
      err = qnftpc_last_error();
    });
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
    qnftpc_close(h);
    reader.join();
    if (rc > 0) {
      std::vector<char> exp(static_cast<size_t>(rc));
      qnftpc_fake_expect("/f.bin", off, exp.data(), rc);
      ASSERT_EQ(0, memcmp(exp.data(), got.data(), size_t(rc)));
    } else if (rc == QNRCH_E_NETWORK) {
      ASSERT_NE(std::string::npos, err.find("handle closed")) << err;
    } else {
      ASSERT_EQ(QNFTPC_E_ARG, rc) << err;  // closed before the read began
    }
    if (cut) {
      ASSERT_EQ(0, qnftpc_fake_set("drop_after", nullptr));
      ASSERT_EQ(0, qnftpc_fake_set("drop_times", nullptr));
      ASSERT_TRUE(fake_reads_ok("/g.bin", off % 1000, 4000));
    }
  }
  EXPECT_TRUE(fake_reads_ok("/g.bin", 77, 4000));
}

// Readers open, read and close in a loop while other threads close handle
// numbers at random (whoever holds them) and disconnect: every byte returned is
// right, no call hangs, and the engine works afterwards.
TEST_F(FakeStop, ThreadsReadingWhileOthersStopThem) {
  ASSERT_EQ(0, qnftpc_set_limits(2000, 2000, 2, 1));
  ASSERT_EQ(0, connect());
  std::atomic<bool> done{false};
  std::atomic<int> good{0};
  std::vector<std::thread> ts;
  for (int r = 0; r < 6; r++)
    ts.emplace_back([&, r] {
      std::mt19937 rng(uint32_t(100 + r));
      std::vector<char> got(20000), exp(20000);
      for (int i = 0; i < 150; i++) {
        // One file for all: a number closed by a stopper and reopened by
        // another reader still reads the same bytes.
        const char *path = "/f.bin";
        int h = qnftpc_open(path);
        if (h <= 0) {
          connect();  // disconnected by a stopper
          continue;
        }
        for (int k = 0; k < 3; k++) {
          int64_t off = int64_t(rng() % 200000);
          int n = qnftpc_read_at(h, off, got.data(), int(got.size()));
          if (n > 0) {
            qnftpc_fake_expect(path, off, exp.data(), n);
            if (memcmp(exp.data(), got.data(), size_t(n)) != 0) {
              ADD_FAILURE() << "wrong bytes at " << off << " of " << path;
              return;
            }
            good++;
          }
        }
        qnftpc_close(h);
      }
    });
  for (int s = 0; s < 2; s++)
    ts.emplace_back([&, s] {
      std::mt19937 rng(uint32_t(900 + s));
      while (!done) {
        if (s == 1 && rng() % 50 == 0) {
          qnftpc_disconnect();
        } else {
          qnftpc_close(int(1 + rng() % 8));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  for (int r = 0; r < 6; r++) ts[size_t(r)].join();
  done = true;
  ts[6].join();
  ts[7].join();
  EXPECT_GT(good.load(), 0);
  ASSERT_EQ(0, connect());
  EXPECT_TRUE(fake_reads_ok("/f.bin", 12345, 20000));
}

// ---- a handle must not move on to a session made after a disconnect ----

// The simulated transport behind a host record (abi 2) whose connects can
// be held back, so a disconnect lands while a read logs in a second
// session.
std::mutex g_gate_mu;
std::condition_variable g_gate_cv;
bool g_hold_connects = false, g_held = false;

int gated_connect(void *, const char *host, int port, int ms, void **conn,
                  char *err, size_t en) {
  {
    std::unique_lock<std::mutex> g(g_gate_mu);
    if (g_hold_connects) {
      g_held = true;
      g_gate_cv.notify_all();
      g_gate_cv.wait(g, [] { return !g_hold_connects; });
    }
  }
  const qnftpc_transport *f = qnftpc_fake_transport();
  return f->connect(f->ctx, host, port, ms, conn, err, en);
}

TEST_F(FakeStop, HandleDisconnectedWhileItsReadLogsInStaysDetached) {
  qnftpc_transport t = *qnftpc_fake_transport();
  t.abi = 2;
  t.connect = gated_connect;
  t.wake = nullptr;
  ASSERT_EQ(0, qnftpc_set_transport(&t));
  ASSERT_EQ(0, qnftpc_set_limits(2000, 2000, 0, 1));
  ASSERT_EQ(0, connect());
  int h = qnftpc_open("/f.bin");
  ASSERT_GT(h, 0);
  // Another thread holds the handle's session (the current one), so the
  // read logs in a second session of the same server.
  std::atomic<bool> release{false};
  std::atomic<bool> held{false};
  std::thread holder([&] {
    char msg[256];
    qnftpc::sess_hold s;
    qnftpc_test::pool_get("files.test", 21, "fakeuser", "mock-gatecode-9", 0,
                          &s, msg, sizeof msg);
    held = bool(s);
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    s.release();
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    std::lock_guard<std::mutex> g(g_gate_mu);
    g_hold_connects = true;
    g_held = false;
  }
  int rc = 0;
  std::string err;
  std::thread reader([&] {
    char buf[100];
    rc = qnftpc_read_at(h, 0, buf, sizeof buf);
    err = qnftpc_last_error();
  });
  {
    std::unique_lock<std::mutex> g(g_gate_mu);
    g_gate_cv.wait(g, [] { return g_held; });
  }
  qnftpc_disconnect();  // detaches h while its second login waits
  {
    std::lock_guard<std::mutex> g(g_gate_mu);
    g_hold_connects = false;
  }
  g_gate_cv.notify_all();
  reader.join();
  release = true;
  holder.join();
  EXPECT_EQ(QNRCH_E_NETWORK, rc);
  EXPECT_STREQ(
      "the handle's connection was closed (disconnect / transport change)",
      err.c_str());
  char buf[10];
  EXPECT_EQ(QNRCH_E_NETWORK, qnftpc_read_at(h, 0, buf, sizeof buf));
  qnftpc_close(h);
}

}  // namespace
