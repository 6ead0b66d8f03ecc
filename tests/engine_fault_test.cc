// Fault loop over the flat session API and ranged reads: the simulated
// server behind a transport that fails its Nth call, for N = 1, 2, ...
// until a run completes with no fault injected. Every run must end in
// clean results (bytes that are delivered are the right bytes, failures
// carry a message), leak nothing, and leave the pool usable.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <yyjson.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine_state.h"
#include "qnftpc.h"
#include "qnftpc_internal.h"

namespace {

constexpr const char *k_user = "fakeuser";
constexpr const char *k_pass = "mock-gatecode-9";
constexpr int64_t k_big = 3 << 20;

// Transport calls happen under the engine lock, on the test's own thread.
struct fault_state {
  const qnftpc_transport *inner;
  int calls;
  int fail_at;  // 0: never
  int read_rc;  // what the failing read returns: -1 error, -2 time-out, 0 end
  bool fired;
};
fault_state g_fs;

bool hit() {
  if (++g_fs.calls != g_fs.fail_at) return false;
  g_fs.fired = true;
  return true;
}

int w_connect(void *, const char *host, int port, int timeout_ms, void **conn,
              char *err, size_t errcap) {
  if (hit()) {
    *conn = nullptr;
    snprintf(err, errcap, "injected fault");
    return -1;
  }
  return g_fs.inner->connect(g_fs.inner->ctx, host, port, timeout_ms, conn, err,
                             errcap);
}
int w_write(void *, void *conn, const void *buf, int len, int timeout_ms) {
  if (hit()) return -1;
  return g_fs.inner->write(g_fs.inner->ctx, conn, buf, len, timeout_ms);
}
int w_read(void *, void *conn, void *buf, int cap, int timeout_ms) {
  if (hit()) return g_fs.read_rc;
  return g_fs.inner->read(g_fs.inner->ctx, conn, buf, cap, timeout_ms);
}
void w_close(void *, void *conn) { g_fs.inner->close(g_fs.inner->ctx, conn); }
int w_peer_ip(void *, void *conn, char *out, size_t cap) {
  return g_fs.inner->peer_ip(g_fs.inner->ctx, conn, out, cap);
}

const qnftpc_transport k_faulty = {1,         nullptr, w_connect,
                                   w_write,   w_read,  w_close,
                                   w_peer_ip, nullptr, nullptr};

class EngineFaultTest : public ::testing::Test {
 protected:
  void SetUp() override { g_fs = {qnftpc_fake_transport(), 0, 0, -1, false}; }
  void TearDown() override { qnftpc_test::engine_reset(); }
};

// A failure is a known negative code with a message; a success has none.
::testing::AssertionResult clean(int rc) {
  const char *err = qnftpc_last_error();
  if (rc >= 0 && *err)
    return ::testing::AssertionFailure() << "success with error " << err;
  if (rc < 0 && (rc < QNFTPC_E_ARG || !*err))
    return ::testing::AssertionFailure()
           << "failure " << rc << " \"" << err << "\"";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult read_checked(int h, int64_t off, int len) {
  int want = int(std::min<int64_t>(len, k_big - off));
  std::vector<char> got(static_cast<size_t>(len)),
      exp(static_cast<size_t>(len));
  int n = qnftpc_read_at(h, off, got.data(), len);
  if (!clean(n)) return clean(n) << " reading at " << off;
  if (n > want || (n == 0 && want > 0))  // a spurious end of file is a lie
    return ::testing::AssertionFailure() << n << " bytes at " << off;
  if (n > 0) {
    qnftpc_fake_expect("/big.bin", off, exp.data(), n);
    if (memcmp(got.data(), exp.data(), size_t(n)) != 0)
      return ::testing::AssertionFailure() << "wrong bytes at " << off;
  }
  return ::testing::AssertionSuccess();
}

// Everything a player does, with whatever failures the transport makes.
void scenario() {
  int rc = qnftpc_connect("files.test", 21, k_user, k_pass, 0);
  ASSERT_TRUE(clean(rc));
  if (rc != 0) return;
  rc = qnftpc_list("/music");
  ASSERT_TRUE(clean(rc));
  if (rc < 0)
    EXPECT_EQ(nullptr, qnftpc_item_json(0));
  else
    EXPECT_EQ(2, rc);
  int h = qnftpc_open("/big.bin");
  ASSERT_TRUE(clean(h));
  if (h > 0) {
    EXPECT_EQ(k_big, qnftpc_size(h));
    const struct {
      int64_t off;
      int len;
    } k_reads[] = {{0, 4096}, {4096, 4096},      {100000, 30000},
                   {0, 4096}, {k_big - 10, 100}, {k_big, 100}};
    for (const auto &r : k_reads) EXPECT_TRUE(read_checked(h, r.off, r.len));
    qnftpc_close(h);
  }
  const char *j = qnftpc_session_json();
  yyjson_doc *d = yyjson_read(j, strlen(j), 0);
  EXPECT_NE(nullptr, d) << j;
  yyjson_doc_free(d);
  rc = qnftpc_list("/");
  ASSERT_TRUE(clean(rc));
}

TEST_F(EngineFaultTest, EveryTransportCallFailingOnceGivesCleanResults) {
  const struct {
    int retries, read_rc;
  } k_sweeps[] = {{0, -1}, {3, -1}, {0, -2}, {0, 0}, {3, 0}};
  for (const auto &sw : k_sweeps) {
    int retries = sw.retries;
    g_fs.read_rc = sw.read_rc;
    SCOPED_TRACE(std::to_string(retries) + " retries, reads fail with " +
                 std::to_string(sw.read_rc));
    bool completed = false;
    for (int n = 1; n <= 3000 && !completed; n++) {
      SCOPED_TRACE("fault at call " + std::to_string(n));
      g_fs.fail_at = 0;
      ASSERT_EQ(0, qnftpc_set_transport(&k_faulty));  // an empty pool
      qnftpc_fake_reset();
      ASSERT_EQ(0, qnftpc_fake_add("/big.bin", 0, k_big, 1700000000, nullptr));
      ASSERT_EQ(0,
                qnftpc_fake_add("/music/a.mp3", 0, 1234, 1700000000, nullptr));
      ASSERT_EQ(0, qnftpc_fake_add("/music/b.mp3", 0, 99, 1700000000, nullptr));
      ASSERT_EQ(0, qnftpc_set_limits(1000, 1000, retries, 0));
      g_fs.calls = 0;
      g_fs.fail_at = n;
      g_fs.fired = false;
      scenario();
      completed = !g_fs.fired;

      // The pool must still serve the same key, whatever state it was left in.
      g_fs.fail_at = 0;
      ASSERT_EQ(0, qnftpc_connect("files.test", 21, k_user, k_pass, 0))
          << qnftpc_last_error();
      EXPECT_EQ(2, qnftpc_list("/music")) << qnftpc_last_error();
      int h = qnftpc_open("/big.bin");
      ASSERT_GT(h, 0) << qnftpc_last_error();
      EXPECT_TRUE(read_checked(h, 5000, 20000));
      qnftpc_close(h);
      for (int i = 1; i <= k_max_handles; i++) qnftpc_close(i);
      qnftpc_disconnect();
      if (HasFatalFailure()) return;
    }
    EXPECT_TRUE(completed);
  }
}

}  // namespace
