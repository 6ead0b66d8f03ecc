// The simulated server end to end: the library's own FTP client (login,
// listing, size, ranged retrieval, abort) runs against it through
// qnftpc_use_fake, and several threads share it at once.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine_state.h"
#include "fake_support.h"
#include "qnftpc_internal.h"

namespace {

using fake_support::expected;

constexpr int64_t k_when = 1600041600;  // 2020-09-14 00:00:00 UTC
constexpr int64_t k_flac = 1234567;
constexpr int64_t k_big = 3000000;

class FakeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, qnftpc_use_fake());
    fresh_tree();
  }
  void TearDown() override {
    qnftpc_fake_reset();
    qnftpc_use_sockets();
  }
  // Resets the server (and with it the pool). Not under the engine lock.
  void fresh_tree() {
    qnftpc_fake_reset();
    ASSERT_EQ(0, qnftpc_fake_add("/media/a.flac", 0, k_flac, k_when, nullptr));
    ASSERT_EQ(0, qnftpc_fake_add("/media/sub", 1, -1, k_when, nullptr));
    ASSERT_EQ(0, qnftpc_fake_add("/media/link", 2, 0, k_when, "a.flac"));
    ASSERT_EQ(0, qnftpc_fake_add("/media/dl", 2, 0, k_when, "/media/sub"));
    ASSERT_EQ(0, qnftpc_fake_add("/media/gone", 2, 0, k_when, "nowhere"));
    ASSERT_EQ(0, qnftpc_fake_add("/media/sub/in.txt", 0, 9, k_when, nullptr));
    ASSERT_EQ(0, qnftpc_fake_add("/big.bin", 0, k_big, k_when, nullptr));
  }
  // The pooled login, held by the calling thread (empty on failure).
  qnftpc::sess_hold sess(int tls = 0, const char *pass = "mock-gatecode-9") {
    qnftpc::sess_hold s;
    rc_ = qnftpc_test::pool_get("ftp.example.org", 21, "fakeuser", pass, tls,
                                &s, msg_, sizeof msg_);
    return s;
  }
  // Reads len bytes from off (fewer at the end) on s, which the caller holds.
  std::string range(qnftpc_sess *s, const char *path, int64_t off, size_t len) {
    std::string got;
    rc_ = qnftpc_start_retr(s, path, off, 1, msg_, sizeof msg_);
    if (rc_ != 0) return got;
    char b[65536];
    while (got.size() < len) {  // each turn reads at least one byte
      size_t want = len - got.size() < sizeof b ? len - got.size() : sizeof b;
      rc_ = qnftpc_xfer_read(s, b, int(want), msg_, sizeof msg_);
      if (rc_ <= 0) break;
      got.append(b, size_t(rc_));
    }
    return got;
  }
  // The command lines of the log ("C: " lines, prefix dropped).
  static std::vector<std::string> commands() {
    std::vector<std::string> out;
    std::string log = qnftpc_fake_log();
    size_t p = 0;
    while (p < log.size()) {
      size_t e = log.find('\n', p);
      if (e == log.npos) e = log.size();
      if (log.compare(p, 3, "C: ") == 0)
        out.push_back(log.substr(p + 3, e - p - 3));
      p = e + 1;
    }
    return out;
  }

  char msg_[512] = {};
  int rc_ = 0;
};

TEST_F(FakeE2E, LoginSendsTheCommandsInOrderAndIsReused) {
  qnftpc::sess_hold s = sess();
  ASSERT_EQ(0, rc_) << msg_;
  ASSERT_TRUE(s);
  EXPECT_EQ(1, s->alive);
  EXPECT_STREQ("192.0.2.21", s->peer);  // the fake's peer address
  EXPECT_EQ(1, s->f_utf8_on);
  EXPECT_EQ(0, s->f_mlst);
  const std::vector<std::string> want = {"USER fakeuser", "PASS ***", "FEAT",
                                         "OPTS UTF8 ON",  "SYST",     "TYPE I"};
  EXPECT_EQ(want, commands());
  EXPECT_EQ(nullptr, strstr(qnftpc_fake_log(), "mock-gatecode-9"));
  // The same key gets the same logged-in session: nothing more is sent.
  const qnftpc::sess_ref first = qnftpc_test::ref_of(s);
  s.release();
  EXPECT_EQ(first, qnftpc_test::ref_of(sess()));
  EXPECT_EQ(6, qnftpc_fake_calls(nullptr));

  EXPECT_FALSE(sess(0, "wrong"));
  EXPECT_EQ(QNRCH_E_AUTH, rc_) << msg_;
}

TEST_F(FakeE2E, TlsLoginAndPrivateData) {
  ASSERT_EQ(0, qnftpc_fake_set("tls", "1"));
  ASSERT_EQ(0, qnftpc_fake_set("require_tls", "1"));
  EXPECT_FALSE(sess(0));  // a plain login is refused at USER
  EXPECT_EQ(QNRCH_E_AUTH, rc_) << msg_;
  qnftpc::sess_hold s = sess(1);
  ASSERT_EQ(0, rc_) << msg_;
  EXPECT_EQ(1, s->prot_p);
  std::vector<std::string> cmds = commands();
  const std::vector<std::string> want = {
      "AUTH TLS", "USER fakeuser", "PASS ***", "PBSZ 0", "PROT P",
      "FEAT",     "OPTS UTF8 ON",  "SYST",     "TYPE I"};
  ASSERT_GE(cmds.size(), want.size());
  EXPECT_EQ(want,
            std::vector<std::string>(cmds.end() - want.size(), cmds.end()));
  std::string log = qnftpc_fake_log();
  EXPECT_LT(log.rfind("D: TLS on control"), log.rfind("C: USER"));
  // Data connections start TLS after PROT P; the bytes arrive as they are.
  EXPECT_EQ(expected("/big.bin", 10, 5000),
            range(s.get(), "/big.bin", 10, 5000));
}

// Items written while the listing arrives are, byte for byte, what the
// listed entries give one by one after probing, in both dialects with
// links, and with more links than are probed: the same links are probed
// (the same commands), the same ones removed.
TEST_F(FakeE2E, ItemsWhileArrivingGiveWhatEntriesGive) {
  qnftpc_fake_reset();
  ASSERT_EQ(0, qnftpc_fake_add("/t/f.flac", 0, k_flac, k_when, nullptr));
  ASSERT_EQ(0, qnftpc_fake_add("/t/d", 1, -1, k_when, nullptr));
  for (int i = 0; i < 300; i++) {
    const std::string n = "/t/l" + std::to_string(1000 + i);
    const char *to = i % 3 == 0 ? "f.flac" : i % 3 == 1 ? "/t/d" : "nowhere";
    ASSERT_EQ(0, qnftpc_fake_add(n.c_str(), 2, 0, k_when, to));
    if (i % 50 == 0) {  // hidden links are never probed
      const std::string h = "/t/.h" + std::to_string(i);
      ASSERT_EQ(0, qnftpc_fake_add(h.c_str(), 2, 0, k_when, "nowhere"));
    }
  }
  for (const char *dialect : {"unix", "mlsd"}) {
    SCOPED_TRACE(dialect);
    ASSERT_EQ(0, qnftpc_fake_set("dialect", dialect));
    qnftpc::sess_hold s = sess();
    ASSERT_EQ(0, rc_) << msg_;
    const int32_t cwd0 = qnftpc_fake_calls("CWD");
    const int32_t size0 = qnftpc_fake_calls("SIZE");
    qnftpc::entries_guard es;
    ASSERT_EQ(0, qnftpc_do_list(s.get(), "/t", es.get(), msg_, sizeof msg_))
        << msg_;
    const int32_t cwds = qnftpc_fake_calls("CWD") - cwd0;
    const int32_t sizes = qnftpc_fake_calls("SIZE") - size0;
    std::string want;
    for (size_t i = 0; i < es.e.n; i++) {
      if (qnftpc_hidden(es.e.v[i].raw)) continue;
      qnftpc::buf_guard path, one;
      ASSERT_EQ(0, qnftpc_path_join(path.get(), "/t", es.e.v[i].raw));
      ASSERT_EQ(0, qnftpc_entry_json(one.get(), &es.e.v[i], path.c_str(),
                                     s->host, s->port));
      want += std::string(want.empty() ? "" : ",") + one.c_str();
    }
    EXPECT_EQ(256 + 1, cwds);  // the probes, and the listing's own CWD
    qnftpc::buf_guard out;
    qnftpc::items_guard w;
    ASSERT_EQ(0, qnftpc_items_begin(&w.w, out.get(), "/t", s->host, s->port, 0,
                                    0, 0));
    ASSERT_EQ(0, qnftpc_do_list_items(s.get(), "/t", &w.w, msg_, sizeof msg_))
        << msg_;
    EXPECT_EQ(cwds, qnftpc_fake_calls("CWD") - cwd0 - cwds);
    EXPECT_EQ(sizes, qnftpc_fake_calls("SIZE") - size0 - sizes);
    EXPECT_EQ(want, std::string(out.c_str()));
    EXPECT_LT(size_t(200), w.w.written);
  }
}

TEST_F(FakeE2E, ListingsInAllFourDialectsMatchTheTree) {
  using row = std::tuple<std::string, int, int, int64_t, int64_t>;
  // name, kind, folder, size (-2: not compared), mtime
  const std::vector<row> full = {
      {"a.flac", 0, 0, k_flac, k_when},
      {"sub", 1, 1, -2, k_when},
      {"link", 2, 0, k_flac, k_when},  // a link to a file: the file's size
      {"dl", 2, 1, -2, k_when},        // a link to a folder is a folder
      // "gone" points nowhere and is removed by the probe.
  };
  const std::vector<row> no_links = {full[0], full[1]};
  const struct {
    const char *dialect;
    const std::vector<row> &rows;
    int mlst;
  } k_cases[] = {
      {"unix", full, 0},
      {"dos", no_links, 0},  // DOS and EPLF listings have no links
      {"eplf", no_links, 0},
      {"mlsd", full, 1},
  };
  for (const auto &k : k_cases) {
    SCOPED_TRACE(k.dialect);
    fresh_tree();
    ASSERT_EQ(0, qnftpc_fake_set("dialect", k.dialect));
    qnftpc::sess_hold s = sess();
    ASSERT_EQ(0, rc_) << msg_;
    EXPECT_EQ(k.mlst, s->f_mlst);
    qnftpc::entries_guard es;
    ASSERT_EQ(0, qnftpc_do_list(s.get(), "/media", es.get(), msg_, sizeof msg_))
        << msg_;
    std::vector<row> got;
    for (size_t i = 0; i < es.e.n; ++i) {
      const qnftpc_entry &e = es.e.v[i];
      got.emplace_back(e.raw, e.kind, e.folder,
                       e.kind == 1 || e.folder ? -2 : e.size, e.mtime);
    }
    EXPECT_EQ(k.rows, got);
    EXPECT_EQ(k.mlst, qnftpc_fake_calls("MLSD"));
    EXPECT_EQ(1 - k.mlst, qnftpc_fake_calls("LIST"));
    EXPECT_EQ(0, s->rejected);
  }
}

TEST_F(FakeE2E, BrokenMlsdFallsBackToList) {
  ASSERT_EQ(0, qnftpc_fake_set("mlsd_broken", "1"));
  qnftpc::sess_hold s = sess();
  ASSERT_EQ(0, rc_) << msg_;
  EXPECT_EQ(1, s->f_mlst);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    qnftpc::entries_guard es;
    ASSERT_EQ(0, qnftpc_do_list(s.get(), "/media", es.get(), msg_, sizeof msg_))
        << msg_;
    EXPECT_EQ(4u, es.e.n);
    EXPECT_EQ(1, qnftpc_fake_calls("MLSD"));  // tried once, then LIST only
    EXPECT_EQ(round, qnftpc_fake_calls("LIST"));
  }
  EXPECT_EQ(0, s->f_mlst);
}

TEST_F(FakeE2E, SizeAndMissingPaths) {
  qnftpc::sess_hold s = sess();
  ASSERT_EQ(0, rc_) << msg_;
  int64_t size = 0;
  EXPECT_EQ(0,
            qnftpc_do_size(s.get(), "/media/link", &size, msg_, sizeof msg_));
  EXPECT_EQ(k_flac, size);
  EXPECT_EQ(QNRCH_E_NOTFOUND,
            qnftpc_do_size(s.get(), "/media/sub", &size, msg_, sizeof msg_));
  EXPECT_EQ(-1, size);
  qnftpc::entries_guard es;
  EXPECT_EQ(QNRCH_E_NOTFOUND,
            qnftpc_do_list(s.get(), "/nothing", es.get(), msg_, sizeof msg_));
  EXPECT_EQ(QNRCH_E_NOTFOUND,
            qnftpc_start_retr(s.get(), "/media/sub", 0, 1, msg_, sizeof msg_));
  EXPECT_EQ(1, s->alive);
  ASSERT_EQ(0, qnftpc_fake_set("size", "0"));
  EXPECT_EQ(QNRCH_E_NOTSUPPORTED,
            qnftpc_do_size(s.get(), "/big.bin", &size, msg_, sizeof msg_));
}

TEST_F(FakeE2E, RangedReadsReturnTheExpectedBytes) {
  const struct {
    int64_t off;
    size_t len;
  } k_cases[] = {
      {0, 100000},
      {123457, 70001},
      {k_big - 100, 100},  // exactly to the end
      {k_big - 10, 100},   // past the end: the last 10 bytes
  };
  qnftpc::sess_hold s = sess();
  ASSERT_EQ(0, rc_) << msg_;
  int rests = 0;
  for (const auto &k : k_cases) {
    SCOPED_TRACE(k.off);
    EXPECT_EQ(expected("/big.bin", k.off, k.len),
              range(s.get(), "/big.bin", k.off, k.len))
        << msg_;
    if (k.off > 0) ++rests;
    EXPECT_EQ(rests, qnftpc_fake_calls("REST"));  // none for offset 0
    ASSERT_EQ(0, qnftpc_abort_xfer(s.get(), msg_, sizeof msg_)) << msg_;
  }
  // Reading on to the end gives 0 once the 226 has arrived.
  ASSERT_EQ(0, qnftpc_start_retr(s.get(), "/big.bin", k_big - 5, 1, msg_,
                                 sizeof msg_));
  char b[64];
  EXPECT_EQ(5, qnftpc_xfer_read(s.get(), b, sizeof b, msg_, sizeof msg_));
  EXPECT_EQ(0, qnftpc_xfer_read(s.get(), b, sizeof b, msg_, sizeof msg_))
      << msg_;
  EXPECT_EQ(0, s->xfer);
}

TEST_F(FakeE2E, AborLeavesTheSessionUsableInEveryStyle) {
  for (const char *style : {"", "proftpd", "pureftpd"}) {
    SCOPED_TRACE(style);
    fresh_tree();
    ASSERT_EQ(0, qnftpc_fake_set("abor_style", style));
    qnftpc::sess_hold s = sess();
    ASSERT_EQ(0, rc_) << msg_;
    EXPECT_EQ(expected("/big.bin", 0, 1000),
              range(s.get(), "/big.bin", 0, 1000));
    ASSERT_EQ(0, qnftpc_abort_xfer(s.get(), msg_, sizeof msg_)) << msg_;
    EXPECT_EQ(1, s->alive);
    // The data connection was closed (its end reported) before ABOR went out.
    std::string log = qnftpc_fake_log();
    size_t end = log.find("S: 426 ");
    size_t abor = log.find("C: ABOR\n");
    ASSERT_NE(log.npos, end);
    ASSERT_NE(log.npos, abor);
    EXPECT_LT(end, abor);
    EXPECT_LT(abor, log.find("C: PWD\n", abor));
    // The control connection is back in step: every later reply matches.
    int64_t size = 0;
    EXPECT_EQ(
        0, qnftpc_do_size(s.get(), "/media/a.flac", &size, msg_, sizeof msg_));
    EXPECT_EQ(k_flac, size);
    qnftpc::entries_guard es;
    EXPECT_EQ(0, qnftpc_do_list(s.get(), "/media", es.get(), msg_, sizeof msg_))
        << msg_;
    EXPECT_EQ(expected("/big.bin", 777, 3000),
              range(s.get(), "/big.bin", 777, 3000));
    ASSERT_EQ(0, qnftpc_abort_xfer(s.get(), msg_, sizeof msg_)) << msg_;
    // A transfer read to its end also ends cleanly (pure-ftpd adds a 150).
    ASSERT_EQ(0, qnftpc_start_retr(s.get(), "/media/sub/in.txt", 0, 1, msg_,
                                   sizeof msg_));
    char b[64];
    EXPECT_EQ(9, qnftpc_xfer_read(s.get(), b, sizeof b, msg_, sizeof msg_));
    EXPECT_EQ(0, qnftpc_xfer_read(s.get(), b, sizeof b, msg_, sizeof msg_))
        << msg_;
    EXPECT_EQ(2, qnftpc_fake_calls("ABOR"));
    EXPECT_EQ(1, s->alive);
  }
}

TEST_F(FakeE2E, CutTransferFailsTheReadAndResynchronises) {
  ASSERT_EQ(0, qnftpc_fake_set("drop_after", "5000"));
  qnftpc::sess_hold s = sess();
  ASSERT_EQ(0, rc_) << msg_;
  EXPECT_EQ(expected("/big.bin", 100, 5000),
            range(s.get(), "/big.bin", 100, 20000));
  EXPECT_EQ(QNRCH_E_NETWORK, rc_);
  EXPECT_STREQ("RETR: data connection error", msg_);
  EXPECT_EQ(0, s->xfer);
  EXPECT_EQ(1, s->alive);
  // Only the first transfer was armed: the next one runs to the end.
  EXPECT_EQ(expected("/big.bin", 100, 20000),
            range(s.get(), "/big.bin", 100, 20000));
}

// The server names another host in its 227 reply, private or public: the
// data connection goes to the control connection's peer, and the named
// host is never dialled (not even first).
TEST_F(FakeE2E, PassiveAddressesOtherThanThePeerAreNeverDialled) {
  ASSERT_EQ(0, qnftpc_fake_set("epsv", "0"));
  for (const char *pasv_ip : {"10.0.0.5", "198.51.100.20", "8.8.8.8"}) {
    SCOPED_TRACE(pasv_ip);
    ASSERT_EQ(0, qnftpc_fake_set("pasv_ip", pasv_ip));
    qnftpc::sess_hold s = sess();
    ASSERT_EQ(0, rc_) << msg_;
    qnftpc::entries_guard es;
    EXPECT_EQ(0, qnftpc_do_list(s.get(), "/media", es.get(), msg_, sizeof msg_))
        << msg_;
    EXPECT_GT(qnftpc_fake_calls("PASV"), 0);
    std::string log = qnftpc_fake_log();
    EXPECT_EQ(log.npos, log.find(std::string("D: connect ") + pasv_ip)) << log;
    EXPECT_NE(log.npos, log.find("D: connect 192.0.2.21:"));
  }
  EXPECT_EQ(1, qnftpc_fake_calls("EPSV"));  // refused once, then PASV only
}

// Several threads use the control API and the engine at once; the
// counters must agree with the log and nothing may crash.
TEST_F(FakeE2E, ThreadsShareTheServer) {
  constexpr int k_engine_threads = 3;
  constexpr int k_rounds = 20;
  constexpr int k_control_rounds = 150;
  std::atomic<int> retrs{0}, failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < k_engine_threads; ++t) {
    ts.emplace_back([&, t] {
      char msg[512];
      for (int i = 0; i < k_rounds; ++i) {
        // A round holds the engine lock, so a transport switch comes between
        // rounds; the hold is given back after the lock is let go of.
        qnftpc::sess_hold s;
        qnftpc::mutex_guard g(&qnftpc_engine_lock);
        if (qnftpc::pool_take("ftp.example.org", 21, "fakeuser",
                              "mock-gatecode-9", 0, &s, msg, sizeof msg) != 0) {
          ++failures;
          continue;
        }
        qnftpc::entries_guard es;
        if (qnftpc_do_list(s.get(), "/media", es.get(), msg, sizeof msg) != 0 ||
            es.e.n != 4)
          ++failures;
        int64_t off = (int64_t(t) * 7919 + i * 104729) % (k_big - 4096);
        if (qnftpc_start_retr(s.get(), "/big.bin", off, t + 1, msg,
                              sizeof msg) != 0) {
          ++failures;
          continue;
        }
        ++retrs;
        std::string got;
        char b[4096];
        while (got.size() < sizeof b) {
          int n = qnftpc_xfer_read(s.get(), b, int(sizeof b - got.size()), msg,
                                   sizeof msg);
          if (n <= 0) break;
          got.append(b, size_t(n));
        }
        if (got != expected("/big.bin", off, sizeof b)) ++failures;
        if (qnftpc_abort_xfer(s.get(), msg, sizeof msg) != 0) ++failures;
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    ts.emplace_back([&, t] {
      int32_t last_total = 0;
      for (int i = 0; i < k_control_rounds; ++i) {
        std::string key = "k" + std::to_string(t);
        std::string path =
            "/ctl" + std::to_string(t) + "/f" + std::to_string(i);
        if (qnftpc_fake_set(key.c_str(), std::to_string(i).c_str()) != 0 ||
            qnftpc_fake_add(path.c_str(), 0, i, 0, nullptr) != 0)
          ++failures;
        int32_t total = qnftpc_fake_calls(nullptr);
        if (total < last_total) ++failures;  // counters only grow
        last_total = total;
        const char *log = qnftpc_fake_log();
        size_t n = strlen(log);
        if (n > 0 && log[n - 1] != '\n') ++failures;
        char b[16];
        if (qnftpc_fake_expect("/big.bin", i, b, sizeof b) != 16) ++failures;
        // Now and then, switch transports under the engine's feet: the
        // pool is dropped and the engine threads log in again.
        if (t == 0 && i % 50 == 49) qnftpc_use_fake();
      }
    });
  }
  for (auto &th : ts) th.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(k_engine_threads * k_rounds, retrs.load());
  EXPECT_EQ(retrs.load(), qnftpc_fake_calls("RETR"));
  std::vector<std::string> cmds = commands();
  EXPECT_EQ(int32_t(cmds.size()), qnftpc_fake_calls(nullptr));
  std::map<std::string, int> by_verb;
  for (const std::string &c : cmds) ++by_verb[c.substr(0, c.find(' '))];
  for (const auto &[verb, n] : by_verb) {
    SCOPED_TRACE(verb);
    EXPECT_EQ(n, qnftpc_fake_calls(verb.c_str()));
  }
}

}  // namespace
