// Tests for the source settings, the answer contract (emit), the per-thread
// strings, the download refusal and the handler record. Nothing here needs
// a server; the operations against one are in handler_fake_test.cc.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <thread>

#include "engine_state.h"
#include "qnftpc_internal.h"

namespace {

// DownloadIsRefused expects this text twice: as the last error and inside {"error":"..."}. It
// holds no character that JSON escapes, so plain concatenation there gives the exact answer. A
// quote or backslash added here would break that.
constexpr char k_download_msg[] =
    "FTP has no download capability (the legacy DownloadAsync returned null)";
// One text serves every setting, so it does not say which key was at fault. Besides values of the
// wrong JSON type, it is also the answer for strings that contain an embedded NUL.
constexpr char k_not_string[] =
    "a setting (HostName, ServerPort, UserName, Password, Path, ID, "
    "FtpEncryption) is not a string";

// Takes ownership of s, which must come from malloc or be NULL, and hands back a copy. NULL turns
// into "<null>", so a comparison fails with a readable text; building a std::string from NULL
// would be undefined behaviour.
std::string take(char *s) {
  std::string r = s ? std::string(s) : std::string("<null>");
  free(s);
  return r;
}

// Lets optional strings be compared and traced as std::string. NULL and "" stay different after
// the conversion, and some rows depend on that.
std::string or_null(const char *s) { return s ? s : "<null>"; }

// Parses settings; returns the message ("" on success).
std::string parse(const char *json, qnftpc::cfg_guard *g) {
  // Starts empty, so a refusal that writes no message shows up as "" and not as random stack
  // bytes.
  char msg[512] = "";
  int rc = qnftpc_cfg_parse(json, g->get(), msg, sizeof msg);
  if (rc == 0) return "";
  // Every refusal of settings has this one code; only the message tells them apart. The check is
  // an EXPECT because gtest's ASSERT macros need a function returning void, and so the message
  // still reaches the caller.
  EXPECT_EQ(QNRCH_E_CONFIG, rc);
  // A refused parse leaves nothing to free.
  const qnftpc_cfg &c = *g->get();
  // Only the pointer fields are looked at: port and tls are plain numbers that own no memory.
  EXPECT_TRUE(!c.host && !c.user && !c.pass && !c.root && !c.id);
  return msg;
}

// ---- settings ----

TEST(Settings, AcceptedValuesFillTheRecord) {
  const struct {
    const char *json;
    const char *host;
    int port;
    const char *user;
    const char *pass;
    const char *root;
    const char *id;  // NULL: none
    int tls;
  } k_cases[] = {
      {R"({"HostName":"  ftp://NAS:2121/pub  "})", "NAS", 2121, "anonymous",
       "guestuser@", "/pub", nullptr, 0},
      {R"({"HostName":"FTP://nas:2121/pub/music"})", "nas", 2121, "anonymous",
       "guestuser@", "/pub/music", nullptr, 0},
      // ServerPort wins over the HostName port, Path over the HostName path.
      {R"({"HostName":"nas:2121","ServerPort":"21"})", "nas", 21, "anonymous",
       "guestuser@", "/", nullptr, 0},
      {R"({"HostName":"nas/a","Path":"/b"})", "nas", 21, "anonymous",
       "guestuser@", "/b", nullptr, 0},
      {R"({"HostName":"192.0.2.5/share//x/"})", "192.0.2.5", 21, "anonymous",
       "guestuser@", "/share/x", nullptr, 0},
      {R"({"HostName":"[fe80::1]"})", "fe80::1", 21, "anonymous", "guestuser@",
       "/", nullptr, 0},
      {R"({"HostName":"[FE80::1.2]:990/x"})", "FE80::1.2", 990, "anonymous",
       "guestuser@", "/x", nullptr, 0},
      // Without brackets, two or more ":" make an IPv6 address whole: it
      // has no port of its own, ServerPort (or 21) is its port.
      {R"({"HostName":"::1","ServerPort":2121})", "::1", 2121, "anonymous",
       "guestuser@", "/", nullptr, 0},
      {R"({"HostName":"2001:2:77::1"})", "2001:2:77::1", 21, "anonymous",
       "guestuser@", "/", nullptr, 0},
      {R"({"HostName":"fe80::1"})", "fe80::1", 21, "anonymous", "guestuser@",
       "/", nullptr, 0},
      {R"({"HostName":" ftp://::ffff:192.0.2.5/pub ","Path":""})",
       "::ffff:192.0.2.5", 21, "anonymous", "guestuser@", "/pub", nullptr, 0},
      // Read as an address, not a port after one: "::1:2121" is ::0.1.33.33.
      {R"({"HostName":"::1:2121"})", "::1:2121", 21, "anonymous", "guestuser@",
       "/", nullptr, 0},
      // Bytes of 128 and more may be in a host name (IDN spelled raw).
      {"{\"HostName\":\"n\xc3\xa4s\"}", "n\xc3\xa4s", 21, "anonymous",
       "guestuser@", "/", nullptr, 0},
      {R"({"HostName":"nas","ServerPort":" +21 "})", "nas", 21, "anonymous",
       "guestuser@", "/", nullptr, 0},
      {R"({"HostName":"nas","ServerPort":"021"})", "nas", 21, "anonymous",
       "guestuser@", "/", nullptr, 0},
      {R"({"HostName":"nas","ServerPort":2121})", "nas", 2121, "anonymous",
       "guestuser@", "/", nullptr, 0},
      {R"({"HostName":"nas","ServerPort":65534})", "nas", 65534, "anonymous",
       "guestuser@", "/", nullptr, 0},
      {R"({"HostName":"nas","ServerPort":null})", "nas", 21, "anonymous",
       "guestuser@", "/", nullptr, 0},
      // First case-insensitive match, unless an exact key exists anywhere.
      {R"({"hostname":"nas","HOSTNAME":"x"})", "nas", 21, "anonymous",
       "guestuser@", "/", nullptr, 0},
      {R"({"HOSTNAME":"x","HostName":"nas"})", "nas", 21, "anonymous",
       "guestuser@", "/", nullptr, 0},
      // A user without a password has an empty one, not the guest one.
      {R"({"HostName":"nas","UserName":"bob"})", "nas", 21, "bob", "", "/",
       nullptr, 0},
      {R"({"HostName":"nas","Password":"s3cret"})", "nas", 21, "anonymous",
       "s3cret", "/", nullptr, 0},
      {R"({"HostName":"nas","UserName":"","Password":""})", "nas", 21,
       "anonymous", "guestuser@", "/", nullptr, 0},
      {R"({"HostName":"nas","UserName":7,"Password":-7})", "nas", 21, "7", "-7",
       "/", nullptr, 0},
      {R"({"HostName":"nas","FtpEncryption":"EXPLICIT"})", "nas", 21,
       "anonymous", "guestuser@", "/", nullptr, 1},
      {R"({"HostName":"nas","FtpEncryption":"None"})", "nas", 21, "anonymous",
       "guestuser@", "/", nullptr, 0},
      {R"({"HostName":"nas","ID":"src-1"})", "nas", 21, "anonymous",
       "guestuser@", "/", "src-1", 0},
      {R"({"HostName":"nas","ID":""})", "nas", 21, "anonymous", "guestuser@",
       "/", nullptr, 0},
      {R"({"HostName":"nas","Path":"\\x\\y"})", "nas", 21, "anonymous",
       "guestuser@", "/x/y", nullptr, 0},
      {R"({"HostName":"nas","Path":"a//b/./c/"})", "nas", 21, "anonymous",
       "guestuser@", "/a/b/c", nullptr, 0},
      {R"({"HostName":"nas","Path":12})", "nas", 21, "anonymous", "guestuser@",
       "/12", nullptr, 0},
      {R"({"HostName":"nas","Other":[1,{"x":true}]})", "nas", 21, "anonymous",
       "guestuser@", "/", nullptr, 0},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.json);
    // A new guard for every row, so no row can pass on a field left over from the row before.
    qnftpc::cfg_guard g;
    // A refusal ends the whole test here, because comparing the fields of a refused record would
    // only add noise.
    ASSERT_EQ("", parse(c.json, &g));
    const qnftpc_cfg &r = *g.get();
    EXPECT_STREQ(c.host, r.host);
    EXPECT_EQ(c.port, r.port);
    EXPECT_STREQ(c.user, r.user);
    EXPECT_STREQ(c.pass, r.pass);
    EXPECT_STREQ(c.root, r.root);
    // An empty ID must be stored as NULL, not as "". Both sides pass through or_null, so NULL
    // matches NULL as "<null>", while a stored "" would fail the row.
    EXPECT_EQ(or_null(c.id), or_null(r.id));
    EXPECT_EQ(c.tls, r.tls);
  }
}

TEST(Settings, RefusedValuesGiveTheirMessage) {
  // Messages are compared whole, so a change of wording in the parser has to be made here too. The
  // rows for a trailing comma, a comment and a bad UTF-8 byte pin down that the JSON reader is
  // strict. The port limit is 65534 in both places: "nas:65535/x" is refused just like ServerPort
  // "65535".
  const struct {
    const char *json;
    const char *msg;
  } k_cases[] = {
      {nullptr, "settings are NULL or larger than 1 MiB"},
      {"[]", "settings are not a JSON object"},
      {"{", "settings are not a JSON object"},
      {"", "settings are not a JSON object"},
      {R"({"HostName":"nas",})", "settings are not a JSON object"},
      {"/*c*/{\"HostName\":\"nas\"}", "settings are not a JSON object"},
      {"{\"HostName\":\"n\xff\"}", "settings are not a JSON object"},
      {"{}", "HostName is empty"},
      {R"({"HostName":null})", "HostName is empty"},
      {R"({"HostName":"ftp://"})", "HostName is empty"},
      {R"({"HostName":"   "})", "HostName is empty"},
      {R"({"HostName":":21"})", "HostName is empty"},
      {R"({"HostName":"/pub"})", "HostName is empty"},
      // Two ":" but not an address: the first one still starts the port.
      {R"({"HostName":"nas::1"})",
       "HostName: the port after ':' is not 1..65534"},
      {R"({"HostName":"fe80::g1"})",
       "HostName: the port after ':' is not 1..65534"},
      {R"({"HostName":"nas:"})",
       "HostName: the port after ':' is not 1..65534"},
      {R"({"HostName":"nas:65535/x"})",
       "HostName: the port after ':' is not 1..65534"},
      {R"({"HostName":"[]"})", "HostName: bad IPv6 literal"},
      {R"({"HostName":"[fe80::g]"})", "HostName: bad IPv6 literal"},
      {R"({"HostName":"[fe80::1"})", "HostName: bad IPv6 literal"},
      {R"({"HostName":"[::1]x"})", "HostName: unexpected text after the host"},
      {R"({"HostName":"a@b"})",
       "HostName contains a character a host name cannot have"},
      {R"({"HostName":"a b"})",
       "HostName contains a character a host name cannot have"},
      {R"({"HostName":true})", k_not_string},
      {R"({"HostName":"nas","ServerPort":21.5})", k_not_string},
      {R"({"HostName":"nas","Password":["x"]})", k_not_string},
      {R"({"HostName":"nas","ID":{}})", k_not_string},
      {R"({"HostName":"nas","FtpEncryption":false})", k_not_string},
      {R"({"HostName":"nas","ServerPort":"65535"})",
       "ServerPort \"65535\" is not 1..65534 (the legacy check; it silently "
       "used 21)"},
      {R"({"HostName":"nas","ServerPort":"0"})",
       "ServerPort \"0\" is not 1..65534 (the legacy check; it silently used "
       "21)"},
      {R"({"HostName":"nas","ServerPort":"-21"})",
       "ServerPort \"-21\" is not 1..65534 (the legacy check; it silently "
       "used 21)"},
      {R"({"HostName":"nas","ServerPort":"21.5"})",
       "ServerPort \"21.5\" is not 1..65534 (the legacy check; it silently "
       "used 21)"},
      // Only 32 bytes of the text are quoted.
      {R"({"HostName":"nas","ServerPort":"0123456789012345678901234567890123456789"})",
       "ServerPort \"01234567890123456789012345678901\" is not 1..65534 (the "
       "legacy check; it silently used 21)"},
      {R"({"HostName":"nas","UserName":"a\r\nPASS x"})",
       "UserName or Password contains CR or LF"},
      {R"({"HostName":"nas","Password":"x\n"})",
       "UserName or Password contains CR or LF"},
      {R"({"HostName":"nas","FtpEncryption":"implicit"})",
       "FtpEncryption must be \"none\" or \"explicit\""},
      {R"({"HostName":"nas","Path":"/a/../b"})",
       "Path: a \"..\" segment or longer than 4096 bytes"},
      {R"({"HostName":"nas/a/../b"})",
       "Path: a \"..\" segment or longer than 4096 bytes"},
      {R"({"HostName":"nas","Path":"/a\nb"})",
       "a path or credential contains CR or LF: refused (command injection)"},
  };
  for (const auto &c : k_cases) {
    // The first row has a NULL json, which or_null makes printable for the trace.
    SCOPED_TRACE(or_null(c.json));
    qnftpc::cfg_guard g;
    // A std::string on one side makes this a comparison of contents, not of pointers. The helper
    // also checks the code and that the refused record holds no strings.
    EXPECT_EQ(c.msg, parse(c.json, &g));
  }
}

TEST(Settings, PositiveIntegersAboveInt64AreWrittenUnsigned) {
  // The first row is 2^64-1 and the second 2^63, one more than int64 can hold. Read as signed,
  // they would come out as -1 and -9223372036854775808. The third row is the lowest int64, which
  // has to keep its sign.
  const struct {
    const char *json;
    const char *id;
  } k_cases[] = {
      {R"({"HostName":"nas","ID":18446744073709551615})",
       "18446744073709551615"},
      {R"({"HostName":"nas","ID":9223372036854775808})", "9223372036854775808"},
      {R"({"HostName":"nas","ID":-9223372036854775808})",
       "-9223372036854775808"},
      {R"({"HostName":"nas","ID":0})", "0"},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.json);
    qnftpc::cfg_guard g;
    ASSERT_EQ("", parse(c.json, &g));
    EXPECT_STREQ(c.id, g.get()->id);
  }
  // As a port, such a number is simply out of range, never wrapped into it.
  qnftpc::cfg_guard g;
  // This number is 2^64+1, one that 64-bit wrapping would turn into 1, a valid port. Only the
  // refusal is checked, not the wording.
  EXPECT_NE(
      "", parse(R"({"HostName":"nas","ServerPort":18446744073709551617})", &g));
  // 2^64-1 still fits an unsigned 64-bit integer, so the message quotes it digit by digit. Its 20
  // digits are below the 32 bytes at which quoted text is cut.
  EXPECT_EQ(
      "ServerPort \"18446744073709551615\" is not 1..65534 (the legacy "
      "check; it silently used 21)",
      parse(R"({"HostName":"nas","ServerPort":18446744073709551615})", &g));
}

// A "\u0000" would cut the text short at the first NUL once it is a C
// string: a shortened password, user or path is refused, not used.
TEST(Settings, EmbeddedNulIsRefusedNotTruncated) {
  const char *const k_cases[] = {
      R"({"HostName":"nas\u0000.evil"})",
      R"({"HostName":"nas","UserName":"bob\u0000x"})",
      R"({"HostName":"nas","Password":"long\u0000secret"})",
      R"({"HostName":"nas","Path":"/pub\u0000/x"})",
      R"({"HostName":"nas","ID":"\u0000"})",
  };
  for (const char *json : k_cases) {
    SCOPED_TRACE(json);
    qnftpc::cfg_guard g;
    EXPECT_EQ(k_not_string, parse(json, &g));
  }
}

TEST(Settings, SizeLimitIsOneMebibyte) {
  const std::string head = R"({"HostName":"nas","pad":")";
  const std::string tail = "\"}";
  // The limit counts the bytes of the text without its final NUL. Here head is 25 bytes and tail
  // 2, so 1048549 filler bytes give exactly 1048576. The filler sits under a key the parser
  // ignores, which leaves the size as the only thing under test.
  std::string exact =
      head + std::string(1048576 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(1048576u, exact.size());
  qnftpc::cfg_guard g;
  EXPECT_EQ("", parse(exact.c_str(), &g));

  // One byte longer and still valid JSON, so nothing but the size can cause the refusal.
  std::string over =
      head + std::string(1048577 - head.size() - tail.size(), 'x') + tail;
  qnftpc::cfg_guard g2;
  EXPECT_EQ("settings are NULL or larger than 1 MiB", parse(over.c_str(), &g2));
}

TEST(Settings, FreeIsSafeOnZeroedAndTwice) {
  // The zeroing matters: the free on the next line looks at the pointers in the record, and
  // uninitialized ones would be garbage.
  qnftpc_cfg c = {};
  qnftpc_cfg_free(&c);
  char msg[512];
  ASSERT_EQ(0, qnftpc_cfg_parse(R"({"HostName":"nas","Password":"pw123"})", &c,
                                msg, sizeof msg));
  qnftpc_cfg_free(&c);
  // The cleared pointer is what makes the next free harmless; a stale one would be freed twice.
  EXPECT_EQ(nullptr, c.pass);
  qnftpc_cfg_free(&c);
}

TEST(Settings, ParsePort) {
  // The rows set out the grammar: blanks on both sides, at most one "+", then one to ten digits
  // whose value is 1..65534. Leading zeros count as digits, so "0000000021" passes with ten and
  // "00000000021" fails with eleven, though both mean 21.
  const struct {
    const char *s;
    int port;  // -1: refused
  } k_cases[] = {
      {"21", 21},         {" \t+21\r\n", 21},
      {"0000000021", 21}, {"65534", 65534},
      {"1", 1},           {"-0", -1},
      {"0", -1},          {"65535", -1},
      {"-21", -1},        {"", -1},
      {"  ", -1},         {"+", -1},
      {"-", -1},          {"2 1", -1},
      {"21a", -1},        {"00000000021", -1},  // eleven digits
      {"9999999999", -1},                       // ten digits, far out of range
      {"++21", -1},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.s);
    // A value no row expects, so a call that returns 0 without storing the port fails the
    // comparison below.
    int port = 12345;
    int rc = qnftpc::parse_port(c.s, strlen(c.s), &port);
    if (c.port < 0) {
      EXPECT_EQ(-1, rc);
    } else {
      EXPECT_EQ(0, rc);
      EXPECT_EQ(c.port, port);
    }
  }
  int port = 0;
  // With n = 4 the parser must stop before "/x". It works on a length, not up to a NUL, so a
  // caller can pass a slice of a longer text.
  EXPECT_EQ(0, qnftpc::parse_port("2121/x", 4, &port));  // only n bytes
  EXPECT_EQ(2121, port);
}

TEST(Settings, ResolveAgainstTheRoot) {
  qnftpc::cfg_guard g;
  ASSERT_EQ("", parse(R"({"HostName":"nas","Path":"/pub"})", &g));
  // With the root "/pub", a relative id is appended to it, an absolute one replaces it, and NULL
  // or "" gives the root itself. "." segments and a trailing slash disappear, while ".." is
  // refused in both kinds of id.
  const struct {
    const char *folder_id;
    const char *raw;  // NULL: refused with msg
    const char *msg;
  } k_cases[] = {
      {nullptr, "/pub", ""},
      {"", "/pub", ""},
      {"music", "/pub/music", ""},
      {"music/./live/", "/pub/music/live", ""},
      {"/other", "/other", ""},  // absolute ids are not confined to the root
      {"/", "/", ""},
      {"\xee\xbf\xa9t", "/pub/\xe9t", ""},  // U+EFE9 carries the raw 0xE9
      {"../x", nullptr,
       "folder_id: a \"..\" segment or longer than 4096 bytes"},
      {"/a/../x", nullptr,
       "folder_id: a \"..\" segment or longer than 4096 bytes"},
      {"a\r\nDELE x", nullptr,
       "a path or credential contains CR or LF: refused (command injection)"},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(or_null(c.folder_id));
    char msg[512] = "";
    // A marker that is neither NULL nor a real allocation. If resolve left the pointer alone on a
    // refusal, the nullptr check below would catch it. It must never be freed or read.
    char *raw = reinterpret_cast<char *>(1);
    int rc = qnftpc::resolve(g.get(), c.folder_id, &raw, msg);
    if (c.raw) {
      EXPECT_EQ(0, rc);
      // On success the caller owns the path; take copies and frees it.
      EXPECT_EQ(c.raw, take(raw));
    } else {
      EXPECT_EQ(QNRCH_E_CONFIG, rc);
      EXPECT_EQ(nullptr, raw);
      EXPECT_STREQ(c.msg, msg);
    }
  }
  // "/pub" + "/" + 4091 bytes = 4096 bytes, the longest path.
  std::string fits(4091, 'a');
  // "/pub" + "/" + 4092 bytes = 4097, one byte past the limit.
  std::string over(4092, 'a');
  char msg[512];
  char *raw = nullptr;
  EXPECT_EQ(0, qnftpc::resolve(g.get(), fits.c_str(), &raw, msg));
  EXPECT_EQ(4096u, take(raw).size());
  EXPECT_EQ(QNRCH_E_CONFIG, qnftpc::resolve(g.get(), over.c_str(), &raw, msg));
}

// ---- emit and the per-thread strings ----

class Emit : public ::testing::Test {
 protected:
  // The record borrows the fixture's array instead of owning heap memory, so c_ must not be handed
  // to qnftpc_cfg_free.
  void SetUp() override { c_.pass = pass_; }
  char pass_[16] = "hunter2";
  qnftpc_cfg c_ = {};
};

TEST_F(Emit, SuccessBufferRules) {
  const char *json = R"({"RuntimeType":"FTP"})";
  const int32_t len = int32_t(strlen(json));
  // The capacity counts the NUL. The JSON has 21 bytes, so 22 is enough and 21 is not.
  const struct {
    int32_t cap;
    bool null_buf;
    int rc;
  } k_cases[] = {
      {len + 1, false, 0},  // exact fit with the NUL
      {len + 100, false, 0},
      {len, false, QNRCH_E_BUFFER},  // one byte short
      {1, false, QNRCH_E_BUFFER},
      {0, false, QNRCH_E_BUFFER},  // no room at all: buffer left alone
      {-5, false, QNRCH_E_BUFFER},
      {100, true, QNRCH_E_BUFFER},  // NULL buffer
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.cap);
    SCOPED_TRACE(c.null_buf);
    char out[256];
    // The filler shows whether emit wrote to the buffer at all; zeroed memory would look the same
    // as an empty string.
    memset(out, '#', sizeof out);
    int rc = qnftpc::emit(0, "ignored", json, c.null_buf ? nullptr : out, c.cap,
                          &c_);
    EXPECT_EQ(c.rc, rc);
    EXPECT_STREQ(json, qnftpc_result_json());  // the whole result, always
    if (rc == 0) {
      EXPECT_STREQ(json, out);
      EXPECT_STREQ("", qnftpc_last_error());
    } else {
      EXPECT_STREQ("output buffer too small", qnftpc_last_error());
      // With room for at least one byte, a buffer that is too small receives an empty string, so a
      // caller never reads half a JSON text.
      if (c.cap > 0 && !c.null_buf) {
        EXPECT_STREQ("", out);
      }
      // Not even a NUL may be written when the capacity is zero or negative. The -5 row guards
      // against a negative size being converted to a huge unsigned one.
      if (c.cap <= 0) {
        EXPECT_EQ('#', out[0]);
      }
    }
  }
}

TEST_F(Emit, FailureKeepsItsCodeWhateverTheBuffer) {
  const std::string want = R"({"error":"no such file"})";
  // The error JSON is 24 bytes, so it needs a capacity of 25. A smaller buffer loses the text, but
  // the return code stays QNRCH_E_NOTFOUND and does not become QNRCH_E_BUFFER, unlike on success.
  const struct {
    int32_t cap;
    bool null_buf;
    const char *out;  // NULL: untouched
  } k_cases[] = {
      {int32_t(want.size() + 1), false, want.c_str()},
      {int32_t(want.size()), false, ""},
      {10, false, ""},
      {0, false, nullptr},
      {64, true, nullptr},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.cap);
    // Plants a result first, so the empty result text checked at the end of the loop proves that
    // the failure cleared it.
    qnftpc_publish(0, nullptr, "{\"stale\":1}");
    char out[64];
    memset(out, '#', sizeof out);
    EXPECT_EQ(QNRCH_E_NOTFOUND,
              qnftpc::emit(QNRCH_E_NOTFOUND, "no such file", nullptr,
                           c.null_buf ? nullptr : out, c.cap, &c_));
    if (c.out) {
      EXPECT_STREQ(c.out, out);
    } else {
      EXPECT_EQ('#', out[0]);
    }
    // The message is available here even in the rows where the buffer could not hold it.
    EXPECT_STREQ("no such file", qnftpc_last_error());
    EXPECT_STREQ("", qnftpc_result_json());
  }
}

TEST_F(Emit, MessageIsCutScrubbedRepairedThenEscaped) {
  const struct {
    std::string msg;
    const char *pass;  // NULL: no settings
    std::string error;
  } k_cases[] = {
      {"PASS hunter2 refused; hunter2 again", "hunter2",
       "PASS *** refused; *** again"},
      {"user xy said xy", "xy", "user xy said xy"},  // too short to mask
      {"a said a", "a", "a said a"},
      {"hunter2 without settings", nullptr, "hunter2 without settings"},
      {"bad \xe4\xb8 byte \xff", "hunter2", "bad ?? byte ?"},
      {"tab\there \"q\"", "hunter2", "tab\there \"q\""},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.msg);
    char pass[16] = "";
    qnftpc_cfg cfg = {};
    if (c.pass) {
      snprintf(pass, sizeof pass, "%s", c.pass);
      cfg.pass = pass;
    }
    char out[256];
    // Without settings emit has no password to look for, so the same word passes through unmasked.
    qnftpc::emit(QNRCH_E_AUTH, c.msg.c_str(), nullptr, out, sizeof out,
                 c.pass ? &cfg : nullptr);
    EXPECT_EQ(c.error, qnftpc_last_error());
    // The expected JSON is made with the library's own escaper. This therefore checks that emit
    // escapes the finished message exactly once, not how single characters are escaped.
    qnftpc::buf_guard want;
    qnftpc_buf_adds(want.get(), "{\"error\":");
    qnftpc_buf_json_str(want.get(), c.error.c_str());
    qnftpc_buf_adds(want.get(), "}");
    EXPECT_STREQ(want.c_str(), out);
  }
}

TEST_F(Emit, LongMessageIsCutTo639BytesBeforeEscaping) {
  // Quotes double in the JSON: the cut must count the message, not the JSON.
  std::string msg(700, '"');
  // Large enough for the escaped text, 12 + 2 * 639 = 1290 bytes, so the buffer rules play no
  // part.
  char out[2048];
  qnftpc::emit(QNRCH_E_PROTOCOL, msg.c_str(), nullptr, out, sizeof out, &c_);
  EXPECT_EQ(std::string(639, '"'), qnftpc_last_error());
  EXPECT_EQ(strlen("{\"error\":\"\"}") + 2 * 639, strlen(out));

  // A cut through a UTF-8 sequence leaves valid UTF-8.
  std::string multi = std::string(638, 'a') + "\xc3\xa9";
  qnftpc::emit(QNRCH_E_PROTOCOL, multi.c_str(), nullptr, out, sizeof out,
               nullptr);
  // The message has 640 bytes: 638 letters and a two-byte character. Cutting at 639 leaves "\xc3"
  // alone, and it becomes "?" only because the repair runs after the cut.
  EXPECT_EQ(std::string(638, 'a') + "?", qnftpc_last_error());
}

TEST_F(Emit, NullMessageIsEmpty) {
  char out[64];
  // The code is passed on and the "error" key is still present, so a host can parse the answer
  // without a special case.
  EXPECT_EQ(QNRCH_E_NETWORK, qnftpc::emit(QNRCH_E_NETWORK, nullptr, nullptr,
                                          out, sizeof out, nullptr));
  EXPECT_STREQ(R"({"error":""})", out);
}

TEST(ThreadStrings, PublishRules) {
  // Unlike emit, publish stores the result text it is given even together with an error code;
  // dropping it on failure is left to the caller.
  qnftpc_publish(QNRCH_E_AUTH, "bad \xff login", "{\"dropped\":1}");
  EXPECT_STREQ("bad ? login", qnftpc_last_error());  // repaired
  EXPECT_STREQ("{\"dropped\":1}", qnftpc_result_json());
  // Code 0 empties the error text whatever message comes with it, and a NULL result is stored as
  // "".
  qnftpc_publish(0, "ignored on success", nullptr);
  EXPECT_STREQ("", qnftpc_last_error());
  EXPECT_STREQ("", qnftpc_result_json());
  // The thread's own texts may be published again.
  qnftpc_publish(QNRCH_E_BUFFER, "output buffer too small", "{\"a\":1}");
  // Both arguments point into the very texts that publish is about to replace. It has to copy them
  // before it releases or overwrites the old ones, or it would read its own destroyed input.
  qnftpc_publish(QNRCH_E_BUFFER, qnftpc_last_error(), qnftpc_result_json());
  EXPECT_STREQ("output buffer too small", qnftpc_last_error());
  EXPECT_STREQ("{\"a\":1}", qnftpc_result_json());
}

TEST(ThreadStrings, EachThreadHasItsOwn) {
  qnftpc_publish(QNRCH_E_AUTH, "main thread error", "{\"main\":1}");
  // The "unset" start values make sure that the empty strings checked later were really read from
  // the library.
  std::string err = "unset", res = "unset", err2, res2;
  // The texts are copied into std::string inside the thread, because the returned pointers refer
  // to that thread's own storage.
  std::thread t([&] {
    err = qnftpc_last_error();  // a fresh thread reads empty texts
    res = qnftpc_result_json();
    qnftpc_publish(0, nullptr, "{\"other\":1}");
    res2 = qnftpc_result_json();
  });
  // The strings are shared by reference without a lock, so they may be read only after the join.
  t.join();
  EXPECT_EQ("", err);
  EXPECT_EQ("", res);
  EXPECT_EQ("{\"other\":1}", res2);
  EXPECT_STREQ("main thread error", qnftpc_last_error());
  EXPECT_STREQ("{\"main\":1}", qnftpc_result_json());
}

// ---- the record and the download refusal ----

TEST(Handler, RecordIsOneConstant) {
  const qnrch_handler *h = qnrch_get();
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(h, qnrch_get());
  EXPECT_STREQ("FTP", h->runtime_type);
  EXPECT_EQ(35u, h->caps);
  // The download slot is filled as well: it answers with a refusal, so a host can call it without
  // a NULL test.
  EXPECT_TRUE(h->validate && h->list && h->stream_url && h->download);
}

TEST(Handler, DownloadIsRefused) {
  const std::string want =
      std::string("{\"error\":\"") + k_download_msg + "\"}";
  const qnrch_handler *h = qnrch_get();
  // The code is the same for every capacity, as for other failures. A NULL out marks the rows that
  // pass no buffer, where the answer can be read only from the last error.
  const struct {
    int32_t cap;
    bool null_buf;
    const char *out;
  } k_cases[] = {
      {200, false, want.c_str()},
      {int32_t(want.size() + 1), false, want.c_str()},
      {int32_t(want.size()), false, ""},
      {10, false, ""},
      {0, true, nullptr},
      {200, true, nullptr},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.cap);
    SCOPED_TRACE(c.null_buf);
    // Runs every row through the flat export and through the record, which must give the same
    // answer.
    for (int flat = 0; flat < 2; flat++) {
      SCOPED_TRACE(flat ? "flat" : "record");
      char out[256];
      memset(out, '#', sizeof out);
      char *o = c.null_buf ? nullptr : out;
      // The record call passes NULL for everything but the buffer, so the refusal must come before
      // any argument is read.
      int rc = flat ? qnftpc_download("{}", "{}", o, c.cap)
                    : h->download(nullptr, nullptr, nullptr, o, c.cap);
      EXPECT_EQ(QNRCH_E_NOTSUPPORTED, rc);
      if (c.out) {
        EXPECT_STREQ(c.out, out);
      }
      EXPECT_STREQ(k_download_msg, qnftpc_last_error());
      EXPECT_STREQ("", qnftpc_result_json());
    }
  }
}

// Settings refusals reach the caller through the same frame, before any
// connection is tried.
TEST(Handler, RefusedSettingsAnswerWithoutTheNetwork) {
  char out[512];
  const qnrch_handler *h = qnrch_get();
  EXPECT_EQ(QNRCH_E_CONFIG, h->validate(nullptr, "[]", out, sizeof out));
  EXPECT_STREQ(R"({"error":"settings are not a JSON object"})", out);
  // The settings are valid here; it is the folder that is refused, since "../up" would climb above
  // the root.
  EXPECT_EQ(QNRCH_E_CONFIG, h->list(nullptr, R"({"HostName":"nas"})", "../up",
                                    out, sizeof out));
  EXPECT_STREQ(
      R"({"error":"folder_id: a \"..\" segment or longer than 4096 bytes"})",
      out);
  // Keys of an entry are matched with their exact case, unlike those of the settings, so "Path"
  // does not count as "path". No buffer is passed, yet the code remains the configuration error
  // and the message is read from the thread's text.
  EXPECT_EQ(QNRCH_E_CONFIG, qnftpc_stream_url(R"({"HostName":"nas"})",
                                              R"({"Path":"/a"})", nullptr, 0));
  EXPECT_STREQ("entry_json is not an item with a \"path\"",
               qnftpc_last_error());
}

}  // namespace
