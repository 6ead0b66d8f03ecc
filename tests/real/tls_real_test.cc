// tls_real_test.cc: the TLS companion's transport against vsftpd, proftpd
// and pure-ftpd with explicit TLS required for logins and data and their
// session-reuse checks on, with a CA and a certificate the suite makes.
// proftpd runs a second time limited to TLS 1.2, where data connections
// resume by session id instead of by TLS 1.3 ticket. Reads are compared
// byte for byte with the files on disk.
#include <gtest/gtest.h>
#include <string.h>
#include <yyjson.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "qnftpc.h"
#include "qnftpc_tls.h"
#include "qnrch.h"
#include "real_servers.h"
#include "tls_support.h"

namespace {

using qnftpc_test::ftpd;
namespace fx = qnftpc_test;

struct variant {
  ftpd kind;
  bool tls12;
};

class RealTls : public ::testing::TestWithParam<variant> {
 protected:
  static void SetUpTestSuite() {
    pki_ = new fx::tls_pki;
    pki_err_ = new std::string(fx::make_pki(pki_));
    for (auto *&st : st_) {
      st = new fx::suite_servers;
      st->init();
      st->opts.tls_cert = pki_->good.cert;
      st->opts.tls_key = pki_->good.key;
    }
    st_[1]->opts.tls12_only = true;
    qnftpc_set_limits(3000, 5000, 3, 10);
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
    qnftpc_set_limits(10000, 30000, 3, 1000);
  }
  void SetUp() override {
    ASSERT_EQ("", *pki_err_);
    ASSERT_EQ("", st().err);
    ASSERT_EQ("", st().ensure(GetParam().kind, 300));
    qnftpc_tls_options o = {QNFTPC_TLS_ABI, pki_->ca_file.c_str(), nullptr,
                            nullptr, 0};
    char err[256];
    t_ = qnftpc_tls_new(&o, err, sizeof err);
    ASSERT_NE(nullptr, t_) << err;
    ASSERT_EQ(0, qnftpc_set_transport(t_));
  }
  void TearDown() override {
    for (int h = 1; h <= 64; h++) qnftpc_close(h);
    qnftpc_disconnect();
    qnftpc_use_sockets();
    qnftpc_tls_free(t_);
  }

  fx::suite_servers &st() { return *st_[GetParam().tls12 ? 1 : 0]; }
  fx::ftpd_server &srv() { return st().srv[int(GetParam().kind)]; }
  std::string disk(const char *rel) {
    return fx::read_file(st().fixture.dir + "/" + rel);
  }
  void connect_ok(const char *user = fx::k_real_user) {
    ASSERT_EQ(
        0, qnftpc_connect("127.0.0.1", srv().port(), user, fx::k_real_pass, 1))
        << qnftpc_last_error() << "\n"
        << srv().log();
  }
  std::string settings(const char *user = fx::k_real_user,
                       const char *enc = "explicit") {
    return std::string("{\"HostName\":\"127.0.0.1\",\"ServerPort\":") +
           std::to_string(srv().port()) + ",\"UserName\":\"" + user +
           "\",\"Password\":\"" + fx::k_real_pass + "\",\"FtpEncryption\":\"" +
           enc + "\"}";
  }

  // Reads [off, off + len) through h and compares with the file's bytes.
  ::testing::AssertionResult read_matches(int h, const std::string &file,
                                          int64_t off, int len) {
    std::vector<char> buf(size_t(len) + 1);
    int n = qnftpc_read_at(h, off, buf.data(), len);
    int64_t want = std::max<int64_t>(
        0, std::min<int64_t>(len, int64_t(file.size()) - off));
    if (n != want || *qnftpc_last_error())
      return ::testing::AssertionFailure()
             << "read_at(" << off << ", " << len << ") = " << n << " \""
             << qnftpc_last_error() << "\", want " << want;
    int64_t d = fx::first_diff(
        file.substr(size_t(std::min<int64_t>(off, int64_t(file.size()))),
                    size_t(n)),
        std::string(buf.data(), size_t(n)));
    if (d >= 0)
      return ::testing::AssertionFailure()
             << "bytes differ at " << off + d << " (read at " << off << ")";
    return ::testing::AssertionSuccess();
  }

  qnftpc_transport *t_ = nullptr;
  static fx::tls_pki *pki_;
  static std::string *pki_err_;
  static fx::suite_servers *st_[2];
};
fx::tls_pki *RealTls::pki_;
std::string *RealTls::pki_err_;
fx::suite_servers *RealTls::st_[2];

std::set<std::string> names_in(const char *json) {
  std::set<std::string> names;
  yyjson_doc *d = yyjson_read(json, strlen(json), 0);
  yyjson_val *items = yyjson_obj_get(yyjson_doc_get_root(d), "items");
  size_t i, n;
  yyjson_val *it;
  yyjson_arr_foreach(items, i, n, it) {
    names.insert(yyjson_get_str(yyjson_obj_get(it, "name")));
  }
  yyjson_doc_free(d);
  return names;
}

TEST_P(RealTls, HandlerOperationsOverTls) {
  // The server really requires TLS: a clear-text login is refused.
  std::string clear = settings(fx::k_real_user, "none");
  EXPECT_NE(0, qnftpc_validate(clear.c_str(), nullptr, 0));

  std::string cfg = settings();
  ASSERT_EQ(0, qnftpc_validate(cfg.c_str(), nullptr, 0))
      << qnftpc_last_error() << "\n"
      << srv().log();
  ASSERT_EQ(0, qnftpc_list_json(cfg.c_str(), "", nullptr, 0))
      << qnftpc_last_error();
  std::set<std::string> want = {
      fx::k_fx_small, fx::k_fx_big,      fx::k_fx_sub,      fx::k_fx_spaced,
      fx::k_fx_utf8,  fx::k_fx_link_dir, fx::k_fx_link_file};
  EXPECT_EQ(want, names_in(qnftpc_result_json())) << qnftpc_result_json();
  ASSERT_EQ(0, qnftpc_list_json(cfg.c_str(), "sub", nullptr, 0))
      << qnftpc_last_error();
  EXPECT_EQ(std::set<std::string>{"inner.bin"}, names_in(qnftpc_result_json()));

  char out[1024];
  ASSERT_EQ(0, qnftpc_stream_url(cfg.c_str(),
                                 "{\"path\":\"/big.bin\",\"folder\":false}",
                                 out, sizeof out))
      << qnftpc_last_error();
  EXPECT_EQ(std::string("{\"url\":\"ftp://") + fx::k_real_user +
                "@127.0.0.1:" + std::to_string(srv().port()) +
                "/%2Fbig.bin\",\"size\":" + std::to_string(fx::k_fx_big_size) +
                ",\"range\":\"rest\",\"tls\":\"explicit\"}",
            out);

  // The probe: the certificate the suite made, checked against its CA.
  qnftpc_tls_options o = {QNFTPC_TLS_ABI, pki_->ca_file.c_str(), nullptr,
                          nullptr, 0};
  char err[256];
  ASSERT_EQ(0, qnftpc_tls_probe(&o, "127.0.0.1", srv().port(), 3000, out,
                                sizeof out, err, sizeof err))
      << err;
  std::string p = out;
  EXPECT_NE(std::string::npos, p.find("\"sha256\":\"" + pki_->good.sha256))
      << p;
  EXPECT_NE(std::string::npos,
            p.find(GetParam().tls12 ? "\"protocol\":\"TLSv1.2\""
                                    : "\"protocol\":\"TLSv1.3\""))
      << p;
  EXPECT_NE(std::string::npos, p.find("\"verified\":true")) << p;

  // Unix listings from vsftpd, MLSD from the two others.
  connect_ok();
  ASSERT_EQ(7, qnftpc_list("/")) << qnftpc_last_error();
  std::string j = qnftpc_session_json();
  EXPECT_NE(std::string::npos,
            j.find(GetParam().kind == ftpd::vsftpd ? "\"dialect\":\"unix\""
                                                   : "\"dialect\":\"mlsd\""))
      << j;
  EXPECT_EQ(std::string::npos, j.find(fx::k_real_pass));
}

TEST_P(RealTls, RangedReadsEqualTheFile) {
  connect_ok();
  const std::string big = disk(fx::k_fx_big);
  int h = qnftpc_open("/big.bin");
  ASSERT_GT(h, 0) << qnftpc_last_error();
  EXPECT_EQ(fx::k_fx_big_size, qnftpc_size(h));
  // Sequential, as a player streams.
  for (int i = 0; i < 24; i++)
    ASSERT_TRUE(read_matches(h, big, int64_t(i) * 65536, 65536));
  // Forward skips (continued on the running transfer), backward seeks and
  // far jumps (each a new data connection, resuming the TLS session).
  const struct {
    int64_t off;
    int len;
  } k_reads[] = {
      {24 * 65536 + 1000, 5000},            // skip 1000 bytes
      {24 * 65536 + 200000, 65536},         // skip about 200 KiB
      {100, 65536},                         // backward
      {50, 10},                             // backward again, short
      {9000000, 131072},                    // far forward
      {fx::k_fx_big_size - 70000, 100000},  // the end, short read
      {3000000, 1},
      {fx::k_fx_big_size, 100},  // at the end: 0 bytes
  };
  for (const auto &r : k_reads) ASSERT_TRUE(read_matches(h, big, r.off, r.len));
  // Anywhere, from a fixed seed.
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (int i = 0; i < 20; i++) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    int64_t off = int64_t((x >> 16) % uint64_t(fx::k_fx_big_size));
    ASSERT_TRUE(read_matches(h, big, off, 1 + int((x >> 40) % 100000)));
  }
}

// Two pooled sessions with different users, used in turn: each data
// connection must resume its own control connection's session, or the
// server drops it.
TEST_P(RealTls, TwoUsersInTurn) {
  const std::string big = disk(fx::k_fx_big), small = disk(fx::k_fx_small);
  connect_ok(fx::k_real_user);
  int a = qnftpc_open("/big.bin");
  ASSERT_GT(a, 0) << qnftpc_last_error();
  connect_ok(fx::k_real_user2);
  int b = qnftpc_open("/small.bin");
  ASSERT_GT(b, 0) << qnftpc_last_error();
  std::string cfg1 = settings(fx::k_real_user),
              cfg2 = settings(fx::k_real_user2);
  for (int i = 0; i < 3; i++) {
    // Backward seeks: a new data connection on each session every time.
    EXPECT_TRUE(read_matches(a, big, 2000000 - i * 100000, 30000));
    EXPECT_TRUE(read_matches(b, small, 3000 - i * 1000, 1000));
    EXPECT_EQ(0, qnftpc_list_json(cfg1.c_str(), "sub", nullptr, 0))
        << qnftpc_last_error();
    EXPECT_EQ(0, qnftpc_list_json(cfg2.c_str(), "", nullptr, 0))
        << qnftpc_last_error();
  }
}

TEST_P(RealTls, KilledConnectionIsRecoveredByTheRetry) {
  connect_ok();
  const std::string big = disk(fx::k_fx_big);
  int h = qnftpc_open("/big.bin");
  ASSERT_GT(h, 0);
  ASSERT_TRUE(read_matches(h, big, 0, 65536));
  // Kills the server's process for this login: the data connection breaks
  // in the middle of the transfer, and the retry logs in again over TLS.
  ASSERT_GT(srv().kill_connections(), 0);
  EXPECT_TRUE(read_matches(h, big, 65536, 200000));
  EXPECT_TRUE(read_matches(h, big, 5000000, 65536));
  ASSERT_GT(srv().kill_connections(), 0);
  EXPECT_EQ(7, qnftpc_list("/")) << qnftpc_last_error();
}

std::string variant_name(const ::testing::TestParamInfo<variant> &i) {
  return std::string(fx::ftpd_name(i.param.kind)) +
         (i.param.tls12 ? "_tls12" : "");
}

INSTANTIATE_TEST_SUITE_P(All, RealTls,
                         ::testing::Values(variant{ftpd::vsftpd, false},
                                           variant{ftpd::proftpd, false},
                                           variant{ftpd::pureftpd, false},
                                           variant{ftpd::proftpd, true},
                                           variant{ftpd::pyftpdlib, false}),
                         variant_name);

}  // namespace
