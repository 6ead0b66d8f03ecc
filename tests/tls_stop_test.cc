// tls_stop_test.cc: stopping calls blocked inside the TLS companion's
// waits: a control handshake the server never answers (cut short by a
// transport switch, the only stop that reaches a login, which then starts
// again on the new transport), and a read's waits over TLS (a data
// handshake, a reply, data after the handshake, a data connect), each
// stopped by qnftpc_close, qnftpc_disconnect and a switch long before the
// io time-out, with the transport usable afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine_state.h"
#include "qnftpc.h"
#include "qnftpc_internal.h"
#include "qnftpc_tls.h"
#include "tls_support.h"

namespace {

namespace fx = qnftpc_test;

constexpr int32_t k_long_ms = 20000;  // every wait
constexpr int64_t k_bound_ms = 2000;  // a call back this soon was cut short

enum stop_by { k_close, k_disconnect, k_switch };
const char *const k_by_name[] = {"qnftpc_close", "qnftpc_disconnect",
                                 "transport switch"};

class TlsStop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new fx::tls_pki;
    pki_err_ = new std::string(fx::make_pki(pki_));
  }
  static void TearDownTestSuite() {
    fx::remove_pki(pki_);
    delete pki_;
    delete pki_err_;
  }
  void SetUp() override {
    ASSERT_EQ("", *pki_err_);
    ASSERT_EQ(0, qnftpc_set_limits(k_long_ms, k_long_ms, 3, 10));
    qnftpc_tls_options o = {QNFTPC_TLS_ABI, nullptr, nullptr, nullptr, 0};
    o.ca_file = pki_->ca_file.c_str();
    char err[256] = "";
    t_ = qnftpc_tls_new(&o, err, sizeof err);
    ASSERT_NE(nullptr, t_) << err;
    ASSERT_EQ(0, qnftpc_set_transport(t_));
  }
  void TearDown() override {
    qnftpc_test::engine_reset();  // closes what the pool holds before the free
    if (t_) qnftpc_tls_free(t_);
    srv_.stop();
  }
  std::string start(bool stall_control, int stall_retr) {
    fx::tls_ftpd_options o;
    o.cert = &pki_->good;
    o.stall = stall_control;
    o.stall_retr = stall_retr;
    return srv_.start(o);
  }
  int connect() {
    return qnftpc_connect("127.0.0.1", srv_.port(), "alice", "Secret-pw-9", 1);
  }

  static fx::tls_pki *pki_;
  static std::string *pki_err_;
  qnftpc_transport *t_ = nullptr;
  fx::tls_ftpd srv_;
};

fx::tls_pki *TlsStop::pki_ = nullptr;
std::string *TlsStop::pki_err_ = nullptr;

TEST_F(TlsStop, SwitchEndsALoginInAStalledHandshake) {
  ASSERT_EQ("", start(true, 0));
  std::atomic<int64_t> done_at{0};
  int rc = 0;
  std::string err;
  std::thread t([&] {
    rc = connect();
    err = qnftpc_last_error();
    done_at = qnftpc_mono_ms();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(0, done_at.load()) << err;
  int64_t t0 = qnftpc_mono_ms();
  // The login starts again on the new transport: the simulated server,
  // which answers at once.
  qnftpc_use_fake();
  t.join();
  EXPECT_LT(done_at - t0, k_bound_ms);
  EXPECT_EQ(1, qnftpc_fake_calls("AUTH")) << rc << " " << err;
}

TEST_F(TlsStop, EveryWaitOfAReadEndsAtOnce) {
  const struct {
    const char *name;
    int stall;  // tls_ftpd_options::stall_retr
  } k_waits[] = {
      {"data handshake never answered", 1},
      {"no reply to RETR over TLS", 2},
      {"data silent after its handshake", 3},
      {"data connect to a full backlog", 4},
  };
  for (const auto &w : k_waits)
    for (stop_by how : {k_close, k_disconnect, k_switch}) {
      SCOPED_TRACE(std::string(w.name) + ", stopped by " + k_by_name[how]);
      srv_.stop();
      ASSERT_EQ("", start(false, w.stall));
      ASSERT_EQ(0, qnftpc_set_transport(t_));
      ASSERT_EQ(0, connect()) << qnftpc_last_error();
      int h = qnftpc_open("/f.bin");
      ASSERT_GT(h, 0) << qnftpc_last_error();
      std::atomic<int64_t> done_at{0};
      int rc = 0;
      std::string err;
      std::thread t([&] {
        std::vector<char> buf(65536);
        rc = qnftpc_read_at(h, 0, buf.data(), int(buf.size()));
        err = qnftpc_last_error();
        done_at = qnftpc_mono_ms();
      });
      // Time for the read to reach its wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ASSERT_EQ(0, done_at.load()) << err;
      int64_t t0 = qnftpc_mono_ms();
      if (how == k_close) {
        qnftpc_close(h);
      } else if (how == k_disconnect) {
        qnftpc_disconnect();
      } else {
        qnftpc_use_sockets();
      }
      t.join();
      EXPECT_EQ(QNRCH_E_NETWORK, rc);
      const char *words = how == k_close ? "handle closed during the read"
                          : how == k_disconnect ? "qnftpc_disconnect"
                                                : "transport change";
      EXPECT_NE(std::string::npos, err.find(words)) << err;
      EXPECT_LT(done_at - t0, k_bound_ms);
      // The transport goes on working: a listing over TLS, on the same
      // session after a close, on a new login otherwise.
      if (how == k_switch) {
        ASSERT_EQ(0, qnftpc_set_transport(t_));
      }
      if (how != k_close) {
        ASSERT_EQ(0, connect()) << qnftpc_last_error();
      }
      if (w.stall == 4) {  // its every EPSV names the full listener
        srv_.stop();
        ASSERT_EQ("", start(false, 0));
        ASSERT_EQ(0, connect()) << qnftpc_last_error();
      }
      EXPECT_EQ(2, qnftpc_list("/")) << qnftpc_last_error();
      qnftpc_close(h);
      qnftpc_disconnect();
    }
}

}  // namespace
