// Threads against vsftpd on 127.0.0.1 through the socket transport: a film
// keeps playing while another thread waits on a server that never answers,
// two threads stream from two servers at once, and a listing on the same
// server does not hold up the reads. Reads are compared with the files on
// disk.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine_state.h"
#include "qnftpc.h"
#include "real_servers.h"

namespace {

namespace fx = qnftpc_test;
using clk = std::chrono::steady_clock;

constexpr int k_chunk = 65536;

double ms_since(clk::time_point t) {
  return std::chrono::duration<double, std::milli>(clk::now() - t).count();
}

// The values are joined into the JSON as they stand, with no escaping, so the user name and
// password constants must hold no quotes or backslashes.
std::string settings_for(int port) {
  return "{\"HostName\":\"127.0.0.1\",\"ServerPort\":\"" +
         std::to_string(port) + "\",\"UserName\":\"" + fx::k_real_user +
         "\",\"Password\":\"" + fx::k_real_pass + "\",\"Path\":\"/\"}";
}

// The servers and the file tree are made once and shared by the tests. Limits are set again before
// each test and the engine is reset after it, so sessions do not carry over.
class RealThreads : public ::testing::Test {
 protected:
  // A failure is kept in err_ and the later steps are skipped; SetUp then fails each test with
  // that text.
  static void SetUpTestSuite() {
    err_ = fx::make_std_fixture(&fixture_);
    if (err_.empty()) big_ = fx::read_file(fixture_.dir + "/" + fx::k_fx_big);
    // Many names, so that a listing takes a while.
    for (int i = 0; err_.empty() && i < 3000; i++)
      fx::write_file(fixture_.dir + "/sub/n" + std::to_string(i), "x");
    // Both servers serve the same directory, so big_ is the right reference for reads from either.
    for (auto &s : srv_)
      if (err_.empty()) err_ = s.start(fx::ftpd::vsftpd, fixture_.dir);
  }
  static void TearDownTestSuite() {
    qnftpc_use_sockets();
    for (auto &s : srv_) s.stop();
    fx::remove_tree(fixture_.dir);
  }
  void SetUp() override {
    ASSERT_EQ("", err_);
    qnftpc_use_sockets();
    ASSERT_EQ(0, qnftpc_set_limits(1500, 1500, 3, 10));
  }
  void TearDown() override { qnftpc_test::engine_reset(); }

  // qnftpc_open works on the current session, so the connect has to come directly before it.
  // Returns -1 when the login fails; callers accept only values above 0.
  static int open_on(int server, const char *path) {
    if (qnftpc_connect("127.0.0.1", srv_[server].port(), fx::k_real_user,
                       fx::k_real_pass, 0) != 0)
      return -1;
    return qnftpc_open(path);
  }

  static std::string err_;
  static fx::std_fixture fixture_;
  static std::string big_;
  static fx::ftpd_server srv_[2];
};

std::string RealThreads::err_;
fx::std_fixture RealThreads::fixture_;
std::string RealThreads::big_;
fx::ftpd_server RealThreads::srv_[2];

// Reads len bytes at off and compares them with the file; returns the time
// the read took in ms, or -1 when the bytes are wrong.
double timed_read(int h, const std::string &file, int64_t off, int len) {
  std::vector<char> b(static_cast<size_t>(len));
  clk::time_point t = clk::now();
  int n = qnftpc_read_at(h, off, b.data(), len);
  double ms = ms_since(t);
  // A read across the end is expected short: for a file of 100000 bytes, off 65536 and len 65536
  // give 34464. off must not exceed the file size, or the unsigned subtraction wraps.
  size_t want = std::min(size_t(len), file.size() - size_t(off));
  if (n != int(want) || memcmp(b.data(), file.data() + off, want) != 0)
    return -1;
  return ms;
}

TEST_F(RealThreads, PlaybackGoesOnWhileAnotherServerNeverAnswers) {
  for (bool fill : {false, true}) {
    SCOPED_TRACE(fill ? "backlog full" : "never greets");
    fx::silent_listener quiet;
    int port = quiet.open(fill);
    ASSERT_GT(port, 0);
    int h = open_on(0, "/big.bin");
    ASSERT_GT(h, 0) << qnftpc_last_error();
    std::atomic<bool> b_done{false};
    int b_rc = 0;
    std::string b_out;
    double b_ms = 0;
    std::thread b([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::vector<char> out(4096);
      clk::time_point t = clk::now();
      b_rc = qnftpc_list_json(settings_for(port).c_str(), "", out.data(),
                              int32_t(out.size()));
      b_ms = ms_since(t);
      b_out = out.data();
      b_done = true;
    });
    double worst = 0;
    int64_t off = 0;
    int reads = 0;
    while (!b_done) {
      double ms = timed_read(h, big_, off, k_chunk);
      ASSERT_GE(ms, 0) << "wrong bytes at " << off << ": "
                       << qnftpc_last_error();
      worst = std::max(worst, ms);
      off = (off + k_chunk) % (int64_t(big_.size()) - k_chunk);
      reads++;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    b.join();
    // Held up behind B's wait, a read would take most of its 1.5 s time-out
    // and only a few would fit in it; a busy machine (or a sanitizer) slows
    // each read far less than that.
    EXPECT_LT(worst, 700.0) << "over " << reads << " reads";
    EXPECT_GT(reads, 10);
    EXPECT_EQ(QNRCH_E_NETWORK, b_rc);
    EXPECT_GE(b_ms, 1400.0) << "B must have waited for its time-out";
    const char *k_want = fill ? "connect timed out after 1500 ms"
                              : "timed out waiting for the server";
    EXPECT_NE(std::string::npos, b_out.find(k_want)) << b_out;
    qnftpc_close(h);
  }
}

TEST_F(RealThreads, TwoThreadsStreamFromTwoServers) {
  const std::string small = fx::read_file(fixture_.dir + "/small.bin");
  int h0 = open_on(0, "/big.bin");
  int h1 = open_on(1, "/big.bin");
  ASSERT_GT(h0, 0);
  ASSERT_GT(h1, 0);
  std::atomic<int> bad{0};
  // Runs on both threads, so failures are counted in an atomic and checked after the joins.
  auto stream = [&](int h) {
    for (int64_t off = 0; off < int64_t(big_.size()); off += k_chunk)
      if (timed_read(h, big_, off, k_chunk) < 0) bad++;
  };
  std::thread a(stream, h0), b(stream, h1);
  a.join();
  b.join();
  EXPECT_EQ(0, bad.load());
  qnftpc_close(h0);
  qnftpc_close(h1);
}

TEST_F(RealThreads, ListingAndReadingOnOneServerAtOnce) {
  int h = open_on(0, "/big.bin");
  ASSERT_GT(h, 0);
  std::atomic<bool> stop{false};
  std::atomic<int> lists{0}, bad{0};
  std::thread lister([&] {
    std::vector<char> out(1 << 20);
    while (!stop) {
      std::string s = settings_for(srv_[0].port());
      if (qnftpc_list_json(s.c_str(), "sub", out.data(), int32_t(out.size())) <
          0)
        bad++;
      // Failed listings count too, so the read loop below still ends and bad reports them.
      lists++;
    }
  });
  // Reads during the listings: each one continues its own transfer.
  int reads = 0;
  // Goes on until there have been both 5 listings and 100 reads, so the two overlap whichever is
  // faster.
  for (int64_t off = 0; lists < 5 || reads < 100;
       off = (off + k_chunk) % (int64_t(big_.size()) - k_chunk)) {
    if (timed_read(h, big_, off, k_chunk) < 0) bad++;
    reads++;
  }
  // Must precede the join, as the lister loops until it sees this.
  stop = true;
  lister.join();
  EXPECT_EQ(0, bad.load()) << qnftpc_last_error();
  qnftpc_close(h);
}

}  // namespace
