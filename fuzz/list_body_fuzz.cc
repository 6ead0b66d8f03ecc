// list_body_fuzz.cc: a whole listing body, as after LIST or MLSD, and the
// item JSON of every entry. Input: one byte choosing the hint and the clock,
// then the body.
#include <algorithm>

#include "fuzz_check.h"

namespace {

// The selector in LLVMFuzzerTestOneInput takes the first byte modulo 6, so its divisor must change
// with the length of this table. 9 lies outside the dialect codes 0 to 4 that the checks accept.
constexpr int k_hints[] = {0, 4, 1, 2, 3, 9};
constexpr int64_t k_nows[] = {1700000000, 951868800};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  int hint = k_hints[data[0] % 6];
  // Dividing by 6 first makes the clock independent of the hint, so bytes 0 to 11 cover all twelve
  // pairs. Byte 7 gives hint 4 (7 % 6 = 1) with the second clock (7 / 6 = 1).
  int64_t now = k_nows[(data[0] / 6) % 2];
  std::string_view body(reinterpret_cast<const char *>(data) + 1, size - 1);
  qnftpc::entries_guard es;
  char msg[512] = "";
  int rc = qnftpc_parse_body(body.data(), body.size(), hint, now, es.get(), msg,
                             sizeof msg);
  const qnftpc_entries &e = *es.get();
  fuzz::require(rc == 0 || rc == QNRCH_E_PROTOCOL, "body result", body);
  fuzz::require(e.rejected >= 0, "negative rejected count", body);
  fuzz::require(e.n <= e.cap && e.n <= 100000, "entry count", body);
  fuzz::require(e.dialect >= 0 && e.dialect <= 4, "body dialect", body);
  fuzz::require((e.n > 0) == (e.dialect != 0),
                "dialect set exactly with entries", body);
  fuzz::require(hint != 4 || e.dialect == 0 || e.dialect == 4,
                "hint 4 is exclusive to MLSD", body);
  if (rc != 0) {
    fuzz::require(msg[0] != '\0' && fuzz::utf8(msg), "failure message", msg);
  }
  for (size_t i = 0; i < e.n; ++i) {
    const qnftpc_entry &x = e.v[i];
    fuzz::require(x.kind >= 0 && x.kind <= 2, "entry kind out of range", body);
    fuzz::require_entry(x, x.kind);
    // The name must appear as one unbroken run of body bytes, so a name that was decoded or
    // altered on the way fails here.
    fuzz::require(body.find(x.raw) != body.npos, "name not in the body", body);
    qnftpc::buf_guard path;
    fuzz::require(qnftpc_path_join(path.get(), "/Music", x.raw) == 0, "join");
    fuzz::require_entry_json(x, path.c_str());
  }
  // The body fed in pieces straight into the items writer gives the items
  // that the entries give one by one, byte for byte.
  if (rc == 0) {
    std::string want;
    for (size_t i = 0; i < e.n; ++i) {
      const qnftpc_entry &x = e.v[i];
      // Hidden names get no item, so the streaming writer must drop the same ones or the two
      // strings differ.
      if (qnftpc_hidden(x.raw)) continue;
      qnftpc::buf_guard path, one;
      fuzz::require(
          qnftpc_path_join(path.get(), "/Music", x.raw) == 0 &&
              qnftpc_entry_json(one.get(), &x, path.c_str(), "Host", 21) == 0,
          "entry JSON");
      // Testing the text so far, not the index, avoids a leading comma when the first entries are
      // hidden.
      if (!want.empty()) want += ",";
      want += one.c_str();
    }
    qnftpc::buf_guard out;
    qnftpc::items_guard w;
    qnftpc_entries counts = {};
    qnftpc_body_parser bp = {};
    fuzz::require(
        qnftpc_items_begin(&w.w, out.get(), "/Music", "Host", 21, 0, 0, 0) == 0,
        "items begin");
    qnftpc_body_begin(&bp, hint, now, &counts);
    // Attached before the first feed, so that no entry bypasses the writer.
    bp.items = &w.w;
    // Pieces are 1 to 61 bytes long, so cuts can fall inside a name or between CR and LF. Byte 130
    // gives 1 + 130 % 61 = 9.
    const size_t piece = 1 + data[0] % 61;
    for (size_t at = 0; at < body.size(); at += piece)
      fuzz::require(qnftpc_body_feed(&bp, body.data() + at,
                                     std::min(piece, body.size() - at)) == 0,
                    "items feed");
    char m2[512] = "";
    const int rc2 = qnftpc_body_end(&bp, m2, sizeof m2);
    qnftpc_body_free(&bp);
    fuzz::require(rc2 == 0 && qnftpc_items_end(&w.w) == 0, "items end", body);
    // The output is taken by its stored length, so a zero byte inside it would show as a
    // difference.
    fuzz::require(want == std::string(out.c_str(), out.get()->n),
                  "items writer differs from entry JSON", body);
    fuzz::require(counts.dialect == e.dialect && counts.rejected == e.rejected,
                  "items counts", body);
  }
  // The same body as the diagnostic export, whose answer must be JSON.
  std::string z(body);
  // The export reads a C string, so a body holding a zero byte would be cut short there and is
  // skipped.
  if (z.find('\0') == z.npos &&
      qnftpc_parse_listing(z.c_str(), hint, nullptr, 0) >= 0)
    fuzz::require_json(qnftpc_result_json(), "parse_listing JSON");
  fuzz::require(fuzz::utf8(qnftpc_last_error()), "parse_listing error text");
  return 0;
}
