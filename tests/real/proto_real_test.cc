// The protocol layer against real servers: vsftpd (LIST only), proftpd and
// pure-ftpd (both MLSD), each started once per suite on 127.0.0.1 and
// serving the standard fixture. The tests assert what a user of the library
// sees (names, kinds, sizes, bytes, result codes, a session that stays
// usable), never the servers' wording.
#include <gtest/gtest.h>
#include <pthread.h>
#include <string.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <string>

#include "engine_state.h"
#include "qnftpc_internal.h"
#include "real_servers.h"

namespace {

using qnftpc_test::first_diff;
using qnftpc_test::ftpd;
namespace fx = qnftpc_test;

std::string wire(const char *rel) { return std::string("/") + rel; }

// One suite per idle time-out, each with its own servers. Every test holds
// the engine lock, as every caller of the protocol functions does, and
// leaves an empty pool behind.
template <int IdleS>
class RealProtoT : public ::testing::TestWithParam<ftpd> {
 protected:
  static void SetUpTestSuite() {
    st_ = new fx::suite_servers;
    st_->init();
    // Small limits: a test that goes wrong waits seconds, not minutes.
    qnftpc_set_limits(3000, 5000, 0, 0);
  }
  static void TearDownTestSuite() {
    st_->finish();
    delete st_;
    st_ = nullptr;
    qnftpc_set_limits(10000, 30000, 3, 1000);
  }

  void SetUp() override {
    ASSERT_EQ("", st_->err);
    ASSERT_EQ("", st_->ensure(GetParam(), IdleS));
    set_up_ = true;
  }
  void TearDown() override {
    if (!set_up_) return;
    qnftpc::mutex_guard g(&qnftpc_engine_lock);
    qnftpc_pool_clear();
    set_up_ = false;
  }

  fx::ftpd_server &srv() { return st_->srv[int(GetParam())]; }
  std::string disk(const char *rel) {
    return fx::read_file(st_->fixture.dir + "/" + rel);
  }
  int64_t fixture_mtime() const { return st_->fixture.mtime; }

  // A logged-in session from the pool, keyed on this suite's server, held
  // by the calling thread.
  int get(qnftpc::sess_hold *s, const char *pass = fx::k_real_pass) {
    msg_[0] = '\0';
    return qnftpc_test::pool_get("127.0.0.1", srv().port(), fx::k_real_user,
                                 pass, 0, s, msg_, sizeof msg_);
  }

  // Retrieves path from off to the end into *out. Returns 0 once the
  // server confirmed the end, else the first failure.
  int fetch(qnftpc_sess *s, const std::string &path, int64_t off,
            std::string *out) {
    out->clear();
    int rc = qnftpc_start_retr(s, path.c_str(), off, 1, msg_, sizeof msg_);
    if (rc != 0) return rc;
    return drain(s, out);
  }
  int drain(qnftpc_sess *s, std::string *out) {
    static char buf[65536];
    for (int i = 0; i < 1000000; i++) {
      int n = qnftpc_xfer_read(s, buf, int(sizeof buf), msg_, sizeof msg_);
      if (n <= 0) return n;
      out->append(buf, size_t(n));
    }
    return -100;  // never ends: a fault of its own
  }

  // The session answers a command with that command's own reply.
  void expect_answers(qnftpc_sess *s) {
    int64_t size = -1;
    EXPECT_EQ(0, qnftpc_do_size(s, wire(fx::k_fx_small).c_str(), &size, msg_,
                                sizeof msg_))
        << msg_;
    EXPECT_EQ(fx::k_fx_small_size, size);
  }

  // The entries of a listing a user would see, by raw name.
  std::map<std::string, qnftpc_entry> visible(const qnftpc_entries &es) {
    std::map<std::string, qnftpc_entry> m;
    for (size_t i = 0; i < es.n; i++)
      if (!qnftpc_hidden(es.v[i].raw)) m[es.v[i].raw] = es.v[i];
    return m;
  }

  char msg_[512] = "";

 private:
  static fx::suite_servers *st_;
  bool set_up_ = false;
};
template <int IdleS>
fx::suite_servers *RealProtoT<IdleS>::st_;

std::string kind_name(const ::testing::TestParamInfo<ftpd> &i) {
  return fx::ftpd_name(i.param);
}

// ---- login and features ----

using RealProto = RealProtoT<300>;

TEST_P(RealProto, LoginLearnsEachServersFeatures) {
  const struct {
    ftpd kind;
    int mlst;     // vsftpd has no MLST/MLSD
    int utf8_on;  // pure-ftpd lists UTF8 but refuses OPTS UTF8 ON
  } k_cases[] = {
      {ftpd::vsftpd, 0, 1},
      {ftpd::proftpd, 1, 1},
      {ftpd::pureftpd, 1, 0},
  };
  qnftpc::sess_hold s;
  ASSERT_EQ(0, get(&s)) << msg_;
  for (const auto &c : k_cases) {
    if (c.kind != GetParam()) continue;
    EXPECT_EQ(1, s->alive);
    EXPECT_EQ(c.mlst, s->f_mlst);
    EXPECT_EQ(1, s->f_size);
    EXPECT_EQ(1, s->f_rest);
    EXPECT_EQ(1, s->f_epsv);
    EXPECT_EQ(1, s->f_utf8);
    EXPECT_EQ(c.utf8_on, s->f_utf8_on);
    EXPECT_NE('\0', s->syst[0]);
    EXPECT_EQ(0, s->xfer);
  }
}

TEST_P(RealProto, PoolReusesTheLoggedInSession) {
  qnftpc::sess_hold a, b;
  ASSERT_EQ(0, get(&a)) << msg_;
  const qnftpc::sess_ref first = qnftpc_test::ref_of(a);
  a.release();
  ASSERT_EQ(0, get(&b)) << msg_;
  EXPECT_EQ(first, qnftpc_test::ref_of(b));
  EXPECT_EQ(1, b->alive);
  expect_answers(b.get());  // the reused connection still answers
}

TEST_P(RealProto, WrongPasswordIsAnAuthErrorAndPoolsNothing) {
  qnftpc::sess_hold s;
  // pure-ftpd holds a refused login back for several seconds; let it
  // answer.
  const qnftpc_limits_t saved = qnftpc_test::limits();
  qnftpc_limits_t longer = saved;
  longer.io_ms = 20000;
  qnftpc_test::set_limits(longer);
  int rc = get(&s, "wrong-password");
  qnftpc_test::set_limits(saved);
  EXPECT_EQ(QNRCH_E_AUTH, rc) << msg_;
  EXPECT_FALSE(s);
  EXPECT_NE('\0', msg_[0]);
  EXPECT_EQ(nullptr, strstr(msg_, "wrong-password")) << msg_;
  EXPECT_EQ(0, qnftpc_test::pooled_count());
  // The right password still works afterwards.
  ASSERT_EQ(0, get(&s)) << msg_;
  EXPECT_EQ(1, s->alive);
}

// ---- listings ----

TEST_P(RealProto, ListsTheRootWithLinksResolved) {
  qnftpc::sess_hold s;
  ASSERT_EQ(0, get(&s)) << msg_;
  qnftpc::entries_guard es;
  ASSERT_EQ(0, qnftpc_do_list(s.get(), "/", es.get(), msg_, sizeof msg_))
      << msg_;
  auto m = visible(es.e);

  // What a user sees: every file and folder, a link to a folder as a
  // folder, a link to a file with the target's size, no dangling link.
  const struct {
    const char *name;
    int folder;
    int64_t size;  // -1: not compared (folders)
    bool link;
  } k_want[] = {
      {fx::k_fx_small, 0, fx::k_fx_small_size, false},
      {fx::k_fx_big, 0, fx::k_fx_big_size, false},
      {fx::k_fx_sub, 1, -1, false},
      {fx::k_fx_spaced, 0, 10, false},  // a space inside the name
      {fx::k_fx_utf8, 0, 5, false},     // UTF-8 bytes arrive as sent
      {fx::k_fx_link_dir, 1, -1, true},
      {fx::k_fx_link_file, 0, fx::k_fx_small_size, true},
  };
  for (const auto &w : k_want) {
    SCOPED_TRACE(w.name);
    auto it = m.find(w.name);
    ASSERT_NE(m.end(), it);
    const qnftpc_entry &e = it->second;
    EXPECT_EQ(w.folder, e.folder);
    if (w.size >= 0) {
      EXPECT_EQ(w.size, e.size);
    }
    if (!w.link) {
      EXPECT_EQ(w.folder ? 1 : 0, e.kind);
      // LIST gives a date without seconds for a file this old; MLSD the
      // exact time. Either way it is within a day of the real one.
      if (!w.folder) {
        EXPECT_NEAR(double(fixture_mtime()), double(e.mtime), 86400.0);
      }
    } else if (w.folder) {
      EXPECT_NE(0, e.kind);  // a link or a folder, never a plain file
    } else {
      EXPECT_NE(1, e.kind);
    }
  }
  EXPECT_EQ(0u, m.count(fx::k_fx_dangling));
  EXPECT_EQ(std::size(k_want), m.size());
  EXPECT_EQ(1, s->alive);
  EXPECT_EQ(0, s->xfer);
}

TEST_P(RealProto, ListsASubfolderDirectlyAndThroughALink) {
  qnftpc::sess_hold s;
  ASSERT_EQ(0, get(&s)) << msg_;
  for (const char *dir : {"/sub", "/link_dir"}) {
    SCOPED_TRACE(dir);
    qnftpc::entries_guard es;
    ASSERT_EQ(0, qnftpc_do_list(s.get(), dir, es.get(), msg_, sizeof msg_))
        << msg_;
    auto m = visible(es.e);
    ASSERT_EQ(1u, m.size());
    const qnftpc_entry &e = m.begin()->second;
    EXPECT_STREQ("inner.bin", e.raw);
    EXPECT_EQ(0, e.kind);
    EXPECT_EQ(fx::k_fx_inner_size, e.size);
  }
}

TEST_P(RealProto, FolderThatCannotBeEnteredIsNotFound) {
  qnftpc::sess_hold s;
  ASSERT_EQ(0, get(&s)) << msg_;
  for (const char *dir : {"/missing", "/small.bin", "/dangling"}) {
    SCOPED_TRACE(dir);
    qnftpc::entries_guard es;
    EXPECT_EQ(QNRCH_E_NOTFOUND,
              qnftpc_do_list(s.get(), dir, es.get(), msg_, sizeof msg_));
    EXPECT_NE('\0', msg_[0]);
    EXPECT_EQ(0u, es.e.n);
  }
  // A refusal is not a broken session.
  qnftpc::entries_guard es;
  EXPECT_EQ(0, qnftpc_do_list(s.get(), "/sub", es.get(), msg_, sizeof msg_))
      << msg_;
  EXPECT_EQ(1, s->alive);
}

// ---- sizes ----

TEST_P(RealProto, SizeOfFilesLinksAndWhatHasNone) {
  const struct {
    const char *rel;
    int rc;
    int64_t size;
  } k_cases[] = {
      {fx::k_fx_small, 0, fx::k_fx_small_size},
      {fx::k_fx_big, 0, fx::k_fx_big_size},
      {fx::k_fx_inner, 0, fx::k_fx_inner_size},
      {fx::k_fx_spaced, 0, 10},
      {fx::k_fx_link_file, 0, fx::k_fx_small_size},  // the target's size
      {fx::k_fx_sub, QNRCH_E_NOTFOUND, -1},          // folders have none
      {fx::k_fx_link_dir, QNRCH_E_NOTFOUND, -1},
      {fx::k_fx_dangling, QNRCH_E_NOTFOUND, -1},
      {"missing.bin", QNRCH_E_NOTFOUND, -1},
  };
  qnftpc::sess_hold s;
  ASSERT_EQ(0, get(&s)) << msg_;
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.rel);
    int64_t size = 12345;
    EXPECT_EQ(c.rc, qnftpc_do_size(s.get(), wire(c.rel).c_str(), &size, msg_,
                                   sizeof msg_))
        << msg_;
    EXPECT_EQ(c.size, size);
  }
  EXPECT_EQ(1, s->alive);
}

// ---- retrieval ----

TEST_P(RealProto, RetrievalsMatchTheFilesByteForByte) {
  const struct {
    const char *rel;
    int64_t off;
  } k_cases[] = {
      {fx::k_fx_big, 0},
      {fx::k_fx_big, 5000001},  // REST, odd offset deep inside
      {fx::k_fx_small, 0},
      {fx::k_fx_small, 1},
      {fx::k_fx_small, fx::k_fx_small_size - 1},  // the last byte only
      {fx::k_fx_small, fx::k_fx_small_size},      // at the end: no bytes
      {fx::k_fx_inner, 100},
      {fx::k_fx_spaced, 0},
      {fx::k_fx_link_file, 7},  // through a link to a file
  };
  qnftpc::sess_hold s;
  ASSERT_EQ(0, get(&s)) << msg_;
  // One session for all of them: each retrieval ends cleanly.
  for (const auto &c : k_cases) {
    SCOPED_TRACE(std::string(c.rel) + " from " + std::to_string(c.off));
    std::string want = disk(c.rel).substr(size_t(c.off));
    std::string got;
    ASSERT_EQ(0, fetch(s.get(), wire(c.rel), c.off, &got)) << msg_;
    EXPECT_EQ(want.size(), got.size());
    EXPECT_EQ(-1, first_diff(want, got));
    EXPECT_EQ(0, s->xfer);
    EXPECT_EQ(c.off + int64_t(want.size()), s->xfer_pos);
    // After the end there is nothing more to read.
    char b[16];
    EXPECT_EQ(QNRCH_E_NETWORK,
              qnftpc_xfer_read(s.get(), b, int(sizeof b), msg_, sizeof msg_));
  }
  EXPECT_EQ(1, s->alive);
}

TEST_P(RealProto, RetrievalOfWhatIsNotAFileIsNotFound) {
  qnftpc::sess_hold s;
  ASSERT_EQ(0, get(&s)) << msg_;
  for (const char *rel : {"missing.bin", fx::k_fx_dangling}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(QNRCH_E_NOTFOUND, qnftpc_start_retr(s.get(), wire(rel).c_str(), 0,
                                                  1, msg_, sizeof msg_));
    EXPECT_EQ(0, s->xfer);
  }
  std::string got;
  EXPECT_EQ(0, fetch(s.get(), wire(fx::k_fx_inner), 0, &got)) << msg_;
  EXPECT_EQ(disk(fx::k_fx_inner), got);
}

// ---- abort ----

TEST_P(RealProto, AbortInTheMiddleKeepsTheSessionUsable) {
  qnftpc::sess_hold s;
  ASSERT_EQ(0, get(&s)) << msg_;
  std::string big = disk(fx::k_fx_big);
  for (int64_t before : {int64_t(0), int64_t(1), int64_t(300000)}) {
    SCOPED_TRACE("abort after " + std::to_string(before) + " bytes");
    ASSERT_EQ(0, qnftpc_start_retr(s.get(), wire(fx::k_fx_big).c_str(), 1000, 1,
                                   msg_, sizeof msg_))
        << msg_;
    std::string got;
    char buf[65536];
    while (int64_t(got.size()) < before) {
      int want = int(
          std::min<int64_t>(int64_t(sizeof buf), before - int64_t(got.size())));
      int n = qnftpc_xfer_read(s.get(), buf, want, msg_, sizeof msg_);
      ASSERT_GT(n, 0) << msg_;
      got.append(buf, size_t(n));
    }
    EXPECT_EQ(-1, first_diff(big.substr(1000, got.size()), got));
    ASSERT_EQ(0, qnftpc_abort_xfer(s.get(), msg_, sizeof msg_)) << msg_;
    EXPECT_EQ(0, s->xfer);
    EXPECT_EQ(1, s->alive);
    // The next command gets its own reply, not a late one of the transfer.
    expect_answers(s.get());
    std::string small;
    EXPECT_EQ(0, fetch(s.get(), wire(fx::k_fx_small), 2000, &small)) << msg_;
    EXPECT_EQ(disk(fx::k_fx_small).substr(2000), small);
  }
  // Aborting with nothing running is harmless.
  EXPECT_EQ(0, qnftpc_abort_xfer(s.get(), msg_, sizeof msg_)) << msg_;
  EXPECT_EQ(1, s->alive);
}

TEST_P(RealProto, OtherCommandsDuringATransferAbortItFirst) {
  qnftpc::sess_hold s;
  ASSERT_EQ(0, get(&s)) << msg_;
  char buf[65536];
  ASSERT_EQ(0, qnftpc_start_retr(s.get(), wire(fx::k_fx_big).c_str(), 0, 1,
                                 msg_, sizeof msg_))
      << msg_;
  ASSERT_GT(qnftpc_xfer_read(s.get(), buf, int(sizeof buf), msg_, sizeof msg_),
            0)
      << msg_;
  qnftpc::entries_guard es;
  ASSERT_EQ(0, qnftpc_do_list(s.get(), "/sub", es.get(), msg_, sizeof msg_))
      << msg_;
  EXPECT_EQ(1u, visible(es.e).size());

  ASSERT_EQ(0, qnftpc_start_retr(s.get(), wire(fx::k_fx_big).c_str(), 0, 1,
                                 msg_, sizeof msg_))
      << msg_;
  ASSERT_GT(qnftpc_xfer_read(s.get(), buf, int(sizeof buf), msg_, sizeof msg_),
            0)
      << msg_;
  int64_t size = -1;
  ASSERT_EQ(0, qnftpc_do_size(s.get(), wire(fx::k_fx_inner).c_str(), &size,
                              msg_, sizeof msg_))
      << msg_;
  EXPECT_EQ(fx::k_fx_inner_size, size);

  ASSERT_EQ(0, qnftpc_start_retr(s.get(), wire(fx::k_fx_big).c_str(), 0, 1,
                                 msg_, sizeof msg_))
      << msg_;
  ASSERT_GT(qnftpc_xfer_read(s.get(), buf, int(sizeof buf), msg_, sizeof msg_),
            0)
      << msg_;
  std::string got;
  ASSERT_EQ(0, fetch(s.get(), wire(fx::k_fx_small), 0, &got)) << msg_;
  EXPECT_EQ(disk(fx::k_fx_small), got);
  EXPECT_EQ(1, s->alive);
}

// ---- broken connections ----

TEST_P(RealProto, KilledConnectionIsANetworkErrorAndReloginWorks) {
  qnftpc::sess_hold s;
  ASSERT_EQ(0, get(&s)) << msg_;
  ASSERT_GT(srv().kill_connections(), 0);
  int64_t size = 7;
  EXPECT_EQ(QNRCH_E_NETWORK,
            qnftpc_do_size(s.get(), wire(fx::k_fx_small).c_str(), &size, msg_,
                           sizeof msg_));
  EXPECT_EQ(-1, size);
  EXPECT_EQ(0, s->alive);
  ASSERT_EQ(0, qnftpc::relogin(s.get(), msg_, sizeof msg_)) << msg_;
  EXPECT_EQ(1, s->alive);
  expect_answers(s.get());

  // Killed again: this time the pool notices the dead session and logs it
  // in again on the next request.
  ASSERT_GT(srv().kill_connections(), 0);
  qnftpc::entries_guard es;
  EXPECT_EQ(QNRCH_E_NETWORK,
            qnftpc_do_list(s.get(), "/", es.get(), msg_, sizeof msg_));
  const qnftpc::sess_ref first = qnftpc_test::ref_of(s);
  s.release();
  qnftpc::sess_hold again;
  ASSERT_EQ(0, get(&again)) << msg_;
  EXPECT_EQ(first, qnftpc_test::ref_of(again));
  EXPECT_EQ(1, again->alive);
  qnftpc::entries_guard es2;
  EXPECT_EQ(0,
            qnftpc_do_list(again.get(), "/sub", es2.get(), msg_, sizeof msg_))
      << msg_;
}

TEST_P(RealProto, KilledDuringATransferResumesAfterRelogin) {
  qnftpc::sess_hold s;
  ASSERT_EQ(0, get(&s)) << msg_;
  std::string big = disk(fx::k_fx_big);
  ASSERT_EQ(0, qnftpc_start_retr(s.get(), wire(fx::k_fx_big).c_str(), 0, 1,
                                 msg_, sizeof msg_))
      << msg_;
  char buf[65536];
  std::string got;
  int n = qnftpc_xfer_read(s.get(), buf, int(sizeof buf), msg_, sizeof msg_);
  ASSERT_GT(n, 0) << msg_;
  got.append(buf, size_t(n));
  // The server is held back by the unread data: it cannot have sent the
  // whole file yet.
  ASSERT_GT(srv().kill_connections(), 0);
  // What was already on the way may still arrive; then the transfer fails
  // (its data connection ends without a final reply on the control one).
  EXPECT_EQ(QNRCH_E_NETWORK, drain(s.get(), &got));
  EXPECT_LT(int64_t(got.size()), fx::k_fx_big_size);
  EXPECT_EQ(0, s->xfer);
  ASSERT_EQ(0, qnftpc::relogin(s.get(), msg_, sizeof msg_)) << msg_;
  std::string rest;
  ASSERT_EQ(0, fetch(s.get(), wire(fx::k_fx_big), int64_t(got.size()), &rest))
      << msg_;
  EXPECT_EQ(-1, first_diff(big, got + rest));
}

INSTANTIATE_TEST_SUITE_P(All, RealProto,
                         ::testing::Values(ftpd::vsftpd, ftpd::proftpd,
                                           ftpd::pureftpd),
                         kind_name);

// ---- idle time-out ----

// pure-ftpd's idle time-out is at least a minute: it is covered by the
// killed-connection tests above instead.
using RealProtoIdle = RealProtoT<2>;

TEST_P(RealProtoIdle, ServerIdleTimeOutIsANetworkErrorAndReloginWorks) {
  qnftpc::sess_hold s;
  ASSERT_EQ(0, get(&s)) << msg_;
  // The server hangs up on its own once the session has been idle.
  bool gone = srv().wait_no_connections(15000);
  ASSERT_TRUE(gone) << srv().log();
  int64_t size = 7;
  EXPECT_EQ(QNRCH_E_NETWORK,
            qnftpc_do_size(s.get(), wire(fx::k_fx_small).c_str(), &size, msg_,
                           sizeof msg_));
  EXPECT_EQ(0, s->alive);
  ASSERT_EQ(0, qnftpc::relogin(s.get(), msg_, sizeof msg_)) << msg_;
  expect_answers(s.get());
}

INSTANTIATE_TEST_SUITE_P(Short, RealProtoIdle,
                         ::testing::Values(ftpd::vsftpd, ftpd::proftpd),
                         kind_name);

}  // namespace
