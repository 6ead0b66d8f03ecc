// What the listing tests share (list_test.cc, items_test.cc): their clock
// and a whole body parsed into entries. Included inside each file's
// anonymous namespace, after qnftpc_internal.h.

// 2026-12-22 13:00 UTC: year-less dates in the tests' rows fall in 2026.
constexpr int64_t k_now = 1797944400;

// A whole body parsed into entries.
struct body {
  qnftpc::entries_guard g;
  int rc = -9;
  char msg[512] = "";
  qnftpc_entries *es() { return g.get(); }
};

inline void parse_body(const std::string &text, int hint, body *b) {
  b->rc = qnftpc_parse_body(text.data(), text.size(), hint, k_now, b->es(),
                            b->msg, sizeof b->msg);
}
