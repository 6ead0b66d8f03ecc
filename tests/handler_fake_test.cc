// Tests for the three handler operations and the flat wrappers against the
// simulated server: validation, folder listings, stream URLs, the buffer
// and probe rules, and password masking on the way out.
#include <gtest/gtest.h>
#include <string.h>
#include <yyjson.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "engine_state.h"
#include "fake_support.h"
#include "qnftpc.h"
#include "qnftpc_internal.h"

namespace {

constexpr char k_pass[] = "mock-gatecode-9";  // the simulated server's own
constexpr int64_t k_t2020 = 1577923200;       // 2020-01-02 00:00:00 UTC

// Settings for the simulated server's default account, rooted at root.
std::string settings(const char *root, const char *extra = "") {
  return std::string(R"({"HostName":"192.0.2.21","UserName":"fakeuser",)") +
         R"("Password":")" + k_pass + R"(","Path":")" + root + "\"" + extra +
         "}";
}

std::string id_of(const char *host, int port, const char *raw) {
  char id[17];
  qnftpc_item_id(host, port, raw, id);
  return id;
}

class HandlerFake : public ::testing::Test {
 protected:
  void SetUp() override {
    qnftpc_set_clock(1700000000);
    ASSERT_EQ(0, qnftpc_use_fake());
    qnftpc_fake_reset();
    ASSERT_EQ(0, qnftpc_fake_add("/music/.profile", 0, 10, k_t2020, nullptr));
    ASSERT_EQ(0, qnftpc_fake_add("/music/a b.mp3", 0, 1234, k_t2020, nullptr));
    ASSERT_EQ(0, qnftpc_fake_add("/music/Music", 1, -1, k_t2020, nullptr));
    ASSERT_EQ(
        0, qnftpc_fake_add("/music/Music/live.flac", 0, 99, k_t2020, nullptr));
    ASSERT_EQ(0, qnftpc_fake_add("/top.txt", 0, 5, k_t2020, nullptr));
    ASSERT_EQ(0, qnftpc_fake_add("/hidden/.only", 0, 1, k_t2020, nullptr));
    ASSERT_EQ(0, qnftpc_fake_add("/empty", 1, -1, k_t2020, nullptr));
  }
  void TearDown() override {
    qnftpc_fake_reset();
    qnftpc_use_sockets();
    qnftpc_set_clock(0);
  }

  // Runs an operation through the record with a roomy buffer.
  int list(const std::string &cfg, const char *folder_id) {
    return qnrch_get()->list(nullptr, cfg.c_str(), folder_id, out_,
                             sizeof out_);
  }
  int stream(const std::string &cfg, const char *entry) {
    return qnrch_get()->stream_url(nullptr, cfg.c_str(), entry, out_,
                                   sizeof out_);
  }

  char out_[8192];
};

// ---- validate ----

TEST_F(HandlerFake, ValidateKeepsTheIdOrMakesANewOne) {
  const qnrch_handler *h = qnrch_get();
  std::string with_id = settings("/music", R"(,"ID":"src-1")");
  ASSERT_EQ(0, h->validate(nullptr, with_id.c_str(), out_, sizeof out_));
  EXPECT_STREQ(R"({"RuntimeType":"FTP"})", out_);
  EXPECT_STREQ("", qnftpc_last_error());

  std::string no_id = settings("/music");
  std::string ids[2];
  for (auto &id : ids) {
    ASSERT_EQ(0, h->validate(nullptr, no_id.c_str(), out_, sizeof out_));
    std::string s = out_;
    const std::string head = R"({"RuntimeType":"FTP","ID":")";
    ASSERT_EQ(0u, s.rfind(head, 0)) << s;
    ASSERT_EQ(head.size() + 36 + 2, s.size()) << s;
    EXPECT_EQ("\"}", s.substr(s.size() - 2));
    id = s.substr(head.size(), 36);
    EXPECT_EQ('4', id[14]);
  }
  EXPECT_NE(ids[0], ids[1]);
}

TEST_F(HandlerFake, ValidateNeedsARootWithEntries) {
  const struct {
    const char *root;
    int rc;
    const char *err;  // NULL: not checked beyond the code
  } k_cases[] = {
      {"/hidden", 0, ""},  // hidden entries count at validation
      {"/empty", QNRCH_E_NOTFOUND,
       "connected and logged in, but Path lists no entries (legacy rule: an "
       "empty folder does not validate)"},
      {"/nowhere", QNRCH_E_NOTFOUND, nullptr},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.root);
    std::string cfg = settings(c.root, R"(,"ID":"x")");
    EXPECT_EQ(c.rc, qnftpc_validate(cfg.c_str(), out_, sizeof out_));
    if (c.err) {
      EXPECT_STREQ(c.err, qnftpc_last_error());
    }
    if (c.rc != 0) {
      EXPECT_STREQ("", qnftpc_result_json());
    }
  }
}

TEST_F(HandlerFake, LoginRefusalIsAuthAndNeverShowsThePassword) {
  std::string cfg = settings("/music");
  ASSERT_EQ(0, qnftpc_fake_set("pass", "other-secret"));
  EXPECT_EQ(QNRCH_E_AUTH, qnftpc_validate(cfg.c_str(), out_, sizeof out_));
  EXPECT_EQ(nullptr, strstr(out_, k_pass));
  EXPECT_EQ(nullptr, strstr(qnftpc_last_error(), k_pass));
  EXPECT_NE(nullptr, strstr(out_, "\"error\":"));
}

// A server that quotes the password back: the error the host gets carries
// "***" in its place.
TEST_F(HandlerFake, ServerTextQuotingThePasswordIsMasked) {
  std::string reply = std::string("550 ") + k_pass + " is not a folder";
  ASSERT_EQ(0, qnftpc_fake_set("reply.CWD", reply.c_str()));
  EXPECT_EQ(QNRCH_E_NOTFOUND, list(settings("/music"), nullptr));
  EXPECT_EQ(nullptr, strstr(out_, k_pass)) << out_;
  EXPECT_NE(nullptr, strstr(out_, "***")) << out_;
  EXPECT_EQ(nullptr, strstr(qnftpc_last_error(), k_pass));
}

// C1 and bidi controls in a server's text: a terminal acts on the former
// (U+009B is CSI), and the latter make a message read as another. Both
// reach the host blanked, in the message and in the error JSON.
TEST_F(HandlerFake, ServerTextReachesTheHostWithoutControlCharacters) {
  const char *k_csi = "\xc2\x9b";
  const char *k_rlo = "\xe2\x80\xae";
  const struct {
    const char *key;
    std::string reply;
    int rc;
    const char *op;  // validate, list or stream
    const char *shown;
  } k_cases[] = {
      {"greeting", std::string("421 busy") + k_csi + "2J" + k_csi + "H",
       QNRCH_E_NETWORK, "validate", "421 busy 2J H"},
      {"reply.PASS",
       std::string("530 no\xc2\x9d"
                   "0;TITLE\xc2\x9c login"),
       QNRCH_E_AUTH, "validate", "530 no 0;TITLE  login"},
      {"reply.CWD", std::string("550 gone") + k_rlo + "txt.exe\xe2\x81\xa6",
       QNRCH_E_NOTFOUND, "list", "550 gone txt.exe "},
      {"reply.SIZE", std::string("550 no") + k_csi + "32m file",
       QNRCH_E_NOTFOUND, "stream", "550 no 32m file"},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.key);
    qnftpc_fake_reset();
    ASSERT_EQ(0, qnftpc_fake_add("/music/a.mp3", 0, 10, k_t2020, nullptr));
    ASSERT_EQ(0, qnftpc_fake_set(c.key, c.reply.c_str()));
    std::string cfg = settings("/music");
    int rc = strcmp(c.op, "validate") == 0
                 ? qnftpc_validate(cfg.c_str(), out_, sizeof out_)
             : strcmp(c.op, "list") == 0
                 ? list(cfg, nullptr)
                 : stream(cfg, R"({"path":"/music/a.mp3","size":-1})");
    EXPECT_EQ(c.rc, rc);
    for (const std::string &text :
         {std::string(qnftpc_last_error()), std::string(out_)}) {
      SCOPED_TRACE(text);
      EXPECT_NE(std::string::npos, text.find(c.shown));
      for (const char *bad :
           {"\xc2\x9b", "\xc2\x9c", "\xc2\x9d", "\xe2\x80\xae", "\xe2\x81\xa6"})
        EXPECT_EQ(std::string::npos, text.find(bad));
    }
  }
}

// The login's refusal reaches the host whole, and before any password is
// sent: the simulated server behind a transport that cannot do TLS.
TEST_F(HandlerFake, ExplicitTlsWithoutBackendIsRefusedBeforeConnecting) {
  qnftpc_transport t = *qnftpc_fake_transport();
  t.start_tls = nullptr;
  ASSERT_EQ(0, qnftpc_set_transport(&t));
  std::string cfg = settings("/music", R"(,"FtpEncryption":"explicit")");
  EXPECT_EQ(QNRCH_E_NOTSUPPORTED,
            qnftpc_validate(cfg.c_str(), out_, sizeof out_));
  const char *msg =
      "FtpEncryption=explicit asked for TLS, but this build has no TLS "
      "backend (SPEC section 6); refusing to send the password in the clear";
  EXPECT_STREQ(msg, qnftpc_last_error());
  EXPECT_EQ(std::string("{\"error\":\"") + msg + "\"}", out_);
  EXPECT_EQ(0, qnftpc_fake_calls(nullptr));
}

// ---- list ----

TEST_F(HandlerFake, ListLeavesHiddenEntriesOutInServerOrder) {
  ASSERT_EQ(0, list(settings("/music"), nullptr));
  std::string want =
      std::string(R"({"items":[{"name":"a b.mp3","path":"/music/a b.mp3",)") +
      R"("folder":false,"kind":"file","size":1234,"mtime_ms":1577923200000,)" +
      R"("mtime_unix":1577923200,"id":")" +
      id_of("192.0.2.21", 21, "/music/a b.mp3") + R"("},)" +
      R"({"name":"Music","path":"/music/Music","folder":true,"kind":"dir",)" +
      R"("size":-1,"mtime_ms":1577923200000,"mtime_unix":1577923200,"id":")" +
      id_of("192.0.2.21", 21, "/music/Music") + R"("}]})";
  EXPECT_EQ(want, out_);
  EXPECT_EQ(want, qnftpc_result_json());
  EXPECT_STREQ("", qnftpc_last_error());
}

TEST_F(HandlerFake, FolderIdsResolveAgainstTheRoot) {
  const struct {
    const char *folder_id;
    const char *first_path;  // path of the first item
  } k_cases[] = {
      {nullptr, "/music/a b.mp3"},
      {"", "/music/a b.mp3"},
      {"/", "/music"},  // the server root, though the settings root is /music
      {"Music", "/music/Music/live.flac"},
      {"Music/", "/music/Music/live.flac"},
      {"/music/Music", "/music/Music/live.flac"},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.folder_id ? c.folder_id : "<null>");
    ASSERT_EQ(0, list(settings("/music"), c.folder_id)) << out_;
    std::string s = out_;
    std::string path = std::string("\"path\":\"") + c.first_path + "\"";
    size_t at = s.find("\"path\":");
    ASSERT_NE(std::string::npos, at);
    EXPECT_EQ(at, s.find(path)) << s;
  }
  EXPECT_EQ(QNRCH_E_NOTFOUND, list(settings("/music"), "nowhere"));
}

// The item id is made from the host and port of the settings, so the same
// file on another port is another item.
TEST_F(HandlerFake, ItemIdsFollowTheSettingsHostAndPort) {
  std::string cfg = R"({"HostName":"FAKE.example:2121","UserName":"fakeuser",)"
                    R"("Password":"mock-gatecode-9"})";
  ASSERT_EQ(0, list(cfg, "/music/Music"));
  std::string id = id_of("fake.example", 2121, "/music/Music/live.flac");
  EXPECT_NE(nullptr, strstr(out_, id.c_str())) << out_;
}

// ---- stream URL ----

TEST_F(HandlerFake, StreamUrlForUsersHostsAndPorts) {
  ASSERT_EQ(0, qnftpc_fake_set("anonymous", "1"));
  ASSERT_EQ(0, qnftpc_fake_set("pass", "*"));
  ASSERT_EQ(0, qnftpc_fake_set("tls", "1"));  // offers AUTH TLS
  const char *entry = R"({"name":"a b.mp3","path":"/music/a b.mp3"})";
  const struct {
    const char *fake_user;  // the user the server lets in
    const char *cfg;
    const char *url;
    bool tls = false;  // the answer says that the stream needs TLS
  } k_cases[] = {
      {"bob", R"({"HostName":"192.0.2.21","UserName":"bob","Password":"pw"})",
       "ftp://bob@192.0.2.21:21/%2Fmusic/a%20b.mp3"},
      {"fakeuser", R"({"HostName":"192.0.2.21"})",
       "ftp://192.0.2.21:21/%2Fmusic/a%20b.mp3"},
      // Only the exact name "anonymous" is left out of the URL.
      {"Anonymous", R"({"HostName":"192.0.2.21","UserName":"Anonymous"})",
       "ftp://Anonymous@192.0.2.21:21/%2Fmusic/a%20b.mp3"},
      {"a b", R"({"HostName":"192.0.2.21","UserName":"a b"})",
       "ftp://a%20b@192.0.2.21:21/%2Fmusic/a%20b.mp3"},
      {"me@home", R"({"HostName":"192.0.2.21","UserName":"me@home"})",
       "ftp://me%40home@192.0.2.21:21/%2Fmusic/a%20b.mp3"},
      {"fakeuser", R"({"HostName":"[fe80::1]"})",
       "ftp://[fe80::1]:21/%2Fmusic/a%20b.mp3"},
      {"fakeuser", R"({"HostName":"nas.local","ServerPort":2121})",
       "ftp://nas.local:2121/%2Fmusic/a%20b.mp3"},
      // The URL stays as it is: a host matches sources on it.
      {"bob",
       R"({"HostName":"192.0.2.21","UserName":"bob","Password":"pw",)"
       R"("FtpEncryption":"Explicit"})",
       "ftp://bob@192.0.2.21:21/%2Fmusic/a%20b.mp3", true},
      {"bob",
       R"({"HostName":"192.0.2.21","UserName":"bob","Password":"pw",)"
       R"("FtpEncryption":"none"})",
       "ftp://bob@192.0.2.21:21/%2Fmusic/a%20b.mp3"},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.cfg);
    ASSERT_EQ(0, qnftpc_fake_set("user", c.fake_user));
    ASSERT_EQ(0, stream(c.cfg, entry)) << out_;
    qnftpc::buf_guard want;
    qnftpc_buf_adds(want.get(), "{\"url\":");
    qnftpc_buf_json_str(want.get(), c.url);
    qnftpc_buf_adds(want.get(), ",\"size\":1234,\"range\":\"rest\"");
    qnftpc_buf_adds(want.get(), c.tls ? ",\"tls\":\"explicit\"}" : "}");
    EXPECT_STREQ(want.c_str(), out_);
  }
}

// The bytes an ftp:// URL's path names (after the "/%2F" of the root).
std::string url_raw_path(const std::string &url) {
  size_t at = url.find("/%2F");
  std::string raw = "/";
  for (size_t i = at + 4; at != url.npos && i < url.size(); ++i) {
    if (url[i] == '%' && i + 2 < url.size()) {
      raw += char(std::stoi(url.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      raw += url[i];
    }
  }
  return raw;
}

// A folder whose names a path could confuse: a backslash beside the folder
// it would split into, a UTF-8 name holding U+EF81 beside the raw byte
// 0x81 that U+EF81 carries in a path, U+EF5C (the escape of a backslash)
// beside a backslash. Each listed item, found by its id (the hash of its
// raw path), opens its own file: the stream URL names its bytes, and a
// read of its path gives its contents.
TEST_F(HandlerFake, EveryListedItemOpensItsOwnFile) {
  const std::string k_names[] = {"a\\b.txt",      "AC\\DC.flac", "x\x81",
                                 "x\xee\xbe\x81", "\\",          "\xee\xbd\x9c",
                                 "q\xee\xbf\xbf"};
  ASSERT_EQ(0, qnftpc_fake_add("/d/a/b.txt", 0, 7, k_t2020, nullptr));
  ASSERT_EQ(0, qnftpc_fake_add("/d/AC/DC.flac", 0, 8, k_t2020, nullptr));
  ASSERT_EQ(0, qnftpc_fake_add("/d/q\xff", 0, 9, k_t2020, nullptr));
  int64_t size = 10;
  for (const std::string &n : k_names)
    ASSERT_EQ(
        0, qnftpc_fake_add(("/d/" + n).c_str(), 0, size++, k_t2020, nullptr));
  const std::string cfg = settings("/");
  ASSERT_EQ(0, list(cfg, "/d")) << out_;
  const std::string listing = out_;
  yyjson_doc *d = yyjson_read(listing.data(), listing.size(), 0);
  ASSERT_NE(nullptr, d) << listing;
  yyjson_val *items = yyjson_obj_get(yyjson_doc_get_root(d), "items");
  ASSERT_EQ(std::size(k_names) + 3, yyjson_arr_size(items)) << listing;
  ASSERT_EQ(0, qnftpc_connect("192.0.2.21", 21, "fakeuser", k_pass, 0));
  for (const std::string &n : k_names) {
    const std::string raw = "/d/" + n;
    SCOPED_TRACE(testing::PrintToString(raw));
    const std::string id = id_of("192.0.2.21", 21, raw.c_str());
    yyjson_val *item = nullptr;
    size_t i, max;
    yyjson_val *it;
    yyjson_arr_foreach(items, i, max, it) {
      if (id == yyjson_get_str(yyjson_obj_get(it, "id"))) item = it;
    }
    ASSERT_NE(nullptr, item);
    const std::string path = yyjson_get_str(yyjson_obj_get(item, "path"));
    const int64_t want_size = yyjson_get_sint(yyjson_obj_get(item, "size"));
    char *entry = yyjson_val_write(item, 0, nullptr);
    ASSERT_EQ(0, stream(cfg, entry)) << out_;
    free(entry);
    yyjson_doc *u = yyjson_read(out_, strlen(out_), 0);
    ASSERT_NE(nullptr, u) << out_;
    EXPECT_EQ(raw, url_raw_path(yyjson_get_str(
                       yyjson_obj_get(yyjson_doc_get_root(u), "url"))));
    EXPECT_EQ(want_size,
              yyjson_get_sint(yyjson_obj_get(yyjson_doc_get_root(u), "size")));
    yyjson_doc_free(u);
    int h = qnftpc_open(path.c_str());
    ASSERT_GT(h, 0) << qnftpc_last_error();
    std::string got(size_t(want_size) + 1, '\0');
    got.resize(size_t(
        std::max(0, qnftpc_read_at(h, 0, got.data(), int32_t(got.size())))));
    EXPECT_EQ(fake_support::expected(raw.c_str(), 0, size_t(want_size)), got);
    qnftpc_close(h);
  }
  yyjson_doc_free(d);
  qnftpc_disconnect();
}

TEST_F(HandlerFake, StreamUrlNeverCarriesThePassword) {
  ASSERT_EQ(0, stream(settings("/"), R"({"path":"/top.txt"})"));
  EXPECT_EQ(nullptr, strstr(out_, k_pass)) << out_;
  EXPECT_STREQ(
      R"({"url":"ftp://fakeuser@192.0.2.21:21/%2Ftop.txt","size":5,"range":"rest"})",
      out_);
}

TEST_F(HandlerFake, StreamUrlRefusesUnusableEntries) {
  const struct {
    const char *entry;
    int rc;
    const char *err;
  } k_cases[] = {
      {nullptr, QNRCH_E_CONFIG, "entry_json is not an item with a \"path\""},
      {"", QNRCH_E_CONFIG, "entry_json is not an item with a \"path\""},
      {"[]", QNRCH_E_CONFIG, "entry_json is not an item with a \"path\""},
      {"{}", QNRCH_E_CONFIG, "entry_json is not an item with a \"path\""},
      {"{\"path\":\"/a\",}", QNRCH_E_CONFIG,
       "entry_json is not an item with a \"path\""},
      {R"({"path":""})", QNRCH_E_CONFIG,
       "entry_json is not an item with a \"path\""},
      {R"({"Path":"/top.txt"})", QNRCH_E_CONFIG,  // the key's case matters
       "entry_json is not an item with a \"path\""},
      {R"({"path":5})", QNRCH_E_CONFIG,
       "entry_json is not an item with a \"path\""},
      // Cut at the NUL this would name another file: refused instead.
      {R"({"path":"/top.txt\u0000.mp3"})", QNRCH_E_CONFIG,
       "entry_json is not an item with a \"path\""},
      {R"({"path":"/music/Music","folder":true})", QNRCH_E_NOTFOUND,
       "entry is a folder: a folder has no stream URL"},
      {R"({"path":"/../etc"})", QNRCH_E_CONFIG,
       "folder_id: a \"..\" segment or longer than 4096 bytes"},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.entry ? c.entry : "<null>");
    EXPECT_EQ(c.rc, stream(settings("/"), c.entry));
    EXPECT_STREQ(c.err, qnftpc_last_error());
    EXPECT_STREQ("", qnftpc_result_json());
  }
  // Nothing but a folder "true" stops the lookup; "folder":1 goes on.
  EXPECT_EQ(0, stream(settings("/"), R"({"path":"/top.txt","folder":1})"));
  EXPECT_EQ(0, stream(settings("/"), R"({"path":"/top.txt","folder":false})"));
  // A relative path is under the settings root.
  EXPECT_EQ(0, stream(settings("/music"), R"({"path":"a b.mp3"})"));
  EXPECT_NE(nullptr, strstr(out_, "/%2Fmusic/a%20b.mp3"));
}

TEST_F(HandlerFake, StreamUrlForAMissingFileIsNotFound) {
  EXPECT_EQ(QNRCH_E_NOTFOUND, stream(settings("/"), R"({"path":"/nope.mp3"})"));
  // Without SIZE the folder listing answers, with its own words.
  ASSERT_EQ(0, qnftpc_fake_set("size", "0"));
  EXPECT_EQ(QNRCH_E_NOTFOUND, stream(settings("/"), R"({"path":"/nope.mp3"})"));
  EXPECT_STREQ("no such file", qnftpc_last_error());
  EXPECT_EQ(0, stream(settings("/"), R"({"path":"/music/a b.mp3"})"));
  EXPECT_NE(nullptr, strstr(out_, "\"size\":1234"));
}

// ---- buffer and probe rules ----

TEST_F(HandlerFake, BufferAndProbeRules) {
  const qnrch_handler *h = qnrch_get();
  std::string cfg = settings("/music", R"(,"ID":"x")");
  const std::string json = R"({"RuntimeType":"FTP"})";
  const int32_t len = int32_t(json.size());

  // Through the record: one byte short, and no buffer, are -9 with the
  // whole answer in the result text.
  const struct {
    int32_t cap;
    bool null_buf;
  } k_short[] = {{len, false}, {1, false}, {0, true}, {len + 1, true}};
  for (const auto &c : k_short) {
    SCOPED_TRACE(c.cap);
    char out[64];
    memset(out, '#', sizeof out);
    EXPECT_EQ(QNRCH_E_BUFFER, h->validate(nullptr, cfg.c_str(),
                                          c.null_buf ? nullptr : out, c.cap));
    if (!c.null_buf) {
      EXPECT_STREQ("", out);
    }
    EXPECT_STREQ("output buffer too small", qnftpc_last_error());
    EXPECT_EQ(json, qnftpc_result_json());
  }
  char out[64];
  EXPECT_EQ(0, h->validate(nullptr, cfg.c_str(), out, len + 1));
  EXPECT_EQ(json, out);

  // Through the flat wrappers: no buffer means "probe", a success is 0.
  EXPECT_EQ(0, qnftpc_validate(cfg.c_str(), nullptr, 0));
  EXPECT_STREQ("", qnftpc_last_error());
  EXPECT_EQ(json, qnftpc_result_json());
  EXPECT_EQ(0, qnftpc_validate(cfg.c_str(), out, -1));
  EXPECT_EQ(0, qnftpc_list_json(cfg.c_str(), "Music", nullptr, 0));
  EXPECT_NE(nullptr, strstr(qnftpc_result_json(), "live.flac"));
  EXPECT_EQ(
      0, qnftpc_stream_url(cfg.c_str(), R"({"path":"a b.mp3"})", nullptr, 0));
  EXPECT_NE(nullptr, strstr(qnftpc_result_json(), "\"size\":1234"));
  // A buffer that is given but too small is still -9 through the wrapper.
  EXPECT_EQ(QNRCH_E_BUFFER, qnftpc_validate(cfg.c_str(), out, len));
  EXPECT_EQ(json, qnftpc_result_json());
  // A failure passes through the probe unchanged.
  EXPECT_EQ(QNRCH_E_NOTFOUND,
            qnftpc_list_json(cfg.c_str(), "nowhere", nullptr, 0));
  EXPECT_STREQ("", qnftpc_result_json());
}

// The lock spans only the engine call: several threads listing at once
// each get their own, complete answer.
TEST_F(HandlerFake, ConcurrentCallersGetTheirOwnAnswers) {
  std::string cfg = settings("/music");
  std::vector<std::thread> threads;
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; i++) {
        const char *folder = (t + i) % 2 ? "Music" : nullptr;
        char out[4096];
        int rc = qnftpc_list_json(cfg.c_str(), folder, out, sizeof out);
        const char *want = folder ? "live.flac" : "a b.mp3";
        if (rc != 0 || !strstr(out, want) || strcmp(out, qnftpc_result_json()))
          bad[t]++;
      }
    });
  }
  for (auto &th : threads) th.join();
  for (int t = 0; t < 4; t++) EXPECT_EQ(0, bad[t]) << "thread " << t;
}

}  // namespace
