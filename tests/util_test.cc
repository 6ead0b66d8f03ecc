// Tests for the buffer, JSON strings, text repair, paths and identifiers.
#include <ctype.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#include <set>
#include <string>

#include "qnftpc_internal.h"

namespace {

std::string str_of(const qnftpc_buf &b) { return std::string(b.p, b.n); }

// Takes over a heap string from the library; NULL becomes "<null>".
std::string take(char *s) {
  std::string r = s ? std::string(s) : std::string("<null>");
  free(s);
  return r;
}

std::string display(const std::string &raw) {
  return take(qnftpc_name_display(raw.data(), raw.size()));
}

std::string escape(const std::string &raw) {
  return take(qnftpc_path_escape(raw.data(), raw.size()));
}

std::string norm(const std::string &in, int *rc) {
  qnftpc::buf_guard g;
  *rc = qnftpc_path_norm(in.c_str(), g.get());
  return g.c_str();
}

// ---- buffer ----

TEST(Buf, GrowthStartsAt256AndDoubles) {
  const struct {
    size_t n;
    size_t cap;
  } k_cases[] = {
      {0, 256},    // even an empty append allocates and terminates
      {255, 256},  // 255 + terminator fits exactly
      {256, 512},  // the terminator needs the 257th byte
      {300, 512}, {1023, 1024}, {1024, 2048},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.n);
    std::string data(c.n, 'x');
    qnftpc::buf_guard g;
    ASSERT_EQ(0, qnftpc_buf_add(g.get(), data.data(), c.n));
    EXPECT_EQ(c.cap, g.b.cap);
    EXPECT_EQ(c.n, g.b.n);
    ASSERT_NE(nullptr, g.b.p);
    EXPECT_EQ('\0', g.b.p[c.n]);
    EXPECT_EQ(data, str_of(g.b));
  }
}

TEST(Buf, ByteByByteAppendsKeepCapacityAPowerOfTwoTimes256) {
  qnftpc::buf_guard g;
  for (int i = 0; i < 5000; i++) {
    char c = static_cast<char>('a' + i % 26);
    ASSERT_EQ(0, qnftpc_buf_add(g.get(), &c, 1));
    size_t cap = g.b.cap;
    ASSERT_EQ(0u, cap % 256);
    ASSERT_EQ(0u, (cap / 256) & (cap / 256 - 1)) << cap;
    ASSERT_GT(cap, g.b.n);
  }
  EXPECT_EQ(8192u, g.b.cap);
}

TEST(Buf, OverflowingGrowthFailsAndLeavesBufferUntouched) {
  qnftpc::buf_guard g;
  ASSERT_EQ(0, qnftpc_buf_adds(g.get(), "keep"));
  const char *p = g.b.p;
  // Neither length can be allocated; the source is never read because the
  // arithmetic fails first.
  const size_t k_lens[] = {SIZE_MAX, SIZE_MAX - 4,
                           static_cast<size_t>(INT64_MAX)};
  for (size_t len : k_lens) {
    SCOPED_TRACE(len);
    EXPECT_EQ(-1, qnftpc_buf_add(g.get(), "", len));
    EXPECT_EQ(p, g.b.p);
    EXPECT_EQ(4u, g.b.n);
    EXPECT_EQ(256u, g.b.cap);
    EXPECT_STREQ("keep", g.b.p);
  }
}

TEST(Buf, BinaryContentAndReuse) {
  qnftpc::buf_guard g;
  ASSERT_EQ(0, qnftpc_buf_add(g.get(), "a\0b", 3));
  EXPECT_EQ(std::string("a\0b", 3), str_of(g.b));
  g.b.n = 0;  // reuse keeps the block
  ASSERT_EQ(0, qnftpc_buf_adds(g.get(), "zz"));
  EXPECT_STREQ("zz", g.b.p);
  EXPECT_EQ(256u, g.b.cap);
}

TEST(Buf, FreeIsSafeOnZeroedAndTwice) {
  qnftpc_buf b = {};
  qnftpc_buf_free(&b);
  ASSERT_EQ(0, qnftpc_buf_adds(&b, "x"));
  qnftpc_buf_free(&b);
  qnftpc_buf_free(&b);
  EXPECT_EQ(nullptr, b.p);
  EXPECT_EQ(0u, b.n);
  EXPECT_EQ(0u, b.cap);
  ASSERT_EQ(0, qnftpc_buf_adds(&b, "again"));  // usable after free
  EXPECT_STREQ("again", b.p);
  qnftpc_buf_free(&b);
}

// 511 characters fit the stack area; 512 and more take the heap copy. Both
// must give the same bytes, also behind existing content.
TEST(Buf, AddfAroundTheStackAreaLimit) {
  const size_t k_lens[] = {0, 1, 510, 511, 512, 513, 5000};
  for (size_t len : k_lens) {
    SCOPED_TRACE(len);
    std::string s(len, 'q');
    qnftpc::buf_guard g;
    ASSERT_EQ(0, qnftpc_buf_adds(g.get(), "<"));
    ASSERT_EQ(0, qnftpc_buf_addf(g.get(), "%s", s.c_str()));
    EXPECT_EQ("<" + s, str_of(g.b));
  }
  // A mix of conversions crossing the limit.
  std::string pad(505, 'p');
  qnftpc::buf_guard g;
  ASSERT_EQ(0, qnftpc_buf_addf(g.get(), "%s%lld|%016llx|%u", pad.c_str(), -12LL,
                               0xabcULL, 7u));
  EXPECT_EQ(pad + "-12|0000000000000abc|7", str_of(g.b));
}

TEST(Buf, JsonStringEscapes) {
  const struct {
    std::string in;
    std::string out;
  } k_cases[] = {
      {"", "\"\""},
      {std::string("a\"b\\\t\x01\x7f\xc3\xa9"),
       "\"a\\\"b\\\\\\t\\u0001\x7f\xc3\xa9\""},
      {"\n\r", "\"\\n\\r\""},
      {"\x08\x0c\x1b\x1f", "\"\\u0008\\u000c\\u001b\\u001f\""},
      {"/", "\"/\""},                    // the slash stays as it is
      {"\xff\x80 x", "\"\xff\x80 x\""},  // high bytes are not checked here
      {"plain run", "\"plain run\""},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.out);
    qnftpc::buf_guard g;
    ASSERT_EQ(0, qnftpc_buf_adds(g.get(), "{"));
    ASSERT_EQ(0, qnftpc_buf_json_str(g.get(), c.in.c_str()));
    EXPECT_EQ("{" + c.out, str_of(g.b));
  }
}

// ---- strings ----

TEST(Str, StrndupCopiesEmbeddedZeros) {
  char *d = qnftpc_strndup("a\0b", 3);
  ASSERT_NE(nullptr, d);
  EXPECT_EQ(0, memcmp(d, "a\0b\0", 4));
  free(d);
  EXPECT_EQ(nullptr, qnftpc_strdup(nullptr));
  EXPECT_EQ("hello", take(qnftpc_strdup("hello")));
}

TEST(Str, AsciiOnlyCaseFolding) {
  const struct {
    const char *a, *b;
    size_t n;
    int sign, nsign;
  } k_cases[] = {
      {"LIST", "list", 4, 0, 0},
      {"abc", "ABD", 3, -1, -1},
      {"abc", "ab", 3, 1, 1},
      {"ab", "abc", 2, -1, 0},              // n stops before the difference
      {"x", "y", 0, -1, 0},                 // n = 0 compares nothing
      {"\xc3\x84", "\xc3\xa4", 2, -1, -1},  // Ä and ä: only ASCII folds
      {"[", "{", 1, -1, -1},                // neither is a letter
      {"\xff", "a", 1, 1, 1},               // high bytes compare unsigned
  };
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(c.sign, sign(qnftpc_casecmp(c.a, c.b)));
    EXPECT_EQ(c.nsign, sign(qnftpc_ncasecmp(c.a, c.b, c.n)));
  }
  // The result is the difference of the folded bytes.
  EXPECT_EQ('c' - 'e', qnftpc_casecmp("abC", "abe"));
  EXPECT_EQ(-'x', qnftpc_casecmp("", "X"));
}

TEST(Str, WipeZerosAndFreeSecretAcceptsNull) {
  char s[] = "secret";
  qnftpc_wipe(s, 3);
  EXPECT_EQ(0, memcmp(s, "\0\0\0ret", 7));
  qnftpc_free_secret(nullptr);
  qnftpc_free_secret(qnftpc_strdup("hunter2"));  // ASan checks the free
}

// ---- UTF-8 ----

TEST(Utf8, StrictValidity) {
  const struct {
    std::string s;
    int ok;
  } k_cases[] = {
      {"", 1},
      {std::string("a\0b", 3), 1},  // zero bytes are ASCII
      {"\xc2\x80", 1},
      {"\xef\xbf\xbf", 1},      // U+FFFF
      {"\xf4\x8f\xbf\xbf", 1},  // U+10FFFF
      {"\xed\x9f\xbf", 1},      // U+D7FF, just below the surrogates
      {"\xc0\x80", 0},          // overlong zero
      {"\xc1\xbf", 0},
      {"\xe0\x80\x80", 0},      // overlong
      {"\xe0\x9f\xbf", 0},      // overlong U+07FF
      {"\xf0\x8f\xbf\xbf", 0},  // overlong U+FFFF
      {"\xed\xa0\x80", 0},      // surrogate U+D800
      {"\xed\xbf\xbf", 0},      // surrogate U+DFFF
      {"\xf4\x90\x80\x80", 0},  // above U+10FFFF
      {"\xf5\x80\x80\x80", 0},
      {"\x80", 0},          // stray continuation
      {"\xe4\xb8", 0},      // truncated at the end
      {"\xe4\xb8\x41", 0},  // continuation missing
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(testing::PrintToString(c.s));
    EXPECT_EQ(c.ok, qnftpc_utf8_ok(c.s.data(), c.s.size()));
  }
  // The length bounds the check: a valid sequence cut by n is invalid.
  EXPECT_EQ(0, qnftpc_utf8_ok("\xc3\xa9", 1));
}

TEST(Utf8, FixReplacesEachBadByteInPlace) {
  const struct {
    const char *in, *out;
  } k_cases[] = {
      {"A\xe4\xb8"
       "B",
       "A??B"},
      {"valid \xc3\xa9 \xe4\xbd\xa0", "valid \xc3\xa9 \xe4\xbd\xa0"},
      {"\x80x", "?x"},
      {"\xed\xa0\x80", "???"},  // surrogate: three bad bytes
      {"\xf0\x9f\x98", "???"},  // truncated 4-byte sequence
      {"", ""},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    std::string s = c.in;
    qnftpc_utf8_fix(s.data());
    EXPECT_EQ(c.out, s);
  }
  qnftpc_utf8_fix(nullptr);
}

// ---- display names ----

TEST(NameDisplay, Utf8ThenGbkThenRepaired) {
  const std::string k_fffd = "\xef\xbf\xbd";
  const struct {
    std::string raw, shown;
  } k_cases[] = {
      {"", ""},
      {"plain.txt", "plain.txt"},
      {"\xc3\xa9", "\xc3\xa9"},      // valid UTF-8 wins, though it is GBK too
      {"\xc4\xe3", "\xe4\xbd\xa0"},  // GBK U+4F60
      {"\xb0\xa1.txt", "\xe5\x95\x8a.txt"},  // U+554A + .txt
      {"\x01\xc4\xe3", "\x01\xe4\xbd\xa0"},  // controls copied
      {"\x80", "\xe2\x82\xac"},              // euro sign
      {"\x81", k_fffd},                      // lead without trail
      {"\xff", k_fffd},
      {"\xa1\x7f", k_fffd + "\x7f"},               // 0x7F is no trail
      {"\xc4\xe3\xff", k_fffd + k_fffd + k_fffd},  // one bad byte: no GBK
      {"ok\xc3\xa9\xff", "ok\xc3\xa9" + k_fffd},   // UTF-8 part survives
      // Spot values of the table.
      {"\x81\x40", "\xe4\xb8\x82"},  // U+4E02
      {"\xa1\xa1", "\xe3\x80\x80"},  // U+3000
      {"\xa1\xa4", "\xc2\xb7"},      // U+00B7, two bytes
      {"\xa1\xaa", "\xe2\x80\x94"},  // U+2014
      {"\xa8\x44", "\xe2\x80\x95"},  // U+2015
      {"\xa3\xa4", "\xef\xbf\xa5"},  // U+FFE5
      {"\xfe\x4f", "\xef\xa8\xa9"},  // U+FA29
      // Empty cells fall back to the repaired form.
      {"\xfe\x50", k_fffd + "P"},
      {"\xa6\xd9", k_fffd + k_fffd},
      {"\xaa\xa1", k_fffd + k_fffd},  // user-defined area
      {"\xa1\x40", k_fffd + "@"},     // user-defined area
      {"\xa2\xe3", k_fffd + k_fffd},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(testing::PrintToString(c.raw));
    std::string shown = display(c.raw);
    EXPECT_EQ(c.shown, shown);
    EXPECT_EQ(1, qnftpc_utf8_ok(shown.data(), shown.size()));
  }
}

TEST(NameDisplay, EveryPairGivesValidUtf8) {
  for (int a = 0x80; a <= 0xff; a++) {
    for (int b = 0; b <= 0xff; b++) {
      const char raw[2] = {static_cast<char>(a), static_cast<char>(b)};
      char *s = qnftpc_name_display(raw, 2);
      ASSERT_NE(nullptr, s);
      ASSERT_EQ(1, qnftpc_utf8_ok(s, strlen(s))) << a << " " << b;
      free(s);
    }
  }
}

// ---- password masking ----

TEST(Scrub, MasksEveryOccurrence) {
  const struct {
    const char *msg, *secret, *out;
  } k_cases[] = {
      {"login as bob with hunter2 failed", "hunter2",
       "login as bob with *** failed"},
      {"pw pw pw", "pw", "pw pw pw"},  // two characters stay visible
      {"abcXabcXabc", "abc", "***X***X***"},
      {"a***b", "***", "a***b"},  // the mask is never searched again
      {"aaaa", "aaa", "***a"},
      {"secretsecret", "secret", "******"},
      {"nothing here", "hunter2", "nothing here"},
      {"hunter2", "hunter2", "***"},
      {"x", nullptr, "x"},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.msg);
    std::string s = c.msg;
    qnftpc_scrub(s.data(), c.secret);
    EXPECT_STREQ(c.out, s.c_str());
  }
  qnftpc_scrub(nullptr, "abc");
}

// ---- paths ----

TEST(Path, EscapeForms) {
  const struct {
    std::string raw, esc;
  } k_cases[] = {
      {"", ""},
      {"\xe9", "\xee\xbf\xa9"},  // Latin-1 é -> U+EFE9
      {"\xc3\xa9", "\xc3\xa9"},  // UTF-8 é unchanged
      {"\xc3"
       "A",
       "\xee\xbf\x83"
       "A"},                     // lone lead escaped
      {"\x80", "\xee\xbe\x80"},  // lowest escaped byte
      {"\xff", "\xee\xbf\xbf"},
      {"/d/\xb0\xa1.mp3", "/d/\xee\xbe\xb0\xee\xbe\xa1.mp3"},
      // A name that needs escaping also escapes the bytes of any character
      // in U+EF80..U+EFFF it holds; copied as it is, unescaping would turn
      // it into one byte, and \xee\xbe\x80\xff would share its path with
      // \x80\xff.
      {"\xee\xbe\x80\xff", "\xee\xbf\xae\xee\xbe\xbe\xee\xbe\x80\xee\xbf\xbf"},
      {"a\xc3\xee\xbf\xbf",
       "a\xee\xbf\x83\xee\xbf\xae\xee\xbe\xbf\xee\xbe\xbf"},
      // Other private-use characters stay as they are.
      {"\xee\xbd\xbf\xff", "\xee\xbd\xbf\xee\xbf\xbf"},
      // A backslash is a byte of a name (AC\DC.flac on a Unix server), not
      // a separator: U+EF5C, which normalising does not split at.
      {"AC\\DC.flac",
       "AC\xee\xbd\x9c"
       "DC.flac"},
      {"a\\b.txt",
       "a\xee\xbd\x9c"
       "b.txt"},
      {"\\\xff", "\xee\xbd\x9c\xee\xbf\xbf"},
      // A name that is all UTF-8 and holds an escape character has that
      // character's bytes escaped too: copied, it would read as the byte
      // the escape stands for and open the name holding that byte.
      {"x\xee\xbe\x81", "x\xee\xbf\xae\xee\xbe\xbe\xee\xbe\x81"},
      {"\xee\xbd\x9c", "\xee\xbf\xae\xee\xbe\xbd\xee\xbe\x9c"},  // U+EF5C
      {"\xee\xbd\x9b", "\xee\xbd\x9b"},  // U+EF5B is no escape
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(testing::PrintToString(c.raw));
    std::string e = escape(c.raw);
    EXPECT_EQ(c.esc, e);
    EXPECT_EQ(c.raw == c.esc, qnftpc_path_plain(c.raw.data(), c.raw.size()));
    char msg[256] = "";
    EXPECT_EQ(c.raw, take(qnftpc_path_unescape(e.c_str(), msg, sizeof msg)));
  }
}

// A listed item's path is its folder's path joined with its name's path
// string; whatever the name holds, the host's path goes through
// normalising and unescaping back to the name's own bytes, and two names
// never share a path.
TEST(Path, AListedNamesPathLeadsBackToItsName) {
  const std::string k_names[] = {
      "b.txt",           "a\\b.txt", "AC\\DC.flac", "x\x81", "x\xee\xbe\x81",
      "\xee\xbd\x9c",    "\\",       "\\..\\",      "..\\x", "\xb0\xa1.mp3",
      "\xee\xbf\xbf\xff"};
  std::set<std::string> paths;
  for (const std::string &name : k_names) {
    SCOPED_TRACE(testing::PrintToString(name));
    const std::string path = "/d/" + escape(name);
    EXPECT_TRUE(paths.insert(path).second) << "shared path";
    int rc;
    EXPECT_EQ(path, norm(path, &rc));
    ASSERT_EQ(0, rc);
    char msg[256] = "";
    EXPECT_EQ("/d/" + name,
              take(qnftpc_path_unescape(path.c_str(), msg, sizeof msg)));
  }
}

TEST(Path, EscapeRoundTripsEveryByteAndPair) {
  char msg[256];
  for (int a = 1; a <= 0xff; a++) {
    for (int b = 1; b <= 0xff; b++) {
      if (a == '\r' || a == '\n' || b == '\r' || b == '\n') continue;
      const std::string pair = {static_cast<char>(a), static_cast<char>(b)};
      // The second form is never valid UTF-8 (0xFF); the last two are
      // whenever the pair is. All come back whole, escape characters and
      // backslashes included.
      for (const std::string &raw :
           {pair, "\xee\xbf\xbf" + pair + "\xff", "\xee\xbe\x80" + pair,
            pair + "\xee\xbd\x9c"}) {
        std::string e = escape(raw);
        ASSERT_EQ(1, qnftpc_utf8_ok(e.data(), e.size())) << a << " " << b;
        char *back = qnftpc_path_unescape(e.c_str(), msg, sizeof msg);
        ASSERT_NE(nullptr, back);
        ASSERT_EQ(raw, std::string(back)) << a << " " << b;
        free(back);
      }
    }
  }
}

TEST(Path, UnescapeEdgeForms) {
  const struct {
    std::string in, raw;
  } k_cases[] = {
      {"", ""},
      {"\xc3\xa9/x", "\xc3\xa9/x"},
      {"\xff"
       "a",
       "\xff"
       "a"},                             // invalid bytes pass through
      {"\xee\xbd\xbf", "\xee\xbd\xbf"},  // U+EF7F is not an escape
      {"\xee\xbe\x80", "\x80"},
      {"a\xee\xbd\x9c"
       "b",
       "a\\b"},  // U+EF5C carries a backslash
      {"\xee\xbd\x9b", "\xee\xbd\x9b"},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    char msg[256] = "";
    EXPECT_EQ(c.raw, take(qnftpc_path_unescape(c.in.c_str(), msg, sizeof msg)));
  }
}

TEST(Path, UnescapeRefusesCrAndLf) {
  const char *k_paths[] = {"a\nb", "\r", "/x/\xee\xbf\xa9\n", "\xff\r",
                           "/ok/then\r\nDELE x"};
  for (const char *p : k_paths) {
    SCOPED_TRACE(testing::PrintToString(std::string(p)));
    char msg[256] = "";
    EXPECT_EQ(nullptr, qnftpc_path_unescape(p, msg, sizeof msg));
    EXPECT_STREQ(
        "a path or credential contains CR or LF: refused (command injection)",
        msg);
  }
}

TEST(Path, Normalise) {
  const struct {
    const char *in;
    int rc;
    const char *out;
  } k_cases[] = {
      {"", 0, "/"},
      {"/", 0, "/"},
      {"//", 0, "/"},
      {".", 0, "/"},
      {"/./", 0, "/"},
      {"a//b/./c/", 0, "/a/b/c"},
      {"\\x\\y", 0, "/x/y"},
      {"/a\\/b", 0, "/a/b"},
      {"/a/.../b", 0, "/a/.../b"},
      {"/..x/x..", 0, "/..x/x.."},
      {"/a/../b", -1, nullptr},
      {"..", -1, nullptr},
      {"/a/..", -1, nullptr},
      {"\\..\\a", -1, nullptr},
      // An escaped backslash is no separator.
      {"/a\xee\xbd\x9c"
       "b",
       0,
       "/a\xee\xbd\x9c"
       "b"},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.in);
    int rc;
    std::string out = norm(c.in, &rc);
    EXPECT_EQ(c.rc, rc);
    if (c.out) {
      EXPECT_EQ(c.out, out);
    }
  }
}

// A server's raw path splits at '/' only: a backslash is a byte of a name.
TEST(Path, NormaliseARawPath) {
  const struct {
    const char *in;
    int rc;
    const char *out;
  } k_cases[] = {
      {"", 0, "/"},
      {"/d//./a\\b.txt/", 0, "/d/a\\b.txt"},
      {"\\x\\y", 0, "/\\x\\y"},
      {"/a/\\..\\/b", 0, "/a/\\..\\/b"},
      {"/a/../b", -1, nullptr},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.in);
    qnftpc::buf_guard g;
    EXPECT_EQ(c.rc, qnftpc_raw_path_norm(c.in, g.get()));
    if (c.out) {
      EXPECT_STREQ(c.out, g.c_str());
    }
  }
}

TEST(Path, NormaliseLengthLimit) {
  // Doubled separators in the input do not count, only the result does.
  const struct {
    size_t seg;
    int rc;
  } k_cases[] = {
      {4095, 0},   // "/" + 4095 = 4096 bytes
      {4096, -1},  // 4097 bytes
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.seg);
    int rc;
    std::string in = "//" + std::string(c.seg, 'n') + "//";
    std::string out = norm(in, &rc);
    EXPECT_EQ(c.rc, rc);
    if (rc == 0) {
      EXPECT_EQ(4096u, out.size());
    }
  }
  int rc;
  std::string many;
  for (int i = 0; i < 2048; i++) many += "/x";  // 4096 bytes in 2048 segments
  EXPECT_EQ(many, norm(many + "/./", &rc));
  EXPECT_EQ(0, rc);
  norm(many + "/y", &rc);
  EXPECT_EQ(-1, rc);
}

TEST(Path, Join) {
  const struct {
    const char *dir, *name, *out;
  } k_cases[] = {
      {"", "a", "/a"},      {"/", "a", "/a"},       {"/x", "a", "/x/a"},
      {"/x/", "a", "/x/a"}, {"/x//", "a", "/x//a"},  // not normalised
      {"/x", "", "/x/"},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(std::string(c.dir) + " + " + c.name);
    qnftpc::buf_guard g;
    ASSERT_EQ(0, qnftpc_path_join(g.get(), c.dir, c.name));
    EXPECT_STREQ(c.out, g.c_str());
  }
}

TEST(Path, UrlPath) {
  const struct {
    const char *raw, *url;
  } k_cases[] = {
      {"", "/%2F"},
      {"/", "/%2F"},
      {"/Music/a b.mp3", "/%2FMusic/a%20b.mp3"},
      {"//\xd0\x9c\xd1\x83", "/%2F%D0%9C%D1%83"},  // Cyrillic, both / dropped
      {"/a/-._~Z9", "/%2Fa/-._~Z9"},
      {"/x?#%+@:;", "/%2Fx%3F%23%25%2B%40%3A%3B"},
      {"/\xff\x80", "/%2F%FF%80"},
      {"/d//e/", "/%2Fd//e/"},  // inner and trailing slashes kept
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.raw);
    qnftpc::buf_guard g;
    ASSERT_EQ(0, qnftpc_url_path(g.get(), c.raw));
    EXPECT_STREQ(c.url, g.c_str());
  }
}

// ---- identifiers ----

std::string item_id(const char *host, int port, const char *path) {
  char out[17];
  memset(out, 'z', sizeof out);
  qnftpc_item_id(host, port, path, out);
  return std::string(out, strnlen(out, sizeof out));
}

TEST(ItemId, StableAndSensitiveToTheRightInputs) {
  // Identifiers are stored by hosts: their values must never change.
  EXPECT_EQ("511414fa1ded4567", item_id("ftp.example.com", 21, "/Music/a.mp3"));
  EXPECT_EQ("4d9b392f97c54bd9", item_id(nullptr, 21, "/"));
  EXPECT_EQ(item_id("FTP.Example.COM", 21, "/Music/a.mp3"),
            item_id("ftp.example.com", 21, "/Music/a.mp3"));
  EXPECT_EQ(item_id(nullptr, 21, "/a"), item_id("", 21, "/a"));
  EXPECT_EQ(item_id("h", 21, nullptr), item_id("h", 21, ""));
  const std::string base = item_id("h", 21, "/a/b");
  EXPECT_NE(base, item_id("h", 2121, "/a/b"));
  EXPECT_NE(base, item_id("h", 21, "/a/c"));
  EXPECT_NE(base, item_id("h", 21, "/A/b"));  // the path keeps its case
  // Host and port are separated, so moving a digit between them differs.
  EXPECT_NE(item_id("h1", 21, "/"), item_id("h", 121, "/"));
  for (char c : base) EXPECT_TRUE(isxdigit(c) && !isupper(c)) << base;
}

TEST(Guid, VersionVariantAndUniqueness) {
  std::set<std::string> seen;
  for (int i = 0; i < 500; i++) {
    char out[37];
    memset(out, 'z', sizeof out);
    qnftpc_guid(out);
    std::string g(out, strnlen(out, sizeof out));
    ASSERT_EQ(36u, g.size());
    for (size_t k = 0; k < g.size(); k++) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ('-', g[k]) << g;
      } else {
        ASSERT_TRUE(isxdigit(g[k]) && !isupper(g[k])) << g;
      }
    }
    EXPECT_EQ('4', g[14]) << g;
    EXPECT_NE(nullptr, strchr("89ab", g[19])) << g;
    EXPECT_TRUE(seen.insert(g).second) << g;
  }
}

// ---- clock and sleep ----

TEST(Clock, PinAndUnpin) {
  EXPECT_EQ(0, qnftpc_set_clock(1234567890));
  EXPECT_EQ(1234567890, qnftpc_now());
  const int64_t k_unpin[] = {0, -5};
  for (int64_t v : k_unpin) {
    SCOPED_TRACE(v);
    ASSERT_EQ(0, qnftpc_set_clock(1234567890));
    EXPECT_EQ(0, qnftpc_set_clock(v));
    int64_t before = time(nullptr);
    int64_t now = qnftpc_now();
    int64_t after = time(nullptr);
    EXPECT_LE(before, now);
    EXPECT_GE(after, now);
  }
}

TEST(Sleep, ZeroAndNegativeReturn) {
  qnftpc_sleep_ms(0);
  qnftpc_sleep_ms(-1);
  qnftpc_sleep_ms(1);
}

}  // namespace
