// Engine listing and size calls, the flat session API and ranged reads,
// against the simulated server, and against a scripted one for what the
// simulated server never does.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <yyjson.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "engine_state.h"
#include "qnftpc.h"
#include "qnftpc_internal.h"
#include "qnrch.h"
#include "script_transport.h"

namespace {

constexpr const char *k_host = "files.test";
constexpr const char *k_user = "fakeuser";
constexpr const char *k_pass = "mock-gatecode-9";
constexpr const char *k_closed_msg =
    "the handle's connection was closed (disconnect / transport change)";

::testing::AssertionResult read_ok(int h, const char *path, int64_t off,
                                   int len, int want);

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qnftpc_use_fake();
    qnftpc_fake_reset();
    // Short waits; the second and later retries pause 1 ms.
    ASSERT_EQ(0, qnftpc_set_limits(2000, 2000, 3, 1));
    add("/big.bin", 3 << 20);
    add("/other.bin", 200000);
    add("/small.bin", 10);
    add("/top.bin", 777);
    add("/music/b.mp3", 1234);
    add("/music/.secret", 5);
    add("/music/a.mp3", 1234);
    ASSERT_EQ(0, qnftpc_fake_add("/music/sub", 1, -1, 1700000000, nullptr));
  }
  void TearDown() override { qnftpc_test::engine_reset(); }
  static void add(const char *path, int64_t size) {
    ASSERT_EQ(0, qnftpc_fake_add(path, 0, size, 1700000000, nullptr));
  }
  static int connect() { return qnftpc_connect(k_host, 21, k_user, k_pass, 0); }
  static void connect_ok() { ASSERT_EQ(0, connect()) << qnftpc_last_error(); }
  // /big.bin open as *h on a fresh engine whose first two transfers are
  // cut at byte 150000 (style "426" or "fin"), after a read at 1000 and
  // one back at 0: the handle keeps what it reads from then on.
  void open_cut_twice(const char *style, int *h) {
    TearDown();
    SetUp();
    ASSERT_EQ(0, qnftpc_fake_set("drop_after", "150000"));
    ASSERT_EQ(0, qnftpc_fake_set("drop_times", "2"));
    if (strcmp(style, "fin") == 0) {
      ASSERT_EQ(0, qnftpc_fake_set("drop_style", "fin"));
    }
    connect_ok();
    *h = qnftpc_open("/big.bin");
    ASSERT_GT(*h, 0);
    EXPECT_TRUE(read_ok(*h, "/big.bin", 1000, 100, 100));
    EXPECT_TRUE(read_ok(*h, "/big.bin", 0, 32768, 32768));  // seeks back
  }
  // A case of a table on a fresh engine and simulated server that holds
  // /big.bin alone, with one option of the server set, logged in.
  static void fresh_with(const char *option, const char *value) {
    qnftpc_test::engine_reset();
    qnftpc_use_fake();
    qnftpc_fake_reset();
    add("/big.bin", 3 << 20);
    ASSERT_EQ(0, qnftpc_fake_set(option, value));
    connect_ok();
  }
};

// Reads len bytes at off through h and compares them with what the
// simulated file holds there.
::testing::AssertionResult read_ok(int h, const char *path, int64_t off,
                                   int len, int want) {
  std::vector<char> got(size_t(len) + 1), exp(size_t(len) + 1);
  int n = qnftpc_read_at(h, off, got.data(), len);
  if (n != want)
    return ::testing::AssertionFailure()
           << "read_at(" << h << ", " << off << ", " << len << ") = " << n
           << " (" << qnftpc_last_error() << "), want " << want;
  if (*qnftpc_last_error())
    return ::testing::AssertionFailure()
           << "success with an error text: " << qnftpc_last_error();
  int e = qnftpc_fake_expect(path, off, exp.data(), want);
  if (e != want) return ::testing::AssertionFailure() << "expect gave " << e;
  if (memcmp(got.data(), exp.data(), size_t(n)) != 0)
    return ::testing::AssertionFailure() << "bytes differ at " << off;
  return ::testing::AssertionSuccess();
}

std::string item_str(int i, const char *key) {
  const char *j = qnftpc_item_json(i);
  if (!j) return "(no item)";
  yyjson_doc *d = yyjson_read(j, strlen(j), 0);
  if (!d) return "(bad json)";
  yyjson_val *v = yyjson_obj_get(yyjson_doc_get_root(d), key);
  std::string out = yyjson_is_str(v) ? yyjson_get_str(v) : "(missing)";
  yyjson_doc_free(d);
  return out;
}

// ---- flat session API ----

TEST_F(EngineTest, ConnectRefusesBadArgumentsWithoutTraffic) {
  const struct {
    const char *host;
    int port;
    const char *user, *pass;
  } k_cases[] = {
      {nullptr, 21, k_user, k_pass},
      {"", 21, k_user, k_pass},
      {"a b", 21, k_user, k_pass},
      {"a\tb", 21, k_user, k_pass},
      {"a\r", 21, k_user, k_pass},
      {"a\nb", 21, k_user, k_pass},
      {"host/x", 21, k_user, k_pass},  // a URL given instead of a host
      {"me@host", 21, k_user, k_pass},
      {k_host, 0, k_user, k_pass},
      {k_host, 65536, k_user, k_pass},
      {k_host, -21, k_user, k_pass},
      {k_host, 21, "user\r\nDELE x", k_pass},  // would inject a command
      {k_host, 21, k_user, "pass\nword"},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(std::string(c.host ? c.host : "(null)") + " " +
                 std::to_string(c.port));
    EXPECT_EQ(QNFTPC_E_ARG, qnftpc_connect(c.host, c.port, c.user, c.pass, 0));
    EXPECT_STREQ("qnftpc_connect: bad host, port or credential",
                 qnftpc_last_error());
    EXPECT_STREQ("", qnftpc_result_json());
  }
  EXPECT_EQ(0, qnftpc_fake_calls(nullptr));
  EXPECT_STREQ("{\"connected\":false}", qnftpc_session_json());
}

TEST_F(EngineTest, ConnectFillsAnonymousCredentials) {
  ASSERT_EQ(0, qnftpc_fake_set("anonymous", "1"));
  const struct {
    const char *user, *pass, *want_user, *want_pass;
  } k_cases[] = {
      {nullptr, nullptr, "anonymous", "guestuser@"},
      {"", nullptr, "anonymous", "guestuser@"},
      {"", "", "anonymous", "guestuser@"},
      {"", "me@home", "anonymous", "me@home"},
      {nullptr, "me@home", "anonymous", "me@home"},
      {"anonymous", nullptr, "anonymous", ""},  // a named user keeps NULL as ""
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(std::string(c.user ? c.user : "(null)") + "/" +
                 (c.pass ? c.pass : "(null)"));
    // Port 65535 is accepted here, unlike in the settings JSON.
    ASSERT_EQ(0, qnftpc_connect(k_host, 65535, c.user, c.pass, 0))
        << qnftpc_last_error();
    EXPECT_STREQ("", qnftpc_last_error());
    const qnftpc::sess_hold cur = qnftpc_test::current_held();
    ASSERT_TRUE(cur);
    EXPECT_STREQ(c.want_user, cur->user);
    EXPECT_STREQ(c.want_pass, cur->pass);
    EXPECT_EQ(65535, cur->port);
  }
}

TEST_F(EngineTest, ConnectFailureIsPublishedWithoutThePassword) {
  ASSERT_EQ(0,
            qnftpc_fake_set("reply.PASS", "530 no entry for mock-gatecode-9"));
  EXPECT_EQ(QNRCH_E_AUTH, connect());
  EXPECT_NE(nullptr, strstr(qnftpc_last_error(), "PASS"))
      << qnftpc_last_error();
  EXPECT_EQ(nullptr, strstr(qnftpc_last_error(), k_pass));
  EXPECT_STREQ("{\"connected\":false}", qnftpc_session_json());
}

TEST_F(EngineTest, ListNeedsACurrentSession) {
  EXPECT_EQ(QNFTPC_E_ARG, qnftpc_list("/"));
  EXPECT_STREQ("not connected", qnftpc_last_error());
  connect_ok();
  ASSERT_EQ(3, qnftpc_list("/music"));
  qnftpc_disconnect();
  EXPECT_EQ(nullptr, qnftpc_item_json(0));  // disconnect drops the items too
  EXPECT_EQ(QNFTPC_E_ARG, qnftpc_list("/"));
  EXPECT_STREQ("not connected", qnftpc_last_error());
}

TEST_F(EngineTest, ListLeavesOutHiddenEntriesInListingOrder) {
  add("/music/$RECYCLE", 1);
  add("/music/@eaDir", 1);
  connect_ok();
  ASSERT_EQ(3, qnftpc_list("/music")) << qnftpc_last_error();
  EXPECT_STREQ("", qnftpc_last_error());
  EXPECT_EQ("b.mp3", item_str(0, "name"));
  EXPECT_EQ("/music/b.mp3", item_str(0, "path"));
  EXPECT_EQ("a.mp3", item_str(1, "name"));
  EXPECT_EQ("sub", item_str(2, "name"));
  EXPECT_EQ("dir", item_str(2, "kind"));
  EXPECT_EQ(nullptr, qnftpc_item_json(3));
  EXPECT_EQ(nullptr, qnftpc_item_json(-1));

  // NULL is the root; an unnormalised path is normalised first.
  ASSERT_EQ(5, qnftpc_list(nullptr)) << qnftpc_last_error();
  EXPECT_EQ("/big.bin", item_str(0, "path"));
  ASSERT_EQ(3, qnftpc_list("\\music//./"));
  EXPECT_EQ("/music/b.mp3", item_str(0, "path"));
}

TEST_F(EngineTest, ItemsBelongToTheCallingThread) {
  connect_ok();
  ASSERT_EQ(3, qnftpc_list("/music"));
  int other = 0;
  std::string first;
  std::thread t([&] {
    other = qnftpc_list("/");
    first = item_str(0, "name");
  });
  t.join();
  EXPECT_EQ(5, other);
  EXPECT_EQ("big.bin", first);
  EXPECT_EQ("b.mp3", item_str(0, "name"));
}

// Resident memory of the process in bytes, 0 when unknown.
int64_t rss_bytes() {
  FILE *f = fopen("/proc/self/statm", "r");
  if (!f) return 0;
  long long pages_total = 0, pages_rss = 0;
  int got = fscanf(f, "%lld %lld", &pages_total, &pages_rss);
  fclose(f);
  return got == 2 ? int64_t(pages_rss) * sysconf(_SC_PAGESIZE) : 0;
}

// A host that serves every request on a fresh thread: each thread leaves a
// 1,500-item listing, a session text, a log copy and its result and error
// strings. All of it must go with the thread. Under ASan the leak checker
// at exit is the judge (freed blocks sit in its quarantine, so resident
// memory says nothing there); in the plain build resident memory is.
TEST_F(EngineTest, ThreadTextsAreFreedWhenTheThreadEnds) {
  constexpr int k_entries = 1500;
  for (int i = 0; i < k_entries; i++) {
    char name[64];
    snprintf(name, sizeof name, "/many/a-rather-long-file-name-%04d.mkv", i);
    add(name, 1000000 + i);
  }
  connect_ok();
  auto one_request = [](std::atomic<int> *bad) {
    if (qnftpc_list("/many") != k_entries || !qnftpc_item_json(k_entries - 1))
      (*bad)++;
    if (strncmp(qnftpc_session_json(), "{\"connected\":true", 17) != 0)
      (*bad)++;
    if (!*qnftpc_fake_log()) (*bad)++;
    qnftpc_publish(QNRCH_E_NETWORK, "a failure of this thread", nullptr);
  };
  std::atomic<int> bad{0};
  constexpr int k_threads = 200;
  std::thread(one_request, &bad).join();  // warm up: stacks, arenas
  // What threads cost by themselves here (an emulator such as qemu-user
  // keeps some memory per thread it ever ran), measured the same way.
  int64_t idle_before = rss_bytes();
  for (int t = 0; t < k_threads; t++) std::thread([] {}).join();
  int64_t idle = rss_bytes() - idle_before;
  int64_t before = rss_bytes();
  for (int t = 0; t < k_threads; t++) std::thread(one_request, &bad).join();
  int64_t grown = rss_bytes() - before;
  EXPECT_EQ(0, bad.load());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Each thread held about 440 KB: lost for good, 200 threads would add
  // about 88 MB.
  ASSERT_GT(before, 0);
  EXPECT_LT(grown - idle, int64_t(8) << 20)
      << "grown " << grown << " bytes, empty threads " << idle;
#else
  (void)idle;
  (void)grown;
#endif
}

TEST_F(EngineTest, FailedListClearsTheItems) {
  connect_ok();
  const struct {
    const char *path;
    int rc;
    const char *msg;  // NULL: any message
  } k_cases[] = {
      {"/missing", QNRCH_E_NOTFOUND, nullptr},
      {"/music/../etc", QNRCH_E_CONFIG,
       "bad path (NULL, \"..\", or longer than 4096 bytes)"},
      {"/music\nDELE a", QNRCH_E_CONFIG,
       "a path or credential contains CR or LF: refused (command injection)"},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.path);
    ASSERT_EQ(3, qnftpc_list("/music"));
    EXPECT_EQ(c.rc, qnftpc_list(c.path));
    if (c.msg) {
      EXPECT_STREQ(c.msg, qnftpc_last_error());
    }
    EXPECT_STRNE("", qnftpc_last_error());
    EXPECT_EQ(nullptr, qnftpc_item_json(0));
  }
  EXPECT_EQ(0, qnftpc_fake_calls("DELE"));
}

TEST_F(EngineTest, SessionJsonHasItsMembersInOrderAndNoPassword) {
  EXPECT_STREQ("{\"connected\":false}", qnftpc_session_json());
  connect_ok();
  std::string j = qnftpc_session_json();
  EXPECT_EQ(0u, j.find("{\"connected\":true,\"host\":")) << j;
  EXPECT_EQ(std::string::npos, j.find(k_pass));
  EXPECT_NE(std::string::npos, j.find("\"dialect\":\"none\"")) << j;

  ASSERT_EQ(3, qnftpc_list("/music"));
  int h = qnftpc_open("/big.bin");
  ASSERT_GT(h, 0);
  ASSERT_TRUE(read_ok(h, "/big.bin", 0, 1000, 1000));
  j = qnftpc_session_json();
  yyjson_doc *d = yyjson_read(j.data(), j.size(), 0);
  ASSERT_NE(nullptr, d) << j;
  yyjson_val *root = yyjson_doc_get_root(d);
  const char *k_keys[] = {"connected",    "host",   "port",    "user",
                          "tls",          "peer",   "syst",    "features",
                          "epsv_refused", "prot_p", "dialect", "rejected",
                          "transfer"};
  const char *k_feats[] = {"mlst",        "utf8", "utf8_on", "size",
                           "rest_stream", "epsv", "auth_tls"};
  ASSERT_EQ(std::size(k_keys), yyjson_obj_size(root)) << j;
  yyjson_obj_iter it = yyjson_obj_iter_with(root);
  for (const char *k : k_keys)
    EXPECT_STREQ(k, yyjson_get_str(yyjson_obj_iter_next(&it)));
  yyjson_val *f = yyjson_obj_get(root, "features");
  ASSERT_EQ(std::size(k_feats), yyjson_obj_size(f));
  it = yyjson_obj_iter_with(f);
  for (const char *k : k_feats)
    EXPECT_STREQ(k, yyjson_get_str(yyjson_obj_iter_next(&it)));

  EXPECT_STREQ(k_host, yyjson_get_str(yyjson_obj_get(root, "host")));
  EXPECT_EQ(21, yyjson_get_int(yyjson_obj_get(root, "port")));
  EXPECT_STREQ(k_user, yyjson_get_str(yyjson_obj_get(root, "user")));
  EXPECT_FALSE(yyjson_get_bool(yyjson_obj_get(root, "tls")));
  EXPECT_STREQ("192.0.2.21", yyjson_get_str(yyjson_obj_get(root, "peer")));
  EXPECT_STREQ("UNIX Type: L8", yyjson_get_str(yyjson_obj_get(root, "syst")));
  EXPECT_FALSE(yyjson_get_bool(yyjson_obj_get(f, "mlst")));
  EXPECT_TRUE(yyjson_get_bool(yyjson_obj_get(f, "utf8_on")));
  EXPECT_TRUE(yyjson_get_bool(yyjson_obj_get(f, "rest_stream")));
  EXPECT_STREQ("unix", yyjson_get_str(yyjson_obj_get(root, "dialect")));
  EXPECT_EQ(0, yyjson_get_int(yyjson_obj_get(root, "rejected")));
  EXPECT_TRUE(
      yyjson_get_bool(yyjson_obj_get(root, "transfer")));  // 1000 of 3 MiB
  yyjson_doc_free(d);
}

// The server's system name is server text like any other: its C1 and bidi
// controls are blanked (JSON could carry them, a terminal would act on
// them), its other characters kept.
TEST_F(EngineTest, SessionJsonCarriesTheSystemNameCleaned) {
  ASSERT_EQ(0, qnftpc_fake_set("reply.SYST",
                               "215 UNIX\xc2\x9b"
                               "2J\xc2\x9d"
                               "0;T\xc2\x9c "
                               "\xe2\x80\xae"
                               "caf\xc3\xa9\xe2\x81\xa9"));
  connect_ok();
  std::string j = qnftpc_session_json();
  yyjson_doc *d = yyjson_read(j.data(), j.size(), 0);
  ASSERT_NE(nullptr, d) << j;
  EXPECT_STREQ("UNIX 2J 0;T   caf\xc3\xa9 ",
               yyjson_get_str(yyjson_obj_get(yyjson_doc_get_root(d), "syst")));
  yyjson_doc_free(d);
}

TEST_F(EngineTest, DisconnectQuitsTheCurrentSessionOnly) {
  ASSERT_EQ(0, qnftpc_connect("one.test", 21, k_user, k_pass, 0));
  connect_ok();
  int users = qnftpc_fake_calls("USER");
  qnftpc_disconnect();
  EXPECT_EQ(1, qnftpc_fake_calls("QUIT"));
  EXPECT_STREQ("{\"connected\":false}", qnftpc_session_json());
  qnftpc_disconnect();  // nothing current: nothing happens
  EXPECT_EQ(1, qnftpc_fake_calls("QUIT"));
  // The other session stayed pooled: no new login for it.
  ASSERT_EQ(0, qnftpc_connect("ONE.test", 21, k_user, k_pass, 0));
  EXPECT_EQ(users, qnftpc_fake_calls("USER"));
  connect_ok();
  EXPECT_EQ(users + 1, qnftpc_fake_calls("USER"));
}

// ---- engine listing and size calls ----

TEST_F(EngineTest, DroppedPooledConnectionIsLoggedInAgainWithinTheCall) {
  connect_ok();
  // drop_next: the next command line (whatever it is) loses the connection.
  ASSERT_EQ(0, qnftpc_fake_set("drop_next", ""));
  EXPECT_EQ(3, qnftpc_list("/music")) << qnftpc_last_error();
  EXPECT_EQ(2, qnftpc_fake_calls("USER"));
  ASSERT_EQ(0, qnftpc_fake_set("drop_next", ""));
  int h = qnftpc_open("/top.bin");
  ASSERT_GT(h, 0) << qnftpc_last_error();
  EXPECT_EQ(777, qnftpc_size(h));
  EXPECT_EQ(3, qnftpc_fake_calls("USER"));
}

TEST_F(EngineTest, ServerClosingAnIdleConnectionCostsOneLogin) {
  connect_ok();
  ASSERT_EQ(3, qnftpc_list("/music"));
  ASSERT_EQ(5, qnftpc_list("/"));
  // Connection 1 has used all its commands; connection 2 will have room
  // for its login and one listing.
  std::string n = std::to_string(qnftpc_fake_calls(nullptr));
  ASSERT_EQ(0, qnftpc_fake_set("close_after", n.c_str()));
  EXPECT_EQ(3, qnftpc_list("/music")) << qnftpc_last_error();
  EXPECT_EQ(2, qnftpc_fake_calls("USER"));
}

TEST_F(EngineTest, SecondNetworkFailureAfterTheLoginIsReturned) {
  connect_ok();
  // Every connection drops right after its login.
  std::string n = std::to_string(qnftpc_fake_calls(nullptr));
  ASSERT_EQ(0, qnftpc_fake_set("close_after", n.c_str()));
  EXPECT_EQ(QNRCH_E_NETWORK, qnftpc_list("/music"));
  EXPECT_STRNE("", qnftpc_last_error());
  EXPECT_EQ(2, qnftpc_fake_calls("USER"));  // one re-login, not more
  EXPECT_EQ(QNRCH_E_NETWORK, qnftpc_open("/top.bin"));
  EXPECT_EQ(3, qnftpc_fake_calls("USER"));
}

TEST_F(EngineTest, DeadSessionLogsInBeforeAnyCommand) {
  connect_ok();
  qnftpc_test::current_held()->alive = 0;  // as after a 421 earlier
  EXPECT_EQ(3, qnftpc_list("/music")) << qnftpc_last_error();
  EXPECT_EQ(2, qnftpc_fake_calls("USER"));
  EXPECT_EQ(1, qnftpc_fake_calls("CWD"));  // none went to the old connection
  qnftpc_test::current_held()->alive = 0;
  int h = qnftpc_open("/music/a.mp3");
  EXPECT_EQ(1234, qnftpc_size(h));
  EXPECT_EQ(3, qnftpc_fake_calls("USER"));
  EXPECT_EQ(1, qnftpc_fake_calls("SIZE"));
}

TEST_F(EngineTest, MissingFolderIsNotFoundWithoutALogin) {
  connect_ok();
  EXPECT_EQ(QNRCH_E_NOTFOUND, qnftpc_list("/nowhere"));
  EXPECT_NE(nullptr, strstr(qnftpc_last_error(), "CWD")) << qnftpc_last_error();
  EXPECT_EQ(1, qnftpc_fake_calls("USER"));
}

TEST_F(EngineTest, SizeComesFromTheListingWhenTheServerLacksSize) {
  ASSERT_EQ(0, qnftpc_fake_add("/music/linkdir", 2, -1, 1700000000, "sub"));
  ASSERT_EQ(0, qnftpc_fake_add("/music/linkfile", 2, -1, 1700000000, "a.mp3"));
  // An EPLF line without an "s" fact carries no size.
  ASSERT_EQ(
      0, qnftpc_fake_listing("/odd", "+i1.2,m1700000000,r,\tnosize.bin\r\n"));
  ASSERT_EQ(0, qnftpc_fake_set("size", "0"));
  connect_ok();
  const struct {
    const char *path;
    int rc;
    int64_t size;
    const char *msg;
  } k_cases[] = {
      {"/music/a.mp3", 0, 1234, ""},
      {"top.bin", 0, 777, ""},  // no slash: the folder is "/"
      {"/top.bin", 0, 777, ""},
      {"/odd/nosize.bin", 0, -1, ""},
      {"/music/sub", QNRCH_E_NOTFOUND, -1, "is a folder, not a file"},
      {"/music/linkdir", QNRCH_E_NOTFOUND, -1, "is a folder, not a file"},
      // Without SIZE the probe cannot size a link to a file: it is removed.
      {"/music/linkfile", QNRCH_E_NOTFOUND, -1, "no such file"},
      {"/music/none.mp3", QNRCH_E_NOTFOUND, -1, "no such file"},
      {"/nowhere/x", QNRCH_E_NOTFOUND, -1, nullptr},  // the folder's CWD fails
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.path);
    char msg[512] = "";
    int64_t size = 99;
    EXPECT_EQ(c.rc, qnftpc_eng_size(qnftpc_test::current_held().get(), c.path,
                                    &size, msg, sizeof msg));
    EXPECT_EQ(c.size, size);
    if (c.msg) {
      EXPECT_STREQ(c.msg, msg);
    }
  }
  EXPECT_EQ(1, qnftpc_fake_calls("USER"));

  // Through the export, as the player opens a file.
  int h = qnftpc_open("/music/b.mp3");
  ASSERT_GT(h, 0) << qnftpc_last_error();
  EXPECT_EQ(1234, qnftpc_size(h));
  EXPECT_TRUE(read_ok(h, "/music/b.mp3", 1200, 100, 34));
  EXPECT_EQ(QNRCH_E_NOTFOUND, qnftpc_open("/music/sub"));
  EXPECT_STREQ("is a folder, not a file", qnftpc_last_error());
  EXPECT_EQ(QNRCH_E_NOTFOUND, qnftpc_open("/music/gone.mp3"));
  EXPECT_STREQ("no such file", qnftpc_last_error());
}

// ---- file handles and ranged reads ----

TEST_F(EngineTest, OpenRefusals) {
  EXPECT_EQ(QNFTPC_E_ARG, qnftpc_open("/big.bin"));
  EXPECT_STREQ("not connected", qnftpc_last_error());
  connect_ok();
  const struct {
    const char *path;
    int rc;
    const char *msg;
  } k_cases[] = {
      {nullptr, QNRCH_E_CONFIG,
       "bad path (NULL, \"..\", or longer than 4096 bytes)"},
      {"/a/../big.bin", QNRCH_E_CONFIG,
       "bad path (NULL, \"..\", or longer than 4096 bytes)"},
      {"/big.bin\r\nDELE /big.bin", QNRCH_E_CONFIG,
       "a path or credential contains CR or LF: refused (command injection)"},
      {"/missing.bin", QNRCH_E_NOTFOUND, nullptr},  // SIZE 550
      {"/music", QNRCH_E_NOTFOUND, nullptr},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.path ? c.path : "(null)");
    EXPECT_EQ(c.rc, qnftpc_open(c.path));
    if (c.msg) {
      EXPECT_STREQ(c.msg, qnftpc_last_error());
    }
    EXPECT_STRNE("", qnftpc_last_error());
  }
  // A relative path is taken from the root.
  int h = qnftpc_open("big.bin");
  ASSERT_EQ(1, h) << qnftpc_last_error();
  EXPECT_STREQ("", qnftpc_last_error());
  EXPECT_EQ(3 << 20, qnftpc_size(h));
}

TEST_F(EngineTest, ReadArgumentsAndHandleNumbers) {
  connect_ok();
  int h = qnftpc_open("/small.bin");
  ASSERT_EQ(1, h);
  char buf[16];
  const char *k_arg = "qnftpc_read_at: NULL buffer or negative length / offset";
  const struct {
    int h;
    int64_t off;
    bool buf;
    int len, rc;
    const char *msg;
  } k_cases[] = {
      {h, -1, true, 4, QNFTPC_E_ARG, k_arg},
      {h, 0, false, 4, QNFTPC_E_ARG, k_arg},
      {h, 0, true, -1, QNFTPC_E_ARG, k_arg},
      {0, 0, true, 4, QNFTPC_E_ARG, "bad handle"},
      {65, 0, true, 4, QNFTPC_E_ARG, "bad handle"},
      {2, 0, true, 4, QNFTPC_E_ARG, "bad handle"},  // in range, not open
      {h, 0, true, 0, 0, ""},
      {h, 10, true, 4, 0, ""},    // at the end
      {h, 1000, true, 4, 0, ""},  // past it
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(std::to_string(c.h) + "@" + std::to_string(c.off) + "+" +
                 std::to_string(c.len));
    EXPECT_EQ(c.rc, qnftpc_read_at(c.h, c.off, c.buf ? buf : nullptr, c.len));
    EXPECT_STREQ(c.msg, qnftpc_last_error());
  }
  EXPECT_EQ(0, qnftpc_fake_calls("RETR"));  // none of these needed data
  EXPECT_EQ(QNFTPC_E_ARG, qnftpc_size(0));
  EXPECT_EQ(QNFTPC_E_ARG, qnftpc_size(2));
  EXPECT_EQ(10, qnftpc_size(h));
  qnftpc_close(h);
  qnftpc_close(h);  // closing twice is ignored
  EXPECT_EQ(QNFTPC_E_ARG, qnftpc_size(h));
  EXPECT_EQ(QNFTPC_E_ARG, qnftpc_read_at(h, 0, buf, 4));
}

TEST_F(EngineTest, ReadStrategyShowsInTheCommandCounts) {
  connect_ok();
  int h = qnftpc_open("/big.bin");
  ASSERT_GT(h, 0);
  // A skip receives into the 256 KiB window, up to the end of the read
  // that follows and at least 64 KiB at a time, and the simulated server
  // sends all it is asked for: the comments give where the transfer stands
  // after such a step.
  const struct {
    int64_t off;
    int len, retr, rest;
  } k_steps[] = {
      {0, 4096, 1, 0},
      {4096, 4096, 1, 0},            // continues the transfer
      {100000, 4096, 1, 0},          // skipped to
      {0, 4096, 2, 0},               // backward, before the bytes held: restart
      {4096 + 262144, 100, 2, 0},    // exactly 256 KiB ahead: skipped, 327680
      {327680 + 262145, 100, 3, 1},  // one byte more: restart with REST
      {1000, 100, 4, 2},             // backward to a non-zero offset
      {1100, 65536, 4, 2},
      {(3 << 20) - 10, 100, 5, 3},  // the last 10 bytes
      {(3 << 20), 100, 5, 3},       // at the end: nothing to fetch
  };
  for (const auto &s : k_steps) {
    SCOPED_TRACE(s.off);
    int want = int(std::min<int64_t>(s.len, (3 << 20) - s.off));
    EXPECT_TRUE(read_ok(h, "/big.bin", s.off, s.len, want));
    EXPECT_EQ(s.retr, qnftpc_fake_calls("RETR"));
    EXPECT_EQ(s.rest, qnftpc_fake_calls("REST"));
  }
}

// Two handles on one session take its transfer in turn until one of them
// needs it a second time: that handle moves to a second login, and from
// then on each reads on in its own transfer. A server that refuses the
// second login keeps them taking turns, and is not asked again.
TEST_F(EngineTest, TwoHandlesOnOneSessionTakeTheTransferInTurn) {
  const struct {
    const char *max_logins;
    int retr, rest;
  } k_cases[] = {
      {"0", 4, 3},  // a, b, a, then b on the second session
      {"1", 6, 5},  // every switch restarts
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.max_logins);
    ASSERT_NO_FATAL_FAILURE(fresh_with("max_logins", c.max_logins));
    int a = qnftpc_open("/big.bin"), b = qnftpc_open("/big.bin");
    ASSERT_EQ(1, a);
    ASSERT_EQ(2, b);
    for (int i = 0; i < 3; i++) {
      EXPECT_TRUE(read_ok(a, "/big.bin", i * 8192, 8192, 8192));
      EXPECT_TRUE(read_ok(b, "/big.bin", 500000 + i * 8192, 8192, 8192));
    }
    EXPECT_EQ(c.retr, qnftpc_fake_calls("RETR"));
    EXPECT_EQ(c.rest, qnftpc_fake_calls("REST"));
    EXPECT_EQ(2, qnftpc_fake_calls("USER"));  // the refused one only once
    qnftpc_close(a);
    qnftpc_close(b);
  }
}

// A handle that seeks far again and again: from its second seek on, each
// seek sends ABOR on the session it leaves and reads on the key's other
// session, whose own abort's replies arrived meanwhile, so the two take
// turns and every command reads its own replies, whichever way the server
// answers an abort. A refused second login is no failure of the read: the
// handle keeps to its one session, and no further login is tried.
TEST_F(EngineTest, FarSeeksTakeTurnsOnTwoSessions) {
  const struct {
    const char *what;
    const char *option, *value;
    int users, sessions;
  } k_cases[] = {
      {"426 then 225", "abor_style", "", 2, 2},
      {"ABOR answered late", "abor_style", "ftpsrv", 2, 2},
      {"input after ABOR dropped", "abor_style", "pureftpd", 2, 2},
      {"second login refused", "max_logins", "1", 2, 1},
  };
  const int64_t offs[] = {0, 2 << 20, 4096, 1 << 20, 100, 3000000, 700000};
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(fresh_with(c.option, c.value));
    int h = qnftpc_open("/big.bin");
    ASSERT_GT(h, 0) << qnftpc_last_error();
    std::vector<qnftpc::sess_ref> used;
    for (int64_t off : offs) {
      SCOPED_TRACE(off);
      ASSERT_TRUE(read_ok(h, "/big.bin", off, 65536, 65536));
      used.push_back(qnftpc_test::handle_session(h));
    }
    EXPECT_EQ(c.users, qnftpc_fake_calls("USER"));
    EXPECT_EQ(int(std::size(offs)), qnftpc_fake_calls("RETR"));
    EXPECT_EQ(0, qnftpc_fake_calls("QUIT"));
    // The first seek stays on the session; from the second on they
    // alternate.
    EXPECT_EQ(used[0], used[1]);
    for (size_t i = 2; i < used.size(); ++i)
      EXPECT_EQ(c.sessions == 2, !(used[i] == used[i - 1])) << i;
    EXPECT_EQ(c.sessions, qnftpc_test::pooled_count());
    // The session left last reads its abort's replies at its next use.
    EXPECT_EQ(1, qnftpc_list("/")) << qnftpc_last_error();
    EXPECT_TRUE(read_ok(h, "/big.bin", 10, 100, 100));
    EXPECT_EQ(c.users, qnftpc_fake_calls("USER"));
    // A disconnect ends both sessions, and the handle's reads with them.
    qnftpc_disconnect();
    EXPECT_EQ(c.sessions, qnftpc_fake_calls("QUIT"));
    EXPECT_EQ(0, qnftpc_test::pooled_count());
    char one;
    EXPECT_EQ(QNRCH_E_NETWORK, qnftpc_read_at(h, 0, &one, 1));
    qnftpc_close(h);
  }
}

// A demuxer reading a file whose audio and video lie apart: 32 KiB reads,
// alternately 130 KB ahead and 100 KB back. The backward reads land in bytes
// the transfer received moments before (read or skipped), so the whole file
// goes by in one transfer.
TEST_F(EngineTest, AlternatingBackwardSeeksStayInOneTransfer) {
  add("/inter.bin", 2000000);
  connect_ok();
  int h = qnftpc_open("/inter.bin");
  ASSERT_GT(h, 0);
  int reads = 0;
  int64_t off = 0;
  for (bool fwd = true; off < 2000000; fwd = !fwd, reads++) {
    int want = int(std::min<int64_t>(32768, 2000000 - off));
    ASSERT_TRUE(read_ok(h, "/inter.bin", off, 32768, want)) << "read " << reads;
    off += fwd ? 130000 : -100000;
  }
  EXPECT_GT(reads, 100);
  // The first seek back restarts (the bytes that read delivered were not
  // kept); from then on the handle's transfer keeps them.
  EXPECT_EQ(2, qnftpc_fake_calls("RETR"));
  EXPECT_EQ(1, qnftpc_fake_calls("ABOR"));
  EXPECT_EQ(1, qnftpc_fake_calls("REST"));
}

// A server that answers ABOR late, after the cut transfer's 551 (and that
// would answer a PWD sent meanwhile first): the abort waits for ABOR's own
// reply and sends nothing while it is due, so every command after it reads
// its own reply and the reads go on on the one login.
TEST_F(EngineTest, LateAborReplyLeavesTheSessionInStep) {
  ASSERT_EQ(0, qnftpc_fake_set("abor_style", "ftpsrv"));
  connect_ok();
  int h = qnftpc_open("/big.bin");
  ASSERT_GT(h, 0) << qnftpc_last_error();
  // Each read after the first seeks back, or far ahead: a new RETR.
  for (int64_t off : {0, 1 << 20, 4096, 2 << 20, 100})
    EXPECT_TRUE(read_ok(h, "/big.bin", off, 4096, 4096));
  EXPECT_EQ(3, qnftpc_list("/music")) << qnftpc_last_error();
  // From the second seek on the seeks take turns on a second login, each
  // session reading its own abort's late replies at its next command.
  EXPECT_EQ(4, qnftpc_fake_calls("ABOR"));
  EXPECT_EQ(0, qnftpc_fake_calls("PWD"));
  EXPECT_EQ(2, qnftpc_fake_calls("USER"));
  const std::string log = qnftpc_fake_log();
  EXPECT_NE(std::string::npos,
            log.find("S: 551 Data connection reset\nC: ABOR\nS: \nS: 225 "
                     "Data connection open; no transfer in progress\nC: "))
      << log;
  qnftpc_close(h);
}

// A close with a transfer running sends ABOR and reads none of its replies:
// the session's next command reads them first, and nothing else is sent
// while they are due. A server that never answers the ABOR costs that next
// command a new login, not the close a wait.
TEST_F(EngineTest, CloseLeavesAborsRepliesToTheNextCommand) {
  const struct {
    const char *what;
    const char *option, *value;
    const char *abor;  // how the ABOR shows in the log
    int users;
  } k_cases[] = {
      {"426 then 225", "abor_style", "", "C: ABOR\n", 1},
      {"ABOR answered late", "abor_style", "ftpsrv", "C: ABOR\n", 1},
      {"input after ABOR dropped", "abor_style", "pureftpd", "C: ABOR\n", 1},
      {"ABOR never answered", "stall_verb", "ABOR",
       "D: control connection stalled\n", 2},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(fresh_with(c.option, c.value));
    int h = qnftpc_open("/big.bin");
    ASSERT_GT(h, 0) << qnftpc_last_error();
    ASSERT_TRUE(read_ok(h, "/big.bin", 1000, 4096, 4096));
    qnftpc_close(h);
    std::string log = qnftpc_fake_log();
    const size_t abor = log.rfind(c.abor);
    ASSERT_NE(std::string::npos, abor) << log;
    EXPECT_EQ(std::string::npos, log.find("C: ", abor + 1)) << log;
    EXPECT_NE(nullptr, strstr(qnftpc_session_json(), "\"transfer\":false"));
    qnftpc_fake_set("stall_verb", "");
    h = qnftpc_open("/big.bin");
    ASSERT_GT(h, 0) << qnftpc_last_error();
    EXPECT_TRUE(read_ok(h, "/big.bin", 0, 4096, 4096));
    EXPECT_EQ(c.users, qnftpc_fake_calls("USER"));
    EXPECT_EQ(0, qnftpc_fake_calls("PWD"));
    qnftpc_close(h);
  }
}

// Only a short seek back turns on the copy of delivered bytes, and a long
// seek turns it off again: a player that jumps back a minute must not pay
// for a window for the rest of the film.
TEST_F(EngineTest, OnlyShortSeeksBackKeepTheDeliveredBytes) {
  connect_ok();
  int h = qnftpc_open("/big.bin");
  ASSERT_GT(h, 0);
  const struct {
    const char *what;
    int64_t off;
    int retr;
  } k_steps[] = {
      {"start", 2000000, 1},
      {"on", 2000000 + 65536, 1},
      {"far back: restart, nothing kept", 100000, 2},
      {"on", 100000 + 65536, 2},
      {"short back: restart, kept from now on", 100000 + 30000, 3},
      {"on", 100000 + 30000 + 65536, 3},
      {"short back: from memory", 100000 + 60000, 3},
      {"far ahead: restart, nothing kept", 1500000, 4},
      {"on", 1500000 + 65536, 4},
      {"short back: restart again", 1500000 + 1000, 5},
  };
  for (const auto &c : k_steps) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(read_ok(h, "/big.bin", c.off, 65536, 65536));
    EXPECT_EQ(c.retr, qnftpc_fake_calls("RETR"));
  }
}

// After one seek back (so the handle's transfer keeps what it delivers),
// sequential 64 KiB reads from 0 leave the transfer at 458752 holding the
// last 256 KiB, [196608, 458752). Each case starts from there on a fresh
// handle.
TEST_F(EngineTest, ReadsAtTheEdgesOfTheWindow) {
  const struct {
    const char *what;
    int64_t off;
    int len;
    int restarts;
  } k_cases[] = {
      {"the oldest byte held", 196608, 4096, 0},
      {"one byte before it", 196607, 4096, 1},
      {"straddles the newest byte: the rest comes from the transfer",
       458752 - 100, 4096, 0},
      {"starts in the window and runs far past it", 300000, 400000, 0},
      {"the newest byte alone", 458751, 1, 0},
      {"the first byte not yet received", 458752, 100, 0},
  };
  connect_ok();
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.what);
    int h = qnftpc_open("/big.bin");
    ASSERT_GT(h, 0);
    ASSERT_TRUE(read_ok(h, "/big.bin", 1000, 100, 100));
    for (int64_t off = 0; off < 458752; off += 65536)
      ASSERT_TRUE(read_ok(h, "/big.bin", off, 65536, 65536));
    int retr = qnftpc_fake_calls("RETR");
    EXPECT_TRUE(read_ok(h, "/big.bin", c.off, c.len, c.len));
    EXPECT_EQ(retr + c.restarts, qnftpc_fake_calls("RETR"));
    // What was read stays consistent afterwards.
    EXPECT_TRUE(read_ok(h, "/big.bin", c.off + c.len - 1, 1, 1));
    qnftpc_close(h);
  }
}

// The window belongs to the handle whose transfer filled it: another
// handle, or a handle that later gets the same number, never reads it.
TEST_F(EngineTest, WindowServesOnlyTheHandleThatFilledIt) {
  connect_ok();
  int a = qnftpc_open("/big.bin"), b = qnftpc_open("/other.bin");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_TRUE(read_ok(a, "/big.bin", 0, 50000, 50000));
  EXPECT_TRUE(read_ok(b, "/other.bin", 0, 50000, 50000));  // takes over
  EXPECT_TRUE(read_ok(a, "/big.bin", 10000, 1000, 1000));  // restarts
  EXPECT_TRUE(read_ok(b, "/other.bin", 10000, 1000, 1000));
  EXPECT_EQ(4, qnftpc_fake_calls("RETR"));
  // b skips on to its end; once the transfer ended, its bytes stay held.
  EXPECT_TRUE(read_ok(b, "/other.bin", 150000, 50000, 50000));
  EXPECT_TRUE(read_ok(b, "/other.bin", 190000, 20000, 10000));
  EXPECT_EQ(4, qnftpc_fake_calls("RETR"));
  // b moved to a second login at its second seek, leaving a's transfer
  // running on the first (the current session).
  EXPECT_NE(std::string::npos,
            std::string(qnftpc_session_json()).find("\"transfer\":true"));
  EXPECT_TRUE(read_ok(b, "/other.bin", 160000, 1000, 1000));  // from memory
  EXPECT_EQ(4, qnftpc_fake_calls("RETR"));
  qnftpc_close(b);
  int c = qnftpc_open("/big.bin");  // b's number, another file
  ASSERT_EQ(b, c);
  EXPECT_TRUE(read_ok(c, "/big.bin", 160000, 1000, 1000));
  EXPECT_EQ(5, qnftpc_fake_calls("RETR"));
}

// A cut transfer and its retry in the middle of the pattern: the retry
// resumes where the bytes stopped and keeps the window, the bytes before the
// cut come from memory, the ones after it from the new transfer, and every
// read gives the file's bytes. The first transfer is only there to make the
// handle seek back once; the second one is cut at 150000.
TEST_F(EngineTest, CutAndRetryBetweenWindowReads) {
  for (const char *style : {"426", "fin"}) {
    SCOPED_TRACE(style);
    int h = 0;
    ASSERT_NO_FATAL_FAILURE(open_cut_twice(style, &h));
    EXPECT_TRUE(read_ok(h, "/big.bin", 130000, 32768, 32768));  // over it
    EXPECT_TRUE(read_ok(h, "/big.bin", 30000, 32768, 32768));   // memory
    EXPECT_TRUE(read_ok(h, "/big.bin", 160000, 32768, 32768));
    EXPECT_TRUE(read_ok(h, "/big.bin", 140000, 32768, 32768));
    EXPECT_EQ(3, qnftpc_fake_calls("RETR"));
    EXPECT_EQ(2, qnftpc_fake_calls("REST"));  // 1000, and 150000 after the cut
  }
}

// A transfer cut while a read skips ahead is resumed where its bytes
// stopped and skipped on, as it would have gone on: the handle still keeps
// what it reads, so the bytes on both sides of the cut come from memory.
TEST_F(EngineTest, CutDuringASkipResumesWhereTheBytesStopped) {
  for (const char *style : {"426", "fin"}) {
    SCOPED_TRACE(style);
    int h = 0;
    ASSERT_NO_FATAL_FAILURE(open_cut_twice(style, &h));
    EXPECT_TRUE(read_ok(h, "/big.bin", 170000, 32768, 32768));  // over the cut
    EXPECT_EQ(3, qnftpc_fake_calls("RETR"));
    EXPECT_EQ(2, qnftpc_fake_calls("REST"));  // 1000, and 150000 after the cut
    EXPECT_TRUE(read_ok(h, "/big.bin", 155000, 32768, 32768));  // memory
    EXPECT_TRUE(read_ok(h, "/big.bin", 100000, 32768, 32768));  // memory
    EXPECT_EQ(3, qnftpc_fake_calls("RETR"));
  }
}

TEST_F(EngineTest, ReadingToTheEndFreesTheSession) {
  connect_ok();
  int h = qnftpc_open("/small.bin");
  ASSERT_GT(h, 0);
  EXPECT_TRUE(read_ok(h, "/small.bin", 0, 100, 10));
  // The end of the data and the 226 were taken at once.
  EXPECT_NE(std::string::npos,
            std::string(qnftpc_session_json()).find("\"transfer\":false"));
  EXPECT_TRUE(read_ok(h, "/small.bin", 10, 100, 0));
  EXPECT_EQ(3, qnftpc_list("/music"));
  EXPECT_EQ(0, qnftpc_fake_calls("ABOR"));  // nothing had to be aborted
  EXPECT_EQ(1, qnftpc_fake_calls("RETR"));
}

TEST_F(EngineTest, FileOfUnknownSizeReadsUpToItsEnd) {
  ASSERT_EQ(
      0, qnftpc_fake_listing("/odd", "+i1.2,m1700000000,r,\tnosize.bin\r\n"));
  add("/odd/nosize.bin", 5000);
  ASSERT_EQ(0, qnftpc_fake_set("size", "0"));
  connect_ok();
  int h = qnftpc_open("/odd/nosize.bin");
  ASSERT_GT(h, 0) << qnftpc_last_error();
  EXPECT_EQ(-1, qnftpc_size(h));
  EXPECT_TRUE(read_ok(h, "/odd/nosize.bin", 4900, 100, 100));
  EXPECT_TRUE(
      read_ok(h, "/odd/nosize.bin", 4950, 100, 50));  // short at the end
  EXPECT_TRUE(read_ok(h, "/odd/nosize.bin", 5000, 100, 0));
  EXPECT_TRUE(read_ok(h, "/odd/nosize.bin", 0, 3000, 3000));
}

TEST_F(EngineTest, HandleTableHolds64) {
  connect_ok();
  for (int i = 1; i <= k_max_handles; i++)
    ASSERT_EQ(i, qnftpc_open("/top.bin"));
  EXPECT_EQ(QNFTPC_E_ARG, qnftpc_open("/top.bin"));
  EXPECT_STREQ("too many open handles (64)", qnftpc_last_error());
  qnftpc_close(17);
  EXPECT_EQ(17, qnftpc_open("/small.bin"));
  EXPECT_EQ(10, qnftpc_size(17));
  EXPECT_TRUE(read_ok(17, "/small.bin", 2, 5, 5));
  EXPECT_TRUE(read_ok(64, "/top.bin", 700, 100, 77));
}

// ---- faults ----

TEST_F(EngineTest, NetworkFailuresAreRetriedWithACountedSuffix) {
  const struct {
    int retries;
    const char *drop_times;  // RETR transfers that get cut
    int rc;
    const char *suffix;  // NULL: no suffix at all
  } k_cases[] = {
      {3, "1", 4096, nullptr},  // the first retry, at once, succeeds
      {3, "3", 4096, nullptr},  // the last allowed one succeeds
      {0, "-1", QNRCH_E_NETWORK, nullptr},  // reported at once
      {1, "-1", QNRCH_E_NETWORK, " (after 1 retry)"},
      {2, "-1", QNRCH_E_NETWORK, " (after 2 retries)"},
      {3, "4", QNRCH_E_NETWORK, " (after 3 retries)"},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(std::to_string(c.retries) + " retries, cuts " + c.drop_times);
    TearDown();
    SetUp();
    ASSERT_EQ(0, qnftpc_set_limits(-1, -1, c.retries, 1));
    ASSERT_EQ(0, qnftpc_fake_set("drop_after", "0"));
    ASSERT_EQ(0, qnftpc_fake_set("drop_times", c.drop_times));
    connect_ok();
    int h = qnftpc_open("/big.bin");
    ASSERT_GT(h, 0);
    if (c.rc > 0) {
      EXPECT_TRUE(read_ok(h, "/big.bin", 0, 4096, c.rc));
      continue;
    }
    char buf[4096];
    EXPECT_EQ(c.rc, qnftpc_read_at(h, 0, buf, sizeof buf));
    std::string err = qnftpc_last_error();
    EXPECT_EQ(0u, err.find("RETR: data connection")) << err;
    if (c.suffix) {
      ASSERT_GT(err.size(), strlen(c.suffix));
      EXPECT_EQ(c.suffix, err.substr(err.size() - strlen(c.suffix)));
    } else {
      EXPECT_EQ(std::string::npos, err.find("(after")) << err;
    }
    EXPECT_EQ(c.retries + 1, qnftpc_fake_calls("RETR"));
  }
}

TEST_F(EngineTest, CutAfterSomeBytesReturnsThoseBytes) {
  ASSERT_EQ(0, qnftpc_set_limits(-1, -1, 0, -1));
  ASSERT_EQ(0, qnftpc_fake_set("drop_after", "5000"));
  connect_ok();
  int h = qnftpc_open("/big.bin");
  ASSERT_GT(h, 0);
  EXPECT_TRUE(read_ok(h, "/big.bin", 0, 10000, 5000));  // error text empty
  // The only cut is used up: the rest comes from a restart at 5000.
  EXPECT_TRUE(read_ok(h, "/big.bin", 5000, 10000, 10000));
  EXPECT_EQ(2, qnftpc_fake_calls("RETR"));
  EXPECT_EQ(1, qnftpc_fake_calls("REST"));
}

TEST_F(EngineTest, CutInTheMiddleOfAReadIsResumedWithinTheCall) {
  ASSERT_EQ(0, qnftpc_fake_set("drop_after", "30000"));
  connect_ok();
  int h = qnftpc_open("/big.bin");
  ASSERT_GT(h, 0);
  EXPECT_TRUE(read_ok(h, "/big.bin", 1000, 65536, 65536));
  EXPECT_EQ(2, qnftpc_fake_calls("RETR"));
  EXPECT_EQ(2, qnftpc_fake_calls("REST"));  // at 1000 and at 31000
}

// A transfer cut cleanly (end of data, then 226) before the known size is
// not the end of the file: players would stop there as if the film ended.
TEST_F(EngineTest, CleanCutBeforeTheKnownSizeIsRetriedNotAnEndOfFile) {
  const struct {
    const char *what;
    const char *drop_after, *drop_times;
    int retries;
    int64_t off;
    int len, rc;
    const char *err;  // the message when rc < 0
  } k_cases[] = {
      {"cut before the first byte, retried at once", "0", "1", 3, 0, 4096, 4096,
       nullptr},
      {"cut within the call, resumed with REST", "5000", "1", 3, 0, 10000,
       10000, nullptr},
      // Every transfer is cut: the read fails, it never returns 0.
      {"every transfer cut", "0", "-1", 2, 1000, 4096, QNRCH_E_NETWORK,
       "RETR: transfer ended at byte 1000 of 3145728 (after 2 retries)"},
      {"no retries", "0", "-1", 0, 1000, 4096, QNRCH_E_NETWORK,
       "RETR: transfer ended at byte 1000 of 3145728"},
      // Bytes already delivered win; the message stays empty.
      {"cut after some bytes, no retries", "300", "-1", 0, 0, 4096, 300,
       nullptr},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    ASSERT_EQ(0, qnftpc_set_limits(-1, -1, c.retries, 1));
    ASSERT_EQ(0, qnftpc_fake_set("drop_style", "fin"));
    ASSERT_EQ(0, qnftpc_fake_set("drop_after", c.drop_after));
    ASSERT_EQ(0, qnftpc_fake_set("drop_times", c.drop_times));
    connect_ok();
    int h = qnftpc_open("/big.bin");
    ASSERT_GT(h, 0);
    if (c.rc >= 0) {
      EXPECT_TRUE(read_ok(h, "/big.bin", c.off, c.len, c.rc));
      continue;
    }
    std::vector<char> buf(size_t(c.len));
    EXPECT_EQ(c.rc, qnftpc_read_at(h, c.off, buf.data(), c.len));
    EXPECT_STREQ(c.err, qnftpc_last_error());
    EXPECT_EQ(c.retries + 1, qnftpc_fake_calls("RETR"));
  }
}

// A forward skip that runs into the early end is the same fault.
TEST_F(EngineTest, SkipIntoACleanCutIsRetriedNotAnEndOfFile) {
  ASSERT_EQ(0, qnftpc_fake_set("drop_style", "fin"));
  ASSERT_EQ(0, qnftpc_fake_set("drop_after", "50000"));
  connect_ok();
  int h = qnftpc_open("/big.bin");
  ASSERT_GT(h, 0);
  EXPECT_TRUE(read_ok(h, "/big.bin", 0, 4096, 4096));
  EXPECT_TRUE(read_ok(h, "/big.bin", 100000, 4096, 4096));  // skips ahead
  EXPECT_EQ(2, qnftpc_fake_calls("RETR"));
  EXPECT_EQ(1, qnftpc_fake_calls("REST"));  // at 50000, where it ended
}

// Of a file whose size nobody knows, the end of the data stays the end.
// A server that refuses a data connection's TLS with 522 refuses every
// later one of the same login (vsftpd, when no session is left to resume):
// the session logs in again rather than failing every read from then on.
TEST_F(EngineTest, DataTlsRefusedWith522LogsInAgain) {
  constexpr const char *k_522 =
      "522 SSL connection failed: session reuse required";
  ASSERT_EQ(0, qnftpc_fake_set("tls", "1"));
  ASSERT_EQ(0, qnftpc_set_limits(-1, -1, 2, 1));
  ASSERT_EQ(0, qnftpc_connect(k_host, 21, k_user, k_pass, 1))
      << qnftpc_last_error();
  int h = qnftpc_open("/big.bin");
  ASSERT_GT(h, 0) << qnftpc_last_error();
  ASSERT_EQ(0, qnftpc_fake_set("reply.RETR", k_522));
  char buf[4096];
  EXPECT_EQ(QNRCH_E_NETWORK, qnftpc_read_at(h, 0, buf, sizeof buf));
  EXPECT_EQ(std::string("RETR: ") + k_522 + " (after 2 retries)",
            qnftpc_last_error());
  EXPECT_EQ(3, qnftpc_fake_calls("USER"));  // a new login for each retry
  ASSERT_EQ(0, qnftpc_fake_set("reply.RETR", nullptr));
  EXPECT_TRUE(read_ok(h, "/big.bin", 0, 4096, 4096));
  // A listing gets its one new login too.
  ASSERT_EQ(0, qnftpc_fake_set("reply.LIST", k_522));
  const int users = qnftpc_fake_calls("USER");
  EXPECT_EQ(QNRCH_E_NETWORK, qnftpc_list("/music"));
  EXPECT_EQ(std::string("LIST: ") + k_522, qnftpc_last_error());
  EXPECT_EQ(users + 1, qnftpc_fake_calls("USER"));
  ASSERT_EQ(0, qnftpc_fake_set("reply.LIST", nullptr));
  EXPECT_EQ(3, qnftpc_list("/music")) << qnftpc_last_error();
}

TEST_F(EngineTest, CleanCutOfAFileOfUnknownSizeIsItsEnd) {
  ASSERT_EQ(
      0, qnftpc_fake_listing("/odd", "+i1.2,m1700000000,r,\tnosize.bin\r\n"));
  add("/odd/nosize.bin", 5000);
  ASSERT_EQ(0, qnftpc_fake_set("size", "0"));
  ASSERT_EQ(0, qnftpc_fake_set("drop_style", "fin"));
  ASSERT_EQ(0, qnftpc_fake_set("drop_after", "1000"));
  connect_ok();
  int h = qnftpc_open("/odd/nosize.bin");
  ASSERT_GT(h, 0) << qnftpc_last_error();
  EXPECT_TRUE(read_ok(h, "/odd/nosize.bin", 0, 4096, 1000));
  EXPECT_EQ(1, qnftpc_fake_calls("RETR"));
}

TEST_F(EngineTest, StaleSessionIsLoggedInAgainByTheNextRead) {
  connect_ok();
  int h = qnftpc_open("/big.bin");
  ASSERT_GT(h, 0);
  ASSERT_EQ(0, qnftpc_fake_set("drop_next", ""));
  EXPECT_TRUE(read_ok(h, "/big.bin", 1000, 4096, 4096));
  EXPECT_EQ(2, qnftpc_fake_calls("USER"));
  // A running transfer that must be aborted for a seek loses its
  // connection at the ABOR.
  ASSERT_EQ(0, qnftpc_fake_set("drop_next", ""));
  EXPECT_TRUE(read_ok(h, "/big.bin", 0, 4096, 4096));
  EXPECT_EQ(3, qnftpc_fake_calls("USER"));
}

TEST_F(EngineTest, FailedLoginOfADeadSessionEndsOrRetriesByItsCode) {
  const struct {
    const char *key, *value;
    int rc;
    const char *prefix, *suffix;
  } k_cases[] = {
      // The server is gone: a network failure, retried to the limit.
      {"connect", "refuse", QNRCH_E_NETWORK,
       "connect files.test:21: ", " (after 3 retries)"},
      // The password no longer works: retrying cannot help.
      {"pass", "changed-meanwhile", QNRCH_E_AUTH, "PASS: ", nullptr},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.key);
    TearDown();
    SetUp();
    connect_ok();
    int h = qnftpc_open("/big.bin");
    ASSERT_GT(h, 0);
    qnftpc_test::current_held()->alive = 0;
    ASSERT_EQ(0, qnftpc_fake_set(c.key, c.value));
    char buf[100];
    EXPECT_EQ(c.rc, qnftpc_read_at(h, 0, buf, sizeof buf));
    std::string err = qnftpc_last_error();
    EXPECT_EQ(0u, err.find(c.prefix)) << err;
    if (c.suffix) {
      EXPECT_EQ(c.suffix, err.substr(err.size() - strlen(c.suffix))) << err;
    } else {
      EXPECT_EQ(std::string::npos, err.find("(after")) << err;
    }
    EXPECT_EQ(0, qnftpc_fake_calls("RETR"));
    // Once the server is back, the same handle reads again.
    ASSERT_EQ(0, qnftpc_fake_set(c.key, nullptr));
    EXPECT_TRUE(read_ok(h, "/big.bin", 0, 100, 100));
  }
}

TEST_F(EngineTest, HandleClosedDuringTheRetryPauseEndsTheRead) {
  enum { k_close, k_reopen, k_disconnect };
  for (int how : {k_close, k_reopen, k_disconnect}) {
    SCOPED_TRACE(how == k_close    ? "closed"
                 : how == k_reopen ? "closed and reopened on another file"
                                   : "its session released, the handle open");
    TearDown();
    SetUp();
    // A long pause, so the other thread takes the lock while the reader
    // waits; every transfer is cut at its first byte.
    ASSERT_EQ(0, qnftpc_set_limits(-1, -1, 3, 400));
    ASSERT_EQ(0, qnftpc_fake_set("drop_after", "0"));
    ASSERT_EQ(0, qnftpc_fake_set("drop_times", "-1"));
    connect_ok();
    int h = qnftpc_open("/big.bin");
    ASSERT_EQ(1, h);
    int rc = 0;
    std::string err;
    std::thread reader([&] {
      char buf[4096];
      rc = qnftpc_read_at(h, 0, buf, sizeof buf);
      err = qnftpc_last_error();
    });
    // The second RETR is the attempt after which the reader pauses. It is
    // counted while that attempt is still failing, so give the reader a
    // moment to reach the pause (a stop before it is a stop of the read,
    // said otherwise); the pause lasts 400 ms.
    for (int i = 0; i < 20000 && qnftpc_fake_calls("RETR") < 2; i++)
      qnftpc_sleep_ms(1);
    qnftpc_sleep_ms(100);
    if (how == k_disconnect)
      qnftpc_disconnect();  // frees the session the reader holds
    else
      qnftpc_close(h);
    int retr_at_close = qnftpc_fake_calls("RETR");
    int h2 = how == k_reopen ? qnftpc_open("/other.bin") : 0;
    reader.join();
    EXPECT_EQ(QNRCH_E_NETWORK, rc);
    EXPECT_EQ(0u, err.find("handle closed during a retry")) << err;
    // No attempt after the pause, and none on the reopened file.
    EXPECT_EQ(retr_at_close, qnftpc_fake_calls("RETR"));
    if (how == k_reopen) {
      ASSERT_EQ(h, h2);
      ASSERT_EQ(0, qnftpc_fake_set("drop_after", nullptr));
      EXPECT_EQ(200000, qnftpc_size(h2));
      EXPECT_TRUE(read_ok(h2, "/other.bin", 0, 4096, 4096));
    } else if (how == k_disconnect) {
      EXPECT_EQ(3 << 20, qnftpc_size(h));  // still open, only detached
    }
  }
}

// Only a disconnect or a transport switch ends a handle's reads.
TEST_F(EngineTest, DetachedHandlesFailTheirReads) {
  enum { k_disconnect, k_switch };
  for (int how : {k_disconnect, k_switch}) {
    SCOPED_TRACE(how);
    TearDown();
    SetUp();
    connect_ok();
    int h = qnftpc_open("/big.bin");
    ASSERT_GT(h, 0);
    ASSERT_TRUE(read_ok(h, "/big.bin", 0, 4096, 4096));
    if (how == k_disconnect) {
      qnftpc_disconnect();
    } else {
      qnftpc_use_fake();
    }
    EXPECT_EQ(1, qnftpc_fake_calls("QUIT"));
    char buf[16];
    EXPECT_EQ(QNRCH_E_NETWORK, qnftpc_read_at(h, 0, buf, sizeof buf));
    EXPECT_STREQ(k_closed_msg, qnftpc_last_error());
    EXPECT_EQ(3 << 20, qnftpc_size(h));  // still open, only detached
    qnftpc_close(h);
    EXPECT_EQ(QNFTPC_E_ARG, qnftpc_read_at(h, 0, buf, sizeof buf));
  }
}

// Logins to eight other servers evict the handle's idle session; its next
// read logs in again, whether it was idle or waiting in its retry pause.
TEST_F(EngineTest, HandleOfAnEvictedSessionLogsInAgain) {
  auto evict = [] {
    for (int i = 0; i < k_pool_size; i++) {
      std::string host = "other" + std::to_string(i) + ".test";
      ASSERT_EQ(0, qnftpc_connect(host.c_str(), 21, k_user, k_pass, 0));
    }
  };
  auto idle_pooled = [] { return qnftpc_test::pooled_idle(k_host); };
  for (bool in_pause : {false, true}) {
    SCOPED_TRACE(in_pause ? "in the retry pause" : "idle");
    TearDown();
    SetUp();
    connect_ok();
    int h = qnftpc_open("/big.bin");
    ASSERT_GT(h, 0);
    ASSERT_TRUE(read_ok(h, "/big.bin", 0, 4096, 4096));
    if (!in_pause) {
      evict();
      EXPECT_EQ(1, qnftpc_fake_calls("QUIT"));
      EXPECT_TRUE(read_ok(h, "/big.bin", 4096, 4096, 4096));
      EXPECT_EQ(k_pool_size + 2, qnftpc_fake_calls("USER"));
      continue;
    }
    // Every transfer is cut at its first byte until the eviction is done;
    // the pause is long enough for it.
    ASSERT_EQ(0, qnftpc_set_limits(-1, -1, 3, 400));
    ASSERT_EQ(0, qnftpc_fake_set("drop_after", "0"));
    ASSERT_EQ(0, qnftpc_fake_set("drop_times", "-1"));
    int rc = 0;
    std::string err;
    std::vector<char> got(4096);
    std::thread reader([&] {
      // Far from the first transfer: a new RETR, not the window.
      rc = qnftpc_read_at(h, 2 << 20, got.data(), int(got.size()));
      err = qnftpc_last_error();
    });
    // The third RETR (the second of this read) is followed by the pause,
    // which the reader spends without its session.
    for (int i = 0;
         i < 20000 && (qnftpc_fake_calls("RETR") < 3 || !idle_pooled()); i++)
      qnftpc_sleep_ms(1);
    evict();
    ASSERT_EQ(0, qnftpc_fake_set("drop_after", nullptr));
    reader.join();
    ASSERT_EQ(4096, rc) << err;
    std::vector<char> exp(4096);
    ASSERT_EQ(4096, qnftpc_fake_expect("/big.bin", 2 << 20, exp.data(), 4096));
    EXPECT_EQ(exp, got);
  }
}

TEST_F(EngineTest, HandleKeepsItsSessionAcrossConnects) {
  connect_ok();
  int h = qnftpc_open("/big.bin");
  ASSERT_GT(h, 0);
  ASSERT_EQ(0, qnftpc_connect("second.test", 21, k_user, k_pass, 0));
  EXPECT_TRUE(read_ok(h, "/big.bin", 0, 4096, 4096));
  qnftpc_disconnect();  // releases second.test, not the handle's session
  EXPECT_TRUE(read_ok(h, "/big.bin", 4096, 4096, 4096));
  EXPECT_EQ(1, qnftpc_fake_calls("RETR"));
}

// ---- a scripted server, for what the simulated one never does ----

class ScriptedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    rec_ = st_.record();
    ASSERT_EQ(0, qnftpc_set_transport(&rec_));
  }
  void TearDown() override { qnftpc_test::engine_reset(); }
  // The control replies of a login followed by these.
  static std::vector<std::string> after_login(std::vector<std::string> more) {
    std::vector<std::string> r = qnftpc_test::login_replies();
    r.insert(r.end(), more.begin(), more.end());
    return r;
  }
  qnftpc_test::script_transport st_;
  qnftpc_transport rec_ = {};
};

TEST_F(ScriptedServer, ReadOfUnknownSizeStopsAtTheLargestOffset) {
  // No SIZE, and a listing line without a size: the handle's size is
  // unknown. The server then sends 100 bytes from 10 bytes before the
  // largest offset a file can have.
  st_.control(
      after_login({"502 no SIZE here\r\n", "229 (|||39999|)\r\n", "250 ok\r\n",
                   "229 (|||40000|)\r\n", "150 go\r\n226 done\r\n",
                   "229 (|||40001|)\r\n", "350 ok\r\n", "150 go\r\n"}));
  st_.data("+i1.2,m1700000000,r,\tf\r\n");
  st_.data(std::string(100, 'x'));
  ASSERT_EQ(0, qnftpc_connect("h", 21, "u", "pw1", 0)) << qnftpc_last_error();
  int h = qnftpc_open("/f");
  ASSERT_EQ(1, h) << qnftpc_last_error();
  ASSERT_EQ(-1, qnftpc_size(h));
  char buf[100];
  const int64_t k_last = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(10, qnftpc_read_at(h, k_last - 10, buf, sizeof buf))
      << qnftpc_last_error();
  EXPECT_NE(st_.commands.end(),
            std::find(st_.commands.begin(), st_.commands.end(),
                      "REST " + std::to_string(k_last - 10)));
}

// After the data stalls, the abort waits for ABOR's reply at most 2 s (or
// the io time-out when shorter), then gives the session up.
TEST_F(ScriptedServer, AbortAfterAStallWaitsShortlyForItsReply) {
  const struct {
    int32_t io_ms;
    int want_ms;
  } k_cases[] = {{10000, 2000}, {500, 500}};
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.io_ms);
    TearDown();
    SetUp();
    st_.control(after_login({"213 1000\r\n", "229 (|||40000|)\r\n",
                             "150 go\r\n", qnftpc_test::k_timeout}));
    st_.data("").end = qnftpc_test::k_timeout;
    ASSERT_EQ(0, qnftpc_set_limits(c.io_ms, c.io_ms, 0, 0));
    ASSERT_EQ(0, qnftpc_connect("h", 21, "u", "pw1", 0)) << qnftpc_last_error();
    int h = qnftpc_open("/f");
    ASSERT_EQ(1, h) << qnftpc_last_error();
    char buf[100];
    EXPECT_EQ(QNRCH_E_NETWORK, qnftpc_read_at(h, 0, buf, sizeof buf));
    EXPECT_EQ("ABOR", st_.commands.back());
    EXPECT_EQ(c.want_ms, st_.last_read_ms);
    qnftpc_close(h);
  }
}

// The commands after the first login's TYPE I, and the logins made.
std::vector<std::string> after_first_login(const std::vector<std::string> &c) {
  auto it = std::find(c.begin(), c.end(), "TYPE I");
  return it == c.end() ? c : std::vector<std::string>(it + 1, c.end());
}
int logins(const std::vector<std::string> &c) {
  return int(std::count(c.begin(), c.end(), "USER u"));
}
const std::vector<std::string> k_relogin = {"USER u", "PASS pw1", "FEAT",
                                            "SYST", "TYPE I"};
// A reply that cannot answer the command sent was due to an earlier one:
// the session is dropped at once and the read goes on on a fresh login,
// with the right bytes; without a retry left, the read says what came. The
// last row is a server that answers ABOR late while it answers PWD at
// once: the abort finds PWD's 257, ABOR's 225 comes after it, and the next
// command meets that.
TEST_F(ScriptedServer, ReadAfterAReplyOutOfStepSucceedsOnAFreshLogin) {
  const struct {
    const char *name;
    // After the first login and SIZE: the reply to the EPSV sent with it
    // first.
    std::vector<std::string> first;
    bool aborts;  // a read at 0 runs first; the read at 3 seeks back
    const char *msg;
    std::vector<std::string> wire;  // up to the fault, after the login
  } k_cases[] = {
      {"229 to REST",
       {"229 (|||40000|)\r\n", "229 (|||40002|)\r\n"},
       false,
       "REST: 229 (|||40002|) (a reply out of step: no answer to REST)",
       {"SIZE /f", "EPSV", "REST 3"}},
      {"257 to RETR",
       {"229 (|||40000|)\r\n", "350 ok\r\n", "257 \"/\"\r\n"},
       false,
       "RETR: 257 \"/\" (a reply out of step: no answer to RETR)",
       {"SIZE /f", "EPSV", "REST 3", "RETR /f"}},
      {"ABOR answered after PWD",
       {"229 (|||40000|)\r\n", "150 go\r\n", "226 done\r\n",
        "257 \"/\"\r\n225 late\r\n"},
       true,
       "EPSV: 225 late (a reply out of step: no answer to EPSV)",
       {"SIZE /f", "EPSV", "RETR /f", "ABOR", "PWD", "EPSV"}},
  };
  for (const auto &c : k_cases) {
    for (int retries : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + ", retries " +
                   std::to_string(retries));
      qnftpc_test::engine_reset();
      ASSERT_EQ(0, qnftpc_set_limits(2000, 2000, retries, 1));
      qnftpc_test::script_transport st;
      qnftpc_transport rec = st.record();
      ASSERT_EQ(0, qnftpc_set_transport(&rec));
      std::vector<std::string> first = {"213 10\r\n"};
      first.insert(first.end(), c.first.begin(), c.first.end());
      st.control(after_login(first));
      if (c.first.size() > 1) st.data("0123456789");
      st.control(after_login(
          {"229 (|||40001|)\r\n", "350 ok\r\n", "150 go\r\n226 done\r\n"}));
      st.data("3456789");
      ASSERT_EQ(0, qnftpc_connect("h", 21, "u", "pw1", 0))
          << qnftpc_last_error();
      int h = qnftpc_open("/f");
      ASSERT_EQ(1, h) << qnftpc_last_error();
      char buf[16] = {};
      if (c.aborts) {
        ASSERT_EQ(5, qnftpc_read_at(h, 0, buf, 5)) << qnftpc_last_error();
        EXPECT_EQ("01234", std::string(buf, 5));
      }
      std::vector<std::string> wire = c.wire;
      if (retries == 0) {
        EXPECT_EQ(QNRCH_E_NETWORK, qnftpc_read_at(h, 3, buf, 7));
        EXPECT_STREQ(c.msg, qnftpc_last_error());
        EXPECT_EQ(1, logins(st.commands));
      } else {
        ASSERT_EQ(7, qnftpc_read_at(h, 3, buf, 7)) << qnftpc_last_error();
        EXPECT_EQ("3456789", std::string(buf, 7));
        EXPECT_EQ(2, logins(st.commands));
        for (const auto &v : k_relogin) wire.push_back(v);
        for (const char *v : {"EPSV", "REST 3", "RETR /f"}) wire.push_back(v);
      }
      EXPECT_EQ(wire, after_first_login(st.commands));
      qnftpc_close(h);
      qnftpc_test::engine_reset();  // before st goes
    }
  }
}

// The open sends EPSV with SIZE. A reply out of step to it ends the
// session: the open goes on on a fresh login, and from then on the server
// is sent one command at a time, even by a later login (the engine keeps
// that with what it knows of the server).
TEST_F(ScriptedServer, OutOfStepAfterSeveralCommandsMakesOneAtATime) {
  const struct {
    const char *name;
    const char *epsv;  // the reply to the open's EPSV
  } k_cases[] = {
      {"225 to EPSV", "225 Data connection open; no transfer in progress\r\n"},
      {"350 to EPSV", "350 Restarting at 3\r\n"},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.name);
    qnftpc_test::engine_reset();
    qnftpc_test::script_transport st;
    qnftpc_transport rec = st.record();
    ASSERT_EQ(0, qnftpc_set_transport(&rec));
    st.control(after_login({"213 10\r\n", c.epsv}));
    st.control(after_login({"213 10\r\n", "229 (|||40001|)\r\n", "350 ok\r\n",
                            "150 go\r\n226 done\r\n"}));
    st.data("3456789");
    st.control(after_login({"213 10\r\n"}));
    ASSERT_EQ(0, qnftpc_connect("h", 21, "u", "pw1", 0)) << qnftpc_last_error();
    int h = qnftpc_open("/f");
    ASSERT_EQ(1, h) << qnftpc_last_error();
    char buf[16] = {};
    ASSERT_EQ(7, qnftpc_read_at(h, 3, buf, 7)) << qnftpc_last_error();
    EXPECT_EQ("3456789", std::string(buf, 7));
    qnftpc_close(h);
    qnftpc_disconnect();
    // A new login of the same server starts one command at a time.
    ASSERT_EQ(0, qnftpc_connect("h", 21, "u", "pw1", 0)) << qnftpc_last_error();
    h = qnftpc_open("/f");
    ASSERT_GT(h, 0) << qnftpc_last_error();
    qnftpc_close(h);
    std::vector<std::string> wire = {"SIZE /f", "EPSV"};
    for (const auto &v : k_relogin) wire.push_back(v);
    for (const char *v : {"SIZE /f", "EPSV", "REST 3", "RETR /f", "QUIT"})
      wire.push_back(v);
    for (const auto &v : k_relogin) wire.push_back(v);
    wire.push_back("SIZE /f");
    EXPECT_EQ(wire, after_first_login(st.commands));
    // The first login sent PASS and FEAT, then SYST and TYPE I, then the
    // open's SIZE and EPSV in one write each; the later logins send every
    // command on its own.
    const auto &w = st.conn(0).lines_per_write;
    EXPECT_EQ(3, std::count(w.begin(), w.end(), 2));
    for (size_t i = 1; i < st.used(); ++i) {
      const auto &l = st.conn(i).lines_per_write;
      EXPECT_EQ(l.end(),
                std::find_if(l.begin(), l.end(), [](int n) { return n > 1; }))
          << "connection " << i;
    }
    qnftpc_test::engine_reset();  // before st goes
  }
}

// Every listing call takes one rule for a second try on a fresh login: a
// data connection that ran out of time (its data or, over TLS, its
// handshake) had a live server behind it, which would stall as long again,
// so it costs one time-out; a reply out of step costs one new login. The
// spare login queued behind the first would let a second try succeed.
TEST_F(ScriptedServer, ListingCallsShareOneRuleForANewLogin) {
  const std::string k_line = "-rw-r--r-- 1 u g 5 Jan  1  2020 a\r\n";
  char out[4096];
  const struct {
    const char *name;
    std::function<int(const std::string &cfg, int tls)> call;
  } k_calls[] = {
      {"validate",
       [&](const std::string &cfg, int) {
         return qnrch_get()->validate(nullptr, cfg.c_str(), out, sizeof out);
       }},
      {"list",
       [&](const std::string &cfg, int) {
         return qnrch_get()->list(nullptr, cfg.c_str(), "", out, sizeof out);
       }},
      {"qnftpc_list_json",
       [&](const std::string &cfg, int) {
         return qnftpc_list_json(cfg.c_str(), "", out, sizeof out);
       }},
      {"qnftpc_list",
       [](const std::string &, int tls) {
         int rc = qnftpc_connect("h", 21, "u", "pw1", tls);
         return rc != 0 ? rc : qnftpc_list("/");
       }},
  };
  const struct {
    const char *name;
    int tls;
    const char *cwd;  // the first login's reply to CWD
    int rc;           // QNRCH_E_NETWORK, or 0 for a success
    const char *msg;
    int logins;
  } k_faults[] = {
      {"data silent", 0, "250 ok\r\n", QNRCH_E_NETWORK,
       "LIST: data connection timed out", 1},
      {"data handshake silent", 1, "250 ok\r\n", QNRCH_E_NETWORK,
       "TLS handshake on the data connection: handshake timed out", 1},
      {"257 to CWD", 0, "257 \"/\"\r\n", 0, "", 2},
  };
  for (const auto &f : k_faults) {
    for (const auto &c : k_calls) {
      SCOPED_TRACE(std::string(f.name) + ", " + c.name);
      qnftpc_test::engine_reset();
      qnftpc_test::script_transport st;
      st.data_tls_timeout = true;
      qnftpc_transport rec = st.record(f.tls != 0);
      ASSERT_EQ(0, qnftpc_set_transport(&rec));
      std::vector<std::string> login =
          f.tls ? std::vector<std::string>{"220 hi\r\n",      "234 go\r\n",
                                           "331 pass\r\n",    "230 ok\r\n",
                                           "200 PBSZ\r\n",    "200 PROT\r\n",
                                           "500 no FEAT\r\n", "215 UNIX\r\n",
                                           "200 I\r\n"}
                : qnftpc_test::login_replies();
      auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> r = login;
        r.insert(r.end(), more.begin(), more.end());
        return r;
      };
      st.control(with({f.cwd, "229 (|||40000|)\r\n", "150 go\r\n",
                       "426 x\r\n226 aborted\r\n"}));
      if (f.rc != 0) st.data("").end = qnftpc_test::k_timeout;  // stalls
      st.control(
          with({"250 ok\r\n", "229 (|||40001|)\r\n", "150 go\r\n226 ok\r\n"}));
      st.data(k_line);
      std::string cfg = R"({"HostName":"h","UserName":"u","Password":"pw1")";
      cfg += f.tls ? R"(,"FtpEncryption":"explicit"})" : "}";
      int rc = c.call(cfg, f.tls);
      if (f.rc == 0) {
        EXPECT_LE(0, rc) << qnftpc_last_error();
      } else {
        EXPECT_EQ(f.rc, rc);
      }
      EXPECT_STREQ(f.msg, qnftpc_last_error());
      EXPECT_EQ(f.logins, logins(st.commands));
      EXPECT_EQ(1, std::count(st.commands.begin(), st.commands.end(), "LIST"));
      qnftpc_test::engine_reset();  // before st goes
    }
  }
}

// The size call follows the same rule.
TEST_F(ScriptedServer, SizeCallRetriesAReplyOutOfStepOnce) {
  st_.control(after_login({"226 done\r\n"}));
  st_.control(after_login({"213 77\r\n"}));
  ASSERT_EQ(0, qnftpc_connect("h", 21, "u", "pw1", 0)) << qnftpc_last_error();
  int h = qnftpc_open("/f");
  ASSERT_EQ(1, h) << qnftpc_last_error();
  EXPECT_EQ(77, qnftpc_size(h));
  EXPECT_EQ(2, logins(st_.commands));
  EXPECT_EQ(2, std::count(st_.commands.begin(), st_.commands.end(), "SIZE /f"));
  qnftpc_close(h);
}

TEST_F(ScriptedServer, SessionJsonIsValidUtf8WhateverTheCallerPassed) {
  std::string long_host;
  for (int i = 0; i < 40; i++) long_host += "\xc3\xa9";  // 80 bytes of UTF-8
  const struct {
    std::string host, user;
    bool peer_ip;  // false: the transport reports no peer, the host stands in
  } k_cases[] = {
      {"caf\xe9.test", "j\xf6rg", true},  // Latin-1 bytes from the caller
      {long_host, "u", false},  // valid, but longer than the peer field
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.host);
    qnftpc_test::script_conn &conn = st_.control(qnftpc_test::login_replies());
    if (!c.peer_ip) conn.peer = "";
    ASSERT_EQ(0, qnftpc_connect(c.host.c_str(), 21, c.user.c_str(), "pw", 0))
        << qnftpc_last_error();
    const char *j = qnftpc_session_json();
    yyjson_doc *d = yyjson_read(j, strlen(j), 0);  // refuses bad UTF-8
    EXPECT_NE(nullptr, d) << j;
    yyjson_doc_free(d);
    qnftpc_disconnect();
  }
}

// ---- threads ----

TEST_F(EngineTest, ThreadsReadAndListAtOnce) {
  constexpr int k_readers = 4, k_listers = 2, k_reads = 40, k_lists = 30;
  const char *k_files[k_readers] = {"/r0.bin", "/r1.bin", "/r2.bin", "/r3.bin"};
  for (const char *f : k_files) add(f, 1 << 20);
  connect_ok();
  std::atomic<int> bad{0}, done{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < k_readers; t++) {
    ts.emplace_back([&, t] {
      int h = qnftpc_open(k_files[t]);
      if (h <= 0) {
        bad++;
        return;
      }
      uint64_t x = 0x9e3779b97f4a7c15ull * uint64_t(t + 1);
      std::vector<char> got(65536), exp(65536);
      int64_t off = 0;
      for (int i = 0; i < k_reads; i++) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        // Mostly sequential, sometimes a seek anywhere.
        if (x >> 62 == 0) off = int64_t((x >> 20) % (1 << 20));
        int len = 1 + int((x >> 33) % 65536);
        int n = qnftpc_read_at(h, off, got.data(), len);
        int e = qnftpc_fake_expect(k_files[t], off, exp.data(), len);
        if (n != e || memcmp(got.data(), exp.data(), size_t(e > 0 ? e : 0)))
          bad++;
        off = n > 0 ? off + n : 0;
        done++;
      }
      qnftpc_close(h);
    });
  }
  for (int t = 0; t < k_listers; t++) {
    ts.emplace_back([&] {
      for (int i = 0; i < k_lists; i++) {
        if (qnftpc_list("/music") != 3 || item_str(1, "name") != "a.mp3") bad++;
        done++;
      }
    });
  }
  for (auto &t : ts) t.join();
  EXPECT_EQ(0, bad.load());
  EXPECT_EQ(k_readers * k_reads + k_listers * k_lists, done.load());
  // A busy session gets a second one beside it, never a third.
  EXPECT_LE(qnftpc_fake_calls("USER"), 2);
}

}  // namespace
// In clear text, REST and RETR go out before the data connection is made,
// as soon as the passive port is known: the server takes the connection
// once it has read RETR. An open asks for the passive port with SIZE, and
// its first read uses it; a close leaves ABOR's replies to the next open.
TEST_F(EngineTest, RetrievalCommandsComeBeforeTheDataConnection) {
  connect_ok();
  int h = qnftpc_open("/big.bin");
  ASSERT_GT(h, 0);
  EXPECT_TRUE(read_ok(h, "/big.bin", 1000, 4096, 4096));
  EXPECT_TRUE(read_ok(h, "/big.bin", 2000000, 4096, 4096));
  qnftpc_close(h);
  h = qnftpc_open("/big.bin");
  ASSERT_GT(h, 0);
  EXPECT_TRUE(read_ok(h, "/big.bin", 0, 4096, 4096));
  qnftpc_close(h);
  std::string wire;
  const std::string log = qnftpc_fake_log();
  for (size_t at = log.find("C: SIZE"); at < log.size();) {
    size_t e = log.find('\n', at);
    // The passive ports differ from run to run.
    if (log.compare(at, 11, "D: connect ") == 0)
      wire += "D: connect|";
    else if (log.compare(at, 3, "S: ") != 0)
      wire += log.substr(at, e - at) + "|";
    at = e == log.npos ? log.size() : e + 1;
  }
  const std::string k_wait =
      "D: transfer command waits for its data connection|";
  EXPECT_EQ("C: SIZE /big.bin|C: EPSV|C: REST 1000|" + k_wait +
                "D: connect|C: RETR /big.bin|"
                "C: ABOR|C: EPSV|C: REST 2000000|" +
                k_wait +
                "D: connect|C: RETR /big.bin|"
                "C: ABOR|C: SIZE /big.bin|C: EPSV|" +
                k_wait + "D: connect|C: RETR /big.bin|C: ABOR|",
            wire);
}
