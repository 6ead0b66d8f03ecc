// Tests for the constant exports and the diagnostics, through their public
// C functions: results, per-thread strings and each one's buffer rule.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "qnftpc.h"
#include "qnftpc_internal.h"

namespace {

// Leaves both per-thread strings non-empty, so a test sees what a call
// replaced.
void dirty() { qnftpc_publish(QNRCH_E_AUTH, "stale error", "{\"stale\":1}"); }

// The constant exports must leave the thread's strings alone, so the values planted by dirty() are
// still there after the calls. The caps number is also compared with the one in the qnrch_get()
// table, so that the flat function and the table cannot drift apart.
TEST(Constants, ValuesAndNoEffectOnTheThreadStrings) {
  dirty();
  EXPECT_STREQ("1.0.0", qnftpc_version());
  EXPECT_STREQ("FTP", qnftpc_runtime_type());
  EXPECT_EQ(35u, qnftpc_caps());
  EXPECT_EQ(qnrch_get()->caps, qnftpc_caps());
  EXPECT_STREQ("stale error", qnftpc_last_error());
  EXPECT_STREQ("{\"stale\":1}", qnftpc_result_json());
}

// The argument is a switch where 0 succeeds and a non-zero value is refused, with -1 standing for
// the values that are not plain true. The success case must also replace the old error with an
// empty string, and the result string is emptied either way.
TEST(AllowWrites, OnlyZeroIsAccepted) {
  const struct {
    int enable;
    int rc;
    const char *err;
  } k_cases[] = {
      {1, QNRCH_E_NOTSUPPORTED,
       "FTP is read-only: the engine has no write operation"},
      {-1, QNRCH_E_NOTSUPPORTED,
       "FTP is read-only: the engine has no write operation"},
      {0, 0, ""},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.enable);
    // Soiling the strings again in each round keeps a value left by the previous case from passing
    // as the outcome of this call.
    dirty();
    EXPECT_EQ(c.rc, qnftpc_allow_writes(c.enable));
    EXPECT_STREQ(c.err, qnftpc_last_error());
    EXPECT_STREQ("", qnftpc_result_json());
  }
}

// The return value doubles as the kind: 0 for a file, 1 for a folder, 2 for a link and 3 for a
// line to skip, while refusals give an error code and an empty result. A folder reports size -1
// even though its line says 4096. The millisecond time is the Unix time multiplied by 1000, so
// 1577923200 becomes 1577923200000.
TEST(ParseListLine, KindsJsonAndRefusals) {
  const struct {
    const char *line;
    int hint;
    int rc;
    const char *result;
    const char *err;
  } k_cases[] = {
      {"-rw-r--r--   1 ftp  ftp  1234 Jan 02  2020 a b.mp3", 0, 0,
       R"({"name":"a b.mp3","folder":false,"kind":"file","size":1234,)"
       R"("mtime_ms":1577923200000,"mtime_unix":1577923200,"dialect":"unix"})",
       ""},
      {"drwxr-xr-x   2 ftp  ftp  4096 Jan 02  2020 Music", 0, 1,
       R"({"name":"Music","folder":true,"kind":"dir","size":-1,)"
       R"("mtime_ms":1577923200000,"mtime_unix":1577923200,"dialect":"unix"})",
       ""},
      {"type=OS.unix=slink:/srv/x;modify=20240101000000; l", 4, 2,
       R"({"name":"l","folder":false,"kind":"link","size":-1,)"
       R"("mtime_ms":1704067200000,"mtime_unix":1704067200,)"
       R"("link_target":"/srv/x","dialect":"mlsd"})",
       ""},
      {"", 0, 3, R"({"skip":true})", ""},
      {"total 12", 1, 3, R"({"skip":true})", ""},
      {"hello", 0, QNRCH_E_PROTOCOL, "",
       "no listing dialect accepts this line"},
      // Hint 4 allows only MLSD.
      {"-rw-r--r--   1 ftp  ftp  1234 Jan 02  2020 a", 4, QNRCH_E_PROTOCOL, "",
       "no listing dialect accepts this line"},
      {nullptr, 0, QNFTPC_E_ARG, "", "line is NULL"},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.line ? c.line : "<null>");
    dirty();
    EXPECT_EQ(c.rc, qnftpc_parse_list_line(c.line, c.hint));
    // The JSON is compared as exact text, so the order of its members and the lack of spaces are
    // part of what is checked.
    EXPECT_STREQ(c.result, qnftpc_result_json());
    EXPECT_STREQ(c.err, qnftpc_last_error());
  }
}

// One unreadable line among good ones does not fail the listing; it is counted in "rejected". A
// dot file stays among the items and gains a "hidden" member, which the ordinary item lacks
// altogether.
TEST(ParseListing, HiddenMarkedAndPathsUnderRoot) {
  const char *body =
      "-rw-r--r-- 1 u g 5 Jan 02  2020 a.mp3\r\n"
      "-rw-r--r-- 1 u g 7 Jan 02  2020 .profile\r\n"
      "garbage line\r\n";
  dirty();
  EXPECT_EQ(0, qnftpc_parse_listing(body, 0, nullptr, 0));
  EXPECT_STREQ("", qnftpc_last_error());
  std::string want =
      std::string(R"({"dialect":"unix","rejected":1,"items":[)") +
      R"({"name":"a.mp3","path":"/a.mp3","folder":false,)" +
      R"("kind":"file","size":5,"mtime_ms":1577923200000,)" +
      R"("mtime_unix":1577923200,"id":")";
  // The function is not told the size of this array, so the array itself must have room for the id
  // and its terminating NUL.
  char id[17];
  // The expected ids come from the library's own function, with an empty first argument and 0,
  // because the parser has to use the same inputs for the ids to match. The path is the part that
  // differs between the two items.
  qnftpc_item_id("", 0, "/a.mp3", id);
  want += std::string(id) + "\"},";
  qnftpc_item_id("", 0, "/.profile", id);
  want += R"({"name":".profile","path":"/.profile","folder":false,)"
          R"("kind":"file","size":7,"mtime_ms":1577923200000,)"
          R"("mtime_unix":1577923200,"id":")" +
          std::string(id) + R"(","hidden":true}]})";
  EXPECT_EQ(want, qnftpc_result_json());
}

// The capacity has to cover the text and its NUL: len + 1 fits exactly, and len is one byte short.
// A capacity of 0 or below means that the caller wants no copy.
TEST(ParseListing, BufferRuleKeepsTheJson) {
  const char *body = "drwxr-xr-x 2 u g 0 Jan 02  2020 Music\n";
  ASSERT_EQ(0, qnftpc_parse_listing(body, 1, nullptr, 0));
  // A copy is taken because the calls in the loop replace the thread's result string. It must stay
  // below 512 bytes to fit the out array, so a longer body here would need a larger array.
  const std::string json = qnftpc_result_json();
  const int32_t len = int32_t(json.size());
  const struct {
    int32_t cap;
    int rc;
  } k_cases[] = {
      {len + 1, 0}, {len, QNRCH_E_BUFFER}, {5, QNRCH_E_BUFFER},
      {0, 0},  // no buffer is no error
      {-1, 0},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.cap);
    dirty();
    char out[512];
    // The filler shows whether the call wrote anything. With capacity 0 or -1 the first byte must
    // still be '#', although a valid pointer was passed.
    memset(out, '#', sizeof out);
    EXPECT_EQ(c.rc, qnftpc_parse_listing(body, 1, out, c.cap));
    EXPECT_EQ(json, qnftpc_result_json());  // kept even when it did not fit
    if (c.rc == QNRCH_E_BUFFER) {
      // When the text does not fit, the caller gets an empty string and not a cut piece of JSON
      // that would look like a broken listing.
      EXPECT_STREQ("", out);
      EXPECT_STREQ("output buffer too small", qnftpc_last_error());
    } else {
      EXPECT_STREQ("", qnftpc_last_error());
      if (c.cap > 0) {
        EXPECT_EQ(json, out);
      } else {
        EXPECT_EQ('#', out[0]);
      }
    }
  }
}

// A body fails only when it has rejected lines and no accepted one. An empty body, or one with
// nothing but a "total" line, is a valid empty folder: it returns 0 with the dialect "none".
TEST(ParseListing, RefusedBodies) {
  const struct {
    const char *body;
    int rc;
    const char *err;
    const char *result;
  } k_cases[] = {
      {nullptr, QNFTPC_E_ARG, "body is NULL", ""},
      {"hello\n", QNRCH_E_PROTOCOL,
       "listing is in no known dialect (1 line rejected)", ""},
      {"", 0, "", R"({"dialect":"none","rejected":0,"items":[]})"},
      {"total 0\n", 0, "", R"({"dialect":"none","rejected":0,"items":[]})"},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.body ? c.body : "<null>");
    dirty();
    char out[128];
    EXPECT_EQ(c.rc, qnftpc_parse_listing(c.body, 0, out, sizeof out));
    EXPECT_STREQ(c.err, qnftpc_last_error());
    EXPECT_STREQ(c.result, qnftpc_result_json());
  }
}

// The return value is the port, and a 227 reply carries it as two numbers: 195,80 gives 195 * 256
// + 80 = 50000, and 0,21 gives 21. Port 0 is refused. The "nat_fixed" member is true when a
// control address was given and differs from the advertised one, in which case the control address
// is the host.
TEST(PasvTarget, RepliesAndTheAddressDialled) {
  const struct {
    const char *reply;
    const char *control;
    int rc;
    const char *host;
    const char *result;
  } k_cases[] = {
      {"229 Entering Extended Passive Mode (|||50000|)", "192.0.2.21", 50000,
       "192.0.2.21",
       R"({"host":"192.0.2.21","port":50000,"pasv_ip":"","nat_fixed":false})"},
      {"229 (|||50000|)", nullptr, 50000, "",
       R"({"host":"","port":50000,"pasv_ip":"","nat_fixed":false})"},
      {"227 Entering Passive Mode (10,0,0,5,195,80)", "203.0.113.7", 50000,
       "203.0.113.7",
       R"({"host":"203.0.113.7","port":50000,"pasv_ip":"10.0.0.5",)"
       R"("nat_fixed":true})"},
      // A public address is shown, and not used.
      {"227 Entering Passive Mode (198,51,100,20,195,80).", "203.0.113.7",
       50000, "203.0.113.7",
       R"({"host":"203.0.113.7","port":50000,"pasv_ip":"198.51.100.20",)"
       R"("nat_fixed":true})"},
      {"227 Entering Passive Mode (198,51,100,20,195,80).", "198.51.100.20",
       50000, "198.51.100.20",
       R"({"host":"198.51.100.20","port":50000,"pasv_ip":"198.51.100.20",)"
       R"("nat_fixed":false})"},
      // Without a control address the advertised one is all there is.
      {"227 Entering Passive Mode (198,51,100,20,195,80).", nullptr, 50000,
       "198.51.100.20",
       R"({"host":"198.51.100.20","port":50000,"pasv_ip":"198.51.100.20",)"
       R"("nat_fixed":false})"},
      {"227 =10,0,0,5,0,21", "::1", 21, "::1",
       R"({"host":"::1","port":21,"pasv_ip":"10.0.0.5","nat_fixed":true})"},
      {"500 no", "192.0.2.21", QNRCH_E_PROTOCOL, nullptr, ""},
      {"229 (|||0|)", "192.0.2.21", QNRCH_E_PROTOCOL, nullptr, ""},
      {"227 (10,0,0,5,0,0)", "192.0.2.21", QNRCH_E_PROTOCOL, nullptr, ""},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.reply);
    dirty();
    char host[64];
    memset(host, '#', sizeof host);
    EXPECT_EQ(c.rc, qnftpc_pasv_target(c.reply, c.control, host, sizeof host));
    EXPECT_STREQ(c.result, qnftpc_result_json());
    // A null host in the table marks a refusal. The buffer is not examined in those cases, only
    // the error text.
    if (c.host) {
      EXPECT_STREQ(c.host, host);
      EXPECT_STREQ("", qnftpc_last_error());
    } else {
      EXPECT_STREQ("no passive address in the reply", qnftpc_last_error());
    }
  }
}

// Unlike the listing call, a buffer that is too small also empties the JSON result. A null buffer
// counts as no buffer whatever capacity comes with it, so the {64, true} case succeeds and returns
// the port.
TEST(PasvTarget, BufferRuleEmptiesTheResult) {
  const char *reply = "229 (|||50000|)";
  const struct {
    int32_t cap;
    bool null_buf;
    int rc;
  } k_cases[] = {
      {11, false, 50000},  // "192.0.2.21" and its NUL
      {10, false, QNRCH_E_BUFFER}, {1, false, QNRCH_E_BUFFER},
      {0, false, 50000},           {64, true, 50000},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.cap);
    dirty();
    char host[64];
    memset(host, '#', sizeof host);
    int rc = qnftpc_pasv_target(reply, "192.0.2.21",
                                c.null_buf ? nullptr : host, c.cap);
    EXPECT_EQ(c.rc, rc);
    if (rc == QNRCH_E_BUFFER) {
      EXPECT_STREQ("", host);
      EXPECT_STREQ("output buffer too small", qnftpc_last_error());
      EXPECT_STREQ("", qnftpc_result_json());
    } else {
      EXPECT_STREQ("", qnftpc_last_error());
      EXPECT_NE(std::string::npos,
                std::string(qnftpc_result_json()).find("\"port\":50000"));
      if (c.cap > 0 && !c.null_buf) {
        EXPECT_STREQ("192.0.2.21", host);
      } else {
        EXPECT_EQ('#', host[0]);
      }
    }
  }
}

TEST(PasvTarget, NullReplyAndLongControlAddress) {
  dirty();
  EXPECT_EQ(QNFTPC_E_ARG,
            qnftpc_pasv_target(nullptr, "192.0.2.21", nullptr, 0));
  EXPECT_STREQ("reply is NULL", qnftpc_last_error());
  EXPECT_STREQ("", qnftpc_result_json());

  // An EPSV target is the control address, at most 63 bytes of it.
  std::string ctl(100, 'h');
  // The array is larger than the 63 byte limit, so the cut seen below comes from the library and
  // not from the caller's capacity.
  char host[128];
  EXPECT_EQ(50000, qnftpc_pasv_target("229 (|||50000|)", ctl.c_str(), host,
                                      sizeof host));
  EXPECT_EQ(std::string(63, 'h'), host);

  // A cut through a UTF-8 sequence, or bytes that are no UTF-8 at all, must
  // not make the result invalid JSON text.
  for (const std::string &bad :
       {std::string(62, 'h') + "\xc3\xa9", std::string("\xff\xfe")}) {
    // In the first string, 62 letters and a two-byte sequence make 64 bytes, so a cut at 63 would
    // leave the lead byte 0xC3 on its own. The second holds two bytes that cannot occur in UTF-8.
    ASSERT_EQ(50000,
              qnftpc_pasv_target("229 (|||50000|)", bad.c_str(), nullptr, 0));
    const char *json = qnftpc_result_json();
    EXPECT_TRUE(qnftpc_utf8_ok(json, strlen(json))) << json;
  }
}

// The return value is the length of the decoded name in bytes, which can differ from that of the
// input: the two GBK bytes become three in UTF-8, and "a", a bad byte and "b" become five because
// U+FFFD takes three.
TEST(DecodeName, NamesAndBufferRule) {
  const struct {
    const char *raw;
    const char *name;
  } k_cases[] = {
      {"hello", "hello"},
      {"", ""},
      {"\xc4\xe3", "\xe4\xbd\xa0"},    // GBK for U+4F60
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // UTF-8 kept
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},  // repaired
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.raw);
    dirty();
    char out[64];
    EXPECT_EQ(int(strlen(c.name)), qnftpc_decode_name(c.raw, out, sizeof out));
    EXPECT_STREQ(c.name, out);
    EXPECT_STREQ(c.name, qnftpc_result_json());  // the name, not JSON
    EXPECT_STREQ("", qnftpc_last_error());
  }

  // "hello" needs 6 bytes with its NUL, so 5 is already too small. Without a usable buffer the
  // length is still returned, and the name can be read from the result string.
  const struct {
    int32_t cap;
    bool null_buf;
    int rc;
  } k_bufs[] = {
      {6, false, 5},
      {5, false, QNRCH_E_BUFFER},
      {3, false, QNRCH_E_BUFFER},
      {0, false, 5},
      {8, true, 5},
  };
  for (const auto &c : k_bufs) {
    SCOPED_TRACE(c.cap);
    dirty();
    char out[16];
    memset(out, '#', sizeof out);
    int rc = qnftpc_decode_name("hello", c.null_buf ? nullptr : out, c.cap);
    EXPECT_EQ(c.rc, rc);
    if (rc == QNRCH_E_BUFFER) {
      EXPECT_STREQ("", out);
      EXPECT_STREQ("", qnftpc_result_json());  // emptied, unlike listings
      EXPECT_STREQ("output buffer too small", qnftpc_last_error());
    } else {
      EXPECT_STREQ("hello", qnftpc_result_json());
      if (c.cap > 0 && !c.null_buf) {
        EXPECT_STREQ("hello", out);
      } else {
        EXPECT_EQ('#', out[0]);
      }
    }
  }

  dirty();
  EXPECT_EQ(QNFTPC_E_ARG, qnftpc_decode_name(nullptr, nullptr, 0));
  EXPECT_STREQ("raw is NULL", qnftpc_last_error());
  EXPECT_STREQ("", qnftpc_result_json());
}

// The flat wrappers refuse NULL settings like any bad settings, through the
// probe rule (a failure is never turned into success or -9).
TEST(FlatWrappers, NullArgumentsAreSettingsErrors) {
  // The settings are checked first, so a null pointer yields the settings error even where other
  // arguments are null as well. The listing wrapper also writes the error as a JSON object into
  // the caller's buffer.
  char out[256];
  EXPECT_EQ(QNRCH_E_CONFIG, qnftpc_validate(nullptr, nullptr, 0));
  EXPECT_STREQ("settings are NULL or larger than 1 MiB", qnftpc_last_error());
  EXPECT_EQ(QNRCH_E_CONFIG,
            qnftpc_list_json(nullptr, nullptr, out, sizeof out));
  EXPECT_STREQ(R"({"error":"settings are NULL or larger than 1 MiB"})", out);
  // These settings get past the check, so the null entry is what is refused here.
  EXPECT_EQ(QNRCH_E_CONFIG,
            qnftpc_stream_url(R"({"HostName":"nas"})", nullptr, nullptr, 0));
  EXPECT_STREQ("entry_json is not an item with a \"path\"",
               qnftpc_last_error());
  EXPECT_STREQ("", qnftpc_result_json());
  // Downloading is reported as unsupported even with null arguments, so that answer comes before
  // any check of the settings.
  EXPECT_EQ(QNRCH_E_NOTSUPPORTED,
            qnftpc_download(nullptr, nullptr, nullptr, 0));
}

}  // namespace
