// list_line_fuzz.cc: one listing line through every dialect hint.
// Input: one byte choosing the clock, then the line's bytes.
#include "fuzz_check.h"

namespace {

// Clocks that matter to year-less Unix dates: an ordinary day, the epoch,
// just after a Feb 29, the last second of 9999, and an unset clock.
constexpr int64_t k_nows[] = {1700000000, 0, 951868800, 253402300799, -1};
constexpr int k_hints[] = {0, 1, 2, 3, 4, 7, -1};

void one(std::string_view line, int hint, int64_t now) {
  qnftpc_entry e = {};
  int dialect = -5;
  int r = qnftpc_parse_line(line.data(), line.size(), hint, now, &e, &dialect);
  fuzz::require(r >= -1 && r <= 3, "result outside -1..3", line);
  if (r < 0 || r == 3) {
    fuzz::require(e.raw == nullptr && e.link == nullptr,
                  "no entry, yet strings were allocated", line);
    fuzz::require(r == 3 || dialect == 0, "no dialect, yet a code", line);
  } else {
    fuzz::require(dialect >= 1 && dialect <= 4, "entry without a dialect",
                  line);
    fuzz::require_entry(e, r);
  }
  fuzz::require(dialect >= 0 && dialect <= 4, "dialect code out of range",
                line);
  fuzz::require(hint != 4 || dialect == 0 || dialect == 4,
                "hint 4 is exclusive to MLSD", line);
  if (r >= 0 && r <= 2) {
    // Every dialect takes the name from the end of the line; a Unix link
    // has " -> " and its target after it (the copied target stops at a
    // zero byte).
    std::string_view rest = line;
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n'))
      rest.remove_suffix(1);
    std::string tail = e.raw;
    bool is_tail = rest.ends_with(tail);
    if (!is_tail && r == 2) {
      tail += " -> ";
      if (e.link) tail += e.link;
      is_tail = rest.find(tail) != rest.npos;
    }
    fuzz::require(is_tail, "name is not the end of the line", line);
    fuzz::require_entry_json(e, nullptr);
    std::string path = "/dir/";
    path += e.raw;
    fuzz::require_entry_json(e, path.c_str());
  }
  qnftpc_entry_free(&e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  int64_t now = k_nows[data[0] % (sizeof k_nows / sizeof k_nows[0])];
  std::string_view line(reinterpret_cast<const char *>(data) + 1, size - 1);
  for (int hint : k_hints) one(line, hint, now);
  return 0;
}
