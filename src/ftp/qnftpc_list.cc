// qnftpc_list.cc: listing lines in four dialects (Unix ls -l, DOS/Windows,
// EPLF, MLSD), whole listing bodies and hidden names. The JSON written for
// the entries is qnftpc_items.cc's.
//
// Every line is parsed in place through string_view cursors; the only
// allocations are the name and link target of an accepted entry and the
// entry array itself. Numbers are read with a fixed digit count or under an
// explicit overflow guard, never with the C library's converters.
#include <stdio.h>
#include <string.h>

#include <string_view>

#include "ftp/qnftpc_ftp.h"

using qnftpc::say;

static_assert(offsetof(qnftpc_entry, raw) == 0);
static_assert(offsetof(qnftpc_entry, link) == 8);
static_assert(offsetof(qnftpc_entry, kind) == 16);
static_assert(offsetof(qnftpc_entry, folder) == 20);
static_assert(offsetof(qnftpc_entry, size) == 24);
static_assert(offsetof(qnftpc_entry, mtime) == 32);
static_assert(offsetof(qnftpc_entries, v) == 0);
static_assert(offsetof(qnftpc_entries, n) == 8);
static_assert(offsetof(qnftpc_entries, cap) == 16);
static_assert(offsetof(qnftpc_entries, rejected) == 24);
static_assert(offsetof(qnftpc_entries, dialect) == 28);

namespace {

using std::string_view;

constexpr size_t k_max_name = 1024;
constexpr size_t k_max_line = 8192;
constexpr size_t k_max_entries = 100000;
constexpr size_t k_first_cap = 32;
constexpr size_t k_unix_toks = 16;
constexpr size_t k_dos_toks = 4;
// One more digit on top of this still fits in int64_t, so the largest size
// accepted is 9223372036854775799.
constexpr int64_t k_size_guard = 922337203685477579;
// 10000-01-01 00:00:00 UTC: EPLF times from here on are refused.
constexpr int64_t k_eplf_time_end = 253402300800;
constexpr int64_t k_day = 86400;

// ---- bytes and small readers ----

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

// ASCII case-insensitive equality with a lower-case literal.
bool ieq(string_view s, string_view lit) {
  if (s.size() != lit.size()) return false;
  for (size_t i = 0; i < s.size(); i++)  // bounded by the literal
    if (lower(s[i]) != lit[i]) return false;
  return true;
}

bool iprefix(string_view s, string_view lit) {
  return s.size() >= lit.size() && ieq(s.substr(0, lit.size()), lit);
}

// Exactly n decimal digits (n <= 4 here, so the value cannot overflow).
bool digits(const char *p, size_t n, int *out) {
  int v = 0;
  for (size_t i = 0; i < n; i++) {
    if (!is_digit(p[i])) return false;
    v = v * 10 + (p[i] - '0');
  }
  *out = v;
  return true;
}

// 1 for AM, 2 for PM (any letter case), else 0.
int ampm(const char *p) {
  char a = lower(p[0]);
  if (lower(p[1]) != 'm') return 0;
  return a == 'a' ? 1 : a == 'p' ? 2 : 0;
}

// ---- sizes and dates ----

// A size number: digits with optional group separators ("1,234",
// "1.234.567"), all the same character, the first after 1 to 3 digits and
// every later one after exactly 3. -1 when the field is anything else or
// would not fit in int64_t.
int64_t parse_size(const char *p, size_t n) {
  if (n == 0 || !is_digit(p[0])) return -1;
  int64_t v = 0;
  char sep = 0;
  size_t group = 0;  // digits since the start or the last separator
  for (size_t i = 0; i < n; i++) {  // bounded by the field
    char c = p[i];
    if (is_digit(c)) {
      if (v > k_size_guard) return -1;
      v = v * 10 + (c - '0');
      group++;
      continue;
    }
    if (c != ',' && c != '.') return -1;
    if (sep == 0) {
      if (group > 3) return -1;  // at least 1: the field starts with a digit
      sep = c;
    } else if (c != sep || group != 3) {
      return -1;
    }
    group = 0;
  }
  if (sep != 0 && group != 3) return -1;
  return v;
}

int64_t parse_size(string_view s) { return parse_size(s.data(), s.size()); }

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int64_t y, int64_t m) {
  static constexpr int k_days[12] = {31, 28, 31, 30, 31, 30,
                                     31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : k_days[m - 1];
}

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar. The
// computing year starts in March, so the leap day is the last day of it and
// eras of 400 years repeat exactly.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Unix seconds of a calendar time, or -1 for an impossible one. A leap
// second (60) counts as 59.
int64_t mk_time(int64_t y, int64_t mo, int64_t d, int64_t h, int64_t mi,
                int64_t s) {
  if (y < 1900 || y > 9999 || mo < 1 || mo > 12 || d < 1 ||
      d > days_in_month(y, mo) || h < 0 || h > 23 || mi < 0 || mi > 59 ||
      s < 0 || s > 60)
    return -1;
  return days_from_civil(y, mo, d) * k_day + h * 3600 + mi * 60 +
         (s > 59 ? 59 : s);
}

// The Gregorian year of the UTC day that holds t (the inverse of
// days_from_civil, by the same eras).
int64_t year_of(int64_t t) {
  int64_t z = t / k_day;
  if (t % k_day < 0) z--;  // floor, so negative times fall on the day before
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;  // 0 is March
  return yoe + era * 400 + (mp >= 10);
}

// ---- tokens ----

// A run of bytes other than space and tab, and the offset just behind it.
struct tok {
  const char *p;
  size_t n;
  size_t end;
};

string_view view(const tok &t) { return string_view(t.p, t.n); }

// Tokens of one line, read on demand: most lines are decided by their
// first eight tokens, and the name's words need not be split at all. At
// most k_max tokens are ever recorded; whatever follows stays part of the
// line (and of the name).
template <size_t k_max>
struct toks {
  string_view s;
  tok t[k_max];
  size_t n;    // tokens recorded
  size_t pos;  // where scanning goes on
};

// True when token j exists, after recording it and all tokens before it.
template <size_t k_max>
bool have(toks<k_max> *tk, size_t j) {
  const string_view s = tk->s;
  while (tk->n <= j && tk->n < k_max) {  // at most k_max tokens
    size_t i = tk->pos;
    while (i < s.size() && is_blank(s[i])) i++;
    if (i == s.size()) {
      tk->pos = i;
      return false;
    }
    const size_t start = i;
    while (i < s.size() && !is_blank(s[i])) i++;
    tk->t[tk->n++] = tok{s.data() + start, i - start, i};
    tk->pos = i;
  }
  return j < tk->n;
}

// H:MM, HH:MM, or HH:MM:SS followed by anything (seconds ignored).
int is_hhmm(const tok &t, int *h, int *mi) {
  size_t colon;
  if (t.n == 4 && t.p[1] == ':') {
    colon = 1;
  } else if ((t.n == 5 || t.n >= 8) && t.p[2] == ':') {
    if (t.n >= 8 && t.p[5] != ':') return 0;
    colon = 2;
  } else {
    return 0;
  }
  int hh, mm;
  if (!digits(t.p, colon, &hh) || !digits(t.p + colon + 1, 2, &mm)) return 0;
  if (hh > 23 || mm > 59) return 0;
  *h = hh;
  *mi = mm;
  return 1;
}

// 1 to 12 for a three-letter month abbreviation in any case, else 0.
int month_of(const tok &t) {
  static constexpr char k_months[] = "janfebmaraprmayjunjulaugsepoctnovdec";
  if (t.n != 3) return 0;
  const char a = lower(t.p[0]), b = lower(t.p[1]), c = lower(t.p[2]);
  for (size_t m = 0; m < 12; m++) {
    const char *k = k_months + 3 * m;
    if (k[0] == a && k[1] == b && k[2] == c) return int(m) + 1;
  }
  return 0;
}

// ---- names ----

// 0 stored in e->raw, 1 for "." and "..", -1 refused or out of memory.
int set_name(qnftpc_entry *e, const char *p, size_t n) {
  if ((n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.'))
    return 1;
  if (n == 0 || n > k_max_name) return -1;
  if (memchr(p, '/', n) || memchr(p, 0, n)) return -1;
  e->raw = qnftpc_strndup(p, n);
  return e->raw ? 0 : -1;
}

int set_name(qnftpc_entry *e, string_view s) {
  return set_name(e, s.data(), s.size());
}

// ---- Unix ----

// "total 1,234": the block count that ls prints first.
bool is_total(string_view s) {
  if (s.size() < 7 || !ieq(s.substr(0, 5), "total") || !is_blank(s[5]))
    return false;
  size_t i = 6;
  while (i < s.size() && is_blank(s[i])) i++;
  return i < s.size() && parse_size(s.substr(i)) >= 0;
}

struct byte_set {
  bool in[256];
};

constexpr byte_set make_set(const char *chars) {
  byte_set b{};
  for (; *chars; chars++) b.in[static_cast<unsigned char>(*chars)] = true;
  return b;
}

bool has(const byte_set &b, char c) {
  return b.in[static_cast<unsigned char>(c)];
}

constexpr byte_set k_type_chars = make_set("-dlcbpsDn");
constexpr byte_set k_perm_chars = make_set("-rwxsStTlL");

bool mode_ok(const tok &t) {
  if (t.n != 10 && t.n != 11) return false;
  if (!has(k_type_chars, t.p[0])) return false;
  for (size_t i = 1; i < 10; i++)
    if (!has(k_perm_chars, t.p[i])) return false;
  // ACL, extended attributes or an SELinux context.
  return t.n == 10 || t.p[10] == '+' || t.p[10] == '@' || t.p[10] == '.';
}

// A UTC offset token such as +0800, written by ls --full-time.
bool is_utc_offset(const tok &t) {
  int v;
  return t.n == 5 && (t.p[0] == '+' || t.p[0] == '-') && digits(t.p + 1, 4, &v);
}

// now + 86400 < t, without overflowing near the top of the range.
bool over_a_day_ahead(int64_t t, int64_t now) {
  return now <= INT64_MAX - k_day && t > now + k_day;
}

// ls leaves the year out for times within about six months; take the year
// of now unless that puts the time over a day into the future. A Feb 29
// that the current or previous year lacks goes back to the leap year four
// years before.
int64_t infer_year(int mo, int d, int h, int mi, int64_t now) {
  const int64_t y = year_of(now);
  int64_t t = mk_time(y, mo, d, h, mi, 0);
  if (over_a_day_ahead(t, now) || (t == -1 && mo == 2 && d == 29)) {
    t = mk_time(y - 1, mo, d, h, mi, 0);
    if (t == -1) t = mk_time(y - 4, mo, d, h, mi, 0);
  }
  return t;
}

// The date at token k, in ISO form ("2023-07-01 08:00 [+0200]") or month
// form ("Mar  5  2019", "Jan 10 09:15"). On success stores the time and
// the index of the token that the name follows.
bool unix_date(const tok *t, size_t k, int64_t now, int64_t *mtime,
               size_t *name_after) {
  const tok &a = t[k];
  int h, mi;
  if (a.n == 10 && a.p[4] == '-' && a.p[7] == '-') {
    int y, mo, d;
    if (!is_hhmm(t[k + 1], &h, &mi) || !digits(a.p, 4, &y) ||
        !digits(a.p + 5, 2, &mo) || !digits(a.p + 8, 2, &d))
      return false;
    const int64_t v = mk_time(y, mo, d, h, mi, 0);
    if (v == -1) return false;
    *mtime = v;
    *name_after = is_utc_offset(t[k + 2]) ? k + 2 : k + 1;
    return true;
  }
  const int mo = month_of(a);
  if (mo == 0) return false;
  const tok &dt = t[k + 1];
  int d;
  if (dt.n == 1 || dt.n == 2) {
    if (!digits(dt.p, dt.n, &d)) return false;
  } else if (dt.n == 3 && dt.p[2] == ',') {
    if (!digits(dt.p, 2, &d)) return false;
  } else {
    return false;
  }
  if (d < 1 || d > 31) return false;
  const tok &yt = t[k + 2];
  int y;
  if (is_hhmm(yt, &h, &mi)) {
    *mtime = infer_year(mo, d, h, mi, now);
  } else if (yt.n == 4 && digits(yt.p, 4, &y) && y >= 1900) {
    *mtime = mk_time(y, mo, d, 0, 0, 0);  // -1 for Feb 30: still a line
  } else {
    return false;
  }
  *name_after = k + 2;
  return true;
}

// ---- Unix, localized dates ----

// ls under a language other than English writes the month's name in that
// language, and the day, month and year in that language's order: "20.
// Dez 10:30", "5 janv.  2019", "12月20日 10:30", "2019년  3월  5일", or
// numbers only, as Polish does ("12-20 10:30", "2019-03-05 "). These are
// read only for lines that hold no English date, so that every line the
// English reading takes reads as it always did.

// The month abbreviations that glibc's locales give ls (abmon and
// ab_alt_mon of every regional locale of de, fr, es, it, pt, nl, sv, nb,
// da, pl, cs, ru, uk and zh), without a trailing "." and with ASCII
// letters in lower case, as scripts/gen_listing_locales.py --months prints
// them. Chinese, Japanese and Korean months are otherwise numbers with a
// unit ("3月", "3월"); Singapore's Chinese names them ("三月", "十二月").
struct month_name {
  string_view s;
  int month;
};

constexpr month_name k_month_names[] = {
    {"jan", 1},   {"jän", 1},     {"janv", 1}, {"ene", 1},   {"gen", 1},
    {"sty", 1},   {"led", 1},     {"янв", 1},  {"січ", 1},   {"一月", 1},
    {"feb", 2},   {"févr", 2},    {"fev", 2},  {"lut", 2},   {"úno", 2},
    {"фев", 2},   {"лют", 2},     {"fév", 2},  {"二月", 2},  {"mär", 3},
    {"mars", 3},  {"mar", 3},     {"mrt", 3},  {"bře", 3},   {"мар", 3},
    {"бер", 3},   {"三月", 3},    {"apr", 4},  {"avril", 4}, {"abr", 4},
    {"april", 4}, {"kwi", 4},     {"dub", 4},  {"апр", 4},   {"кві", 4},
    {"avr", 4},   {"四月", 4},    {"mai", 5},  {"may", 5},   {"mag", 5},
    {"mei", 5},   {"maj", 5},     {"kvě", 5},  {"мая", 5},   {"май", 5},
    {"тра", 5},   {"五月", 5},    {"jun", 6},  {"juin", 6},  {"giu", 6},
    {"juni", 6},  {"cze", 6},     {"čen", 6},  {"июн", 6},   {"чер", 6},
    {"六月", 6},  {"jul", 7},     {"juil", 7}, {"lug", 7},   {"juli", 7},
    {"lip", 7},   {"čec", 7},     {"июл", 7},  {"лип", 7},   {"jui", 7},
    {"七月", 7},  {"aug", 8},     {"août", 8}, {"ago", 8},   {"sie", 8},
    {"srp", 8},   {"авг", 8},     {"сер", 8},  {"aoû", 8},   {"八月", 8},
    {"sep", 9},   {"sept", 9},    {"set", 9},  {"wrz", 9},   {"zář", 9},
    {"сен", 9},   {"вер", 9},     {"九月", 9}, {"okt", 10},  {"oct", 10},
    {"ott", 10},  {"out", 10},    {"paź", 10}, {"říj", 10},  {"окт", 10},
    {"жов", 10},  {"十月", 10},   {"nov", 11}, {"lis", 11},  {"ноя", 11},
    {"лис", 11},  {"十一月", 11}, {"dez", 12}, {"déc", 12},  {"dic", 12},
    {"dec", 12},  {"des", 12},    {"gru", 12}, {"pro", 12},  {"дек", 12},
    {"гру", 12},  {"十二月", 12},
};

constexpr size_t longest_month_name() {
  size_t n = 0;
  for (const month_name &m : k_month_names) n = m.s.size() > n ? m.s.size() : n;
  return n;
}

// 1 to 12 for a localized month name (one trailing "." allowed), else 0.
int local_month(const char *p, size_t n) {
  if (n > 1 && p[n - 1] == '.') n--;
  if (n < 3 || n > longest_month_name()) return 0;
  for (const month_name &m : k_month_names) {  // a fixed table
    if (m.s.size() != n) continue;
    size_t i = 0;
    while (i < n && lower(p[i]) == m.s[i]) i++;
    if (i == n) return m.month;
  }
  return 0;
}

// The units of Chinese, Japanese and Korean dates: year, month, day.
constexpr char k_cjk_units[6][4] = {"\xE5\xB9\xB4", "\xE6\x9C\x88",
                                    "\xE6\x97\xA5", "\xEB\x85\x84",
                                    "\xEC\x9B\x94", "\xEC\x9D\xBC"};

// 'y', 'm' or 'd' for the unit at p (3 bytes of n), else 0.
char cjk_unit(const char *p, size_t n) {
  if (n < 3) return 0;
  for (size_t u = 0; u < 6; u++)  // six units
    if (memcmp(p, k_cjk_units[u], 3) == 0) return "ymdymd"[u];
  return 0;
}

// One piece of a localized date.
enum { k_it_num, k_it_name, k_it_time, k_it_iso, k_it_md };

struct date_item {
  int kind;
  int a, b, c;   // num: value; name: month; time: hour, minute;
                 // iso: year, month, day; md: month, day
  int ndig;      // digits of a number
  char unit;     // after a number: 0, '.', ',', or 'y', 'm', 'd'
  size_t start;  // where it begins in the line
  size_t end;    // just behind it
};

// Bytes of the blank at s[i]: space and tab, and the no-break space
// (U+00A0) that Czech ls puts after the day ("24.\u00A0pro").
size_t blank_at(string_view s, size_t i) {
  if (i >= s.size()) return 0;
  if (is_blank(s[i])) return 1;
  return s[i] == '\xC2' && i + 1 < s.size() && s[i + 1] == '\xA0' ? 2 : 0;
}

bool blank_or_end(string_view s, size_t i) {
  return i >= s.size() || blank_at(s, i) != 0;
}

// The piece at s[i], which is not a blank. A number with a CJK unit ends
// right behind the unit, since the next piece may follow without a blank
// ("12月20日"); every other piece ends at a blank or the line's end.
bool read_item(string_view s, size_t i, date_item *it) {
  it->start = i;
  it->unit = 0;
  const char *p = s.data();
  const size_t n = s.size();
  if (!is_digit(p[i])) {
    size_t j = i;
    while (j < n && blank_at(s, j) == 0 && j - i <= 12) j++;  // names are short
    it->kind = k_it_name;
    it->a = local_month(p + i, j - i);
    it->end = j;
    return it->a != 0;
  }
  size_t j = i;
  int v = 0;
  while (j < n && is_digit(p[j]) && j - i < 5) v = v * 10 + (p[j++] - '0');
  const size_t nd = j - i;
  if (nd > 4) return false;
  it->kind = k_it_num;
  it->a = v;
  it->ndig = int(nd);
  it->end = j;
  if (blank_or_end(s, j)) return true;
  const char c = p[j];
  int x, y;
  if ((c == ':' || c == '.') && nd <= 2 && j + 3 <= n &&
      digits(p + j + 1, 2, &x) && blank_or_end(s, j + 3)) {
    // "10:30", and "10.30" as Italian, Swedish and Czech write it.
    if (v > 23 || x > 59) return false;
    it->kind = k_it_time;
    it->b = x;
    it->end = j + 3;
    return true;
  }
  if ((c == '.' || c == ',') && blank_or_end(s, j + 1)) {
    it->unit = c;
    it->end = j + 1;
    return true;
  }
  if (c == '-' && nd == 4 && j + 6 <= n && p[j + 3] == '-' &&
      digits(p + j + 1, 2, &x) && digits(p + j + 4, 2, &y) &&
      blank_or_end(s, j + 6)) {
    it->kind = k_it_iso;
    it->b = x;
    it->c = y;
    it->end = j + 6;
    return true;
  }
  if (c == '-' && nd == 2 && j + 3 <= n && digits(p + j + 1, 2, &x) &&
      blank_or_end(s, j + 3)) {
    it->kind = k_it_md;
    it->b = x;
    it->end = j + 3;
    return true;
  }
  it->unit = cjk_unit(p + j, n - j);
  if (it->unit == 0) return false;
  it->end = j + 3;
  return blank_or_end(s, it->end) || is_digit(p[it->end]);
}

// The piece after *it, blanks skipped.
bool next_item(string_view s, date_item *it) {
  size_t i = it->end;
  for (size_t w; (w = blank_at(s, i)) != 0;) i += w;  // to the line's end
  return i < s.size() && read_item(s, i, it);
}

bool is_day(const date_item &it, char unit) {
  return it.kind == k_it_num && it.ndig <= 2 && it.a >= 1 && it.a <= 31 &&
         (it.unit == 0 || it.unit == unit);
}

// A year in the place of the time ("5. Jan 2019", "ene  5  2019") or a
// time; mtime as for English dates. ls pads the year to the time's five
// columns: written with a single blank before it, the fifth column is the
// blank after it (German: " 5. Mär 2019  old.mp3"), which *pad reports.
bool year_or_time(string_view s, int mo, int d, int64_t now, date_item *it,
                  int64_t *mtime, bool *pad) {
  if (!next_item(s, it)) return false;
  if (it->kind == k_it_time) {
    *mtime = infer_year(mo, d, it->a, it->b, now);
    return true;
  }
  if (it->kind != k_it_num || it->ndig != 4 || it->unit != 0 || it->a < 1900)
    return false;
  *mtime = mk_time(it->a, mo, d, 0, 0, 0);  // -1 for Feb 30: still a line
  *pad = it->start >= 2 && !is_blank(s[it->start - 2]);
  return true;
}

// A localized date that starts at s[at]: on success stores the time, the
// offset just behind the date field and whether a pad blank may follow it.
bool local_date(string_view s, size_t at, int64_t now, int64_t *mtime,
                size_t *end, bool *pad) {
  date_item it;
  if (!read_item(s, at, &it)) return false;
  *pad = false;
  int mo, d;
  switch (it.kind) {
    case k_it_name:  // "dic 20 10:30", "ene  5  2019"
      mo = it.a;
      if (!next_item(s, &it) || !is_day(it, ',')) return false;
      d = it.a;
      if (!year_or_time(s, mo, d, now, &it, mtime, pad)) return false;
      break;
    case k_it_num:
      if (it.unit == 'y') {  // "2019年 3月 5日", "2019년  3월  5일"
        const int y = it.a;
        if (it.ndig != 4 || y < 1900 || !next_item(s, &it) ||
            it.kind != k_it_num || it.unit != 'm' || it.a < 1 || it.a > 12)
          return false;
        mo = it.a;
        if (!next_item(s, &it) || !is_day(it, 'd') || it.unit != 'd')
          return false;
        *mtime = mk_time(y, mo, it.a, 0, 0, 0);
        break;
      }
      if (it.unit == 'm') {  // "12月 20 10:30", "12月20日 10:30", "3월 5일"
        mo = it.a;
        if (it.ndig > 2 || mo < 1 || mo > 12 || !next_item(s, &it) ||
            !is_day(it, 'd'))
          return false;
        d = it.a;
        if (!year_or_time(s, mo, d, now, &it, mtime, pad)) return false;
        break;
      }
      // "20. Dez 10:30", " 5 janv.  2019", "5 mar  2019"
      if (!is_day(it, '.')) return false;
      d = it.a;
      if (!next_item(s, &it) || it.kind != k_it_name) return false;
      mo = it.a;
      if (!year_or_time(s, mo, d, now, &it, mtime, pad)) return false;
      break;
    case k_it_md:  // "12-20 10:30"
      mo = it.a;
      d = it.b;
      if (mo < 1 || mo > 12 || d < 1 || d > 31 || !next_item(s, &it) ||
          it.kind != k_it_time)
        return false;
      *mtime = infer_year(mo, d, it.a, it.b, now);
      break;
    case k_it_iso: {  // "2019-03-05 ", the date alone
      // A time after it is the English form, which has refused the line.
      size_t i = it.end;
      while (i < s.size() && is_blank(s[i])) i++;
      if (i + 2 < s.size() && is_digit(s[i]) &&
          (s[i + 1] == ':' || s[i + 2] == ':'))
        return false;
      *mtime = mk_time(it.a, it.b, it.c, 0, 0, 0);
      if (*mtime == -1) return false;
      *pad = true;
      break;
    }
    default:
      return false;
  }
  *end = it.end;
  return true;
}

// The localized date at the first position that has a size before it. On
// success stores size, time and the offset just behind the date field,
// past its pad blank.
bool local_unix_date(toks<k_unix_toks> *tk, int64_t now, int64_t *size,
                     int64_t *mtime, size_t *q) {
  const string_view s = tk->s;
  for (size_t k = 2; have(tk, k); k++) {  // at most 16 tokens
    const tok &a = tk->t[k];
    const int64_t sz = parse_size(view(tk->t[k - 1]));
    if (sz < 0) continue;
    size_t end;
    bool pad;
    if (!local_date(s, size_t(a.p - s.data()), now, mtime, &end, &pad))
      continue;
    if (pad && end + 1 < s.size() && is_blank(s[end]) && is_blank(s[end + 1]))
      end++;
    *size = sz;
    *q = end;
    return true;
  }
  return false;
}

// "insgesamt 12": the total line of ls in the languages above.
bool is_local_total(string_view s) {
  static constexpr string_view k_words[] = {
      "insgesamt",
      "totale",
      "totaal",
      "totalt",
      "razem",
      "celkem",
      "\xD0\xB8\xD1\x82\xD0\xBE\xD0\xB3\xD0\xBE",                  // итого
      "\xD0\xB7\xD0\xB0\xD0\xB3\xD0\xB0\xD0\xBB\xD0\xBE\xD0\xBC",  // загалом
      "\xE6\x80\xBB\xE8\xAE\xA1",                                  // 总计
      "\xE7\xB8\xBD\xE7\x94\xA8\xE9\x87\x8F",                      // 總用量
      "\xE5\x90\x88\xE8\xA8\x88",                                  // 合計
      "\xED\x95\xA9\xEA\xB3\x84",                                  // 합계
  };
  for (string_view w : k_words) {  // a fixed table
    if (s.size() <= w.size() + 1 || memcmp(s.data(), w.data(), w.size()) != 0 ||
        !is_blank(s[w.size()]))
      continue;
    size_t i = w.size();
    while (i < s.size() && is_blank(s[i])) i++;
    return i < s.size() && parse_size(s.substr(i)) >= 0;
  }
  return false;
}

int parse_unix(string_view s, int64_t now, qnftpc_entry *e) {
  if (is_total(s)) return 3;
  toks<k_unix_toks> tk;  // t is filled as far as n says
  tk.s = s;
  tk.n = 0;
  tk.pos = 0;
  if (!have(&tk, 4) || !mode_ok(tk.t[0])) return is_local_total(s) ? 3 : -1;
  const tok *t = tk.t;

  // The date is found by shape, with the size just before it, so that
  // owner and group columns may be missing, numeric or months' names.
  int64_t size = -1, mtime = -1;
  size_t name_after = 0;
  bool found = false;
  // k runs up to the token count - 3: token k + 2 must exist.
  for (size_t k = 2; have(&tk, k + 2); k++) {  // at most 16 tokens
    if (!unix_date(t, k, now, &mtime, &name_after)) continue;
    size = parse_size(view(t[k - 1]));
    if (size >= 0) {
      found = true;
      break;
    }
  }
  size_t q = found ? t[name_after].end : 0;
  if (!found && !local_unix_date(&tk, now, &size, &mtime, &q)) return -1;

  // Exactly one separator goes: names may start with spaces.
  if (q >= s.size() || !is_blank(s[q])) return -1;
  string_view name = s.substr(q + 1);

  switch (t[0].p[0]) {
    case '-':
    case 'd': {
      const int rc = set_name(e, name);
      if (rc != 0) return rc == 1 ? 3 : -1;
      const bool dir = t[0].p[0] == 'd';
      e->kind = dir ? 1 : 0;
      e->folder = dir ? 1 : 0;
      e->size = dir ? -1 : size;
      e->mtime = mtime;
      return e->kind;
    }
    case 'l': {
      // The first arrow splits: "latest -> dir/a -> b" links to "dir/a -> b".
      string_view target;
      const size_t arrow = name.find(" -> ");
      if (arrow != name.npos) {
        target = name.substr(arrow + 4);
        name = name.substr(0, arrow);
      }
      const int rc = set_name(e, name);
      if (rc != 0) return rc == 1 ? 3 : -1;
      // A failed copy of the target only costs the target, not the entry.
      if (!target.empty())
        e->link = qnftpc_strndup(target.data(), target.size());
      e->kind = 2;
      e->mtime = mtime;
      return 2;
    }
    default:  // devices, pipes, sockets, doors
      return 3;
  }
}

// ---- DOS ----

// "07-04-23", "07/04/2023", "05.03.2019", "2019-03-05" or "2019/03/05" at
// the start.
bool looks_dos(string_view s) {
  if (s.size() < 8 || !is_digit(s[0]) || !is_digit(s[1])) return false;
  if (is_digit(s[3]) && is_digit(s[4]) &&
      (s[2] == '-' || s[2] == '/' || s[2] == '.') && s[5] == s[2])
    return true;
  return s.size() >= 10 && is_digit(s[2]) && is_digit(s[3]) &&
         (s[4] == '-' || s[4] == '/') && s[7] == s[4];
}

// The date column. Besides the US order that IIS writes, Windows servers
// set to their region write "2019-03-05" or "2019/03/05" (year first) and
// "05.03.2019" (day first); those come with a 24-hour clock. Returns 0 for
// no date, 1 for the US order, 2 for a regional one.
int dos_date(const tok &dt, int *y, int *mo, int *d) {
  const char *p = dt.p;
  if (dt.n == 10 && (p[4] == '-' || p[4] == '/') && p[7] == p[4])
    return digits(p, 4, y) && digits(p + 5, 2, mo) && digits(p + 8, 2, d) ? 2
                                                                          : 0;
  if (dt.n == 10 && p[2] == '.' && p[5] == '.')
    return digits(p, 2, d) && digits(p + 3, 2, mo) && digits(p + 6, 4, y) ? 2
                                                                          : 0;
  if (dt.n != 8 && dt.n != 10) return 0;
  const char sep = p[2];
  if ((sep != '-' && sep != '/') || p[5] != sep) return 0;
  int yy;
  if (!digits(p, 2, mo) || !digits(p + 3, 2, d) ||
      !digits(p + 6, dt.n - 6, &yy))
    return 0;
  // Two-digit years pivot at 1970, the start of Unix time.
  *y = dt.n == 10 ? yy : yy < 70 ? 2000 + yy : 1900 + yy;
  return 1;
}

// "07-04-23  07:35PM       <DIR>          Sub Folder"
// "12-31-2023  23:59   1,024 a.txt"
// "2019-03-05  12:00       1234 a.mp3", "05.03.2019  12:00 <DIR> b",
// "2021/08/09  21:15       <DIR>          Filme"
int parse_dos(string_view s, qnftpc_entry *e) {
  toks<k_dos_toks> tk;
  tk.s = s;
  tk.n = 0;
  tk.pos = 0;
  if (!have(&tk, 2)) return -1;
  have(&tk, 3);
  const tok *t = tk.t;
  const size_t nt = tk.n;

  int year, mo, day;
  const int form = dos_date(t[0], &year, &mo, &day);
  if (form == 0) return -1;

  const tok &tm = t[1];
  if (tm.n < 4) return -1;
  const size_t colon = tm.p[1] == ':' ? 1 : tm.p[2] == ':' ? 2 : 0;
  const size_t bare = colon + 3;  // the time without a marker
  if (colon == 0 || tm.n < bare) return -1;
  int h, mi;
  if (!digits(tm.p, colon, &h) || !digits(tm.p + colon + 1, 2, &mi)) return -1;
  size_t field = 2;
  int marker = 0;
  if (tm.n == bare + 2 && form == 1) {
    marker = ampm(tm.p + bare);
    if (marker == 0) return -1;
  } else if (tm.n != bare) {
    return -1;
  } else if (form == 1 && nt == 4 && t[2].n == 2 &&
             (marker = ampm(t[2].p)) != 0) {
    field = 3;  // "07:35 PM"
  }
  if (marker != 0) {
    if (h < 1 || h > 12) return -1;
    h = h % 12 + (marker == 2 ? 12 : 0);
  }

  const tok &sz = t[field];
  const bool dir = ieq(view(sz), "<dir>");
  int64_t size = -1;
  if (!dir && (size = parse_size(view(sz))) < 0) return -1;
  const int64_t mtime = mk_time(year, mo, day, h, mi, 0);
  if (mtime == -1) return -1;

  size_t i = sz.end;
  while (i < s.size() && is_blank(s[i])) i++;
  const int rc = set_name(e, s.substr(i));
  if (rc != 0) return rc == 1 ? 3 : -1;
  e->kind = dir ? 1 : 0;
  e->folder = dir ? 1 : 0;
  e->size = size;
  e->mtime = mtime;
  return e->kind;
}

// ---- EPLF ----

// "+i8388621.48594,m825718503,r,s280,\tdjb.html"
int parse_eplf(string_view s, qnftpc_entry *e) {
  if (s.size() < 3 || s[0] != '+') return -1;
  const size_t tab = s.find('\t');
  if (tab == s.npos) return -1;
  string_view facts = s.substr(1, tab - 1);
  bool dir = false, file = false;
  int64_t size = -1, mtime = -1;
  while (!facts.empty()) {  // each pass takes one fact off the front
    const size_t comma = facts.find(',');
    const string_view f = facts.substr(0, comma);
    facts = comma == facts.npos ? string_view() : facts.substr(comma + 1);
    if (f.empty()) continue;
    const string_view rest = f.substr(1);
    switch (f[0]) {
      case '/':
        if (rest.empty()) dir = true;
        break;
      case 'r':
        if (rest.empty()) file = true;
        break;
      case 's':
        if (!rest.empty()) size = parse_size(rest);
        break;
      case 'm':
        if (!rest.empty() && is_digit(rest[0])) {
          const int64_t v = parse_size(rest);
          if (v >= 0 && v < k_eplf_time_end) mtime = v;
        }
        break;
      default:  // identifiers and facts this client has no use for
        break;
    }
  }
  if (!dir && !file) return 3;
  const int rc = set_name(e, s.substr(tab + 1));
  if (rc != 0) return rc == 1 ? 3 : -1;
  e->kind = dir ? 1 : 0;
  e->folder = dir ? 1 : 0;
  e->size = dir ? -1 : size;
  e->mtime = mtime;
  return e->kind;
}

// ---- MLSD ----

// YYYYMMDDHHMMSS, with fractions or anything else after it ignored.
void mlsd_modify(string_view v, int64_t *mtime) {
  if (v.size() < 14) return;
  int y, mo, d, h, mi, sec;
  const char *p = v.data();
  if (!digits(p, 4, &y) || !digits(p + 4, 2, &mo) || !digits(p + 6, 2, &d) ||
      !digits(p + 8, 2, &h) || !digits(p + 10, 2, &mi) ||
      !digits(p + 12, 2, &sec))
    return;
  *mtime = mk_time(y, mo, d, h, mi, sec);
}

// RFC 3659 facts: "type=file;size=1024;modify=20240102030405.123; a b.txt"
int parse_mlsd(string_view s, qnftpc_entry *e) {
  const size_t sp = s.find(' ');
  if (sp == s.npos || sp == 0) return -1;
  string_view facts = s.substr(0, sp);
  const string_view name = s.substr(sp + 1);
  int kind = -1;
  string_view target;
  int64_t size = -1, mtime = -1;
  while (!facts.empty()) {  // each pass takes one fact off the front
    const size_t semi = facts.find(';');
    const string_view f = facts.substr(0, semi);
    facts = semi == facts.npos ? string_view() : facts.substr(semi + 1);
    const size_t eq = f.find('=');
    if (eq == f.npos) return -1;
    const string_view key = f.substr(0, eq), val = f.substr(eq + 1);
    if (ieq(key, "modify")) {
      mlsd_modify(val, &mtime);
    } else if (ieq(key, "type")) {
      target = string_view();  // the last type fact decides, target and all
      if (ieq(val, "file")) {
        kind = 0;
      } else if (ieq(val, "dir")) {
        kind = 1;
      } else if (iprefix(val, "os.unix=slink")) {
        // "OS.unix=slink:/srv/x"; pure-ftpd sends "OS.unix=slink:" alone.
        kind = 2;
        if (val.size() >= 15 && val[13] == ':') target = val.substr(14);
      } else if (iprefix(val, "os.unix=symlink")) {
        kind = 2;
      } else {
        kind = 3;  // cdir, pdir, OS-specific types
      }
    } else if (ieq(key, "size")) {
      const int64_t v = parse_size(val);
      if (v >= 0) size = v;
    }
    // "sizd" (a folder's own size) and all other facts are not needed.
  }
  if (kind < 0) return -1;
  if (kind == 3) return 3;
  const int rc = set_name(e, name);
  if (rc != 0) return rc == 1 ? 3 : -1;
  e->kind = kind;
  e->folder = kind == 1 ? 1 : 0;
  e->size = kind == 0 ? size : -1;
  e->mtime = mtime;
  // As with Unix links, a failed copy of the target only loses the target.
  if (kind == 2 && !target.empty())
    e->link = qnftpc_strndup(target.data(), target.size());
  return kind;
}

// ---- dialect order ----

int try_dialect(int d, string_view s, int64_t now, qnftpc_entry *e) {
  switch (d) {
    case QNFTPC_D_UNIX:
      return parse_unix(s, now, e);
    case QNFTPC_D_DOS:
      return parse_dos(s, e);
    case QNFTPC_D_EPLF:
      return parse_eplf(s, e);
    case QNFTPC_D_MLSD:
      return parse_mlsd(s, e);
    default:
      return -1;
  }
}

void entry_reset(qnftpc_entry *e) {
  qnftpc_entry_free(e);
  e->kind = 0;
  e->folder = 0;
  e->size = -1;
  e->mtime = -1;
}

bool is_blank_line(const char *p, size_t n) {
  for (size_t i = 0; i < n; i++)  // bounded by the line
    if (!is_blank(p[i])) return false;
  return true;
}

// The count saturates instead of wrapping on a body of billions of lines.
void count_reject(qnftpc_entries *out, size_t *rejected) {
  ++*rejected;
  out->rejected =
      *rejected > size_t(INT32_MAX) ? INT32_MAX : int32_t(*rejected);
}

}  // namespace

// ---- one line ----

int qnftpc_parse_line(const char *line, size_t len, int hint, int64_t now,
                      qnftpc_entry *e, int *dialect) {
  *e = qnftpc_entry{nullptr, nullptr, 0, 0, -1, -1};
  if (dialect) *dialect = 0;
  while (len > 0 && (line[len - 1] == '\r' || line[len - 1] == '\n')) len--;
  if (len == 0) return 3;
  const string_view s(line, len);

  int order[4];
  size_t n = 0;
  bool mlsd_last = false;
  if (hint == QNFTPC_D_MLSD) {
    order[n++] = QNFTPC_D_MLSD;  // a body that came from MLSD is MLSD only
  } else {
    if (hint < QNFTPC_D_UNIX || hint > QNFTPC_D_EPLF) hint = 0;
    if (hint != 0) order[n++] = hint;
    if (hint != QNFTPC_D_EPLF && s[0] == '+')
      order[n++] = QNFTPC_D_EPLF;
    else if (hint != QNFTPC_D_DOS && looks_dos(s))
      order[n++] = QNFTPC_D_DOS;
    if (hint != QNFTPC_D_UNIX) order[n++] = QNFTPC_D_UNIX;
    mlsd_last = true;  // only when the line holds "=" and ";", checked late
  }

  for (size_t i = 0; i < n; i++) {  // at most 4 dialects
    const int rc = try_dialect(order[i], s, now, e);
    if (rc >= 0) {
      if (dialect) *dialect = order[i];
      return rc;
    }
    entry_reset(e);
  }
  if (mlsd_last && memchr(line, '=', len) && memchr(line, ';', len)) {
    const int rc = parse_mlsd(s, e);
    if (rc >= 0) {
      if (dialect) *dialect = QNFTPC_D_MLSD;
      return rc;
    }
    entry_reset(e);
  }
  return -1;
}

// ---- bodies ----

void qnftpc_entry_free(qnftpc_entry *e) {
  if (e == nullptr) return;
  free(e->raw);
  free(e->link);
  e->raw = nullptr;
  e->link = nullptr;
}

void qnftpc_entries_free(qnftpc_entries *es) {
  if (es == nullptr) return;
  for (size_t i = 0; i < es->n; i++) qnftpc_entry_free(&es->v[i]);
  free(es->v);
  es->v = nullptr;
  es->n = 0;
  es->cap = 0;
}

namespace {

// One line of a body (line feed removed), into bp's entries. Returns 0, or
// -5 with bp's message after a failure that ends the body.
int body_line(qnftpc_body_parser *bp, const char *line, size_t n) {
  qnftpc_entries *out = bp->out;
  while (n > 0 && line[n - 1] == '\r') n--;
  if (is_blank_line(line, n)) return 0;
  bp->nonblank++;
  if (n > k_max_line) {
    count_reject(out, &bp->rejected);
    return 0;
  }
  // A dialect once seen leads for the lines after it; MLSD is left out
  // so that an MLSD body without the caller's hint stays auto-detected.
  int h = bp->hint;
  if (h == 0 && out->dialect >= QNFTPC_D_UNIX && out->dialect <= QNFTPC_D_EPLF)
    h = out->dialect;
  qnftpc_entry e;
  int d = 0;
  const int rc = qnftpc_parse_line(line, n, h, bp->now, &e, &d);
  if (rc < 0) {
    count_reject(out, &bp->rejected);
    return 0;
  }
  bp->accepted++;
  if (rc == 3) {
    qnftpc_entry_free(&e);
    return 0;
  }
  if (out->dialect == 0) out->dialect = d;
  if ((bp->items ? bp->items->given : out->n) >= k_max_entries) {
    qnftpc_entry_free(&e);
    say(bp->msg, sizeof bp->msg, "listing has more than %u entries",
        unsigned(k_max_entries));
    return QNRCH_E_PROTOCOL;
  }
  if (bp->items) {
    // Straight into the JSON: the entry's strings live only this long.
    const int rc2 = qnftpc_items_add(bp->items, &e);
    qnftpc_entry_free(&e);
    if (rc2 != 0) {
      say(bp->msg, sizeof bp->msg, "out of memory");
      return QNRCH_E_PROTOCOL;
    }
    return 0;
  }
  if (out->n == out->cap) {
    // Capacity stays below 2^18 entries here, so the product cannot wrap.
    const size_t cap = out->cap ? out->cap * 2 : k_first_cap;
    void *v = realloc(out->v, cap * sizeof(qnftpc_entry));
    if (v == nullptr) {
      qnftpc_entry_free(&e);
      say(bp->msg, sizeof bp->msg, "out of memory");
      return QNRCH_E_PROTOCOL;
    }
    out->v = static_cast<qnftpc_entry *>(v);
    out->cap = cap;
  }
  out->v[out->n++] = e;
  return 0;
}

// Adds n bytes to the unfinished line. Only its first k_max_line bytes are
// kept: a longer line is never parsed, so past them only what decides its
// fate is followed, its length without the CRs that end it and whether it
// is blank. A line as long as the whole body then costs no copy of it.
int carry_add(qnftpc_body_parser *bp, const char *p, size_t n) {
  for (size_t i = 0; i < n; i++) {  // a piece holds one unfinished line
    if (p[i] == '\r') {
      bp->cr_run++;
      continue;
    }
    if (bp->cr_run > 0) bp->cr_inside = 1;  // a CR that stays in the line
    bp->cr_run = 0;
    if (!is_blank(p[i])) bp->solid = 1;
  }
  bp->line_len += n;
  const size_t room = k_max_line - bp->carry.n;  // carry.n <= k_max_line
  const size_t keep = n < room ? n : room;
  if (keep > 0 && qnftpc_buf_add(&bp->carry, p, keep) != 0) return -1;
  return 0;
}

// The unfinished line, now ended, as body_line would take it whole.
int carry_line(qnftpc_body_parser *bp) {
  int rc = 0;
  if (bp->line_len <= k_max_line) {
    rc = body_line(bp, bp->carry.p, bp->carry.n);
  } else if (bp->solid || bp->cr_inside) {  // blank lines are skipped
    const size_t len = bp->line_len - bp->cr_run;
    if (len <= k_max_line) {
      rc = body_line(bp, bp->carry.p, len);  // all of it was kept
    } else {
      bp->nonblank++;
      count_reject(bp->out, &bp->rejected);
    }
  }
  bp->carry.n = 0;
  bp->line_len = bp->cr_run = 0;
  bp->solid = bp->cr_inside = 0;
  return rc;
}

// The whole lines of p[0, n) go to body_line; the unfinished last one
// waits in bp's carry (or, with keep_tail false, is a line too).
int body_lines(qnftpc_body_parser *bp, const char *p, size_t n,
               bool keep_tail) {
  const char *const end = p + n;
  while (p < end && bp->rc == 0) {  // each pass consumes one line
    const char *lf =
        static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
    if (!lf && keep_tail) {
      if (carry_add(bp, p, size_t(end - p)) != 0) return -1;
      return 0;
    }
    bp->rc = body_line(bp, p, size_t((lf ? lf : end) - p));
    p = lf ? lf + 1 : end;
  }
  return 0;
}

}  // namespace

void qnftpc_body_begin(qnftpc_body_parser *bp, int hint, int64_t now,
                       qnftpc_entries *out) {
  qnftpc_buf_free(&bp->carry);
  *bp = {};
  bp->out = out;
  bp->hint = hint;
  bp->now = now;
  out->rejected = 0;
  out->dialect = 0;
}

int qnftpc_body_feed(qnftpc_body_parser *bp, const char *p, size_t n) {
  if (n == 0) return 0;
  bp->bytes += n;
  bp->last = p[n - 1];
  if (bp->rc != 0) return 0;  // after a failure: only counted
  if (bp->line_len > 0) {
    // The line begun in an earlier piece ends at the first line feed.
    const char *lf = static_cast<const char *>(memchr(p, '\n', n));
    size_t head = lf ? size_t(lf - p) : n;
    if (carry_add(bp, p, head) != 0) return -1;
    if (!lf) return 0;
    bp->rc = carry_line(bp);
    p += head + 1;
    n -= head + 1;
  }
  return body_lines(bp, p, n, true);
}

int qnftpc_body_end(qnftpc_body_parser *bp, char *msg, size_t mn) {
  if (bp->rc == 0 && bp->line_len > 0) bp->rc = carry_line(bp);
  if (bp->rc != 0) {
    say(msg, mn, "%s", bp->msg);
    return bp->rc;
  }
  if (bp->nonblank > 0 && bp->accepted == 0) {
    say(msg, mn, "listing is in no known dialect (%lu line%s rejected)",
        static_cast<unsigned long>(bp->nonblank), bp->nonblank == 1 ? "" : "s");
    return QNRCH_E_PROTOCOL;
  }
  return 0;
}

void qnftpc_body_free(qnftpc_body_parser *bp) { qnftpc_buf_free(&bp->carry); }

int qnftpc_parse_body(const char *body, size_t len, int hint, int64_t now,
                      qnftpc_entries *out, char *msg, size_t mn) {
  qnftpc_body_parser bp = {};
  qnftpc_body_begin(&bp, hint, now, out);
  body_lines(&bp, body, len, false);  // no carry: cannot fail
  return qnftpc_body_end(&bp, msg, mn);
}

int qnftpc_hidden(const char *raw) {
  return raw != nullptr && (raw[0] == '.' || raw[0] == '$' || raw[0] == '@');
}

const char *qnftpc_dialect_name(int d) {
  switch (d) {
    case QNFTPC_D_UNIX:
      return "unix";
    case QNFTPC_D_DOS:
      return "dos";
    case QNFTPC_D_EPLF:
      return "eplf";
    case QNFTPC_D_MLSD:
      return "mlsd";
    default:
      return "none";
  }
}
