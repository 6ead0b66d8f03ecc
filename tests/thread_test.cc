// Several host threads at once on the simulated server: the pool's busy
// rule (a second session per server, waits bounded by the io time-out,
// eviction of idle sessions only), disconnect and transport switches while
// another thread works, limits fixed per operation, a host transport called
// one operation at a time, and a mixed run of every engine call with every
// byte checked, with and without cut transfers.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_state.h"
#include "fake_support.h"
#include "qnftpc.h"
#include "qnftpc_internal.h"

namespace {

constexpr const char *k_user = "fakeuser";
constexpr const char *k_pass = "mock-gatecode-9";
constexpr int64_t k_sizes[] = {300000, 1 << 20, 5000, 70001};

std::string file_name(int i) { return "/m/f" + std::to_string(i) + ".bin"; }

class Threads : public ::testing::Test {
 protected:
  void SetUp() override {
    qnftpc_use_fake();
    qnftpc_fake_reset();
    ASSERT_EQ(0, qnftpc_set_limits(2000, 2000, 3, 1));
    for (int i = 0; i < 4; i++)
      ASSERT_EQ(0, qnftpc_fake_add(file_name(i).c_str(), 0, k_sizes[i],
                                   1700000000, nullptr));
  }
  void TearDown() override { qnftpc_test::engine_reset(); }

  // Takes a session of host for the calling thread, as an operation does.
  static qnftpc::sess_hold take(const char *host, int *rc = nullptr) {
    char msg[512] = "";
    qnftpc::sess_hold s;
    qnftpc::mutex_guard g(&qnftpc_engine_lock);
    int r = qnftpc::pool_take(host, 21, k_user, k_pass, 0, &s, msg, sizeof msg);
    if (rc) *rc = r;
    return s;
  }
  static int pooled() { return qnftpc_test::pooled_count(); }
};

// A thread that holds a session until told to give it back.
struct holder {
  std::atomic<qnftpc::sess_ref> s{qnftpc::sess_ref{}};
  std::atomic<bool> go{false};
  std::thread t;
  explicit holder(const char *host) {
    t = std::thread([this, host] {
      char msg[512];
      qnftpc::sess_hold got;
      qnftpc_test::pool_get(host, 21, k_user, k_pass, 0, &got, msg, sizeof msg);
      s = qnftpc_test::ref_of(got);
      while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      got.release();
    });
    while (!s.load().slot)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void release() {
    go = true;
    t.join();
  }
};

TEST_F(Threads, BusySessionGetsASecondOneThenCallersWait) {
  holder a("h1");
  qnftpc::sess_hold b = take("h1");
  ASSERT_TRUE(b);
  EXPECT_NE(a.s.load(), qnftpc_test::ref_of(b))
      << "another thread's session is never shared";
  EXPECT_EQ(2, qnftpc_fake_calls("USER"));
  // Both busy: a third caller waits, and gets the first one given back.
  std::atomic<qnftpc::sess_ref> c{qnftpc::sess_ref{}};
  std::thread t([&] { c = qnftpc_test::ref_of(take("h1")); });  // given back
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(qnftpc::sess_ref{}, c.load()) << "a third session was opened";
  a.release();
  t.join();
  EXPECT_EQ(a.s.load(), c.load());
  EXPECT_EQ(2, qnftpc_fake_calls("USER"));
  b.release();
}

TEST_F(Threads, WaitForABusySessionEndsWithTheIoTimeOut) {
  ASSERT_EQ(0, qnftpc_set_limits(-1, 100, -1, -1));
  holder a("h1");
  holder b("h1");
  int rc = 0;
  char msg[512] = "";
  std::thread t([&] {  // from a third thread: a and b are busy to it
    qnftpc::sess_hold s;
    qnftpc::mutex_guard g(&qnftpc_engine_lock);
    rc = qnftpc::pool_take("h1", 21, k_user, k_pass, 0, &s, msg, sizeof msg);
    s.release_locked();
  });
  t.join();
  EXPECT_EQ(QNRCH_E_NETWORK, rc);
  EXPECT_STREQ("all connections to h1:21 are busy", msg);
  a.release();
  b.release();
}

TEST_F(Threads, RefusedExtraLoginWaitsForTheBusySession) {
  holder a("h1");
  // The server takes no more connections (as with 421 per address).
  ASSERT_EQ(0, qnftpc_fake_set("connect", "refuse"));
  std::atomic<qnftpc::sess_ref> c{qnftpc::sess_ref{}};
  std::thread t([&] { c = qnftpc_test::ref_of(take("h1")); });  // given back
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(qnftpc::sess_ref{}, c.load());
  a.release();
  t.join();
  EXPECT_EQ(a.s.load(), c.load());
}

TEST_F(Threads, FullPoolEvictsOnlyIdleSessionsAndWaitsWhenAllAreBusy) {
  ASSERT_EQ(0, qnftpc_set_limits(-1, 300, -1, -1));
  std::vector<std::unique_ptr<holder>> hs;
  for (int i = 0; i < 7; i++)
    hs.push_back(std::make_unique<holder>(("b" + std::to_string(i)).c_str()));
  // Given back at once.
  const qnftpc::sess_ref idle = qnftpc_test::ref_of(take("idle"));
  EXPECT_EQ(8, pooled());
  // The ninth server replaces the one idle session.
  std::thread([&] {
    qnftpc::sess_hold s = take("ninth");
    EXPECT_TRUE(s);
    for (int i = 0; i < k_pool_size; i++)
      EXPECT_NE(idle, qnftpc_test::pooled(i));
    // All eight busy now: a tenth waits, then fails with its time-out.
    std::thread([] {
      int rc = 0;
      EXPECT_FALSE(take("tenth", &rc));
      EXPECT_EQ(QNRCH_E_NETWORK, rc);
    }).join();
    s.release();
  }).join();
  for (auto &h : hs) h->release();
  EXPECT_EQ(8, pooled());
}

TEST_F(Threads, DisconnectWhileAnotherThreadUsesTheSession) {
  ASSERT_EQ(0, qnftpc_connect("h1", 21, k_user, k_pass, 0));
  int h = qnftpc_open(file_name(0).c_str());
  ASSERT_GT(h, 0) << qnftpc_last_error();
  holder a("h1");  // the current session, held by another thread
  ASSERT_EQ(qnftpc_test::current(), a.s.load());
  qnftpc_disconnect();  // returns at once; the session goes when given back
  EXPECT_EQ(0, qnftpc_fake_calls("QUIT"));
  char b[16];
  EXPECT_EQ(QNRCH_E_NETWORK, qnftpc_read_at(h, 0, b, sizeof b));
  a.release();
  EXPECT_EQ(1, qnftpc_fake_calls("QUIT"));
  EXPECT_EQ(0, pooled());
  qnftpc_close(h);
}

TEST_F(Threads, TransportSwitchWaitsForBusySessions) {
  holder a("h1");
  std::atomic<bool> switched{false};
  std::thread t([&] {
    qnftpc_use_fake();
    switched = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(switched.load());
  a.release();
  t.join();
  EXPECT_EQ(0, pooled());
  EXPECT_EQ(1, qnftpc_fake_calls("QUIT"));
}

// A hold knows the thread that took it: given back from another thread,
// the session is idle again, not left marked as in use.
TEST_F(Threads, AHoldGivenBackByAnotherThreadFreesItsSession) {
  qnftpc::sess_hold s;
  std::thread([&] { s = take("h1"); }).join();
  ASSERT_TRUE(s);
  EXPECT_FALSE(qnftpc_test::pooled_idle("h1"));
  s.release();
  EXPECT_FALSE(s);
  EXPECT_TRUE(qnftpc_test::pooled_idle("h1"));
}

TEST_F(Threads, AnOperationKeepsTheLimitsItStartedWith) {
  qnftpc::sess_hold s = take("h1");
  ASSERT_TRUE(s);
  ASSERT_EQ(0, qnftpc_set_limits(1111, 2222, -1, -1));
  EXPECT_EQ(2000, s->lim.io_ms);
  qnftpc_sess_drop(s.get(), 1);  // the QUIT's short wait stays in the session
  EXPECT_EQ(2000, s->lim.io_ms);
  EXPECT_EQ(2222, qnftpc_test::limits().io_ms);
  s.release();
}

// Counts calls into the host transport that overlap.
std::atomic<int> g_inside{0}, g_most{0};
const qnftpc_transport *g_base = nullptr;

struct overlap_guard {
  overlap_guard() {
    int n = ++g_inside;
    int m = g_most;
    while (n > m && !g_most.compare_exchange_weak(m, n)) {
    }
    std::this_thread::yield();
  }
  ~overlap_guard() { --g_inside; }
};

TEST_F(Threads, HostTransportIsCalledOneOperationAtATime) {
  g_base = qnftpc_fake_transport();
  qnftpc_transport t = *g_base;
  t.connect = [](void *c, const char *h, int p, int ms, void **o, char *e,
                 size_t en) {
    overlap_guard g;
    return g_base->connect(c, h, p, ms, o, e, en);
  };
  t.read = [](void *c, void *k, void *b, int n, int ms) {
    overlap_guard g;
    return g_base->read(c, k, b, n, ms);
  };
  t.write = [](void *c, void *k, const void *b, int n, int ms) {
    overlap_guard g;
    return g_base->write(c, k, b, n, ms);
  };
  ASSERT_EQ(0, qnftpc_set_transport(&t));
  std::vector<std::thread> ts;
  std::atomic<int> bad{0};
  for (int i = 0; i < 4; i++)
    ts.emplace_back([&, i] {
      std::string settings = "{\"HostName\":\"h" + std::to_string(i) +
                             "\",\"UserName\":\"fakeuser\",\"Password\":"
                             "\"mock-gatecode-9\",\"Path\":\"/m\"}";
      std::vector<char> out(65536);
      for (int k = 0; k < 20; k++)
        if (qnftpc_list_json(settings.c_str(), "", out.data(),
                             int32_t(out.size())) < 0)
          bad++;
    });
  for (auto &th : ts) th.join();
  EXPECT_EQ(0, bad.load());
  EXPECT_EQ(1, g_most.load());
  EXPECT_EQ(4, pooled()) << "the sessions themselves ran side by side";
  // A record that declares itself safe on several connections (abi 2) is
  // called as it is, without the lock.
  t.abi = 2;
  ASSERT_EQ(0, qnftpc_set_transport(&t));
  EXPECT_EQ(t.read, qnftpc_transport_current()->read);
}

// 8 threads mix every engine call on three servers for a while; every byte
// read is compared with the file, every failure must be one a concurrent
// caller can cause, and the pool never holds three sessions of one server.
struct mix_case {
  const char *name;
  const char *drop_after;  // cut every transfer after this many bytes
  const char *drop_style;
};

TEST_F(Threads, MixedCallsOnAFewServersKeepEveryByteRight) {
  const mix_case k_cases[] = {
      {"no faults", nullptr, nullptr},
      {"cut transfers", "70000", nullptr},
      {"clean cuts", "50000", "fin"},
  };
  for (const mix_case &mc : k_cases) {
    SCOPED_TRACE(mc.name);
    ASSERT_EQ(0, qnftpc_fake_set("drop_after", mc.drop_after));
    ASSERT_EQ(0, qnftpc_fake_set("drop_times", mc.drop_after ? "-1" : nullptr));
    ASSERT_EQ(0, qnftpc_fake_set("drop_style", mc.drop_style));
    std::atomic<int> bad{0}, bytes{0};
    std::atomic<bool> stop{false};
    std::mutex first_mu;
    std::string first;  // the first failure, for the report
    auto note = [&](const std::string &what) {
      std::lock_guard<std::mutex> g(first_mu);
      if (first.empty()) first = what + ": " + qnftpc_last_error();
    };
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; t++) {
      ts.emplace_back([&, t] {
        uint64_t x = 0x9e3779b97f4a7c15ull * uint64_t(t + 1);
        auto next = [&x](uint64_t n) {
          x = x * 6364136223846793005ull + 1442695040888963407ull;
          return (x >> 33) % n;
        };
        std::vector<int> hs;
        std::vector<int> files;
        std::vector<char> got(100000);
        while (!stop) {
          std::string host = "s" + std::to_string(next(3));
          switch (next(12)) {
            case 0: {
              int rc = qnftpc_connect(host.c_str(), 21, k_user, k_pass, 0);
              if (rc != 0 && rc != QNRCH_E_NETWORK) {
                bad++;
                note("call 1");
              }
              break;
            }
            case 1: {
              int rc = qnftpc_list("/m");
              if (rc != 4 && rc != QNFTPC_E_ARG && rc != QNRCH_E_NETWORK) {
                bad++;
                note("call 2");
              }
              break;
            }
            case 2: {
              std::string settings = "{\"HostName\":\"" + host +
                                     "\",\"UserName\":\"fakeuser\","
                                     "\"Password\":\"mock-gatecode-9\","
                                     "\"Path\":\"/m\"}";
              std::vector<char> out(65536);
              int rc = qnftpc_list_json(settings.c_str(), "", out.data(),
                                        int32_t(out.size()));
              if (rc >= 0 ? !strstr(out.data(), "f3.bin")
                          : rc != QNRCH_E_NETWORK) {
                bad++;
                note("call 3");
              }
              break;
            }
            case 3:
            case 4: {
              if (hs.size() >= 4) break;
              int f = int(next(4));
              int h = qnftpc_open(file_name(f).c_str());
              if (h > 0) {
                if (qnftpc_size(h) != k_sizes[f]) {
                  bad++;
                  note("call 4");
                }
                hs.push_back(h);
                files.push_back(f);
              } else if (h != QNFTPC_E_ARG && h != QNRCH_E_NETWORK) {
                {
                  bad++;
                  note("call 5");
                }
              }
              break;
            }
            case 5:
              if (!hs.empty()) {
                qnftpc_close(hs.back());
                hs.pop_back();
                files.pop_back();
              }
              break;
            case 6:
              if (next(8) == 0) qnftpc_disconnect();
              break;
            case 7:
              qnftpc_set_limits(-1, next(2) ? 2000 : 3000, -1, -1);
              break;
            default: {
              if (hs.empty()) break;
              size_t i = next(hs.size());
              int64_t size = k_sizes[files[i]];
              int64_t off = int64_t(next(uint64_t(size) + 10));
              int len = 1 + int(next(got.size()));
              int n = qnftpc_read_at(hs[i], off, got.data(), len);
              if (n < 0) {
                // A handle whose session another thread released.
                if (n != QNRCH_E_NETWORK) {
                  bad++;
                  note("call 6");
                }
                break;
              }
              std::string want = fake_support::expected(
                  file_name(files[i]).c_str(), off, size_t(len));
              // Fewer bytes than asked for: the retries ran out after some
              // bytes came (they win over the error).
              if (size_t(n) > want.size() || (n == 0 && !want.empty()) ||
                  memcmp(got.data(), want.data(), size_t(n)) != 0) {
                bad++;
                note("read " + std::to_string(n) + " of " +
                     std::to_string(want.size()) + " at " +
                     std::to_string(off));
              }
              bytes += n;
            }
          }
        }
        for (int h : hs) qnftpc_close(h);
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop = true;
    for (auto &th : ts) th.join();
    EXPECT_EQ(0, bad.load()) << first;
    EXPECT_GT(bytes.load(), 0);
    for (const char *host : {"s0", "s1", "s2"})
      EXPECT_LE(qnftpc_test::pooled_with_host(host), 2) << host;
    qnftpc_disconnect();
    qnftpc_use_fake();  // empties the pool for the next case
  }
}

}  // namespace
