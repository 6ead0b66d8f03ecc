// Faults on the wire against vsftpd, proftpd and pure-ftpd: the library
// talks to each server through a relay (fault_relay.h) that breaks its
// connections in one way per case, while a fixed mix of ranged reads and
// listings runs with low limits. Every call must give the file's bytes or
// a negative code: never other bytes, never a false end of file, never
// longer than the limits allow, never the password; and the next call
// after a failure must succeed. Each server's run ends with a table row
// per case. The same runs over explicit TLS go through the relay's mirror
// (the server on 127.0.0.1, the relay on 127.0.0.2), whose faults only
// count bytes: cuts and stalls inside TLS records and handshakes.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <yyjson.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fault_relay.h"
#include "qnftpc.h"
#include "qnftpc_internal.h"
#include "qnftpc_tls.h"
#include "real_servers.h"
#include "tls_support.h"

namespace {

using qnftpc_test::fault;
using qnftpc_test::fault_plan;
using qnftpc_test::ftpd;
namespace fx = qnftpc_test;

// Low limits, so that a stall costs under a second per attempt, with room
// for a loaded machine: the slowest clean call takes about 200 ms.
constexpr int k_connect_ms = 1000;
constexpr int k_io_ms = 800;
constexpr int k_retries = 2;
constexpr int k_retry_ms = 20;

// The longest a call may take: every attempt may open a control and a
// data connection (connect_ms each) and wait out a few silent peers (a
// stalled read, a reply that never ends, an abort's replies and PWD; each
// wait bounded by io_ms, the server's prompt replies taking next to
// nothing); the retries pause between attempts. Well above what a call
// needs (a stalled call takes one io_ms per attempt), well below a hang.
constexpr int64_t k_call_bound_ms =
    int64_t(k_retries + 1) * (2 * k_connect_ms + 8 * k_io_ms) +
    int64_t(k_retries) * k_retry_ms;

// Over TLS each attempt may also wait out a stalled handshake on the
// control and on the data connection and a close_notify exchange at each
// close, each bounded by io_ms.
constexpr int64_t k_tls_call_bound_ms =
    int64_t(k_retries + 1) * (2 * k_connect_ms + 12 * k_io_ms) +
    int64_t(k_retries) * k_retry_ms;

constexpr int k_max_read = 1 << 20;

const struct fault_case {
  const char *name;
  fault_plan plan;
  int calls;
  bool lists_only = false;
} k_cases[] = {
    {"no fault", {fault::none, 1, 11, 0, 0}, 24},
    // One data connection in two breaks early in its data.
    {"data RST", {fault::data_rst, 2, 12, 0, 0}, 30},
    {"data FIN", {fault::data_fin, 2, 13, 0, 0}, 30},
    // Every listing cut within its 1,500 bytes, most answered with 226.
    {"data FIN in listings", {fault::data_fin, 1, 22, 0, 0, 1500}, 12, true},
    // Stalls early, so that they bite: each costs io_ms per attempt.
    {"data stall", {fault::data_stall, 2, 14, 3 * k_io_ms, 0, 1024}, 30},
    {"data refused", {fault::data_refuse, 4, 15, 0, 0}, 24},
    {"control cut in RETR", {fault::ctrl_cut_retr, 2, 16, 0, 0}, 24},
    {"control cut idle", {fault::ctrl_cut_idle, 4, 17, 0, 0}, 24},
    // One final reply in a dozen is replaced.
    {"421 reply", {fault::reply_421, 12, 18, 0, 0}, 24},
    {"garbage reply", {fault::reply_garbage, 12, 19, 0, 0}, 24},
    {"over-long reply", {fault::reply_long, 12, 20, 0, 0}, 24},
    {"slow link", {fault::slow, 1, 21, 0, 3}, 16},
};

// Over TLS. A cut offset is almost never a record boundary (records carry
// up to 16 KiB): the early cases fall in the handshake or the first
// record, the others in the middle of the stream.
const fault_case k_tls_cases[] = {
    {"no fault", {fault::none, 1, 31, 0, 0}, 20},
    {"data RST", {fault::data_rst, 2, 32, 0, 0}, 24},
    {"data FIN", {fault::data_fin, 2, 33, 0, 0}, 24},
    // Within the server's first flight: inside the data handshake.
    {"data stall handshake",
     {fault::data_stall, 3, 37, 3 * k_io_ms, 0, 200},
     20},
    {"data refused", {fault::data_refuse, 4, 39, 0, 0}, 20},
    {"slow link", {fault::slow, 1, 42, 0, 3}, 12},
    // Cut before or in the data handshake: on vsftpd each such cut uses up
    // a single-use TLS 1.3 ticket, until the server answers 522 and the
    // session must log in again.
    {"data RST early", {fault::data_rst, 2, 34, 0, 0, 2000}, 24},
    {"data FIN early", {fault::data_fin, 2, 35, 0, 0, 2000}, 24},
    // The control connection cut once its data carries bytes, cut between
    // calls, and a new one stalled inside its handshake after AUTH TLS.
    {"control cut in RETR", {fault::ctrl_cut_retr, 2, 36, 0, 0}, 20},
    {"control cut idle", {fault::ctrl_cut_idle, 4, 38, 0, 0}, 20},
    {"control stall handshake",
     {fault::ctrl_hs_stall, 2, 40, 3 * k_io_ms, 0},
     12},
};

struct variant {
  ftpd kind;
  bool tls;
};

struct tally {
  int calls = 0, identical = 0, short_ok = 0, errors = 0, recovered = 0;
  int64_t longest_ms = 0;
  int injected = 0;
};

int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// What the root folder lists: name, folder, size (-2 not compared).
struct want_item {
  const char *name;
  bool folder;
  int64_t size;
};
const want_item k_root[] = {
    {fx::k_fx_small, false, fx::k_fx_small_size},
    {fx::k_fx_big, false, fx::k_fx_big_size},
    {fx::k_fx_sub, true, -2},
    {fx::k_fx_spaced, false, 10},
    {fx::k_fx_utf8, false, 5},
    {fx::k_fx_link_dir, true, -2},
    {fx::k_fx_link_file, false, fx::k_fx_small_size},
};

// One call of the mix.
struct call {
  bool list = false;
  bool small = false;  // reads small.bin instead of big.bin
  int64_t off = 0;
  int len = 0;
};

class RealFaults : public ::testing::TestWithParam<variant> {
 protected:
  static void SetUpTestSuite() {
    pki_ = new fx::tls_pki;
    pki_err_ = new std::string(fx::make_pki(pki_));
    for (auto *&st : st_) {
      st = new fx::suite_servers;
      st->init();
    }
    st_[1]->opts.tls_cert = pki_->good.cert;
    st_[1]->opts.tls_key = pki_->good.key;
  }
  static void TearDownTestSuite() {
    qnftpc_use_sockets();
    for (auto *&st : st_) {
      st->finish();
      delete st;
      st = nullptr;
    }
    fx::remove_pki(pki_);
    delete pki_;
    delete pki_err_;
  }
  void SetUp() override {
    fx::suite_servers &st = *st_[GetParam().tls ? 1 : 0];
    ASSERT_EQ("", st.err);
    ASSERT_EQ("", st.ensure(GetParam().kind, 300));
    big_ = fx::read_file(st.fixture.dir + "/" + fx::k_fx_big);
    small_ = fx::read_file(st.fixture.dir + "/" + fx::k_fx_small);
    ASSERT_EQ(size_t(fx::k_fx_big_size), big_.size());
    const fx::ftpd_server &srv = st.srv[int(GetParam().kind)];
    qnftpc_use_sockets();
    if (GetParam().tls) {
      ASSERT_EQ("", *pki_err_);
      ASSERT_EQ(
          "", relay_.start_mirror(srv.port(), srv.pasv_min(), srv.pasv_max()));
      // The relay's address is in no certificate: the pin stands for it.
      qnftpc_tls_options o = {QNFTPC_TLS_ABI, nullptr, nullptr,
                              pki_->good.sha256.c_str(), 0};
      char err[256];
      tls_ = qnftpc_tls_new(&o, err, sizeof err);
      ASSERT_NE(nullptr, tls_) << err;
      ASSERT_EQ(0, qnftpc_set_transport(tls_));
      host_ = "127.0.0.2";
      bound_ms_ = k_tls_call_bound_ms;
    } else {
      ASSERT_EQ("", relay_.start(srv.port()));
    }
    ASSERT_EQ(0,
              qnftpc_set_limits(k_connect_ms, k_io_ms, k_retries, k_retry_ms));
  }
  void TearDown() override {
    for (int h = 1; h <= k_max_handles; h++) qnftpc_close(h);
    qnftpc_disconnect();
    qnftpc_use_sockets();
    qnftpc_tls_free(tls_);
    tls_ = nullptr;
    relay_.stop();
    qnftpc_set_limits(10000, 30000, 3, 1000);
  }

  // The calls of one case: sequential runs, random seeks, backward seeks,
  // forward skips (served by reading on), reads near and at the end, small
  // reads of the small file, and listings.
  static std::vector<call> mix(uint64_t seed, int n, bool lists_only) {
    std::mt19937_64 r(seed);
    std::vector<call> v;
    int64_t pos = 0;
    const int64_t size = fx::k_fx_big_size;
    for (int i = 0; i < n; i++) {
      call c;
      switch (lists_only ? 0 : r() % 8) {
        case 0:
          c.list = true;
          break;
        case 1:
          c.small = true;
          c.off = int64_t(r() % uint64_t(fx::k_fx_small_size + 10));
          break;
        case 2:
          pos = int64_t(r() % uint64_t(size));
          break;
        case 3:
          pos = std::max<int64_t>(0, pos - 1 - int64_t(r() % (4 << 20)));
          break;
        case 4:
          pos += 1 + int64_t(r() % 262144);  // within the skip window
          break;
        case 5:
          pos = size - int64_t(r() % 70000);
          break;
        default:
          break;  // sequential
      }
      // 1 byte to 1 MiB, small lengths as likely as large ones.
      int bits = int(r() % 21);
      c.len = std::min<int>(k_max_read, (1 << bits) + int(r() % (1u << bits)));
      if (!c.list && !c.small) {
        pos = std::min(pos, size);
        c.off = pos;
        pos = std::min(size, pos + c.len);
      }
      v.push_back(c);
    }
    return v;
  }

  // Runs one call and checks it; returns true when it succeeded. A
  // failure of a check is reported through gtest.
  bool run(const call &c, int h_big, int h_small, tally *t, bool *full) {
    int64_t t0 = now_ms();
    int rc;
    std::vector<char> buf;
    if (c.list) {
      rc = qnftpc_list("/");
    } else {
      buf.resize(size_t(c.len));
      rc = qnftpc_read_at(c.small ? h_small : h_big, c.off, buf.data(), c.len);
    }
    int64_t ms = now_ms() - t0;
    t->calls++;
    t->longest_ms = std::max(t->longest_ms, ms);
    EXPECT_LE(ms, bound_ms_) << "a call took " << ms << " ms";
    std::string err = qnftpc_last_error();
    EXPECT_EQ(std::string::npos, err.find(fx::k_real_pass)) << err;
    *full = false;
    if (rc < 0) {
      EXPECT_FALSE(err.empty()) << "failure " << rc << " without a message";
      t->errors++;
      return false;
    }
    if (c.list) return check_list(rc, t, full);
    const std::string &file = c.small ? small_ : big_;
    int64_t want = std::max<int64_t>(
        0, std::min<int64_t>(c.len, int64_t(file.size()) - c.off));
    EXPECT_TRUE(err.empty()) << err;
    if (rc > want) {
      ADD_FAILURE() << "read_at(" << c.off << ", " << c.len << ") gave " << rc
                    << " bytes, the file has " << want;
      return false;
    }
    if (rc == 0 && want > 0) {
      ADD_FAILURE() << "false end of file: read_at(" << c.off << ", " << c.len
                    << ") gave 0 with " << want << " bytes to come";
      return false;
    }
    int64_t d = fx::first_diff(file.substr(size_t(c.off), size_t(rc)),
                               std::string(buf.data(), size_t(rc)));
    if (d >= 0) {
      ADD_FAILURE() << "wrong bytes at " << c.off + d << " (read_at(" << c.off
                    << ", " << c.len << "))";
      return false;
    }
    if (rc == want) {
      t->identical++;
      *full = true;
    } else {
      t->short_ok++;
    }
    return true;
  }

  // A listing must be the root folder's, or the first part of it. FTP gives
  // a listing no size: when a data connection is cut short and the server
  // still answers 226 (it had handed every byte to its socket), no client
  // can tell a listing cut at a line end from a whole one, and a cut inside
  // the last line leaves that line's first bytes, which still parse (a last
  // line without a line end is a line). Such a listing counts as short: its
  // items are the folder's, except that the last may be a cut name, the
  // first bytes of one of the folder's names.
  bool check_list(int n, tally *t, bool *full) {
    std::set<std::string> seen;
    bool ok = true, cut = false;
    for (int i = 0; i < n; i++) {
      const char *j = qnftpc_item_json(i);
      EXPECT_NE(nullptr, j);
      if (!j) return false;
      EXPECT_EQ(nullptr, strstr(j, fx::k_real_pass));
      yyjson_doc *doc = yyjson_read(j, strlen(j), 0);
      EXPECT_NE(nullptr, doc) << j;
      if (!doc) return false;
      yyjson_val *root = yyjson_doc_get_root(doc);
      const char *name = yyjson_get_str(yyjson_obj_get(root, "name"));
      const char *path = yyjson_get_str(yyjson_obj_get(root, "path"));
      bool folder = yyjson_get_bool(yyjson_obj_get(root, "folder"));
      int64_t size = yyjson_get_sint(yyjson_obj_get(root, "size"));
      const want_item *w = nullptr;
      for (const auto &k : k_root)
        if (name && strcmp(name, k.name) == 0) w = &k;
      if (w && w->folder == folder && (w->size == -2 || w->size == size)) {
        seen.insert(name);
      } else if (i == n - 1 && cut_name(path)) {
        cut = true;
      } else {
        ADD_FAILURE() << "a listed item that the folder does not hold: " << j;
        ok = false;
      }
      yyjson_doc_free(doc);
    }
    if (!ok) return false;
    if (!cut && seen.size() == std::size(k_root)) {
      t->identical++;
      *full = true;
    } else {
      t->short_ok++;
    }
    return true;
  }

  // The item's raw path is "/" and the first bytes of a name of the root.
  static bool cut_name(const char *path) {
    if (!path) return false;
    char msg[256];
    char *raw = qnftpc_path_unescape(path, msg, sizeof msg);
    if (!raw) return false;
    std::string r = raw;
    free(raw);
    for (const auto &k : k_root) {
      std::string whole = std::string("/") + k.name;
      if (r.size() > 1 && r.size() < whole.size() &&
          whole.compare(0, r.size(), r) == 0)
        return true;
    }
    return false;
  }

  fx::fault_relay relay_;
  std::string big_, small_;
  qnftpc_transport *tls_ = nullptr;
  const char *host_ = "127.0.0.1";
  int64_t bound_ms_ = k_call_bound_ms;
  static fx::tls_pki *pki_;
  static std::string *pki_err_;
  static fx::suite_servers *st_[2];  // in the clear, with TLS
};
fx::tls_pki *RealFaults::pki_;
std::string *RealFaults::pki_err_;
fx::suite_servers *RealFaults::st_[2];

TEST_P(RealFaults, EveryCallGivesTheFileOrAnErrorAndTheNextCallSucceeds) {
  std::vector<std::pair<const fault_case *, tally>> rows;
  std::vector<const fault_case *> cases;
  if (GetParam().tls)
    for (const auto &fc : k_tls_cases) cases.push_back(&fc);
  else
    for (const auto &fc : k_cases) cases.push_back(&fc);
  for (const fault_case *pc : cases) {
    const fault_case &fc = *pc;
    SCOPED_TRACE(fc.name);
    relay_.set_plan(fc.plan);
    // Set up in the clear: the faults are for the calls.
    relay_.pause(true);
    ASSERT_EQ(0, qnftpc_connect(host_, relay_.port(), fx::k_real_user,
                                fx::k_real_pass, GetParam().tls ? 1 : 0))
        << qnftpc_last_error();
    int h_big = qnftpc_open("/big.bin");
    int h_small = qnftpc_open("/small.bin");
    ASSERT_GT(h_big, 0) << qnftpc_last_error();
    ASSERT_GT(h_small, 0) << qnftpc_last_error();
    relay_.pause(false);
    tally t;
    for (const call &c : mix(fc.plan.seed, fc.calls, fc.lists_only)) {
      relay_.between_calls();
      bool full = false;
      if (run(c, h_big, h_small, &t, &full)) continue;
      if (::testing::Test::HasFatalFailure()) return;
      // After a failure, the same call on a clean link must succeed in
      // full: whatever the fault left behind, the library has mended it.
      std::string why = qnftpc_last_error();
      relay_.pause(true);
      tally again;
      bool ok = run(c, h_big, h_small, &again, &full) && full;
      relay_.pause(false);
      EXPECT_TRUE(ok) << "no recovery after \"" << why << "\": \""
                      << qnftpc_last_error() << "\"";
      t.longest_ms = std::max(t.longest_ms, again.longest_ms);
      if (ok) t.recovered++;
    }
    t.injected = relay_.counts().injected;
    EXPECT_EQ(std::string::npos,
              std::string(qnftpc_session_json()).find(fx::k_real_pass));
    qnftpc_close(h_big);
    qnftpc_close(h_small);
    qnftpc_disconnect();
    rows.push_back({&fc, t});
  }
  // identical: the whole range or listing; short: correct bytes but fewer
  // (retries used up after some arrived), or a listing cut short; errors:
  // a negative code; recovered: failed calls whose repeat on a clean link
  // then succeeded in full (the repeats are not counted in calls).
  printf("%s%s: call bound %lld ms\n", fx::ftpd_name(GetParam().kind),
         GetParam().tls ? " over TLS" : "", (long long)bound_ms_);
  printf("| %-23s | %5s | %9s | %5s | %6s | %9s | %10s | %8s |\n", "case",
         "calls", "identical", "short", "errors", "recovered", "longest ms",
         "injected");
  for (const auto &[fc, t] : rows)
    printf("| %-23s | %5d | %9d | %5d | %6d | %9d | %10lld | %8d |\n", fc->name,
           t.calls, t.identical, t.short_ok, t.errors, t.recovered,
           (long long)t.longest_ms, t.injected);
  fflush(stdout);
}

INSTANTIATE_TEST_SUITE_P(All, RealFaults,
                         ::testing::Values(variant{ftpd::vsftpd, false},
                                           variant{ftpd::proftpd, false},
                                           variant{ftpd::pureftpd, false},
                                           variant{ftpd::vsftpd, true},
                                           variant{ftpd::proftpd, true},
                                           variant{ftpd::pureftpd, true}),
                         [](const ::testing::TestParamInfo<variant> &i) {
                           return std::string(fx::ftpd_name(i.param.kind)) +
                                  (i.param.tls ? "_tls" : "");
                         });

}  // namespace
