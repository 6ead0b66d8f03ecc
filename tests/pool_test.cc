// pool_test.cc: transport selection, limits and the session pool, against
// a scripted server installed with qnftpc_set_transport.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine_state.h"
#include "qnftpc_internal.h"
#include "script_transport.h"

using qnftpc_test::login_replies;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

namespace {

// Both vectors are copies, so a caller may pass the temporary from login_replies() and no script
// is shared between calls. more goes behind v, which makes it the replies to what is sent after
// the login.
std::vector<std::string> with(std::vector<std::string> v,
                              std::vector<std::string> more) {
  v.insert(v.end(), more.begin(), more.end());
  return v;
}

// The pool, the handles, the current session and the limits belong to the engine, not to a test
// object. SetUp therefore installs a scripted transport for each test, and TearDown has to empty
// all of it again.
class Pool : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = qnftpc_test::limits();
    // The record with TLS is installed, because one of the keys below asks for an encrypted
    // session.
    rec_ = st_.record(true);
    ASSERT_EQ(0, qnftpc_set_transport(&rec_));
  }
  void TearDown() override {
    // The switch to sockets closes the pooled sessions through the scripted transport, so it must
    // run while st_ still exists and before the two counts are compared with 0.
    qnftpc_test::handles_close();
    qnftpc_use_sockets();
    EXPECT_EQ(0, st_.open_conns()) << "a connection was left open";
    EXPECT_EQ(0, qnftpc_test::pooled_count());
    qnftpc_test::set_limits(saved_);
  }
  // A pooled session of that key, given back at once: its reference.
  int get(const char *host, int port, const char *user, const char *pass,
          int tls, qnftpc::sess_ref *out) {
    // The engine lock is held for the lookup and, for a new key, the whole login. It is released
    // on return, so what the test keeps is a reference, not a lock on the session.
    qnftpc::mutex_guard g(&qnftpc_engine_lock);
    return qnftpc_test::pool_get_locked(host, port, user, pass, tls, out, msg_,
                                        sizeof msg_);
  }
  int pooled() const { return qnftpc_test::pooled_count(); }

  // Has to outlive every connection made through rec_, which SetUp fills from it.
  qnftpc_test::script_transport st_;
  qnftpc_transport rec_ = {};
  char msg_[512] = "";
  qnftpc_limits_t saved_ = {};
};

TEST_F(Pool, SameKeySharesASessionIgnoringHostCase) {
  st_.control(login_replies());
  qnftpc::sess_ref a = {}, b = {};
  ASSERT_EQ(0, get("FTP.Example.org", 21, "u", "pw1", 0, &a)) << msg_;
  // Read before the second call, because reuse stamps the same session again: if first is 9, both
  // the session and the clock must stand at 10 afterwards.
  uint64_t first = qnftpc_test::fact(a).lru;
  ASSERT_EQ(0, get("ftp.example.ORG", 21, "u", "pw1", 0, &b)) << msg_;
  EXPECT_EQ(a, b);
  EXPECT_EQ(1u, st_.used()) << "reuse costs no connection";
  EXPECT_EQ(first + 1, qnftpc_test::fact(a).lru);  // stamped on every hand-out
  EXPECT_EQ(qnftpc_test::lru_clock(), qnftpc_test::fact(a).lru);
  // Matching ignores case but rewrites nothing: the session keeps the host as the first caller
  // spelled it.
  EXPECT_STREQ("FTP.Example.org", qnftpc_test::held(a)->host);
}

TEST_F(Pool, AnyOtherKeyFieldGivesANewSession) {
  // In the order a TLS login reads them: greeting, AUTH TLS, USER, PASS, PBSZ, PROT, FEAT (refused
  // here), SYST and TYPE I.
  const std::vector<std::string> tls_login = {
      "220 hi\r\n",   "234 go\r\n", "331 pw\r\n", "230 ok\r\n", "200 PBSZ\r\n",
      "200 PROT\r\n", "500 x\r\n",  "215 X\r\n",  "200 I\r\n"};
  // Each row changes one field of the first session's key and leaves the other fields as they
  // were.
  const struct {
    const char *name;
    int port;
    const char *user;
    const char *pass;
    int tls;
  } k_cases[] = {
      {"password", 21, "u", "pw2", 0},
      {"port", 2121, "u", "pw1", 0},
      {"user", 21, "U", "pw1", 0},        // users compare byte for byte
      {"encryption", 21, "u", "pw1", 7},  // any non-zero tls counts as 1
  };
  st_.control(login_replies());
  qnftpc::sess_ref first = {};
  ASSERT_EQ(0, get("h", 21, "u", "pw1", 0, &first)) << msg_;
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.name);
    st_.control(c.tls ? tls_login : login_replies());
    qnftpc::sess_ref s = {};
    ASSERT_EQ(0, get("h", c.port, c.user, c.pass, c.tls, &s)) << msg_;
    EXPECT_NE(first, s);
    // No new login is scripted for this call, and the upper-case host must lead back to the
    // session made just above.
    qnftpc::sess_ref again = {};
    ASSERT_EQ(0, get("H", c.port, c.user, c.pass, c.tls, &again)) << msg_;
    EXPECT_EQ(s, again);
  }
  // One session for the first key and one for each of the four rows. The encryption row ran last,
  // so it sits at index 4, where the tls of 7 is stored as 1.
  EXPECT_EQ(5, pooled());
  EXPECT_EQ(1, qnftpc_test::held(qnftpc_test::pooled(4))->tls);
}

TEST_F(Pool, NinthKeyEvictsTheLeastRecentlyUsed) {
  qnftpc::sess_ref s[9] = {};
  for (int i = 0; i < 8; ++i) {
    // The added 221 answers the QUIT that an evicted session sends.
    st_.control(with(login_replies(), {"221 bye\r\n"}));
    std::string user = "u" + std::to_string(i);
    ASSERT_EQ(0, get("h", 21, user.c_str(), "pw", 0, &s[i])) << msg_;
  }
  EXPECT_EQ(8, pooled());
  // Touch session 0 again: session 1 becomes the least recently used.
  qnftpc::sess_ref again = {};
  ASSERT_EQ(0, get("h", 21, "u0", "pw", 0, &again));
  EXPECT_EQ(s[0], again);
  // Handle 6 and the current session refer to the session that is about to go, handle 7 to its
  // neighbour. That shows both that the right references are cleared and that others are left
  // alone.
  qnftpc_test::handle_attach(6, s[1], 100);
  qnftpc_test::handle_attach(7, s[2], 100);
  qnftpc_test::set_current(s[1]);
  st_.control(login_replies());
  ASSERT_EQ(0, get("h", 21, "u8", "pw", 0, &s[8])) << msg_;
  EXPECT_EQ(s[8], qnftpc_test::pooled(1)) << "the evicted slot is reused";
  // Connections are numbered in the order they were made, so conn(1) belongs to u1 and conn(0) to
  // u0, which was saved by the extra call.
  EXPECT_THAT(st_.conn(1).writes, Contains("QUIT"));
  EXPECT_THAT(st_.conn(0).writes, Not(Contains("QUIT")));
  EXPECT_TRUE(st_.conn(1).closed);
  EXPECT_EQ(qnftpc::sess_ref{}, qnftpc_test::handle_session(6))
      << "a handle of the evicted session is detached";
  EXPECT_TRUE(qnftpc_test::handle_open(6)) << "but stays open";
  EXPECT_EQ(s[2], qnftpc_test::handle_session(7));
  EXPECT_EQ(qnftpc::sess_ref{}, qnftpc_test::current());
  EXPECT_EQ(8, pooled());
}

TEST_F(Pool, FailedNinthLoginEvictsNoOne) {
  qnftpc::sess_ref s[8] = {};
  for (int i = 0; i < 8; ++i) {
    st_.control(login_replies());
    std::string user = "u" + std::to_string(i);
    ASSERT_EQ(0, get("h", 21, user.c_str(), "pw", 0, &s[i])) << msg_;
  }
  // A 421 in place of the greeting ends the login before any command is sent.
  st_.control({"421 too many users\r\n"});
  // Starts as a non-empty reference, so the check below proves that the failed call cleared it.
  qnftpc::sess_ref out = {9, 9};
  EXPECT_EQ(-4, get("h", 21, "u8", "pw", 0, &out));
  EXPECT_STREQ("greeting: 421 too many users", msg_);
  EXPECT_EQ(qnftpc::sess_ref{}, out);
  // The new login must succeed before room is made for it. With the opposite order one of these
  // eight would already be gone when the 421 arrives.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(s[i], qnftpc_test::pooled(i));
    EXPECT_EQ(1, qnftpc_test::held(s[i])->alive);
  }
  EXPECT_THAT(st_.commands, Not(Contains("QUIT")));
}

TEST_F(Pool, DeadPooledSessionLogsInAgainAndStaysOnFailure) {
  st_.control(login_replies());
  qnftpc::sess_ref a = {}, b = {};
  ASSERT_EQ(0, get("h", 21, "u", "pw", 0, &a)) << msg_;
  // The control channel broke during an earlier call.
  qnftpc_test::held(a)->alive = 0;
  // The dead session makes get() log in again; the refused connect then comes back as its result.
  st_.refused("Connection refused");
  EXPECT_EQ(-4, get("h", 21, "u", "pw", 0, &b));
  EXPECT_STREQ("connect h:21: Connection refused", msg_);
  EXPECT_EQ(a, qnftpc_test::pooled(0))
      << "a failed re-login leaves the session pooled";
  EXPECT_EQ(0, qnftpc_test::held(a)->alive);
  // The second attempt revives the session in place, so b equals a and older references stay
  // valid. No QUIT goes to the first connection, as it was already known to be broken.
  st_.control(login_replies());
  ASSERT_EQ(0, get("h", 21, "u", "pw", 0, &b)) << msg_;
  EXPECT_EQ(a, b);
  EXPECT_EQ(1, qnftpc_test::held(b)->alive);
  EXPECT_THAT(st_.conn(0).writes, Not(Contains("QUIT")));
}

TEST_F(Pool, StaleConnectionIsAnsweredWithARelogin) {
  // The server dropped the idle connection; the next command notices it.
  st_.control(with(login_replies(), {"421 Timeout.\r\n"}));
  qnftpc::sess_ref ref = {};
  ASSERT_EQ(0, get("h", 21, "u", "pw", 0, &ref)) << msg_;
  // The hold stays in a variable because the session pointer is used by several calls below.
  qnftpc::sess_hold s = qnftpc_test::held(ref);
  ASSERT_TRUE(s);
  int64_t size = 0;
  // The 421 is read as the answer to SIZE. It gives -4 and clears alive, which is how the loss of
  // an idle connection becomes known.
  EXPECT_EQ(-4, qnftpc_do_size(s.get(), "/f", &size, msg_, sizeof msg_));
  EXPECT_EQ(0, s->alive);
  st_.control(with(login_replies(), {"213 5\r\n"}));
  // Works on the same session object: the old connection is closed without a QUIT and the next
  // script answers the login, so the SIZE below gets its 213.
  ASSERT_EQ(0, qnftpc::relogin(s.get(), msg_, sizeof msg_)) << msg_;
  EXPECT_TRUE(st_.conn(0).closed);
  EXPECT_THAT(st_.conn(0).writes, Not(Contains("QUIT")));
  ASSERT_EQ(0, qnftpc_do_size(s.get(), "/f", &size, msg_, sizeof msg_)) << msg_;
  EXPECT_EQ(5, size);
}

TEST_F(Pool, ClearFreesEverySessionWithQuit) {
  for (int i = 0; i < 3; ++i) {
    st_.control(with(login_replies(), {"221 bye\r\n"}));
    qnftpc::sess_ref s = {};
    std::string user = "u" + std::to_string(i);
    ASSERT_EQ(0, get("h", 21, user.c_str(), "pw", 0, &s)) << msg_;
    if (i == 2) qnftpc_test::set_current(s);
  }
  {
    // Clearing runs under the engine lock, and the inner block gives the lock back before the
    // checks.
    qnftpc::mutex_guard g(&qnftpc_engine_lock);
    qnftpc_pool_clear();
  }
  EXPECT_EQ(0, pooled());
  EXPECT_EQ(qnftpc::sess_ref{}, qnftpc_test::current());
  for (int i = 0; i < 3; ++i)
    EXPECT_THAT(st_.conn(size_t(i)).writes, Contains("QUIT"));
  EXPECT_EQ(0, st_.open_conns());
}

// The current session and a handle refer to a pooled session, not to its
// slot: once the pool is emptied, a new session in the same slot is
// neither of theirs.
TEST_F(Pool, ReferencesToAnEmptiedPoolStayStale) {
  st_.control(with(login_replies(), {"221 bye\r\n"}));
  qnftpc::sess_ref a = {}, b = {};
  ASSERT_EQ(0, get("h", 21, "u", "pw", 0, &a)) << msg_;
  qnftpc_test::set_current(a);
  qnftpc_test::handle_attach(3, a, 100);
  {
    qnftpc::mutex_guard g(&qnftpc_engine_lock);
    qnftpc_pool_clear();
  }
  st_.control(login_replies());
  ASSERT_EQ(0, get("h", 21, "u", "pw", 0, &b)) << msg_;
  ASSERT_EQ(b, qnftpc_test::pooled(0));
  // With equal slots, a and b can differ only by what else a reference holds. That difference is
  // what makes the current session and handle 3 read as empty below.
  ASSERT_EQ(a.slot, b.slot) << "the same slot is used again";
  EXPECT_EQ(qnftpc::sess_ref{}, qnftpc_test::current());
  EXPECT_EQ(qnftpc::sess_ref{}, qnftpc_test::handle_session(3));
  EXPECT_TRUE(qnftpc_test::handle_open(3));
  char buf[8];
  // The handle is still open, so the read fails for want of a session and reports a network error
  // with its own text.
  EXPECT_EQ(QNRCH_E_NETWORK, qnftpc_read_at(3, 0, buf, sizeof buf));
  EXPECT_STREQ(
      "the handle's connection was closed (disconnect / transport change)",
      qnftpc_last_error());
}

TEST(SetLimits, ValidatesEveryField) {
  // No fixture restores the limits here, so they are saved now and put back at the end.
  const qnftpc_limits_t saved = qnftpc_test::limits();
  // -1 leaves a field as it is. Connect and io times start at 1, retries run from 0 to 100 and the
  // retry delay from 0 to 600000.
  const struct {
    int32_t c, io, r, d;
    int rc;
  } k_cases[] = {
      {-1, -1, -1, -1, 0},  {0, -1, -1, -1, -8},      {-2, -1, -1, -1, -8},
      {-1, 0, -1, -1, -8},  {-1, -2, -1, -1, -8},     {-1, -1, 101, -1, -8},
      {-1, -1, -2, -1, -8}, {-1, -1, -1, 600001, -8}, {-1, -1, -1, -2, -8},
      {-1, -1, 0, 0, 0},    {-1, -1, 100, 600000, 0}, {1, 1, -1, -1, 0},
      {5, 6, 200, 7, -8},  // one bad field changes nothing
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(testing::Message()
                 << c.c << "," << c.io << "," << c.r << "," << c.d);
    qnftpc_test::set_limits({10, 20, 3, 40});
    EXPECT_EQ(c.rc, qnftpc_set_limits(c.c, c.io, c.r, c.d));
    // Worked out per row: {1, 1, -1, -1} gives 1, 1, 3, 40, while the refused {5, 6, 200, 7} must
    // leave 10, 20, 3, 40.
    qnftpc_limits_t want = {10, 20, 3, 40};
    if (c.rc == 0) {
      if (c.c != -1) want.connect_ms = c.c;
      if (c.io != -1) want.io_ms = c.io;
      if (c.r != -1) want.retries = c.r;
      if (c.d != -1) want.retry_ms = c.d;
    }
    const qnftpc_limits_t got = qnftpc_test::limits();
    EXPECT_EQ(want.connect_ms, got.connect_ms);
    EXPECT_EQ(want.io_ms, got.io_ms);
    EXPECT_EQ(want.retries, got.retries);
    EXPECT_EQ(want.retry_ms, got.retry_ms);
  }
  qnftpc_test::set_limits(saved);
}

TEST_F(Pool, SetTransportRefusesIncompleteRecordsAndKeepsThePool) {
  st_.control(with(login_replies(), {"221 bye\r\n"}));
  qnftpc::sess_ref s = {};
  ASSERT_EQ(0, get("h", 21, "u", "pw", 0, &s)) << msg_;
  const qnftpc_transport *cur = qnftpc_transport_current();
  qnftpc_transport bad = st_.record(false);
  // Each of the three records is complete but for one field, so each refusal has a single cause.
  bad.abi = 0;
  EXPECT_EQ(-8, qnftpc_set_transport(&bad));
  bad = st_.record(false);
  bad.read = nullptr;
  EXPECT_EQ(-8, qnftpc_set_transport(&bad));
  bad = st_.record(false);
  bad.connect = nullptr;
  EXPECT_EQ(-8, qnftpc_set_transport(&bad));
  // The check comes before any change: the same transport pointer and the same live session are
  // still in place after three refusals.
  EXPECT_EQ(cur, qnftpc_transport_current());
  EXPECT_EQ(s, qnftpc_test::pooled(0));
  EXPECT_EQ(1, qnftpc_test::held(s)->alive);

  // A record without the optional operations is fine; it is copied, so the
  // caller's record may go away, and every pooled session is closed.
  {
    qnftpc_transport minimal = st_.record(false);
    minimal.peer_ip = nullptr;
    minimal.abi = 42;
    EXPECT_EQ(0, qnftpc_set_transport(&minimal));
    // If the engine had kept the pointer, the abi read below would be 0 instead of 42.
    memset(&minimal, 0, sizeof minimal);
  }
  EXPECT_EQ(0, pooled());
  EXPECT_THAT(st_.conn(0).writes, Contains("QUIT"));
  EXPECT_EQ(42u, qnftpc_transport_current()->abi);
  st_.control(login_replies());
  ASSERT_EQ(0, get("h", 21, "u", "pw", 0, &s)) << msg_;
  EXPECT_STREQ("h", qnftpc_test::held(s)->peer)
      << "no peer_ip: the host stands in";
}

TEST_F(Pool, UseSocketsClosesTheSessionsEveryTime) {
  st_.control(with(login_replies(), {"221 bye\r\n"}));
  qnftpc::sess_ref s = {};
  ASSERT_EQ(0, get("h", 21, "u", "pw", 0, &s)) << msg_;
  EXPECT_EQ(0, qnftpc_use_sockets());
  EXPECT_EQ(0, pooled());
  EXPECT_EQ(qnftpc_sock_transport(), qnftpc_transport_current());
  EXPECT_THAT(st_.conn(0).writes, Contains("QUIT"));
  EXPECT_EQ(0, qnftpc_set_transport(nullptr));  // NULL acts as sockets
  EXPECT_EQ(qnftpc_sock_transport(), qnftpc_transport_current());

  // A switch to the same transport still drops every session.
  ASSERT_EQ(0, qnftpc_set_transport(&rec_));
  // No answer to QUIT is scripted this time, and the pool must still come out empty.
  st_.control(login_replies());
  ASSERT_EQ(0, get("h", 21, "u", "pw", 0, &s)) << msg_;
  ASSERT_EQ(0, qnftpc_set_transport(&rec_));
  EXPECT_EQ(0, pooled());
}

}  // namespace
