// path_fuzz.cc: name decoding, password masking and the path functions.
// Input: raw name bytes, optionally a zero byte and a secret.
#include <ctype.h>

#include "fuzz_check.h"

namespace {

// The normal form by its definition: separators seps ('/' and '\' for a
// path string), empty and "." segments dropped; false for a ".." segment.
bool ref_norm(std::string_view in, std::string *out, const char *seps = "/\\") {
  // An earlier value in out never leaks into the result. On a ".." refusal out keeps the segments
  // gathered so far, so callers read it only after true.
  out->clear();
  size_t i = 0;
  while (i < in.size()) {
    // With the default separators "a//./b\c" becomes "/a/b/c"; with "/" alone "b\c" stays one
    // segment and the result is "/a/b\c".
    size_t j = in.find_first_of(seps, i);
    if (j == in.npos) j = in.size();
    std::string_view seg = in.substr(i, j - i);
    if (seg == "..") return false;
    if (!seg.empty() && seg != ".") {
      *out += '/';
      *out += seg;
    }
    i = j + 1;
  }
  // Input without a kept segment, such as "", "//" or "./", is the root.
  if (out->empty()) out->push_back('/');
  return true;
}

// Runs on names with zero bytes too. The result is read as a C string, so equality with raw is
// demanded only when raw has no zero byte.
void check_display(std::string_view raw) {
  qnftpc::c_ptr<char> d(qnftpc_name_display(raw.data(), raw.size()));
  fuzz::require(d != nullptr, "name_display failed", raw);
  fuzz::require(fuzz::utf8(d.get()), "display name is not UTF-8", raw);
  if (fuzz::utf8(raw) && raw.find('\0') == raw.npos)
    fuzz::require(raw == d.get(), "UTF-8 name not kept as it is", raw);
}

void check_escape(std::string_view raw) {
  qnftpc::c_ptr<char> e(qnftpc_path_escape(raw.data(), raw.size()));
  fuzz::require(e != nullptr, "path_escape failed", raw);
  std::string_view esc(e.get());
  fuzz::require(fuzz::utf8(esc), "escaped path is not UTF-8", raw);
  char msg[256] = "";
  qnftpc::c_ptr<char> back(qnftpc_path_unescape(e.get(), msg, sizeof msg));
  // CR and LF are looked for in the escaped text, because that is what unescape receives. The
  // comparison below works both ways: a refusal without them fails, and so does acceptance with
  // them.
  bool crlf = esc.find_first_of("\r\n") != esc.npos;
  fuzz::require((back == nullptr) == crlf, "unescape refused exactly CR/LF",
                raw);
  if (!back) {
    fuzz::require(strstr(msg, "CR or LF") != nullptr, "unescape message", msg);
    return;
  }
  if (fuzz::round_trips(raw))
    fuzz::require(raw == back.get(), "unescape(escape(x)) != x", raw);
  // path_norm splits at a backslash as well as at '/', so one left in the escaped text would cut a
  // single name into two segments.
  fuzz::require(esc.find('\\') == esc.npos, "escaped path holds a backslash",
                raw);
  if (raw.find('\0') == raw.npos)
    fuzz::require(
        (esc == raw) == (qnftpc_path_plain(raw.data(), raw.size()) == 1),
        "path_plain differs from the escape", raw);
  // A listed name (no '/', no zero byte, not "." or "..") joined to a
  // folder is already normal: the host's path reaches the same name.
  if (raw.find_first_of(std::string_view("/\0", 2)) == raw.npos &&
      !raw.empty() && raw != "." && raw != ".." &&
      esc.size() + 3 <= k_max_path) {
    // The prefix is three bytes long, which the length test above allows for; otherwise a long
    // name could fail on size alone.
    std::string joined = "/d/" + std::string(esc);
    qnftpc::buf_guard nb;
    fuzz::require(
        qnftpc_path_norm(joined.c_str(), nb.get()) == 0 && joined == nb.c_str(),
        "a listed name's path is not normal", raw);
  }
}

// A server's raw path: split at '/' only, the same rules otherwise.
void check_raw_norm(std::string_view in) {
  std::string z(in.substr(0, in.find('\0')));
  qnftpc::buf_guard b;
  int r = qnftpc_raw_path_norm(z.c_str(), b.get());
  std::string want;
  // The limit applies to the normal form, not to the input: 5000 slashes shrink to "/" and must be
  // accepted.
  bool ok = ref_norm(z, &want, "/") && want.size() <= k_max_path;
  fuzz::require((r == 0) == ok, "raw_path_norm result", z);
  if (r == 0)
    fuzz::require(want == b.c_str(),
                  "raw_path_norm differs from the normal "
                  "form",
                  z);
}

void check_norm(std::string_view in) {
  std::string z(in.substr(0, in.find('\0')));
  qnftpc::buf_guard b;
  int r = qnftpc_path_norm(z.c_str(), b.get());
  std::string want;
  bool ok = ref_norm(z, &want) && want.size() <= k_max_path;
  fuzz::require((r == 0) == ok, "path_norm result", z);
  if (r != 0) return;
  // Taking the length from the buffer makes the comparison cover its byte count as well, which a C
  // string comparison would miss after a zero byte.
  std::string_view got(b.c_str(), b.b.n);
  fuzz::require(got == want, "path_norm differs from the normal form", z);
  fuzz::require(fuzz::normal_path(got), "normalised path is not normal", got);
  qnftpc::buf_guard again;
  fuzz::require(
      qnftpc_path_norm(b.c_str(), again.get()) == 0 && got == again.c_str(),
      "path_norm is not idempotent", got);
}

void check_url(std::string_view raw) {
  std::string z(raw.substr(0, raw.find('\0')));
  qnftpc::buf_guard b;
  fuzz::require(qnftpc_url_path(b.get(), z.c_str()) == 0, "url_path failed");
  std::string_view u(b.c_str(), b.b.n);
  fuzz::require(u.substr(0, 4) == "/%2F", "URL path does not start at the root",
                u);
  // Decoding gives the raw bytes back, without their leading slashes.
  std::string dec;
  // Decoding starts after the four bytes of "/%2F". For "//a b" the rest is "a%20b", which decodes
  // to "a b", the raw path without its leading slashes.
  for (size_t i = 4; i < u.size(); ++i) {
    char c = u[i];
    if (c == '%') {
      fuzz::require(i + 2 < u.size() + 0 &&
                        strchr("0123456789ABCDEF", u[i + 1]) &&
                        strchr("0123456789ABCDEF", u[i + 2]),
                    "bad percent escape", u);
      dec += char(strtol(std::string(u.substr(i + 1, 2)).c_str(), nullptr, 16));
      // Skips the two hex digits; the loop's own step passes the '%'.
      i += 2;
    } else {
      fuzz::require(isalnum((unsigned char)c) || strchr("/-._~", c),
                    "URL byte left unencoded", u);
      dec += c;
    }
  }
  size_t lead = z.find_first_not_of('/');
  fuzz::require(dec == (lead == z.npos ? "" : z.substr(lead)),
                "URL path does not decode to the raw path", z);
}

void check_scrub(std::string_view text, std::string_view secret) {
  std::string s(text.substr(0, text.find('\0')));
  std::string k(secret.substr(0, secret.find('\0')));
  // The scrub works in place on a C string, so it gets a writable copy with its own terminator. A
  // result longer than the text would run past this buffer.
  std::vector<char> buf(s.begin(), s.end());
  buf.push_back('\0');
  qnftpc_scrub(buf.data(), k.c_str());
  std::string_view out(buf.data());
  fuzz::require(out.size() <= s.size(), "scrub made the text longer", s);
  // UTF-8 output is demanded only if text and secret are both valid, since masking a secret that
  // is a lone part of a character can split that character.
  fuzz::require(!fuzz::utf8(s) || !fuzz::utf8(k) || fuzz::utf8(out),
                "scrubbing a UTF-8 secret broke UTF-8", s);
  // Without '*' in the secret no mask can form a new occurrence.
  if (k.find('*') == k.npos)
    fuzz::require(!fuzz::leaks(out, k), "secret left after scrub", s);
  if (k.size() < 3) fuzz::require(out == s, "short secret was masked", s);
}

}  // namespace

// Display and escape take a length, so they get the whole input with its zero bytes; the other
// checks get the part before the first one. Without a zero byte a fixed secret is used, while a
// zero byte at the very end gives an empty secret.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> p = fuzz::split(data, size, 2);
  std::string_view all(reinterpret_cast<const char *>(data), size);
  check_display(all);
  check_escape(all);
  check_norm(p[0]);
  check_raw_norm(p[0]);
  check_url(p[0]);
  check_scrub(p[0], p.size() > 1 ? p[1] : std::string("s3cret"));

  // The repair writes into its argument, so it runs on a copy and p[0] stays intact for the checks
  // that follow.
  std::string fixed(p[0]);
  qnftpc_utf8_fix(fixed.data());
  fuzz::require(fixed.size() == p[0].size() &&
                    fuzz::utf8(std::string_view(fixed.c_str())),
                "utf8_fix left bad UTF-8 or changed the length", p[0]);

  // Room for 16 hex digits and the terminator.
  char id[17];
  qnftpc_item_id("Ftp.Example", 21, p[0].c_str(), id);
  fuzz::require(strlen(id) == 16 && strspn(id, "0123456789abcdef") == 16,
                "item id is not 16 hex digits", id);

  // The diagnostic export gives the display name as result and length.
  int n = qnftpc_decode_name(p[0].c_str(), nullptr, 0);
  // The sign is tested before the cast, as a negative n would turn into a huge size_t.
  fuzz::require(n >= 0 && size_t(n) == strlen(qnftpc_result_json()) &&
                    fuzz::utf8(qnftpc_result_json()),
                "decode_name", p[0]);
  return 0;
}
