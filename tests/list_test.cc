// Listing lines in four dialects, listing bodies and hidden names (the
// entry JSON and the items writer: items_test.cc). Expected times are Unix
// seconds computed independently (UTC).
#include <gtest/gtest.h>
#include <string.h>
#include <yyjson.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "qnftpc_internal.h"

namespace {

#include "list_body.h"
#include "list_locale_lines.h"

struct parsed {
  int rc = -9;
  int dialect = -9;
  qnftpc_entry e = {};
  parsed() = default;
  parsed(const parsed &) = delete;
  parsed &operator=(const parsed &) = delete;
  ~parsed() { qnftpc_entry_free(&e); }
};

void parse(const std::string &line, int hint, int64_t now, parsed *p) {
  p->rc = qnftpc_parse_line(line.data(), line.size(), hint, now, &p->e,
                            &p->dialect);
}

// One line and everything its parse must give. raw and link null mean
// "not set"; for results 3 and -1 the entry must stay empty.
struct line_case {
  std::string line;
  int rc;
  int dialect;
  const char *raw;
  const char *link;
  int64_t size;
  int64_t mtime;
  int hint = 0;
  int64_t now = k_now;
};

void check(const line_case &c) {
  SCOPED_TRACE("line: \"" + c.line + "\" hint " + std::to_string(c.hint));
  parsed p;
  parse(c.line, c.hint, c.now, &p);
  ASSERT_EQ(c.rc, p.rc);
  EXPECT_EQ(c.dialect, p.dialect);
  if (c.rc < 0 || c.rc == 3) {
    EXPECT_EQ(nullptr, p.e.raw);
    EXPECT_EQ(nullptr, p.e.link);
    EXPECT_EQ(-1, p.e.size);
    EXPECT_EQ(-1, p.e.mtime);
    return;
  }
  ASSERT_NE(nullptr, p.e.raw);
  EXPECT_EQ(std::string(c.raw), p.e.raw);
  if (c.link) {
    ASSERT_NE(nullptr, p.e.link);
    EXPECT_EQ(std::string(c.link), p.e.link);
  } else {
    EXPECT_EQ(nullptr, p.e.link);
  }
  EXPECT_EQ(c.rc, p.e.kind);
  EXPECT_EQ(c.rc == 1 ? 1 : 0, p.e.folder);
  EXPECT_EQ(c.size, p.e.size);
  EXPECT_EQ(c.mtime, p.e.mtime);
}

// ---- Unix ----

TEST(ParseLine, UnixLines) {
  const line_case k_cases[] = {
      {"-rw-r--r--   1 ftp  ftp   1,234,567 Mar  5  2019 My File.mp3", 0, 1,
       "My File.mp3", nullptr, 1234567, 1551744000},
      // vsftpd, proftpd and pure-ftpd as they really answer LIST.
      {"-rw-r--r--    1 0        0              12 Dec 22 11:39 small.txt", 0,
       1, "small.txt", nullptr, 12, 1797939540},
      {"drwxr-xr-x    2 0        0            4096 Dec 22 11:39 sub", 1, 1,
       "sub", nullptr, -1, 1797939540},
      {"lrwxrwxrwx    1 0        0               9 Dec 22 11:39 link_to_file "
       "-> small.txt",
       2, 1, "link_to_file", "small.txt", -1, 1797939540},
      {"-rw-r--r--    1 0        0               1 Jan 02  2020 inner.txt", 0,
       1, "inner.txt", nullptr, 1, 1577923200},
      // Only the first arrow splits; the target keeps its slashes.
      {"lrwxrwxrwx 1 u g 7 Jan  1  2020 latest -> dir/a -> b", 2, 1, "latest",
       "dir/a -> b", -1, 1577836800},
      {"lrwxrwxrwx 1 u g 7 Jan  1  2020 latest -> ", 2, 1, "latest", nullptr,
       -1, 1577836800},
      // An arrow that does not fit in the line is part of the name.
      {"lrwxrwxrwx 1 u g 7 Jan  1  2020 latest ->", 2, 1, "latest ->", nullptr,
       -1, 1577836800},
      {"lrwxrwxrwx 1 u g 7 Jan  1  2020 -> x", 2, 1, "-> x", nullptr, -1,
       1577836800},
      // Exactly one separator is consumed; the rest belongs to the name.
      {"-rw-r--r-- 1 u g 3 Jan  1 12:00  x", 0, 1, " x", nullptr, 3,
       1767268800},
      {"-rw-r--r-- 1 u g 3 Jan  1  2020 x  y  ", 0, 1, "x  y  ", nullptr, 3,
       1577836800},
      {"-rw-r--r-- 1 u g 3 Jan  1  2020\t\tx", 0, 1, "\tx", nullptr, 3,
       1577836800},
      // No owner or group column, a group that is a month's name, upper
      // case months, a day written "05,".
      {"-rw-r--r-- 1 3 Jan 1 2020 x", 0, 1, "x", nullptr, 3, 1577836800},
      {"-rw-r--r-- 1 1000 mar 3 Jan 1 2020 x", 0, 1, "x", nullptr, 3,
       1577836800},
      {"-rw-r--r-- 1 u g 3 MAR 05, 2019 x", 0, 1, "x", nullptr, 3, 1551744000},
      // Sizes with group separators; the largest size that fits.
      {"-rw-r--r-- 1 u g 1.234.567 Jan 1 2020 x", 0, 1, "x", nullptr, 1234567,
       1577836800},
      {"-rw-r--r-- 1 u g 12,345,678 Jan 1 2020 x", 0, 1, "x", nullptr, 12345678,
       1577836800},
      {"-rw-r--r-- 1 u g 9223372036854775799 Jan 1 2020 x", 0, 1, "x", nullptr,
       INT64_C(9223372036854775799), 1577836800},
      // Mode columns with ACL, xattr and SELinux markers, sticky bits.
      {"-rw-r--r--+ 1 u g 5 Jan 1 2020 acl", 0, 1, "acl", nullptr, 5,
       1577836800},
      {"drwxrwxrwt@ 1 u g 5 Jan 1 2020 tmp", 1, 1, "tmp", nullptr, -1,
       1577836800},
      // ISO dates: the UTC offset is skipped, not applied; seconds ignored.
      {"-rw-r--r--. 1 u g 5 2023-07-01 08:00 +0200 a b", 0, 1, "a b", nullptr,
       5, 1688198400},
      {"-rw-r--r-- 1 u g 5 2023-07-01 08:00:59.123456789 -0500 f", 0, 1, "f",
       nullptr, 5, 1688198400},
      {"-rw-r--r-- 1 u g 5 2023-07-01 08:00 f g", 0, 1, "f g", nullptr, 5,
       1688198400},
      // A date that does not exist still gives the entry, without a time.
      {"-rw-r--r-- 1 u g 10 Feb 30  2021 x", 0, 1, "x", nullptr, 10, -1},
      {"-rw-r--r-- 1 u g 10 Apr 31 10:00 x", 0, 1, "x", nullptr, 10, -1},
      // Before 1970 is a real time, not "none".
      {"-rw-r--r-- 1 u g 10 Jun  1  1950 old", 0, 1, "old", nullptr, 10,
       -618105600},
      // Lines of the dialect that carry no entry.
      {"total 0", 3, 1, nullptr, nullptr, -1, -1},
      {"total 1,024", 3, 1, nullptr, nullptr, -1, -1},
      {"TOTAL 5", 3, 1, nullptr, nullptr, -1, -1},
      {"total\t  12", 3, 1, nullptr, nullptr, -1, -1},
      {"-rw-r--r-- 1 u g 10 Jan  1  2020 .", 3, 1, nullptr, nullptr, -1, -1},
      {"drwxr-xr-x 1 u g 10 Jan  1  2020 ..", 3, 1, nullptr, nullptr, -1, -1},
      {"lrwxrwxrwx 1 u g 10 Jan  1  2020 .. -> /", 3, 1, nullptr, nullptr, -1,
       -1},
      {"crw-rw-rw- 1 root root 1, 3 Jan  1  2020 null", 3, 1, nullptr, nullptr,
       -1, -1},
      {"prw-r--r-- 1 u g 0 Jan  1  2020 fifo", 3, 1, nullptr, nullptr, -1, -1},
      // Refused by every dialect.
      {"total abc", -1, 0, nullptr, nullptr, -1, -1},
      {"total", -1, 0, nullptr, nullptr, -1, -1},
      {"-rw-r--r-- 1 u g 1,23 Jan 1 2020 x", -1, 0, nullptr, nullptr, -1, -1},
      {"-rw-r--r-- 1 u g 1234,567 Jan 1 2020 x", -1, 0, nullptr, nullptr, -1,
       -1},
      {"-rw-r--r-- 1 u g 1,234.567 Jan 1 2020 x", -1, 0, nullptr, nullptr, -1,
       -1},
      {"-rw-r--r-- 1 u g 123, Jan 1 2020 x", -1, 0, nullptr, nullptr, -1, -1},
      {"-rw-r--r-- 1 u g ,123 Jan 1 2020 x", -1, 0, nullptr, nullptr, -1, -1},
      {"-rw-r--r-- 1 u g 9223372036854775800 Jan 1 2020 x", -1, 0, nullptr,
       nullptr, -1, -1},
      {"-rw-r--r-- 1 u g 5 Jan 32 2020 x", -1, 0, nullptr, nullptr, -1, -1},
      {"-rw-r--r-- 1 u g 5 Jan 1 1899 x", -1, 0, nullptr, nullptr, -1, -1},
      {"-rw-r--r-- 1 u g 5 Jan 1 24:00 x", -1, 0, nullptr, nullptr, -1, -1},
      {"-rw-r--r-- 1 u g 5 2023-02-30 08:00 x", -1, 0, nullptr, nullptr, -1,
       -1},
      {"-rw-r--r-- 1 u g 5 Jan  1  2020", -1, 0, nullptr, nullptr, -1, -1},
      {"-rw-r--r-- 1 u g 5 Jan  1  2020 ", -1, 0, nullptr, nullptr, -1, -1},
      {"-rw-r--r-- 1 u g 5 Jan  1  2020 a/b", -1, 0, nullptr, nullptr, -1, -1},
      {"-rw-r--r--x 1 u g 5 Jan 1 2020 x", -1, 0, nullptr, nullptr, -1, -1},
      {"-rw-r--r-q 1 u g 5 Jan 1 2020 x", -1, 0, nullptr, nullptr, -1, -1},
      {"xrw-r--r-- 1 u g 5 Jan 1 2020 x", -1, 0, nullptr, nullptr, -1, -1},
      {"drwxr-xr-x 2 ftp ftp Jan 10 09:15 Music", -1, 0, nullptr, nullptr, -1,
       -1},
      {"226 Transfer complete", -1, 0, nullptr, nullptr, -1, -1},
  };
  for (const auto &c : k_cases) check(c);
}

// Names are 1 to 1024 bytes without "/" or a zero byte, in every dialect.
TEST(ParseLine, NameLimits) {
  const std::string longest(1024, 'n'), too_long(1025, 'n');
  const std::string nul("a\0b", 3);
  const std::string unix_head = "-rw-r--r-- 1 u g 5 Jan  1  2020 ";
  const line_case k_cases[] = {
      {unix_head + longest, 0, 1, longest.c_str(), nullptr, 5, 1577836800},
      {unix_head + too_long, -1, 0, nullptr, nullptr, -1, -1},
      {unix_head + nul, -1, 0, nullptr, nullptr, -1, -1},
      {"07-04-23 10:00 5 " + longest, 0, 2, longest.c_str(), nullptr, 5,
       1688464800},
      {"07-04-23 10:00 5 " + too_long, -1, 0, nullptr, nullptr, -1, -1},
      {"+r,\t" + longest, 0, 3, longest.c_str(), nullptr, -1, -1},
      {"+r,\t" + nul, -1, 0, nullptr, nullptr, -1, -1},
      {"type=file; " + longest, 0, 4, longest.c_str(), nullptr, -1, -1},
      {"type=file; " + too_long, -1, 0, nullptr, nullptr, -1, -1},
  };
  for (const auto &c : k_cases) check(c);
}

// The line need not be zero-terminated: nothing past len may be read.
TEST(ParseLine, StopsAtLength) {
  const char buf[] = "-rw-r--r-- 1 u g 5 Jan  1  2020 song.mp3 -> trailing";
  const size_t len = strlen("-rw-r--r-- 1 u g 5 Jan  1  2020 song.mp3");
  qnftpc_entry e;
  int d;
  ASSERT_EQ(0, qnftpc_parse_line(buf, len, 0, k_now, &e, &d));
  EXPECT_STREQ("song.mp3", e.raw);
  qnftpc_entry_free(&e);
}

// ls prints the time instead of the year for recent files; the year comes
// from now, moved back when the date would lie over a day in the future.
TEST(ParseLine, UnixYearInference) {
  const struct {
    const char *date;
    int64_t now;
    int64_t mtime;
  } k_cases[] = {
      // now 2024-01-05 12:00: Jan 10 is five days ahead, so 2023.
      {"Jan 10 09:15", 1704456000, 1673342100},
      // now 2024-01-09 12:00: less than a day ahead, so 2024.
      {"Jan 10 09:15", 1704801600, 1704878100},
      // Exactly one day ahead still counts as this year; a second more not.
      {"Jan 10 09:15", 1704791700, 1704878100},
      {"Jan 10 09:15", 1704791699, 1673342100},
      // New Year's Eve seen just after midnight.
      {"Dec 31 23:00", 1704069000, 1704063600},
      // Feb 29: 2025 takes 2024; 2026 and 2027 find no Feb 29 a year or
      // four years back; in 2028 it is this year once the day has come,
      // and four years back while it is still ahead.
      {"Feb 29 10:00", 1748736000, 1709200800},
      {"Feb 29 10:00", 1780272000, -1},
      {"Feb 29 10:00", 1811808000, -1},
      {"Feb 29 10:00", 1835481600, 1835431200},
      {"Feb 29 10:00", 1831507200, 1709200800},
      // A clock before 1970 or at the very end of the range must not
      // overflow; outside 1900..9999 there is no time.
      {"Jan 10 09:15", -30000000, -30725100},
      {"Jan 10 09:15", INT64_MAX, -1},
      {"Jan 10 09:15", INT64_MIN, -1},
  };
  for (const auto &c : k_cases) {
    const std::string line =
        std::string("-rw-r--r-- 1 u g 10 ") + c.date + " x";
    SCOPED_TRACE(std::string(c.date) + " now " + std::to_string(c.now));
    parsed p;
    parse(line, 0, c.now, &p);
    ASSERT_EQ(0, p.rc);
    EXPECT_EQ(c.mtime, p.e.mtime);
  }
}

// ---- Unix, localized ----

// Lines that ls writes under other languages, one table row per file and
// locale (see list_locale_lines.h): month names, orders, "." and CJK units,
// "10.30" times, Czech's no-break space after the day, Polish numeric
// dates, and the year rule of English dates (ahead.txt lies over a day
// ahead of the clock and goes back a year).
TEST(ParseLine, LocalizedUnixLines) {
  for (const locale_line &c : k_locale_lines) {
    const bool link = c.rc == 2;
    check(line_case{c.line, c.rc, 1, c.raw, link ? "new.mkv" : nullptr, c.size,
                    c.mtime, 0, k_locale_now});
    if (testing::Test::HasFailure()) {
      ADD_FAILURE() << "locale " << c.locale;
      return;  // one broken form at a time
    }
  }
}

// The same forms by hand: the examples, upper case, the year rule
// at other clocks, and the pad blank after a year that has one blank
// before it.
TEST(ParseLine, LocalizedUnixForms) {
  // 2024-01-05 12:00 UTC: "Jan 10" is five days ahead, so 2023.
  const int64_t jan5 = 1704456000;
  const line_case k_cases[] = {
      {"-rw-r--r-- 1 user group 0  3\xE6\x9C\x88  5  2019 old.mp3", 0, 1,
       "old.mp3", nullptr, 0, 1551744000},
      {"-rw-r--r-- 1 user group 0 12\xE6\x9C\x88 20 10:30 new.mkv", 0, 1,
       "new.mkv", nullptr, 0, 1797762600},
      {"-rw-r--r-- 1 user group 0 2019\xE5\xB9\xB4 3\xE6\x9C\x88 "
       "5\xE6\x97\xA5 old.mp3",
       0, 1, "old.mp3", nullptr, 0, 1551744000},
      {"-rw-r--r-- 1 user group 0 12\xE6\x9C\x88"
       "20\xE6\x97\xA5 10:30 "
       "new.mkv",
       0, 1, "new.mkv", nullptr, 0, 1797762600},
      {"-rw-r--r-- 1 user group 0 2019\xEB\x85\x84  3\xEC\x9B\x94  "
       "5\xEC\x9D\xBC old.mp3",
       0, 1, "old.mp3", nullptr, 0, 1551744000},
      {"-rw-r--r-- 1 user group 0  5. M\xC3\xA4r 2019  old.mp3", 0, 1,
       "old.mp3", nullptr, 0, 1551744000},
      {"-rw-r--r-- 1 user group 0 20. Dez 10:30 new.mkv", 0, 1, "new.mkv",
       nullptr, 0, 1797762600},
      {"-rw-r--r-- 1 user group 0  5 mars   2019 old.mp3", 0, 1, "old.mp3",
       nullptr, 0, 1551744000},
      {"-rw-r--r-- 1 user group 0 20 d\xC3\xA9"
       "c.  10:30 new.mkv",
       0, 1, "new.mkv", nullptr, 0, 1797762600},
      {"-rw-r--r-- 1 user group 0 dic 20 10:30 new.mkv", 0, 1, "new.mkv",
       nullptr, 0, 1797762600},
      {"-rw-r--r-- 1 user group 0 \xD0\xBC\xD0\xB0\xD1\x80  5  2019 "
       "old.mp3",
       0, 1, "old.mp3", nullptr, 0, 1551744000},
      // ASCII letters in any case, the dot of an abbreviation optional,
      // the genitive and nominative Russian May.
      {"-rw-r--r-- 1 u g 5 20 DEZ 10:30 x", 0, 1, "x", nullptr, 5, 1797762600},
      {"-rw-r--r-- 1 u g 5 20 janv 10:30 x", 0, 1, "x", nullptr, 5, 1768905000},
      {"-rw-r--r-- 1 u g 5 jan.   5  2019 x", 0, 1, "x", nullptr, 5,
       1546646400},
      {"-rw-r--r-- 1 u g 5 \xD0\xBC\xD0\xB0\xD1\x8F  5  2019 x", 0, 1, "x",
       nullptr, 5, 1557014400},
      {"-rw-r--r-- 1 u g 5 \xD0\xBC\xD0\xB0\xD0\xB9  5  2019 x", 0, 1, "x",
       nullptr, 5, 1557014400},
      // Shorter forms of regional locales (Belgian, Canadian and Swiss
      // French), with a dot and in upper case too.
      {"-rw-r--r-- 1 u g 5 20 AVR 10:30 x", 0, 1, "x", nullptr, 5, 1776681000},
      {"-rw-r--r-- 1 u g 5 19 ao\xC3\xBB.  2019 x", 0, 1, "x", nullptr, 5,
       1566172800},
      // The year rule at other clocks, as for English dates.
      {"-rw-r--r-- 1 u g 5 10. Jan 09:15 x", 0, 1, "x", nullptr, 5, 1673342100,
       0, jan5},
      {"-rw-r--r-- 1 u g 5 01-10 09:15 x", 0, 1, "x", nullptr, 5, 1673342100, 0,
       jan5},
      {"-rw-r--r-- 1 u g 5  1\xE6\x9C\x88"
       "10\xE6\x97\xA5 09:15 x",
       0, 1, "x", nullptr, 5, 1673342100, 0, jan5},
      {"-rw-r--r-- 1 u g 5 10 gen 09.15 x", 0, 1, "x", nullptr, 5, 1704878100,
       0, 1704801600},
      {"-rw-r--r-- 1 u g 5 31 avril 10:00 x", 0, 1, "x", nullptr, 5, -1},
      {"-rw-r--r-- 1 u g 5 30. Feb 2021  x", 0, 1, "x", nullptr, 5, -1},
      // One separator, plus the pad blank behind a year with a single
      // blank before it: the rest is the name, blanks and all.
      {"-rw-r--r-- 1 u g 5 5. Jan 2019 x", 0, 1, "x", nullptr, 5, 1546646400},
      {"-rw-r--r-- 1 u g 5 5. Jan 2019   x", 0, 1, " x", nullptr, 5,
       1546646400},
      {"-rw-r--r-- 1 u g 5 5. led  2019  x", 0, 1, " x", nullptr, 5,
       1546646400},
      {"-rw-r--r-- 1 u g 5 2019-01-05 x y", 0, 1, "x y", nullptr, 5,
       1546646400},
      {"-rw-r--r-- 1 u g 5 20. Dez 10:30  x", 0, 1, " x", nullptr, 5,
       1797762600},
      // Links, folders, specials and "." behave as in English lines.
      {"lrwxrwxrwx 1 u g 5 20. Dez 10:30 a -> b c", 2, 1, "a", "b c", -1,
       1797762600},
      {"drwxr-xr-x 1 u g 5 20. Dez 10:30 .", 3, 1, nullptr, nullptr, -1, -1},
      {"crw-rw-rw- 1 u g 1, 3 20. Dez 10:30 null", 3, 1, nullptr, nullptr, -1,
       -1},
      // Owner and group columns may be missing.
      {"-rw-r--r-- 1 5 20. Dez 10:30 x", 0, 1, "x", nullptr, 5, 1797762600},
      // An English date later in the line wins over a localized one before
      // it: every line the English reading takes reads as it always did.
      {"-rw-r--r-- 1 u g 5 6 mar 2019 Jan 1 2020 x", 0, 1, "x", nullptr, 2019,
       1577836800},
      // ls's total line in other languages.
      {"insgesamt 1272", 3, 1, nullptr, nullptr, -1, -1},
      {"\xED\x95\xA9\xEA\xB3\x84 0", 3, 1, nullptr, nullptr, -1, -1},
      {"razem\t1,024", 3, 1, nullptr, nullptr, -1, -1},
  };
  for (const auto &c : k_cases) check(c);
}

// Near-misses of the localized forms stay refused.
TEST(ParseLine, LocalizedNearMissesStayRefused) {
  const char *const k_lines[] = {
      // Not a month in any table, or a month's name cut short.
      "-rw-r--r-- 1 u g 5 20 Dezember 10:30 x",
      "-rw-r--r-- 1 u g 5 20 ja 10:30 x",
      "-rw-r--r-- 1 u g 5 20 Dez. . 10:30 x",
      "-rw-r--r-- 1 u g 5 20 13\xE6\x9C\x88 10:30 x",
      "-rw-r--r-- 1 u g 5 13\xE6\x9C\x88 20 10:30 x",
      "-rw-r--r-- 1 u g 5 0\xE6\x9C\x88 20 10:30 x",
      // Month names in Chinese numerals: only one to twelve, unit and all.
      "-rw-r--r-- 1 u g 5 \xE5\x8D\x81\xE4\xB8\x89\xE6\x9C\x88 20 10:30 x",
      "-rw-r--r-- 1 u g 5 \xE5\x8D\x81\xE4\xBA\x8C 20 10:30 x",
      "-rw-r--r-- 1 u g 5 \xE6\x9C\x88 20 10:30 x",
      // Days, times and years out of range or of the wrong shape.
      "-rw-r--r-- 1 u g 5 32. Dez 10:30 x",
      "-rw-r--r-- 1 u g 5 0. Dez 10:30 x",
      "-rw-r--r-- 1 u g 5 20. Dez 24:00 x",
      "-rw-r--r-- 1 u g 5 20. Dez 10:60 x",
      "-rw-r--r-- 1 u g 5 20. Dez 10.3 x",
      "-rw-r--r-- 1 u g 5 20. Dez 1899 x",
      "-rw-r--r-- 1 u g 5 20. Dez 201 x",
      "-rw-r--r-- 1 u g 5 20. Dez 20190 x",
      "-rw-r--r-- 1 u g 5 20, dic 10:30 x",
      "-rw-r--r-- 1 u g 5 dic 20. 10:30 x",
      "-rw-r--r-- 1 u g 5 dic 120 10:30 x",
      "-rw-r--r-- 1 u g 5 2019\xE5\xB9\xB4 3\xE6\x9C\x88 x",
      "-rw-r--r-- 1 u g 5 2019\xE5\xB9\xB4 3\xE6\x9C\x88 5 x",
      "-rw-r--r-- 1 u g 5 2019\xE5\xB9\xB4 5\xE6\x97\xA5 3\xE6\x9C\x88 x",
      "-rw-r--r-- 1 u g 5 19\xE5\xB9\xB4 3\xE6\x9C\x88 5\xE6\x97\xA5 x",
      "-rw-r--r-- 1 u g 5 3\xE6\x9C\x88x 5 2019 x",
      "-rw-r--r-- 1 u g 5 13-20 10:30 x",
      "-rw-r--r-- 1 u g 5 12-32 10:30 x",
      "-rw-r--r-- 1 u g 5 12-20 x",
      "-rw-r--r-- 1 u g 5 2019-02-29  x",
      // An ISO date whose time the English reading refused.
      "-rw-r--r-- 1 u g 5 2019-03-05 24:00 x",
      "-rw-r--r-- 1 u g 5 2019-03-05 9:60 x",
      // No size before the date, a bad size, no name, a slash in it.
      "drwxr-xr-x 2 ftp ftp 20. Dez 10:30 Music",
      "-rw-r--r-- 1 u g 1,23 20. Dez 10:30 x",
      "-rw-r--r-- 1 u g 5 20. Dez 10:30",
      "-rw-r--r-- 1 u g 5 20. Dez 10:30 ",
      "-rw-r--r-- 1 u g 5 2019-01-05  ",
      "-rw-r--r-- 1 u g 5 20. Dez 10:30 a/b",
      // The mode column still decides.
      "xrw-r--r-- 1 u g 5 20. Dez 10:30 x",
      // Total lines: a known word, then a size and nothing else.
      "insgesamt",
      "insgesamt abc",
      "insgesamt 12 x",
      "insgesamtx 12",
      "Insgesamt12",
  };
  for (const char *line : k_lines)
    check(line_case{line, -1, 0, nullptr, nullptr, -1, -1});
}

// ---- DOS ----

TEST(ParseLine, DosLines) {
  const line_case k_cases[] = {
      {"07-04-23  07:35PM       <DIR>          Sub Folder", 1, 2, "Sub Folder",
       nullptr, -1, 1688499300},
      {"12-31-69  12:00AM   1,024 a.txt", 0, 2, "a.txt", nullptr, 1024,
       3155673600},
      {"01-01-70  12:00PM 5 b", 0, 2, "b", nullptr, 5, 43200},
      // 24-hour clock, four-digit year, trailing spaces kept.
      {"07-04-2023  19:35   123 x y ", 0, 2, "x y ", nullptr, 123, 1688499300},
      // The marker as its own column, slashes, one-digit hour, lower case.
      {"07-04-23 07:35 PM 5 z", 0, 2, "z", nullptr, 5, 1688499300},
      {"07/04/23 7:35am 5 z", 0, 2, "z", nullptr, 5, 1688456100},
      {"07-04-23 07:35 <dir> PM", 1, 2, "PM", nullptr, -1, 1688456100},
      {"07-04-23 10:00 <DIR> .", 3, 2, nullptr, nullptr, -1, -1},
      // Refused: hour 13 with a marker, an unknown marker, seconds, a day
      // that does not exist, an hour of 24, a bad size, no name.
      {"07-04-23 13:00PM 5 z", -1, 0, nullptr, nullptr, -1, -1},
      {"07-04-23 00:00AM 5 z", -1, 0, nullptr, nullptr, -1, -1},
      {"07-04-23 07:35XM 5 z", -1, 0, nullptr, nullptr, -1, -1},
      {"07-04-23 07:35:12 5 z", -1, 0, nullptr, nullptr, -1, -1},
      {"02-30-23 10:00 5 z", -1, 0, nullptr, nullptr, -1, -1},
      {"07-04-23 24:00 5 z", -1, 0, nullptr, nullptr, -1, -1},
      {"07-04-23 10:00 5k z", -1, 0, nullptr, nullptr, -1, -1},
      {"07-04-23 10:00 5", -1, 0, nullptr, nullptr, -1, -1},
      {"07-04-23 10:00 5   ", -1, 0, nullptr, nullptr, -1, -1},
      {"07-04/23 10:00 5 z", -1, 0, nullptr, nullptr, -1, -1},
      {"07-04-230 10:00 5 z", -1, 0, nullptr, nullptr, -1, -1},
  };
  for (const auto &c : k_cases) check(c);
}

// Windows servers set to a region: year first with dashes or slashes, or
// day first with dots, always with a 24-hour clock.
TEST(ParseLine, DosRegionalDates) {
  const line_case k_cases[] = {
      {"2019-03-05  12:00       1234 a.mp3", 0, 2, "a.mp3", nullptr, 1234,
       1551787200},
      {"2021/08/09  21:15       <DIR>          Filme", 1, 2, "Filme", nullptr,
       -1, 1628543700},
      {"2019/03/05  12:00          1,234,567 a b.mp3", 0, 2, "a b.mp3", nullptr,
       1234567, 1551787200},
      {"2024/02/29 0:00 0 leap", 0, 2, "leap", nullptr, 0, 1709164800},
      {"05.03.2019  12:00       1234 a.mp3", 0, 2, "a.mp3", nullptr, 1234,
       1551787200},
      {"2023-12-31 23:59 7 c", 0, 2, "c", nullptr, 7, 1704067140},
      {"31.12.2023  9:05    <DIR>          Sub Folder ", 1, 2, "Sub Folder ",
       nullptr, -1, 1704013500},
      {"2024-02-29 00:00 1.234.567 leap", 0, 2, "leap", nullptr, 1234567,
       1709164800},
      // In a Unix listing (hint 1) the line still reads as DOS.
      {"2019-03-05  12:00       1234 a.mp3", 0, 2, "a.mp3", nullptr, 1234,
       1551787200, 1},
      {"05.03.2019 12:00 <DIR> .", 3, 2, nullptr, nullptr, -1, -1},
      {"2021/08/09 21:15 <DIR> ..", 3, 2, nullptr, nullptr, -1, -1},
      {"2021/08/09  21:15       <DIR>          Filme", 1, 2, "Filme", nullptr,
       -1, 1628543700, 1},
      // Refused: a 12-hour marker, glued or apart; seconds; dates that do
      // not exist; month and day swapped; two-digit years; other
      // separators; no size or no name.
      {"2019-03-05 07:35PM 5 x", -1, 0, nullptr, nullptr, -1, -1},
      {"2019-03-05 07:35 PM 5 x", -1, 0, nullptr, nullptr, -1, -1},
      {"05.03.2019 07:35AM 5 x", -1, 0, nullptr, nullptr, -1, -1},
      {"2019-03-05 12:00:00 5 x", -1, 0, nullptr, nullptr, -1, -1},
      {"2019-02-29 12:00 5 x", -1, 0, nullptr, nullptr, -1, -1},
      {"31.04.2019 12:00 5 x", -1, 0, nullptr, nullptr, -1, -1},
      {"2019-13-05 12:00 5 x", -1, 0, nullptr, nullptr, -1, -1},
      {"2019-03-05 24:00 5 x", -1, 0, nullptr, nullptr, -1, -1},
      {"1899-12-31 12:00 5 x", -1, 0, nullptr, nullptr, -1, -1},
      {"05.03.19 12:00 5 x", -1, 0, nullptr, nullptr, -1, -1},
      {"2019.03.05 12:00 5 x", -1, 0, nullptr, nullptr, -1, -1},
      {"05-03.2019 12:00 5 x", -1, 0, nullptr, nullptr, -1, -1},
      {"2019-3-05 12:00 5 x", -1, 0, nullptr, nullptr, -1, -1},
      {"2019-03-05 12:00 x", -1, 0, nullptr, nullptr, -1, -1},
      {"2019-03-05 12:00 5", -1, 0, nullptr, nullptr, -1, -1},
      // The same for slashes, and slashes mixed with dashes.
      {"2021/08/09 09:15PM 5 x", -1, 0, nullptr, nullptr, -1, -1},
      {"2021/08/09 09:15 PM 5 x", -1, 0, nullptr, nullptr, -1, -1},
      {"2021/08/09 21:15:00 5 x", -1, 0, nullptr, nullptr, -1, -1},
      {"2021/02/29 12:00 5 x", -1, 0, nullptr, nullptr, -1, -1},
      {"2021/13/09 12:00 5 x", -1, 0, nullptr, nullptr, -1, -1},
      {"2021/08/32 12:00 5 x", -1, 0, nullptr, nullptr, -1, -1},
      {"2021/08/09 24:00 5 x", -1, 0, nullptr, nullptr, -1, -1},
      {"1899/12/31 12:00 5 x", -1, 0, nullptr, nullptr, -1, -1},
      {"21/08/09 12:00 5 x", -1, 0, nullptr, nullptr, -1, -1},
      {"2021/08-09 12:00 5 x", -1, 0, nullptr, nullptr, -1, -1},
      {"2021-08/09 12:00 5 x", -1, 0, nullptr, nullptr, -1, -1},
      {"2021/8/09 12:00 5 x", -1, 0, nullptr, nullptr, -1, -1},
      {"2021/08/9 12:00 5 x", -1, 0, nullptr, nullptr, -1, -1},
      {"2021/08/090 12:00 5 x", -1, 0, nullptr, nullptr, -1, -1},
      {"2021/08/09 12:00 5k x", -1, 0, nullptr, nullptr, -1, -1},
      {"2021/08/09 12:00 x", -1, 0, nullptr, nullptr, -1, -1},
      {"2021/08/09 12:00 <DIR>", -1, 0, nullptr, nullptr, -1, -1},
      {"2021/08/09 12:00 5 a/b", -1, 0, nullptr, nullptr, -1, -1},
  };
  for (const auto &c : k_cases) check(c);
}

// ---- EPLF ----

TEST(ParseLine, EplfLines) {
  const line_case k_cases[] = {
      {"+i1.2,m1700000000,r,s280,\tsong.mp3", 0, 3, "song.mp3", nullptr, 280,
       1700000000},
      {"+i8388621.48594,m825718503,r,s280,\tdjb.html", 0, 3, "djb.html",
       nullptr, 280, 825718503},
      {"+/,r,\tname", 1, 3, "name", nullptr, -1, -1},
      {"+i1,\tname", 3, 3, nullptr, nullptr, -1, -1},
      {"+\tname", 3, 3, nullptr, nullptr, -1, -1},
      {"+/,\t..", 3, 3, nullptr, nullptr, -1, -1},
      // The last s fact wins, an invalid one clears the size, "s" alone is
      // ignored, separators follow the size rules.
      {"+r,s5,s7\tx", 0, 3, "x", nullptr, 7, -1},
      {"+r,s5,sx\tx", 0, 3, "x", nullptr, -1, -1},
      {"+r,s5,s\tx", 0, 3, "x", nullptr, 5, -1},
      {"+r,s1.234\tx", 0, 3, "x", nullptr, 1234, -1},
      // Times up to the end of 9999; an invalid m fact keeps the last one.
      {"+r,m253402300799\tx", 0, 3, "x", nullptr, -1, 253402300799},
      {"+r,m253402300800\tx", 0, 3, "x", nullptr, -1, -1},
      {"+r,m5,mx,m\tx", 0, 3, "x", nullptr, -1, 5},
      // The name runs from the first tab to the end, blanks and tabs kept.
      {"+r,\t a\tb ", 0, 3, " a\tb ", nullptr, -1, -1},
      {"+r,\ta/b", -1, 0, nullptr, nullptr, -1, -1},
      {"+r,s5 x", -1, 0, nullptr, nullptr, -1, -1},
      {"+r,\t", -1, 0, nullptr, nullptr, -1, -1},
  };
  for (const auto &c : k_cases) check(c);
}

// ---- MLSD ----

TEST(ParseLine, MlsdLines) {
  const line_case k_cases[] = {
      {"type=file;size=1024;modify=20240102030405.123; a b.txt", 0, 4,
       "a b.txt", nullptr, 1024, 1704164645},
      {"type=OS.unix=slink:/srv/x;modify=20240101000000; l", 2, 4, "l",
       "/srv/x", -1, 1704067200},
      // proftpd and pure-ftpd as they really answer MLSD.
      {"modify=20261222113933;perm=adfr;size=12;type=file;unique=FE00UA722CA;"
       "UNIX.group=0;UNIX.mode=0644; small.txt",
       0, 4, "small.txt", nullptr, 12, 1797939573},
      {"modify=20261222113933;perm=adfr;size=9;type=OS.unix=symlink;unique=FE0"
       "0UA722CA; link_to_file",
       2, 4, "link_to_file", nullptr, -1, 1797939573},
      {"type=OS.unix=slink:;size=9;modify=20261222113933;UNIX.mode=0777; "
       "link_to_file",
       2, 4, "link_to_file", nullptr, -1, 1797939573},
      {"type=dir;sizd=4096;modify=20261222113933;UNIX.mode=0755; sub", 1, 4,
       "sub", nullptr, -1, 1797939573},
      {"Type=DIR;Modify=20261222113933; Sub Dir", 1, 4, "Sub Dir", nullptr, -1,
       1797939573},
      // A later fact overrides; sizd never sets the size; a bad size or a
      // short or bad modify value leaves the earlier one.
      {"type=dir;type=file;size=1;size=2; x", 0, 4, "x", nullptr, 2, -1},
      {"type=file;sizd=7; x", 0, 4, "x", nullptr, -1, -1},
      {"type=file;size=3;size=x; x", 0, 4, "x", nullptr, 3, -1},
      {"type=file;modify=20240101000000;modify=2024010203; x", 0, 4, "x",
       nullptr, -1, 1704067200},
      {"type=file;modify=2024010100000a; x", 0, 4, "x", nullptr, -1, -1},
      // Impossible times give none; a leap second counts as 59.
      {"type=file;modify=20241301000000; x", 0, 4, "x", nullptr, -1, -1},
      {"type=file;modify=20161231235960; x", 0, 4, "x", nullptr, -1,
       1483228799},
      // A later type fact without a target drops the earlier target.
      {"type=OS.unix=slink:/a;type=OS.unix=symlink; x", 2, 4, "x", nullptr, -1,
       -1},
      {"type=file; name = with; odd bytes", 0, 4, "name = with; odd bytes",
       nullptr, -1, -1},
      {"type=cdir; .", 3, 4, nullptr, nullptr, -1, -1},
      {"type=pdir; ..", 3, 4, nullptr, nullptr, -1, -1},
      {"type=OS.unix=chr-3/1; null", 3, 4, nullptr, nullptr, -1, -1},
      {"type=file; ..", 3, 4, nullptr, nullptr, -1, -1},
      // Refused: no type, an empty fact, a fact without "=", no space, a
      // leading space, no name, a slash in the name.
      {"size=5;modify=20240101000000; x", -1, 0, nullptr, nullptr, -1, -1},
      {"type=file;;size=1; x", -1, 0, nullptr, nullptr, -1, -1},
      {"type=file;x; y", -1, 0, nullptr, nullptr, -1, -1},
      {"type=file;size=3;", -1, 0, nullptr, nullptr, -1, -1},
      {" type=file; x", -1, 0, nullptr, nullptr, -1, -1},
      {"type=file; ", -1, 0, nullptr, nullptr, -1, -1},
      {"type=file; /srv/x", -1, 0, nullptr, nullptr, -1, -1},
  };
  for (const auto &c : k_cases) check(c);
}

// ---- dialect order ----

TEST(ParseLine, HintsAndOrder) {
  const std::string unix_line = "-rw-r--r-- 1 u g 5 Jan  1  2020 x";
  const line_case k_cases[] = {
      // A wrong hint costs a try, not the line.
      {unix_line, 0, 1, "x", nullptr, 5, 1577836800, 2},
      {unix_line, 0, 1, "x", nullptr, 5, 1577836800, 3},
      {"07-04-23 10:00 5 z", 0, 2, "z", nullptr, 5, 1688464800, 1},
      {"07-04-23 10:00 5 z", 0, 2, "z", nullptr, 5, 1688464800, 3},
      {"+r,s5\tx", 0, 3, "x", nullptr, 5, -1, 1},
      {"+r,s5\tx", 0, 3, "x", nullptr, 5, -1, 2},
      {"type=file;size=5; x", 0, 4, "x", nullptr, 5, -1, 1},
      // Out-of-range hints behave like 0.
      {unix_line, 0, 1, "x", nullptr, 5, 1577836800, 9},
      {unix_line, 0, 1, "x", nullptr, 5, 1577836800, -1},
      // Hint 4 is exclusive.
      {unix_line, -1, 0, nullptr, nullptr, -1, -1, 4},
      {"+r,s5\tx", -1, 0, nullptr, nullptr, -1, -1, 4},
      {"type=file;size=5; x", 0, 4, "x", nullptr, 5, -1, 4},
      // A DOS-looking line that DOS and Unix refuse still reaches MLSD.
      {"01-02-03=x;type=file; z", 0, 4, "z", nullptr, -1, -1},
      // Trailing CR and LF are not part of the line; empty lines have no
      // dialect.
      {unix_line + "\r\n", 0, 1, "x", nullptr, 5, 1577836800},
      {"\r\n\r", 3, 0, nullptr, nullptr, -1, -1},
      {"", 3, 0, nullptr, nullptr, -1, -1},
      {"", 3, 0, nullptr, nullptr, -1, -1, 4},
      {"hello world", -1, 0, nullptr, nullptr, -1, -1},
      {"a=b;c", -1, 0, nullptr, nullptr, -1, -1},
  };
  for (const auto &c : k_cases) check(c);
}

TEST(ParseLine, NullDialectPointer) {
  qnftpc_entry e;
  const char line[] = "+r,s5\tx";
  EXPECT_EQ(0, qnftpc_parse_line(line, strlen(line), 0, k_now, &e, nullptr));
  qnftpc_entry_free(&e);
  EXPECT_EQ(-1, qnftpc_parse_line("zz", 2, 0, k_now, &e, nullptr));
}

// ---- bodies ----

// A listing parsed piece by piece as it arrives gives exactly what the
// whole body gives, wherever the pieces end: in a line, between CR and LF,
// inside an over-long line, or right after a line feed.
TEST(ParseBody, PiecesGiveWhatTheWholeBodyGives) {
  const std::string k_unix =
      "total 8\r\n"
      "drwxr-xr-x 2 u g 4096 Jan  2  2020 sub\r\n"
      "-rw-r--r-- 1 u g 10 Mar  4 05:06 a b.txt\r\r\n"
      "\r\n"
      "garbage line\n"
      "lrwxrwxrwx 1 u g 3 Jan  2  2020 l -> sub\n"
      "-rw-r--r-- 1 u g 7 Jan  2  2020 last";  // no line feed
  const struct {
    const char *what;
    std::string text;
    int hint;
  } k_bodies[] = {
      {"unix", k_unix, 0},
      {"over-long line", "+r,s1,\ta\n" + std::string(9000, 'x') + "\n+r,\tb\n",
       0},
      {"mlsd with its hint",
       "type=cdir; .\r\ntype=file;size=5; f\r\ntype=dir; d\r\n", 4},
      {"no known dialect", "what\nis\nthis\n", 0},
      {"blank", "\n \t\r\n", 0},
  };
  for (const auto &b : k_bodies) {
    body whole;
    parse_body(b.text, b.hint, &whole);
    for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(64),
                         size_t(5000)}) {
      SCOPED_TRACE(std::string(b.what) + ", pieces of " +
                   std::to_string(piece));
      qnftpc::entries_guard es;
      qnftpc_body_parser bp = {};
      qnftpc_body_begin(&bp, b.hint, k_now, es.get());
      for (size_t at = 0; at < b.text.size(); at += piece)
        ASSERT_EQ(0, qnftpc_body_feed(&bp, b.text.data() + at,
                                      std::min(piece, b.text.size() - at)));
      char msg[512] = "";
      EXPECT_EQ(whole.rc, qnftpc_body_end(&bp, msg, sizeof msg));
      qnftpc_body_free(&bp);
      EXPECT_STREQ(whole.msg, msg);
      EXPECT_EQ(whole.es()->dialect, es.get()->dialect);
      EXPECT_EQ(whole.es()->rejected, es.get()->rejected);
      ASSERT_EQ(whole.es()->n, es.get()->n);
      for (size_t i = 0; i < es.get()->n; i++) {
        const qnftpc_entry &x = whole.es()->v[i], &y = es.get()->v[i];
        EXPECT_STREQ(x.raw, y.raw);
        EXPECT_EQ(x.kind, y.kind);
        EXPECT_EQ(x.size, y.size);
        EXPECT_EQ(x.mtime, y.mtime);
        EXPECT_STREQ(x.link ? x.link : "", y.link ? y.link : "");
      }
    }
  }
}

TEST(ParseBody, EmptyAndBlankBodiesAreEmptyListings) {
  const char *const k_bodies[] = {
      "",
      "\n",
      "\r\n\r\n",
      "  \t \n\t\r\n   ",
      "total 0\n",
      "total 0",
      "type=cdir; .\r\ntype=pdir; ..\r\n",
  };
  for (const char *text : k_bodies) {
    SCOPED_TRACE(text);
    body b;
    parse_body(text, 0, &b);
    EXPECT_EQ(0, b.rc);
    EXPECT_EQ(0u, b.es()->n);
    EXPECT_EQ(0, b.es()->dialect);
    EXPECT_EQ(0, b.es()->rejected);
  }
}

TEST(ParseBody, LineEndingsParseAlike) {
  const char *const k_lines[] = {
      "total 3",
      "-rw-r--r--    1 0        0              12 Dec 22 11:39 small.txt",
      "drwxr-xr-x    2 0        0            4096 Dec 22 11:39 sub",
      "lrwxrwxrwx    1 0        0               9 Dec 22 11:39 l -> small.txt",
  };
  const char *const k_ends[] = {"\n", "\r\n", "\r\r\n"};
  for (const char *eol : k_ends) {
    for (bool last_eol : {true, false}) {
      std::string text;
      for (const char *l : k_lines) text += std::string(l) + eol;
      if (!last_eol) text.resize(text.size() - strlen(eol));
      SCOPED_TRACE(testing::Message()
                   << "eol " << strlen(eol) << " last " << last_eol);
      body b;
      parse_body(text, 0, &b);
      ASSERT_EQ(0, b.rc) << b.msg;
      ASSERT_EQ(3u, b.es()->n);
      EXPECT_EQ(1, b.es()->dialect);
      EXPECT_EQ(0, b.es()->rejected);
      EXPECT_STREQ("small.txt", b.es()->v[0].raw);
      EXPECT_STREQ("sub", b.es()->v[1].raw);
      EXPECT_STREQ("l", b.es()->v[2].raw);
      EXPECT_STREQ("small.txt", b.es()->v[2].link);
    }
  }
}

TEST(ParseBody, CarriageReturnInsideALineStays) {
  body b;
  parse_body("+r,s1\ta\rb\r\r\n", 0, &b);
  ASSERT_EQ(0, b.rc);
  ASSERT_EQ(1u, b.es()->n);
  EXPECT_STREQ("a\rb", b.es()->v[0].raw);
}

TEST(ParseBody, NoKnownDialectCountsLines) {
  const struct {
    const char *text;
    const char *msg;
  } k_cases[] = {
      {"hello\n", "listing is in no known dialect (1 line rejected)"},
      {"a\r\n\r\nb\n  \nc",
       "listing is in no known dialect (3 lines rejected)"},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.text);
    body b;
    parse_body(c.text, 0, &b);
    EXPECT_EQ(QNRCH_E_PROTOCOL, b.rc);
    EXPECT_STREQ(c.msg, b.msg);
    EXPECT_EQ(0u, b.es()->n);
    EXPECT_EQ(0, b.es()->dialect);
  }
  body b;
  parse_body("a\nb\nc\n", 0, &b);
  EXPECT_EQ(3, b.es()->rejected);
}

TEST(ParseBody, SomeUnknownLinesAreOnlyCounted) {
  static const char k_text[] = "garbage\n+r,s1\ta\nmore garbage\n-rw\0r\n";
  body b;
  parse_body(std::string(k_text, sizeof k_text - 1), 0, &b);
  ASSERT_EQ(0, b.rc);
  ASSERT_EQ(1u, b.es()->n);
  EXPECT_EQ(3, b.es()->dialect);
  EXPECT_EQ(3, b.es()->rejected);
}

// Without a caller's hint an MLSD body stays auto-detected line by line;
// with hint 4 (the body came from MLSD) only MLSD lines count.
TEST(ParseBody, MlsdHintIsExclusiveOnlyFromTheCaller) {
  const std::string text =
      "type=file;size=1; a\r\n"
      "-rw-r--r-- 1 u g 5 Jan  1  2020 b\r\n";
  body auto_detected;
  parse_body(text, 0, &auto_detected);
  ASSERT_EQ(0, auto_detected.rc);
  EXPECT_EQ(2u, auto_detected.es()->n);
  EXPECT_EQ(4, auto_detected.es()->dialect);

  body exclusive;
  parse_body(text, 4, &exclusive);
  ASSERT_EQ(0, exclusive.rc);
  EXPECT_EQ(1u, exclusive.es()->n);
  EXPECT_EQ(1, exclusive.es()->rejected);
}

// The first entry's dialect leads for the following lines, but other
// dialects still get their turn.
TEST(ParseBody, MixedDialectsKeepFirstDialect) {
  body b;
  parse_body(
      "07-04-23  07:35PM       <DIR>          Sub Folder\r\n"
      "-rw-r--r-- 1 u g 5 Jan  1  2020 b\r\n"
      "+r,s1\tc\r\n",
      0, &b);
  ASSERT_EQ(0, b.rc);
  ASSERT_EQ(3u, b.es()->n);
  EXPECT_EQ(2, b.es()->dialect);
  EXPECT_STREQ("c", b.es()->v[2].raw);
}

// A German folder as a NAS sends it: the total line and every entry count.
TEST(ParseBody, LocalizedListing) {
  body b;
  parse_body(
      "insgesamt 12\r\n"
      "drwxr-xr-x 2 admin users    4096  2. Nov 08:05 Filme\r\n"
      "-rw-r--r-- 1 admin users 1234567  5. M\xC3\xA4r 2019  alt.mp3\r\n"
      "-rw-r--r-- 1 admin users       5 20. Dez 10:30 neu.mkv\r\n",
      0, &b);
  ASSERT_EQ(0, b.rc) << b.msg;
  ASSERT_EQ(3u, b.es()->n);
  EXPECT_EQ(1, b.es()->dialect);
  EXPECT_EQ(0, b.es()->rejected);
  EXPECT_STREQ("Filme", b.es()->v[0].raw);
  EXPECT_STREQ("alt.mp3", b.es()->v[1].raw);
  EXPECT_EQ(1551744000, b.es()->v[1].mtime);
  EXPECT_STREQ("neu.mkv", b.es()->v[2].raw);
}

// A line of exactly 8192 bytes (not counting trailing CRs) is parsed; one
// byte more and it is only counted.
TEST(ParseBody, LineLengthLimit) {
  const std::string tail = " 1 u g 5 Jan  1  2020 x";
  const std::string mode = "-rw-r--r--";
  auto line_of = [&](size_t len) {
    return mode + std::string(len - mode.size() - tail.size(), ' ') + tail;
  };
  const std::string ok = line_of(8192), too_long = line_of(8193);
  ASSERT_EQ(8192u, ok.size());
  {
    body b;
    parse_body(ok + "\r\r\n", 0, &b);
    ASSERT_EQ(0, b.rc) << b.msg;
    EXPECT_EQ(1u, b.es()->n);
    EXPECT_EQ(0, b.es()->rejected);
  }
  {
    body b;
    parse_body(too_long + "\n+r,\tok\n", 0, &b);
    ASSERT_EQ(0, b.rc) << b.msg;
    EXPECT_EQ(1u, b.es()->n);
    EXPECT_EQ(1, b.es()->rejected);
  }
  {
    body b;
    parse_body(too_long, 0, &b);
    EXPECT_EQ(QNRCH_E_PROTOCOL, b.rc);
    EXPECT_STREQ("listing is in no known dialect (1 line rejected)", b.msg);
  }
}

std::string eplf_files(size_t n) {
  std::string s;
  s.reserve(n * 8);
  for (size_t i = 0; i < n; i++) s += "+r,s1\tf\n";
  return s;
}

TEST(ParseBody, EntryCountLimit) {
  {
    body b;
    parse_body("total 9\n" + eplf_files(100000) + "+i1,\tnot an entry\n", 0,
               &b);
    ASSERT_EQ(0, b.rc) << b.msg;
    EXPECT_EQ(100000u, b.es()->n);
    EXPECT_EQ(131072u, b.es()->cap);  // 32 doubled twelve times
  }
  {
    body b;
    parse_body(eplf_files(100001), 0, &b);
    EXPECT_EQ(QNRCH_E_PROTOCOL, b.rc);
    EXPECT_STREQ("listing has more than 100000 entries", b.msg);
    EXPECT_EQ(100000u, b.es()->n);  // the caller frees what was kept
  }
}

TEST(ParseBody, GrowsFrom32) {
  body b;
  parse_body(eplf_files(1), 0, &b);
  EXPECT_EQ(32u, b.es()->cap);
  body c;
  parse_body(eplf_files(33), 0, &c);
  EXPECT_EQ(64u, c.es()->cap);
  EXPECT_EQ(33u, c.es()->n);
}

TEST(ParseBody, ResetsCountsAndToleratesNoMessage) {
  body b;
  b.es()->rejected = 7;
  b.es()->dialect = 2;
  b.rc = qnftpc_parse_body("x", 1, 0, k_now, b.es(), nullptr, 0);
  EXPECT_EQ(QNRCH_E_PROTOCOL, b.rc);
  EXPECT_EQ(1, b.es()->rejected);
  EXPECT_EQ(0, b.es()->dialect);
}

TEST(EntriesFree, ZeroedAndTwiceAreSafe) {
  qnftpc_entries es = {};
  qnftpc_entries_free(&es);
  ASSERT_EQ(0, qnftpc_parse_body("+r,\ta\n", 6, 0, k_now, &es, nullptr, 0));
  es.rejected = 4;
  qnftpc_entries_free(&es);
  EXPECT_EQ(nullptr, es.v);
  EXPECT_EQ(0u, es.n);
  EXPECT_EQ(0u, es.cap);
  EXPECT_EQ(4, es.rejected);  // counts survive for the session record
  EXPECT_EQ(3, es.dialect);
  qnftpc_entries_free(&es);
}

// ---- names and dialect names ----

TEST(Hidden, DotDollarAndAtNames) {
  const struct {
    const char *raw;
    int hidden;
  } k_cases[] = {
      {".profile", 1}, {"$RECYCLE.BIN", 1}, {"@eaDir", 1}, {"a.b", 0},
      {"", 0},         {nullptr, 0},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.raw ? c.raw : "(null)");
    EXPECT_EQ(c.hidden, qnftpc_hidden(c.raw));
  }
}

TEST(DialectName, CodesAndUnknown) {
  EXPECT_STREQ("none", qnftpc_dialect_name(0));
  EXPECT_STREQ("unix", qnftpc_dialect_name(1));
  EXPECT_STREQ("dos", qnftpc_dialect_name(2));
  EXPECT_STREQ("eplf", qnftpc_dialect_name(3));
  EXPECT_STREQ("mlsd", qnftpc_dialect_name(4));
  EXPECT_STREQ("none", qnftpc_dialect_name(5));
  EXPECT_STREQ("none", qnftpc_dialect_name(-1));
}

// Lines longer than any that is parsed keep no more than that much of
// themselves while they arrive, and still end as the whole body decides:
// rejected, skipped as blank, or parsed when only CRs made them long.
TEST(ParseBody, LongLinesInPiecesKeepLittle) {
  std::string exact = "+r,";  // an EPLF line of exactly 8192 bytes
  exact += std::string(8192 - exact.size() - 3, 'i') + "\tab";
  ASSERT_EQ(8192u, exact.size());
  const struct {
    const char *what;
    std::string text;
  } k_bodies[] = {
      {"a long line, rejected", "+r,\ta\n" + std::string(100000, 'x') + "\n"},
      {"long and unended", "+r,\ta\n" + std::string(100000, 'x')},
      {"8192 bytes, then CRs", exact + std::string(50000, '\r') + "\n+r,\tb\n"},
      {"8193 bytes, then CRs", exact + "c" + std::string(50000, '\r') + "\n"},
      {"blanks and CRs", "+r,\ta\n" + std::string(20000, ' ') + "\t\r\r\n"},
      {"blanks with a CR inside",
       "+r,\ta\n" + std::string(20000, ' ') + "\r " + "\r\n"},
      {"a CR line", "+r,\ta\n" + std::string(20000, '\r') + "\n"},
  };
  for (const auto &b : k_bodies) {
    body whole;
    parse_body(b.text, 0, &whole);
    for (size_t piece : {size_t(1000), size_t(4096), size_t(16384)}) {
      SCOPED_TRACE(std::string(b.what) + ", pieces of " +
                   std::to_string(piece));
      qnftpc::entries_guard es;
      qnftpc_body_parser bp = {};
      qnftpc_body_begin(&bp, 0, k_now, es.get());
      size_t most = 0;
      for (size_t at = 0; at < b.text.size(); at += piece) {
        ASSERT_EQ(0, qnftpc_body_feed(&bp, b.text.data() + at,
                                      std::min(piece, b.text.size() - at)));
        most = std::max(most, bp.carry.cap);
      }
      char msg[512] = "";
      EXPECT_EQ(whole.rc, qnftpc_body_end(&bp, msg, sizeof msg));
      qnftpc_body_free(&bp);
      EXPECT_LE(most, size_t(16384));
      EXPECT_STREQ(whole.msg, msg);
      EXPECT_EQ(whole.es()->rejected, es.get()->rejected);
      ASSERT_EQ(whole.es()->n, es.get()->n);
      for (size_t i = 0; i < es.get()->n; i++)
        EXPECT_STREQ(whole.es()->v[i].raw, es.get()->v[i].raw);
    }
  }
}

}  // namespace
