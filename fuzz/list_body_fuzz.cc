// list_body_fuzz.cc: a whole listing body, as after LIST or MLSD, and the
// item JSON of every entry. Input: one byte choosing the hint and the clock,
// then the body.
#include "fuzz_check.h"

namespace {

constexpr int k_hints[] = {0, 4, 1, 2, 3, 9};
constexpr int64_t k_nows[] = {1700000000, 951868800};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  int hint = k_hints[data[0] % 6];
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
    fuzz::require(body.find(x.raw) != body.npos, "name not in the body", body);
    qnftpc::buf_guard path;
    fuzz::require(qnftpc_path_join(path.get(), "/Music", x.raw) == 0, "join");
    fuzz::require_entry_json(x, path.c_str());
  }
  // The same body as the diagnostic export, whose answer must be JSON.
  std::string z(body);
  if (z.find('\0') == z.npos &&
      qnftpc_parse_listing(z.c_str(), hint, nullptr, 0) >= 0)
    fuzz::require_json(qnftpc_result_json(), "parse_listing JSON");
  fuzz::require(fuzz::utf8(qnftpc_last_error()), "parse_listing error text");
  return 0;
}
