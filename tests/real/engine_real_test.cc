// The flat session API, ranged reads and the handler operations against
// real servers: vsftpd, proftpd and pure-ftpd, each started once per suite
// on 127.0.0.1 and serving the standard fixture. Reads are compared byte
// for byte with the files on disk; wording of the servers is not asserted.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <yyjson.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "qnftpc.h"
#include "qnftpc_internal.h"
#include "real_servers.h"

namespace {

using qnftpc_test::first_diff;
using qnftpc_test::ftpd;
namespace fx = qnftpc_test;

// One parsed item of the calling thread's last qnftpc_list.
struct item {
  std::string path;
  bool folder = false;
  int64_t size = -2;
  std::string json;
};

std::map<std::string, item> items(int n) {
  std::map<std::string, item> m;
  for (int i = 0; i < n; i++) {
    const char *j = qnftpc_item_json(i);
    if (!j) break;
    yyjson_doc *d = yyjson_read(j, strlen(j), 0);
    if (!d) continue;
    yyjson_val *r = yyjson_doc_get_root(d);
    item it;
    it.path = yyjson_get_str(yyjson_obj_get(r, "path"));
    it.folder = yyjson_get_bool(yyjson_obj_get(r, "folder"));
    it.size = yyjson_get_sint(yyjson_obj_get(r, "size"));
    it.json = j;
    m[yyjson_get_str(yyjson_obj_get(r, "name"))] = it;
    yyjson_doc_free(d);
  }
  return m;
}

template <int IdleS>
class RealEngineT : public ::testing::TestWithParam<ftpd> {
 protected:
  static void SetUpTestSuite() {
    st_ = new fx::suite_servers;
    st_->init();
    // Small limits: a test that goes wrong waits seconds, not minutes.
    qnftpc_set_limits(3000, 5000, 3, 10);
  }
  static void TearDownTestSuite() {
    qnftpc_use_sockets();  // closes what the pool still holds
    st_->finish();
    delete st_;
    st_ = nullptr;
    qnftpc_set_limits(10000, 30000, 3, 1000);
  }
  void SetUp() override {
    ASSERT_EQ("", st_->err);
    ASSERT_EQ("", st_->ensure(GetParam(), IdleS));
    qnftpc_use_sockets();
  }
  void TearDown() override {
    for (int h = 1; h <= k_max_handles; h++) qnftpc_close(h);
    qnftpc_disconnect();
    qnftpc_use_sockets();
  }

  fx::ftpd_server &srv() { return st_->srv[int(GetParam())]; }
  std::string disk(const char *rel) {
    return fx::read_file(st_->fixture.dir + "/" + rel);
  }
  static const std::string &st_dir() { return st_->fixture.dir; }
  void connect_ok() {
    ASSERT_EQ(0, qnftpc_connect("127.0.0.1", srv().port(), fx::k_real_user,
                                fx::k_real_pass, 0))
        << qnftpc_last_error();
  }
  std::string settings() {
    return std::string("{\"HostName\":\"127.0.0.1\",\"ServerPort\":") +
           std::to_string(srv().port()) + ",\"UserName\":\"" + fx::k_real_user +
           "\",\"Password\":\"" + fx::k_real_pass + "\"}";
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
    std::string got(buf.data(), size_t(n));
    int64_t d = first_diff(
        file.substr(size_t(std::min<int64_t>(off, int64_t(file.size()))),
                    size_t(n)),
        got);
    if (d >= 0)
      return ::testing::AssertionFailure()
             << "bytes differ at " << off + d << " (read at " << off << ")";
    return ::testing::AssertionSuccess();
  }

 private:
  static fx::suite_servers *st_;
};
template <int IdleS>
fx::suite_servers *RealEngineT<IdleS>::st_;

std::string kind_name(const ::testing::TestParamInfo<ftpd> &i) {
  return fx::ftpd_name(i.param);
}

using RealEngine = RealEngineT<300>;

TEST_P(RealEngine, ConnectAndListShowWhatTheUserSees) {
  connect_ok();
  int n = qnftpc_list("/");
  ASSERT_EQ(7, n) << qnftpc_last_error();  // no dot file, no dangling link
  auto m = items(n);
  const struct {
    const char *name;
    bool folder;
    int64_t size;  // -2: not compared
  } k_want[] = {
      {fx::k_fx_small, false, fx::k_fx_small_size},
      {fx::k_fx_big, false, fx::k_fx_big_size},
      {fx::k_fx_sub, true, -2},
      {fx::k_fx_spaced, false, 10},
      {fx::k_fx_utf8, false, 5},
      {fx::k_fx_link_dir, true, -2},
      {fx::k_fx_link_file, false, fx::k_fx_small_size},
  };
  for (const auto &w : k_want) {
    SCOPED_TRACE(w.name);
    auto it = m.find(w.name);
    ASSERT_NE(m.end(), it);
    EXPECT_EQ(std::string("/") + w.name, it->second.path);
    EXPECT_EQ(w.folder, it->second.folder);
    if (w.size != -2) {
      EXPECT_EQ(w.size, it->second.size);
    }
  }
  // A folder item's path lists that folder.
  ASSERT_EQ(1, qnftpc_list(m[fx::k_fx_link_dir].path.c_str()))
      << qnftpc_last_error();
  EXPECT_NE(nullptr,
            strstr(qnftpc_item_json(0), "\"path\":\"/link_dir/inner.bin\""))
      << qnftpc_item_json(0);
  EXPECT_EQ(QNRCH_E_NOTFOUND, qnftpc_list("/missing"));
  EXPECT_EQ(nullptr, qnftpc_item_json(0));

  std::string j = qnftpc_session_json();
  EXPECT_EQ(0u, j.find("{\"connected\":true,\"host\":\"127.0.0.1\"")) << j;
  EXPECT_EQ(std::string::npos, j.find(fx::k_real_pass));
  const char *dialect = GetParam() == ftpd::vsftpd ? "\"dialect\":\"unix\""
                                                   : "\"dialect\":\"mlsd\"";
  EXPECT_NE(std::string::npos, j.find(dialect)) << j;
}

TEST_P(RealEngine, RangedReadsAtRandomOffsetsEqualTheFile) {
  connect_ok();
  const std::string big = disk(fx::k_fx_big);
  ASSERT_EQ(size_t(fx::k_fx_big_size), big.size());
  int h = qnftpc_open("/big.bin");
  ASSERT_GT(h, 0) << qnftpc_last_error();
  EXPECT_EQ(fx::k_fx_big_size, qnftpc_size(h));
  // Sequential 64 KiB reads, as a player streams.
  for (int i = 0; i < 32; i++)
    ASSERT_TRUE(read_matches(h, big, int64_t(i) * 65536, 65536));
  // Seeks anywhere, with the skips and restarts they cost.
  uint64_t x = 0x243f6a8885a308d3ull + uint64_t(GetParam());
  int64_t off = 0;
  for (int i = 0; i < 60; i++) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    switch (x >> 62) {
      case 0:
        off = int64_t((x >> 16) % uint64_t(fx::k_fx_big_size));
        break;
      case 1:
        off += int64_t((x >> 20) % 300000);
        break;  // often a skip
      case 2:
        off = fx::k_fx_big_size - int64_t((x >> 20) % 70000);
        break;
      default:
        break;  // sequential
    }
    int len = 1 + int((x >> 33) % 131072);
    ASSERT_TRUE(read_matches(h, big, off, len));
    off += len;
  }
  EXPECT_TRUE(read_matches(h, big, fx::k_fx_big_size, 100));  // 0 at the end
  EXPECT_TRUE(read_matches(h, big, fx::k_fx_big_size + 5, 100));
}

TEST_P(RealEngine, NamesWithSpacesAndUtf8OpenThroughTheirItemPath) {
  connect_ok();
  auto m = items(qnftpc_list("/"));
  for (const char *name : {fx::k_fx_spaced, fx::k_fx_utf8, fx::k_fx_small}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(1u, m.count(name));
    int h = qnftpc_open(m[name].path.c_str());
    ASSERT_GT(h, 0) << qnftpc_last_error();
    std::string file = disk(name);
    EXPECT_EQ(int64_t(file.size()), qnftpc_size(h));
    EXPECT_TRUE(read_matches(h, file, 0, 100000));
    EXPECT_TRUE(read_matches(h, file, 1, 3));
    qnftpc_close(h);
  }
}

TEST_P(RealEngine, TwoHandlesOnOneSessionAlternate) {
  connect_ok();
  const std::string big = disk(fx::k_fx_big), small = disk(fx::k_fx_small);
  int a = qnftpc_open("/big.bin"), b = qnftpc_open("/small.bin");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  for (int i = 0; i < 4; i++) {
    EXPECT_TRUE(read_matches(a, big, 1000000 + i * 40000, 40000));
    EXPECT_TRUE(read_matches(b, small, i * 1000, 1000));
  }
  EXPECT_TRUE(read_matches(b, small, 4000, 1000));  // short at the end
  // b moved to a second login at its second seek; a seeks to its end, which
  // ends the transfer it left on the current session.
  EXPECT_TRUE(read_matches(a, big, int64_t(big.size()) - 1000, 1000));
  EXPECT_NE(std::string::npos,
            std::string(qnftpc_session_json()).find("\"transfer\":false"));
}

// Counts the data connections a real server is asked for, through a
// transport that passes every call on to the sockets.
struct counting {
  static int connects;
  static int connect(void *, const char *host, int port, int ms, void **c,
                     char *err, size_t en) {
    connects++;
    const qnftpc_transport *t = qnftpc_sock_transport();
    return t->connect(t->ctx, host, port, ms, c, err, en);
  }
  static qnftpc_transport record() {
    qnftpc_transport t = *qnftpc_sock_transport();
    t.connect = connect;
    return t;
  }
};
int counting::connects = 0;

// A demuxer's pattern: 32 KiB reads alternately 130 KB ahead and 100 KB
// back, over the first 2 MB, with the server's connections killed in the
// middle; then on through the whole file, which runs past what the dead
// transfer had already pushed into the socket, and back a little. The bytes
// match the file; the seeks back cost no transfer but the first one, and
// the kill one new login and transfer.
TEST_P(RealEngine, AlternatingBackwardSeeksNeedAFewTransfers) {
  const qnftpc_transport t = counting::record();
  ASSERT_EQ(0, qnftpc_set_transport(&t));
  connect_ok();
  const std::string big = disk(fx::k_fx_big);
  int h = qnftpc_open("/big.bin");
  ASSERT_GT(h, 0) << qnftpc_last_error();
  counting::connects = 0;
  int64_t off = 0;
  int reads = 0;
  for (bool fwd = true; off < 2000000; fwd = !fwd, reads++) {
    ASSERT_TRUE(read_matches(h, big, off, 32768)) << "read " << reads;
    if (reads == 60) {
      ASSERT_GT(srv().kill_connections(), 0);
    }
    off += fwd ? 130000 : -100000;
  }
  for (; off < fx::k_fx_big_size; off += 65536)
    ASSERT_TRUE(read_matches(h, big, off, 65536)) << "at " << off;
  EXPECT_TRUE(read_matches(h, big, fx::k_fx_big_size - 100000, 32768));
  // The first transfer, the restart at the first seek back, and after the
  // kill a control and a data connection (unless the kernel had already
  // taken in the rest of the file: loopback buffers grow to megabytes).
  EXPECT_GE(counting::connects, 2);
  EXPECT_LE(counting::connects, 4);
}

TEST_P(RealEngine, KilledConnectionIsLoggedInAgainByTheNextRead) {
  connect_ok();
  const std::string big = disk(fx::k_fx_big);
  int h = qnftpc_open("/big.bin");
  ASSERT_GT(h, 0);
  ASSERT_TRUE(read_matches(h, big, 0, 65536));
  ASSERT_GT(srv().kill_connections(), 0);
  // Continuing the dead transfer fails, is retried on a new login and
  // resumes where the bytes stopped.
  EXPECT_TRUE(read_matches(h, big, 65536, 200000));
  EXPECT_TRUE(read_matches(h, big, 5000000, 65536));
  ASSERT_GT(srv().kill_connections(), 0);
  EXPECT_EQ(7, qnftpc_list("/")) << qnftpc_last_error();
}

TEST_P(RealEngine, HandlerOperationsEndToEnd) {
  std::string cfg = settings();
  ASSERT_EQ(0, qnftpc_validate(cfg.c_str(), nullptr, 0)) << qnftpc_last_error();
  EXPECT_EQ(0u, std::string(qnftpc_result_json())
                    .find("{\"RuntimeType\":\"FTP\",\"ID\":\""));

  ASSERT_EQ(0, qnftpc_list_json(cfg.c_str(), "sub", nullptr, 0))
      << qnftpc_last_error();
  std::string list = qnftpc_result_json();
  EXPECT_NE(std::string::npos, list.find("\"path\":\"/sub/inner.bin\""))
      << list;

  char out[1024];
  std::string entry = "{\"path\":\"/big.bin\",\"folder\":false}";
  ASSERT_EQ(0, qnftpc_stream_url(cfg.c_str(), entry.c_str(), out, sizeof out))
      << qnftpc_last_error();
  std::string want =
      std::string("{\"url\":\"ftp://") + fx::k_real_user +
      "@127.0.0.1:" + std::to_string(srv().port()) +
      "/%2Fbig.bin\",\"size\":" + std::to_string(fx::k_fx_big_size) +
      ",\"range\":\"rest\"}";
  EXPECT_EQ(want, out);
  EXPECT_EQ(QNRCH_E_NOTFOUND,
            qnftpc_stream_url(cfg.c_str(), "{\"path\":\"/nope.bin\"}", out,
                              sizeof out));
}

// A folder whose names a path could confuse, on a real server: a backslash
// beside the folder a separator would make of it, a UTF-8 name holding
// U+EF81 beside one holding the raw byte 0x81 (U+EF81 carries that byte in
// a path), U+EF5C (a backslash's escape) beside a backslash. Each item of
// the host's listing, found by its id, opens its own file: the stream URL
// names its bytes, and a read of its path gives its contents.
TEST_P(RealEngine, EveryListedItemOpensItsOwnFile) {
  const std::string k_names[] = {
      "a\\b.txt",          "a/b.txt", "AC\\DC.flac",  "x\x81.bin",
      "x\xEE\xBE\x81.bin", "q\\",     "q\xEE\xBD\x9C"};
  const std::string dir = st_dir() + "/odd";
  // Gone again however the test ends: the other tests count the root.
  struct gone_at_end {
    std::string d;
    ~gone_at_end() { fx::remove_tree(d); }
  } gone{dir};
  ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
  ASSERT_EQ(0, mkdir((dir + "/a").c_str(), 0755));
  for (const std::string &n : k_names)
    ASSERT_TRUE(fx::write_file(dir + "/" + n, "bytes of " + n));
  const std::string cfg = settings();
  connect_ok();
  for (const std::string &n : k_names) {
    const std::string raw = "/odd/" + n;
    SCOPED_TRACE(testing::PrintToString(raw));
    const std::string folder = raw.substr(0, raw.rfind('/'));
    char id[17];
    qnftpc_item_id("127.0.0.1", srv().port(), raw.c_str(), id);
    ASSERT_EQ(0, qnftpc_list_json(cfg.c_str(), folder.c_str(), nullptr, 0))
        << qnftpc_last_error();
    const std::string listing = qnftpc_result_json();
    yyjson_doc *d = yyjson_read(listing.data(), listing.size(), 0);
    ASSERT_NE(nullptr, d) << listing;
    std::string entry, path;
    size_t i, max;
    yyjson_val *it;
    yyjson_arr_foreach(yyjson_obj_get(yyjson_doc_get_root(d), "items"), i, max,
                       it) {
      if (strcmp(id, yyjson_get_str(yyjson_obj_get(it, "id"))) != 0) continue;
      char *e = yyjson_val_write(it, 0, nullptr);
      entry = e;
      free(e);
      path = yyjson_get_str(yyjson_obj_get(it, "path"));
    }
    yyjson_doc_free(d);
    ASSERT_FALSE(entry.empty()) << listing;
    // The URL's path: "/%2F" for the root, then the name's bytes, each one
    // that is not plain percent-encoded.
    char out[1024];
    ASSERT_EQ(0, qnftpc_stream_url(cfg.c_str(), entry.c_str(), out, sizeof out))
        << qnftpc_last_error();
    qnftpc::buf_guard want;
    ASSERT_EQ(0, qnftpc_url_path(want.get(), raw.c_str()));
    EXPECT_NE(std::string::npos,
              std::string(out).find(std::string(want.c_str()) + "\""))
        << out;
    int h = qnftpc_open(path.c_str());
    ASSERT_GT(h, 0) << qnftpc_last_error();
    if (GetParam() == ftpd::pureftpd && n.find('\\') != n.npos) {
      // pure-ftpd lists such a name but refuses to send it ("553
      // Prohibited file name"): the read fails, and opens nothing else.
      char buf[64];
      EXPECT_EQ(QNRCH_E_NOTFOUND, qnftpc_read_at(h, 0, buf, sizeof buf));
    } else {
      EXPECT_TRUE(read_matches(h, "bytes of " + n, 0, 1000));
    }
    qnftpc_close(h);
  }
}

INSTANTIATE_TEST_SUITE_P(All, RealEngine,
                         ::testing::Values(ftpd::vsftpd, ftpd::proftpd,
                                           ftpd::pureftpd),
                         kind_name);

// pure-ftpd's idle time-out is at least a minute; the killed-connection
// test above covers it instead.
using RealEngineIdle = RealEngineT<2>;

TEST_P(RealEngineIdle, SessionSurvivesTheServersIdleTimeOut) {
  connect_ok();
  const std::string big = disk(fx::k_fx_big), small = disk(fx::k_fx_small);
  ASSERT_EQ(7, qnftpc_list("/"));
  int a = qnftpc_open("/big.bin"), b = qnftpc_open("/small.bin");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  // Read to the end: no transfer holds the connection open while idle.
  ASSERT_TRUE(read_matches(b, small, 0, 10000));
  ASSERT_TRUE(srv().wait_no_connections(15000)) << srv().log();
  // The server has hung up; the pooled session logs in again by itself.
  EXPECT_EQ(7, qnftpc_list("/")) << qnftpc_last_error();
  ASSERT_TRUE(srv().wait_no_connections(15000)) << srv().log();
  EXPECT_TRUE(read_matches(a, big, 3000000, 100000));
  EXPECT_TRUE(read_matches(b, small, 7, 100));
  EXPECT_EQ(0u, std::string(qnftpc_session_json()).find("{\"connected\":true"));
}

INSTANTIATE_TEST_SUITE_P(Short, RealEngineIdle,
                         ::testing::Values(ftpd::vsftpd, ftpd::proftpd),
                         kind_name);

}  // namespace
