// Listing parser throughput: whole bodies of 100,000 lines in each dialect
// (bytes/s), Unix listings with localized dates too, the JSON of those
// entries (items/s), and bodies fed in pieces straight into item JSON, as
// a listing does (bytes/s).
#include <benchmark/benchmark.h>
#include <stdarg.h>
#include <stdio.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "qnftpc_internal.h"

namespace {

// Builds synthetic directory listings in memory and times how fast the parser turns them into
// entries and JSON. Each *_body function makes one dialect's text, drawing field values from
// mix(i), so a run can be compared with an earlier one. The BM_ functions keep their body in a
// function-local static, built on the first call and outside the timed loop, then hand it to
// parse_bench or items_bench. BM_entry_json parses once and times only the JSON step. Each body
// holds exactly k_lines lines, header lines included, and parse_bench relies on that for its
// line_bytes figure.
constexpr size_t k_lines = 100000;
// 2026-12-22 13:00 UTC, so that year-less dates have a fixed year.
constexpr int64_t k_now = 1797944400;

const char *const k_months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Deterministic, varied field values (no two lines alike).
uint64_t mix(uint64_t x) {
  // An xor with its own shifted value and a multiplication by an odd number are both reversible
  // modulo 2^64, so distinct inputs give distinct results. mix(0) is 0, and mix(1) is
  // 0xff51afd792fd5b26. The callers cut their fields from different shifts of the one result.
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return x;
}

// The attribute has the compiler check the arguments from the third on against the format string,
// which it would not do for an ordinary variadic function. It sits on a separate declaration
// because GCC does not accept it on a definition.
void add(std::string *s, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
void add(std::string *s, const char *fmt, ...) {
  // A formatted line has to stay below 512 bytes: vsnprintf returns the length of the full text,
  // not of what fitted, and append takes that many bytes from this buffer.
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  s->append(line, size_t(n));
}

// What vsftpd, proftpd and pure-ftpd send: a mix of files, folders and
// links, recent (time) and old (year) dates, names with spaces.
std::string unix_body() {
  std::string s = "total 123456\r\n";
  // Starts at 1 because the "total" line counts as one of the k_lines lines. For i = 1 the value
  // from mix is even, so the date shows a year, and the fields come out as Jul 12 2005, a file of
  // 194223407 bytes.
  for (size_t i = 1; i < k_lines; i++) {
    const uint64_t r = mix(i);
    const char *month = k_months[r % 12];
    // Days stop at 28, so the date exists in whichever month was drawn.
    const int day = int(1 + (r >> 8) % 28);
    const long long size = (long long)(r >> 20) % 400000000;
    char when[16];
    // Bit 0 picks time or year. As 12 is even, r % 12 has the same lowest bit, so times go with
    // Feb, Apr, Jun, Aug, Oct and Dec and years with the other six. The year gets a leading space
    // to be five characters wide like "10:30".
    if (r & 1)
      snprintf(when, sizeof when, "%02d:%02d", int((r >> 40) % 24),
               int((r >> 48) % 60));
    else
      snprintf(when, sizeof when, " %d", 2000 + int((r >> 40) % 26));
    // Out of ten values, one gives a folder, one a link and eight a file. The index in the name
    // has five digits up to 99999, so names of one kind stay equally long.
    switch ((r >> 4) % 10) {
      case 0:
        add(&s,
            "drwxr-xr-x    2 1000     1000         4096 %s %2d %5s Album "
            "%05zu\r\n",
            month, day, when, i);
        break;
      case 1:
        add(&s,
            "lrwxrwxrwx    1 1000     1000           24 %s %2d %5s latest "
            "%05zu -> Album %05zu/Track 01.flac\r\n",
            month, day, when, i, i);
        break;
      default:
        add(&s,
            "-rw-r--r--    1 1000     1000     %12lld %s %2d %5s %05zu - Some "
            "Artist - A Song Title.mp3\r\n",
            size, month, day, when, i);
    }
  }
  return s;
}

// The date as ls writes it under other languages, one language per line
// in turn: month names, day-first orders, CJK units, "10.30" times and
// Polish numbers. recent: the time, else the year.
std::string local_date(size_t lang, int mo, int day, int year, int h, int mi,
                       bool recent) {
  static const char *const k_de[] = {"Jan", "Feb", "M\xC3\xA4r", "Apr",
                                     "Mai", "Jun", "Jul",        "Aug",
                                     "Sep", "Okt", "Nov",        "Dez"};
  // Short names are padded with spaces to five columns. The last literal is split because a hex
  // escape takes in as many hex digits as follow: joined, the "c" after \xA9 would become part of
  // the escape.
  static const char *const k_fr[] = {"janv.",
                                     "f\xC3\xA9vr.",
                                     "mars ",
                                     "avril",
                                     "mai  ",
                                     "juin ",
                                     "juil.",
                                     "ao\xC3\xBBt ",
                                     "sept.",
                                     "oct. ",
                                     "nov. ",
                                     "d\xC3\xA9"
                                     "c. "};
  static const char *const k_it[] = {"gen", "feb", "mar", "apr", "mag", "giu",
                                     "lug", "ago", "set", "ott", "nov", "dic"};
  static const char *const k_ru[] = {
      "\xD1\x8F\xD0\xBD\xD0\xB2", "\xD1\x84\xD0\xB5\xD0\xB2",
      "\xD0\xBC\xD0\xB0\xD1\x80", "\xD0\xB0\xD0\xBF\xD1\x80",
      "\xD0\xBC\xD0\xB0\xD1\x8F", "\xD0\xB8\xD1\x8E\xD0\xBD",
      "\xD0\xB8\xD1\x8E\xD0\xBB", "\xD0\xB0\xD0\xB2\xD0\xB3",
      "\xD1\x81\xD0\xB5\xD0\xBD", "\xD0\xBE\xD0\xBA\xD1\x82",
      "\xD0\xBD\xD0\xBE\xD1\x8F", "\xD0\xB4\xD0\xB5\xD0\xBA"};
  // yue, yue_m and ri follow the year, month and day number in case 5, and nyeon, wol and il do so
  // in case 6. Case 4 uses yue_m alone.
  const char *const yue = "\xE5\xB9\xB4", *const yue_m = "\xE6\x9C\x88",
                    *const ri = "\xE6\x97\xA5";
  const char *const nyeon = "\xEB\x85\x84", *const wol = "\xEC\x9B\x94",
                    *const il = "\xEC\x9D\xBC";
  char t[16], out[64];
  // t is five characters wide in both forms. Cases 0, 5, 6 and the default use it only for recent
  // dates and print the year themselves, since there it stands elsewhere or without the leading
  // space.
  if (recent)
    snprintf(t, sizeof t, "%02d:%02d", h, mi);
  else
    snprintf(t, sizeof t, " %d", year);
  switch (lang % 8) {
    case 0:  // " 5. Mär 2019 " and "20. Dez 10:30"
      // Both forms fill 13 columns: the year's trailing space makes up for the time being one
      // character longer.
      if (recent)
        snprintf(out, sizeof out, "%2d. %s %s", day, k_de[mo - 1], t);
      else
        snprintf(out, sizeof out, "%2d. %s %d ", day, k_de[mo - 1], year);
      break;
    case 1:
      // With mo 7, day 12 and year 2005 this gives "12 juil.  2005".
      snprintf(out, sizeof out, "%2d %s %5s", day, k_fr[mo - 1], t);
      break;
    case 2:
      // Overwrites the colon form of the time. An old date keeps the year already in t.
      if (recent) snprintf(t, sizeof t, "%02d.%02d", h, mi);
      snprintf(out, sizeof out, "%2d %s %5s", day, k_it[mo - 1], t);
      break;
    case 3:
      snprintf(out, sizeof out, "%s %2d %5s", k_ru[mo - 1], day, t);
      break;
    case 4:
      snprintf(out, sizeof out, "%2d%s %2d %5s", mo, yue_m, day, t);
      break;
    case 5:
      // Counting a unit character as two columns, both forms are 14 wide, so the names after them
      // line up. Case 6 does the same at 16.
      if (recent)
        snprintf(out, sizeof out, "%2d%s%2d%s %s", mo, yue_m, day, ri, t);
      else
        snprintf(out, sizeof out, "%d%s%2d%s%2d%s", year, yue, mo, yue_m, day,
                 ri);
      break;
    case 6:
      if (recent)
        snprintf(out, sizeof out, "%2d%s %2d%s  %s", mo, wol, day, il, t);
      else
        snprintf(out, sizeof out, "%d%s %2d%s %2d%s", year, nyeon, mo, wol, day,
                 il);
      break;
    default:
      // Reached for lang % 8 == 7. "03-05 10:30" and "2019-03-05 " are both 11 characters.
      if (recent)
        snprintf(out, sizeof out, "%02d-%02d %s", mo, day, t);
      else
        snprintf(out, sizeof out, "%d-%02d-%02d ", year, mo, day);
  }
  return out;
}

// unix_body's entries with the dates of local_date.
std::string local_body() {
  std::string s = "insgesamt 123456\r\n";
  for (size_t i = 1; i < k_lines; i++) {
    const uint64_t r = mix(i);
    const std::string when = local_date(
        i, int(1 + r % 12), int(1 + (r >> 8) % 28), 2000 + int((r >> 40) % 26),
        int((r >> 40) % 24), int((r >> 48) % 60), r & 1);
    const long long size = (long long)(r >> 20) % 400000000;
    switch ((r >> 4) % 10) {
      case 0:
        add(&s, "drwxr-xr-x    2 1000     1000         4096 %s Album %05zu\r\n",
            when.c_str(), i);
        break;
      case 1:
        add(&s,
            "lrwxrwxrwx    1 1000     1000           24 %s latest %05zu -> "
            "Album %05zu/Track 01.flac\r\n",
            when.c_str(), i, i);
        break;
      default:
        add(&s,
            "-rw-r--r--    1 1000     1000     %12lld %s %05zu - Some Artist - "
            "A Song Title.mp3\r\n",
            size, when.c_str(), i);
    }
  }
  return s;
}

// IIS: "07-04-23  07:35PM       <DIR>          Sub Folder"
std::string dos_body() {
  std::string s;
  // There is no header line, so the count starts at 0. mix(0) is 0, which makes the first line a
  // folder dated "01-01-00  01:00AM" and named "Album 00000".
  for (size_t i = 0; i < k_lines; i++) {
    const uint64_t r = mix(i);
    const int mo = int(1 + r % 12), d = int(1 + (r >> 8) % 28);
    // The hour runs from 1 to 12, as a 12-hour clock needs; AM or PM comes from a separate bit.
    const int yy = int((r >> 16) % 100), h = int(1 + (r >> 24) % 12),
              mi = int((r >> 32) % 60);
    const char *ap = (r >> 40) & 1 ? "PM" : "AM";
    if ((r >> 4) % 10 == 0)
      add(&s,
          "%02d-%02d-%02d  %02d:%02d%s       <DIR>          Album %05zu\r\n",
          mo, d, yy, h, mi, ap, i);
    else
      add(&s,
          "%02d-%02d-%02d  %02d:%02d%s %17lld %05zu - Some Artist - A Song "
          "Title.mp3\r\n",
          mo, d, yy, h, mi, ap, (long long)(r >> 20) % 400000000, i);
  }
  return s;
}

// EPLF lines: a plus sign, facts separated by commas, then a tab and the name. A "/" marks a
// folder, and "r" with a size marks a file. The index is the second half of the identifier, so no
// two entries share one.
std::string eplf_body() {
  std::string s;
  for (size_t i = 0; i < k_lines; i++) {
    const uint64_t r = mix(i);
    // Unix seconds from 1000000000 to 1699999999, which all lie before k_now.
    const long long m = 1000000000 + (long long)(r % 700000000);
    if ((r >> 4) % 10 == 0)
      add(&s, "+i%llu.%zu,m%lld,/,\tAlbum %05zu\r\n",
          (unsigned long long)(r >> 32), i, m, i);
    else
      add(&s,
          "+i%llu.%zu,m%lld,r,s%lld,\t%05zu - Some Artist - A Song "
          "Title.mp3\r\n",
          (unsigned long long)(r >> 32), i, m, (long long)(r >> 20) % 400000000,
          i);
  }
  return s;
}

// proftpd's facts, the longest lines of the four.
std::string mlsd_body() {
  std::string s =
      "modify=20261222113954;perm=flcdmpe;type=cdir;unique=FE00UA722C1; .\r\n"
      "modify=20261222113954;perm=flcdmpe;type=pdir;unique=FE00UA722C0; ..\r\n";
  // The cdir and pdir lines above are the first two of the k_lines lines.
  for (size_t i = 2; i < k_lines; i++) {
    const uint64_t r = mix(i);
    char modify[32];
    // Fourteen digits, YYYYMMDDHHMMSS, with the day again held to 28.
    snprintf(modify, sizeof modify, "%04d%02d%02d%02d%02d%02d",
             2000 + int(r % 26), int(1 + (r >> 8) % 12),
             int(1 + (r >> 12) % 28), int((r >> 16) % 24), int((r >> 24) % 60),
             int((r >> 32) % 60));
    if ((r >> 4) % 10 == 0)
      add(&s,
          "modify=%s;perm=flcdmpe;type=dir;unique=FE00U%llX;UNIX.group=1000;"
          "UNIX.mode=0755;UNIX.owner=1000; Album %05zu\r\n",
          modify, (unsigned long long)(r >> 24), i);
    else
      add(&s,
          "modify=%s;perm=adfrw;size=%lld;type=file;unique=FE00U%llX;UNIX."
          "group=1000;UNIX.mode=0644;UNIX.owner=1000; %05zu - Some Artist - A "
          "Song Title.mp3\r\n",
          modify, (long long)(r >> 20) % 400000000,
          (unsigned long long)(r >> 24), i);
  }
  return s;
}

// Times whole parses of body. hint goes to qnftpc_parse_body unchanged: 4 for the MLSD run that
// states its dialect, 0 in the others.
void parse_bench(benchmark::State &state, const std::string &body, int hint) {
  char msg[512];
  size_t n = 0;
  for (auto _ : state) {
    // Made anew in each pass, so a parse starts from an empty list, and setting up and dropping
    // that list is part of the time.
    qnftpc::entries_guard g;
    if (qnftpc_parse_body(body.data(), body.size(), hint, k_now, g.get(), msg,
                          sizeof msg) != 0) {
      state.SkipWithError(msg);
      // SkipWithError does not end a range-for loop by itself, so the break is needed.
      break;
    }
    // Copied out because g is gone when the pass ends, while the counter is set after the loop.
    n = g.get()->n;
    benchmark::DoNotOptimize(g.get()->v);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
  state.counters["entries"] = double(n);
  state.counters["line_bytes"] = double(body.size()) / double(k_lines);
}

void BM_parse_unix(benchmark::State &state) {
  static const std::string body = unix_body();
  parse_bench(state, body, 0);
}
// The localized reading runs only after the English one has failed.
void BM_parse_unix_localized(benchmark::State &state) {
  static const std::string body = local_body();
  parse_bench(state, body, 0);
}
void BM_parse_dos(benchmark::State &state) {
  static const std::string body = dos_body();
  parse_bench(state, body, 0);
}
void BM_parse_eplf(benchmark::State &state) {
  static const std::string body = eplf_body();
  parse_bench(state, body, 0);
}
// Parses the same text as BM_parse_mlsd_hint4, so the gap between the two results is the effect of
// the hint.
void BM_parse_mlsd_hint0(benchmark::State &state) {
  static const std::string body = mlsd_body();
  parse_bench(state, body, 0);
}
// What the engine does for a body that came from MLSD.
void BM_parse_mlsd_hint4(benchmark::State &state) {
  static const std::string body = mlsd_body();
  parse_bench(state, body, 4);
}

// The item objects of the Unix listing, as a folder list builds them.
void BM_entry_json(benchmark::State &state) {
  static const std::string body = unix_body();
  qnftpc::entries_guard g;
  char msg[512];
  if (qnftpc_parse_body(body.data(), body.size(), 0, k_now, g.get(), msg,
                        sizeof msg) != 0) {
    state.SkipWithError(msg);
    return;
  }
  const qnftpc_entries *es = g.get();
  // The paths are joined before timing starts, which keeps string building out of the figures. g
  // has to live through the loop, as the entries are read from it there.
  std::vector<std::string> paths;
  paths.reserve(es->n);
  for (size_t i = 0; i < es->n; i++)
    paths.push_back(std::string("/Music/Collection/") + es->v[i].raw);
  qnftpc::buf_guard b;
  for (auto _ : state) {
    // Rewinds the text but leaves the buffer in place, so a pass writes over the one before. It
    // also means that n after the loop is the size of a single pass, which json_bytes divides by
    // the number of entries.
    b.get()->n = 0;
    for (size_t i = 0; i < es->n; i++) {
      if (qnftpc_entry_json(b.get(), &es->v[i], paths[i].c_str(),
                            "ftp.example.com", 21) != 0) {
        state.SkipWithError("out of memory");
        return;
      }
    }
    benchmark::DoNotOptimize(b.get()->p);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(es->n));
  state.counters["json_bytes"] = double(b.get()->n) / double(es->n);
}

// What a listing does with its body: pieces of 16 KiB parsed and written
// straight into item JSON, one text for the whole folder.
void items_bench(benchmark::State &state, const std::string &body, int hint) {
  char msg[512];
  size_t json = 0;
  for (auto _ : state) {
    // Unlike in BM_entry_json, the output starts empty in each pass, so growing it is timed. w is
    // given this buffer and is declared after it, so w is destroyed first.
    qnftpc::buf_guard out;
    qnftpc::items_guard w;
    qnftpc_entries counts = {};
    qnftpc_body_parser bp = {};
    if (qnftpc_items_begin(&w.w, out.get(), "/Music/Collection",
                           "ftp.example.com", 21, 0, 0, 0) != 0) {
      state.SkipWithError("out of memory");
      break;
    }
    // The order matters: begin the parser, attach the item writer, then feed, so that the writer
    // is in place before the first piece arrives.
    qnftpc_body_begin(&bp, hint, k_now, &counts);
    bp.items = &w.w;
    // Pieces end wherever 16384 bytes run out, often inside a line, so the parser has to carry the
    // rest over. A 40000-byte body would go in as 16384, 16384 and 7232 bytes.
    for (size_t at = 0; at < body.size(); at += 16384)
      qnftpc_body_feed(&bp, body.data() + at,
                       std::min<size_t>(16384, body.size() - at));
    const int rc = qnftpc_body_end(&bp, msg, sizeof msg);
    // Runs whether or not the parse succeeded, before either way out of the pass. qnftpc_items_end
    // is called only when rc is 0.
    qnftpc_body_free(&bp);
    if (rc != 0 || qnftpc_items_end(&w.w) != 0) {
      state.SkipWithError(msg);
      break;
    }
    json = out.b.n;
    benchmark::DoNotOptimize(out.b.p);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
  // The size of the whole folder's text, not bytes per entry as in BM_entry_json.
  state.counters["json_bytes"] = double(json);
}

void BM_items_unix(benchmark::State &state) {
  static const std::string body = unix_body();
  items_bench(state, body, 0);
}
// Passes hint 4, as BM_parse_mlsd_hint4 does.
void BM_items_mlsd(benchmark::State &state) {
  static const std::string body = mlsd_body();
  items_bench(state, body, 4);
}

}  // namespace

BENCHMARK(BM_parse_unix)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_parse_unix_localized)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_parse_dos)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_parse_eplf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_parse_mlsd_hint0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_parse_mlsd_hint4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_entry_json)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_items_unix)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_items_mlsd)->Unit(benchmark::kMillisecond);

// Expands to main, so it has to stand outside the unnamed namespace. The benchmarks run in the
// order registered above.
BENCHMARK_MAIN();
