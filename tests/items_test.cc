// An entry's JSON and the items writer of a whole listing: exact texts, any
// name giving valid JSON, held links back in their place, and a body fed
// straight into items giving what its entries give.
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

// ---- entry JSON ----

struct json_case {
  const char *what;
  qnftpc_entry e;
  const char *path_raw;
  int port;
  const char *json;
};

TEST(EntryJson, ExactText) {
  char name_q[] = "a\"b\001c\td\\";
  char gbk[] = "\xC4\xE3";
  char file[] = "a b.mp3", live[] = "Live", latest[] = "latest";
  char target[] = "dir/a -> b", broken[] = "x";
  const json_case k_cases[] = {
      {"file",
       {file, nullptr, 0, 0, 1234567, 1700000000},
       "/Music/a b.mp3",
       21,
       "{\"name\":\"a b.mp3\",\"path\":\"/Music/a b.mp3\",\"folder\":false,"
       "\"kind\":\"file\",\"size\":1234567,\"mtime_ms\":1700000000000,"
       "\"mtime_unix\":1700000000,\"id\":\"d4892d7ba8b6d445\"}"},
      {"folder",
       {live, nullptr, 1, 1, -1, 1551744000},
       "/Music/Live",
       21,
       "{\"name\":\"Live\",\"path\":\"/Music/Live\",\"folder\":true,"
       "\"kind\":\"dir\",\"size\":-1,\"mtime_ms\":1551744000000,"
       "\"mtime_unix\":1551744000,\"id\":\"9543f92d44b2703e\"}"},
      // The port is part of the identifier.
      {"folder on 2121",
       {live, nullptr, 1, 1, -1, 0},
       "/Music/Live",
       2121,
       "{\"name\":\"Live\",\"path\":\"/Music/Live\",\"folder\":true,"
       "\"kind\":\"dir\",\"size\":-1,\"mtime_ms\":0,\"mtime_unix\":0,"
       "\"id\":\"26dab51ce68328b3\"}"},
      {"link",
       {latest, target, 2, 0, -1, -1},
       "/Music/latest",
       21,
       "{\"name\":\"latest\",\"path\":\"/Music/latest\",\"folder\":false,"
       "\"kind\":\"link\",\"size\":-1,\"mtime_ms\":-1,\"mtime_unix\":-1,"
       "\"link_target\":\"dir/a -> b\",\"id\":\"4571dfab098b742f\"}"},
      // A probed link that turned out to be a folder; no path: no id.
      {"link, no path",
       {broken, nullptr, 2, 1, -1, 0},
       nullptr,
       21,
       "{\"name\":\"x\",\"folder\":true,\"kind\":\"link\",\"size\":-1,"
       "\"mtime_ms\":0,\"mtime_unix\":0}"},
      // Before 1970 there are no milliseconds, but the seconds stay.
      {"old",
       {broken, nullptr, 0, 0, 0, -86400},
       nullptr,
       21,
       "{\"name\":\"x\",\"folder\":false,\"kind\":\"file\",\"size\":0,"
       "\"mtime_ms\":-1,\"mtime_unix\":-86400}"},
      {"quote and controls",
       {name_q, nullptr, 0, 0, 1, -1},
       nullptr,
       21,
       "{\"name\":\"a\\\"b\\u0001c\\td\\\\\",\"folder\":false,"
       "\"kind\":\"file\",\"size\":1,\"mtime_ms\":-1,\"mtime_unix\":-1}"},
      // GBK: shown decoded (U+4F60), carried escaped (U+EFC4 U+EFE3), and
      // identified by the raw bytes.
      {"gbk",
       {gbk, nullptr, 0, 0, 2, -1},
       "/d/\xC4\xE3",
       21,
       "{\"name\":\"\xE4\xBD\xA0\",\"path\":\"/d/\xEE\xBF\x84\xEE\xBF\xA3\","
       "\"folder\":false,\"kind\":\"file\",\"size\":2,\"mtime_ms\":-1,"
       "\"mtime_unix\":-1,\"id\":\"a1588abe47bcd90c\"}"},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.what);
    qnftpc::buf_guard b;
    ASSERT_EQ(0, qnftpc_entry_json(b.get(), &c.e, c.path_raw, "FTP.Example.com",
                                   c.port));
    EXPECT_STREQ(c.json, b.c_str());
  }
}

// The members are written without printf; every number must still read
// as "%lld" writes it, at the limits too.
TEST(EntryJson, NumbersReadAsPrintfWritesThem) {
  const int64_t k_max = std::numeric_limits<int64_t>::max();
  const struct {
    int64_t size, mtime;
  } k_cases[] = {
      {0, 0},          {1, 1},
      {9, 9},          {10, 10},
      {-1, -1},        {k_max, 253402300799},  // the last second of 9999
      {1000000, 1999}, {k_max - 1, 100},
  };
  char raw[] = "n";
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.size);
    const qnftpc_entry e = {raw, nullptr, 0, 0, c.size, c.mtime};
    qnftpc::buf_guard b;
    ASSERT_EQ(0, qnftpc_entry_json(b.get(), &e, nullptr, nullptr, 0));
    char want[256];
    snprintf(want, sizeof want,
             "{\"name\":\"n\",\"folder\":false,\"kind\":\"file\","
             "\"size\":%lld,\"mtime_ms\":%lld,\"mtime_unix\":%lld}",
             (long long)c.size, c.mtime < 0 ? -1LL : (long long)c.mtime * 1000,
             (long long)c.mtime);
    EXPECT_STREQ(want, b.c_str());
  }
}

TEST(EntryJson, AppendsToWhatIsThere) {
  qnftpc::buf_guard b;
  ASSERT_EQ(0, qnftpc_buf_adds(b.get(), "{\"items\":["));
  char raw[] = "a";
  const qnftpc_entry e = {raw, nullptr, 0, 0, 1, -1};
  ASSERT_EQ(0, qnftpc_entry_json(b.get(), &e, nullptr, nullptr, 0));
  EXPECT_STREQ(
      "{\"items\":[{\"name\":\"a\",\"folder\":false,\"kind\":\"file\","
      "\"size\":1,\"mtime_ms\":-1,\"mtime_unix\":-1}",
      b.c_str());
}

// Whatever bytes a server sends, the object is valid JSON and the path
// leads back to the raw bytes.
TEST(EntryJson, AnyNameGivesValidJson) {
  const char *const k_names[] = {
      "\xFF\xFE",
      "caf\xE9",
      "\xC4\xE3\xFF",
      "\x1b[31mred",
      "a\x7f"
      "b",
      "\xED\xA0\x80",   // an encoded surrogate
      "AC\\DC.flac",    // a backslash is a byte, not a separator
      "x\xEE\xBE\x81",  // U+EF81 in a UTF-8 name, not the byte 0x81
      "\xEE\xBD\x9C\xFF",
  };
  for (const char *raw : k_names) {
    SCOPED_TRACE(raw);
    std::string listing = std::string("+r,s1\t") + raw + "\n";
    body bd;
    parse_body(listing, 0, &bd);
    ASSERT_EQ(0, bd.rc);
    ASSERT_EQ(1u, bd.es()->n);
    const std::string path = std::string("/x/") + raw;
    qnftpc::buf_guard b;
    ASSERT_EQ(
        0, qnftpc_entry_json(b.get(), &bd.es()->v[0], path.c_str(), "h", 21));
    yyjson_doc *doc = yyjson_read(b.c_str(), b.b.n, 0);
    ASSERT_NE(nullptr, doc) << b.c_str();
    yyjson_val *p = yyjson_obj_get(yyjson_doc_get_root(doc), "path");
    ASSERT_TRUE(yyjson_is_str(p));
    char msg[256];
    qnftpc::c_ptr<char> back(
        qnftpc_path_unescape(yyjson_get_str(p), msg, sizeof msg));
    yyjson_doc_free(doc);
    ASSERT_TRUE(back) << msg;
    EXPECT_EQ(path, back.get());
  }
}

// ---- item JSON of a whole listing ----

// One entry of a test listing, its strings owned.
struct item_case {
  std::string raw;
  const char *link;  // NULL: none
  int32_t kind, folder;
  int64_t size, mtime;
};

qnftpc_entry entry_of(const item_case &c) {
  return qnftpc_entry{qnftpc_strdup(c.raw.c_str()),
                      c.link ? qnftpc_strdup(c.link) : nullptr,
                      c.kind,
                      c.folder,
                      c.size,
                      c.mtime};
}

// The items of a listing the long way: qnftpc_entry_json for each entry
// that is not removed (kind < 0), hidden ones left out or marked.
std::string items_by_entry_json(const std::vector<item_case> &es,
                                const char *dir, const char *host, int port,
                                bool mark_hidden, bool one_text) {
  std::string out;
  bool first = true;
  for (const item_case &c : es) {
    if (c.kind < 0 || (!mark_hidden && qnftpc_hidden(c.raw.c_str()))) continue;
    if (!first && !one_text) out += ",";
    first = false;
    qnftpc_entry e = entry_of(c);
    qnftpc::buf_guard path, b;
    EXPECT_EQ(0, qnftpc_path_join(path.get(), dir, e.raw));
    EXPECT_EQ(0, qnftpc_entry_json(b.get(), &e, path.c_str(), host, port));
    qnftpc_entry_free(&e);
    std::string one = b.c_str();
    if (mark_hidden && qnftpc_hidden(c.raw.c_str()))
      one.insert(one.size() - 1, ",\"hidden\":true");
    out += one;
    if (one_text) out.push_back('\0');
  }
  return out;
}

const std::vector<item_case> &mixed_entries() {
  static const std::vector<item_case> k_es = {
      {"song.flac", nullptr, 0, 0, 123456789, 1700000000},
      {"Live", nullptr, 1, 1, -1, -1},
      {".profile", nullptr, 0, 0, 5, 0},
      {"a\"b\\c\x01\td\r\ne", nullptr, 0, 0, 0, 1},
      {"long name with no escape in it at all, twenty-four+", nullptr, 0, 0, 7,
       2},
      {"\xC4\xE3", nullptr, 0, 0, 2, -1},  // GBK
      {"caf\xE9", nullptr, 0, 0, 3, -1},   // Latin-1
      {"latest", "dir/a -> b", 2, 0, -1, 5},
      {"bad target", "x\xFFy", 2, 0, -1, 6},
      {"$RECYCLE", nullptr, 1, 1, -1, -1},
      {"@eaDir", nullptr, 1, 1, -1, -1},
      {"\xE4\xBD\xA0\xE5\xA5\xBD \"quoted\"", nullptr, 0, 0, 9, 9},
      // UTF-8 names whose path strings differ from their bytes.
      {"AC\\DC.flac", nullptr, 0, 0, 4, 4},
      {"x\xEE\xBE\x81", nullptr, 0, 0, 5, 5},
  };
  return k_es;
}

// Feeds es to a writer begun with the given settings; returns its text.
std::string write_items(const std::vector<item_case> &es, const char *dir,
                        const char *host, int port, bool mark_hidden,
                        bool one_text, size_t hold, qnftpc_items *w,
                        qnftpc_buf *out) {
  EXPECT_EQ(0, qnftpc_items_begin(w, out, dir, host, port, mark_hidden,
                                  one_text, hold));
  for (const item_case &c : es) {
    qnftpc_entry e = entry_of(c);
    EXPECT_EQ(0, qnftpc_items_add(w, &e));
    qnftpc_entry_free(&e);
  }
  return std::string(out->p ? out->p : "", out->n);
}

// With one text per item, the writer's starts are where each begins.
void expect_starts(const qnftpc_items &w, const std::string &text) {
  std::vector<size_t> want;
  for (size_t at = 0; at < text.size(); at = text.find('\0', at) + 1)
    want.push_back(at);
  const size_t *p = reinterpret_cast<const size_t *>(w.starts.p);
  EXPECT_EQ(want, std::vector<size_t>(p, p + w.starts.n / sizeof(size_t)));
  EXPECT_EQ(want.size(), w.written);
}

// The one writer gives, byte for byte, what qnftpc_entry_json gives entry
// by entry, in every form: a JSON list or one text per item, hidden
// entries left out or marked, folders with or without a slash, with bytes
// to escape or not valid UTF-8.
TEST(Items, WriterGivesWhatEntryJsonGives) {
  const char *const k_dirs[] = {"/",       "/Music",        "/Music/",
                                "",        "/d\xC4\xE3",    "/say \"hi\"\\",
                                "/AC\\DC", "/x\xEE\xBE\x81"};
  for (const char *dir : k_dirs)
    for (int mark = 0; mark < 2; mark++)
      for (int one = 0; one < 2; one++) {
        SCOPED_TRACE(std::string("dir ") + dir + (mark ? ", marked" : "") +
                     (one ? ", one text each" : ""));
        qnftpc::buf_guard out;
        ASSERT_EQ(0, qnftpc_buf_adds(out.get(), "{\"items\":["));
        qnftpc::items_guard w;
        std::string got = write_items(mixed_entries(), dir, "NAS.local", 2121,
                                      mark, one, 0, &w.w, out.get());
        ASSERT_EQ(0, qnftpc_items_end(&w.w));
        got.assign(out.b.p, out.b.n);
        const std::string want = items_by_entry_json(
            mixed_entries(), dir, "NAS.local", 2121, mark, one);
        EXPECT_EQ("{\"items\":[" + want, got);
        EXPECT_EQ(mixed_entries().size(), w.w.given);
        if (one) {
          qnftpc::buf_guard bare;
          qnftpc::items_guard w2;
          write_items(mixed_entries(), dir, "NAS.local", 2121, mark, 1, 0,
                      &w2.w, bare.get());
          ASSERT_EQ(0, qnftpc_items_end(&w2.w));
          expect_starts(w2.w, want);
        }
      }
}

// Links held back for probing go back where they were listed, after
// probing changed them or removed them; only the first ones that are
// neither hidden nor carry CR or LF are held.
TEST(Items, HeldLinksGoBackInTheirPlace) {
  const item_case file = {"f", nullptr, 0, 0, 1, 1};
  const item_case link = {"l", "t", 2, 0, -1, 2};
  auto named = [](item_case c, const char *n) {
    c.raw = n;
    return c;
  };
  const struct {
    const char *what;
    std::vector<item_case> es;
  } k_lists[] = {
      {"links first", {named(link, "l1"), named(link, "l2"), file}},
      {"links last", {file, named(link, "l1"), named(link, "l2")}},
      {"links apart",
       {named(file, "a"), named(link, "l1"), named(file, "b"),
        named(link, "l2"), named(file, "c")}},
      {"only links", {named(link, "l1"), named(link, "l2")}},
      {"hidden and CR links are not held, nor the third",
       {named(link, ".h"), named(link, "c\rr"), named(link, "l1"), file,
        named(link, "l2"), named(link, "l3")}},
  };
  // What probing may make of the two held links.
  const struct {
    int32_t kind, folder;
    int64_t size;
  } k_outcomes[][2] = {
      {{2, 1, -1}, {2, 0, 77}},  // a folder, a file of 77 bytes
      {{-1, 0, -1}, {2, 1, -1}},
      {{-1, 0, -1}, {-1, 0, -1}},  // both point nowhere
  };
  for (const auto &l : k_lists)
    for (const auto &o : k_outcomes)
      for (int one = 0; one < 2; one++) {
        SCOPED_TRACE(std::string(l.what) + (one ? ", one text each" : ""));
        qnftpc::buf_guard out;
        qnftpc::items_guard w;
        write_items(l.es, "/d", "h", 21, false, one, 2, &w.w, out.get());
        ASSERT_EQ(2u, w.w.held.n);
        std::vector<item_case> want = l.es;
        size_t k = 0;
        for (item_case &c : want) {
          if (c.raw != "l1" && c.raw != "l2") continue;
          qnftpc_entry *h = &w.w.held.v[k];
          EXPECT_STREQ(c.raw.c_str(), h->raw);
          h->kind = c.kind = o[k].kind;
          h->folder = c.folder = o[k].folder;
          h->size = c.size = o[k].size;
          k++;
        }
        ASSERT_EQ(0, qnftpc_items_end(&w.w));
        const std::string text =
            items_by_entry_json(want, "/d", "h", 21, false, one);
        EXPECT_EQ(text, std::string(out.b.p ? out.b.p : "", out.b.n));
        if (one) expect_starts(w.w, text);
      }
}

// A body fed piece by piece into the writer gives the items of the whole
// body parsed into entries; a reset starts over; the entry limit and its
// message hold as for entries.
TEST(Items, BodyPiecesStraightIntoItems) {
  const std::string text =
      "total 8\r\n"
      "drwxr-xr-x 2 u g 4096 Jan  2  2020 sub\r\n"
      "-rw-r--r-- 1 u g 10 Mar  4 05:06 a b.txt\r\r\n"
      "garbage line\n"
      "-rw-r--r-- 1 u g 10 Mar  4 05:06 .hidden\n"
      "lrwxrwxrwx 1 u g 3 Jan  2  2020 l -> sub\n"
      "-rw-r--r-- 1 u g 7 Jan  2  2020 caf\xE9";  // no line feed
  body whole;
  parse_body(text, 0, &whole);
  ASSERT_EQ(0, whole.rc);
  std::vector<item_case> want;
  for (size_t i = 0; i < whole.es()->n; i++) {
    const qnftpc_entry &e = whole.es()->v[i];
    want.push_back({e.raw, e.link, e.kind, e.folder, e.size, e.mtime});
  }
  const std::string items =
      items_by_entry_json(want, "/x", "h", 21, false, false);
  for (size_t piece : {size_t(1), size_t(5), size_t(64), size_t(100000)}) {
    SCOPED_TRACE(piece);
    qnftpc::buf_guard out;
    qnftpc::items_guard w;
    ASSERT_EQ(0, qnftpc_items_begin(&w.w, out.get(), "/x", "h", 21, 0, 0, 0));
    qnftpc_entries counts = {};
    qnftpc_body_parser bp = {};
    for (int pass = 0; pass < 2; pass++) {  // the second after a reset
      qnftpc_items_reset(&w.w);
      qnftpc_body_begin(&bp, 0, k_now, &counts);
      bp.items = &w.w;
      for (size_t at = 0; at < text.size(); at += piece)
        ASSERT_EQ(0, qnftpc_body_feed(&bp, text.data() + at,
                                      std::min(piece, text.size() - at)));
      char msg[256] = "";
      ASSERT_EQ(0, qnftpc_body_end(&bp, msg, sizeof msg)) << msg;
    }
    qnftpc_body_free(&bp);
    ASSERT_EQ(0, qnftpc_items_end(&w.w));
    EXPECT_EQ(items, std::string(out.b.p, out.b.n));
    EXPECT_EQ(whole.es()->dialect, counts.dialect);
    EXPECT_EQ(whole.es()->rejected, counts.rejected);
    EXPECT_EQ(0u, counts.n);  // no entry kept
  }

  std::string many;
  for (int i = 0; i <= 100000; i++) many += "+r,\tf" + std::to_string(i) + "\n";
  qnftpc::buf_guard out;
  qnftpc::items_guard w;
  ASSERT_EQ(0, qnftpc_items_begin(&w.w, out.get(), "/", "h", 21, 0, 0, 0));
  qnftpc_entries counts = {};
  qnftpc_body_parser bp = {};
  qnftpc_body_begin(&bp, 0, k_now, &counts);
  bp.items = &w.w;
  ASSERT_EQ(0, qnftpc_body_feed(&bp, many.data(), many.size()));
  char msg[256] = "";
  EXPECT_EQ(QNRCH_E_PROTOCOL, qnftpc_body_end(&bp, msg, sizeof msg));
  qnftpc_body_free(&bp);
  EXPECT_STREQ("listing has more than 100000 entries", msg);
  EXPECT_EQ(100000u, w.w.given);
}

}  // namespace
