// pasv_fuzz.cc: PASV and EPSV replies, the address dialled and the
// diagnostic export. Input: the reply line, optionally a zero byte and the
// control connection's address. Each parser is checked against a plain
// reading of the reply rules written here, and the address dialled against
// its definition.
#include "fuzz_check.h"

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// The six numbers of a 227 reply: the first candidate, scanning from the
// front (after a leading reply code), that reads n,n,n,n,n,n.
bool ref_pasv(std::string_view s, unsigned v[6]) {
  size_t i = 0;
  if (s.size() >= 3 && s[0] >= '1' && s[0] <= '5' && digit(s[1]) &&
      digit(s[2]) && (s.size() == 3 || s[3] == ' ' || s[3] == '-'))
    i = 3;
  for (; i < s.size(); ++i) {
    if (!digit(s[i]) || (i > 0 && digit(s[i - 1]))) continue;
    size_t j = i;
    bool ok = true;
    for (int k = 0; k < 6 && ok; ++k) {
      unsigned n = 0;
      size_t d = 0;
      while (j < s.size() && digit(s[j]) && d < 4)
        n = n * 10 + (s[j++] - '0'), ++d;
      ok = d >= 1 && d <= 3 && n <= 255;
      if (ok && k < 5) ok = j < s.size() && s[j++] == ',';
      v[k] = n;
    }
    if (ok) return true;
  }
  return false;
}

int ref_epsv(std::string_view s) {
  size_t o = s.find('(');
  if (o == s.npos || s.size() < o + 4) return -1;
  char d = s[o + 1];
  if (d < 0x21 || d > 0x7e || digit(d) || s[o + 2] != d || s[o + 3] != d)
    return -1;
  size_t j = o + 4, n = 0;
  long port = 0;
  while (j < s.size() && digit(s[j]) && n < 7)
    port = port * 10 + (s[j++] - '0'), ++n;
  if (n < 1 || n > 6 || j + 1 >= s.size() || s[j] != d || s[j + 1] != ')')
    return -1;
  return port >= 1 && port <= 65535 ? int(port) : -1;
}

void check_pasv(const std::string &reply, const char *ctl) {
  char host[64], ip[32];
  memset(host, 'x', sizeof host);
  int nat = 7;
  int port = qnftpc_parse_pasv(reply.c_str(), ctl, host, sizeof host, &nat, ip,
                               sizeof ip);
  unsigned v[6];
  bool found = ref_pasv(reply, v);
  int want = found ? int(v[4] * 256 + v[5]) : -1;
  if (want == 0) want = -1;
  fuzz::require(port == want, "PASV port differs from the reply rules", reply);
  fuzz::require(nat == 0 || nat == 1, "NAT flag not 0/1", reply);
  if (port < 0) return;
  char adv[32];
  snprintf(adv, sizeof adv, "%u.%u.%u.%u", v[0], v[1], v[2], v[3]);
  fuzz::require(strcmp(ip, adv) == 0, "advertised address", reply);
  fuzz::require(memchr(host, '\0', sizeof host) != nullptr,
                "host not terminated");
  // With a control address the data goes there, whatever the reply names;
  // the flag says whether that was not the advertised address.
  std::string_view c = ctl ? ctl : "";
  fuzz::require(nat == int(!c.empty() && c != adv),
                "flag differs from \"advertised address not used\"", reply);
  if (!c.empty())
    fuzz::require(c.substr(0, sizeof host - 1) == host,
                  "target is not the control peer", reply);
  else
    fuzz::require(strcmp(host, adv) == 0,
                  "target is not the advertised address", reply);
  // The optional outputs may be left out.
  fuzz::require(qnftpc_parse_pasv(reply.c_str(), ctl, host, sizeof host,
                                  nullptr, nullptr, 0) == port,
                "PASV port depends on the optional outputs", reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> p = fuzz::split(data, size, 2);
  const std::string &reply = p[0];
  const char *ctl = p.size() > 1 ? p[1].c_str() : nullptr;
  check_pasv(reply, ctl);
  check_pasv(reply, nullptr);
  check_pasv(reply, "203.0.113.7");
  check_pasv(reply, "::1");

  int ep = qnftpc_parse_epsv(reply.c_str());
  fuzz::require(ep == ref_epsv(reply), "EPSV port differs from the reply rules",
                reply);

  // The export: the same port, and a JSON answer that parses.
  char out[64];
  for (int32_t cap : {64, 8, 0}) {
    int r = qnftpc_pasv_target(reply.c_str(), ctl, cap ? out : nullptr, cap);
    int want = reply.compare(0, 3, "229") == 0
                   ? ep
                   : qnftpc_parse_pasv(reply.c_str(), ctl, out, sizeof out,
                                       nullptr, nullptr, 0);
    fuzz::require(fuzz::utf8(qnftpc_last_error()), "error text is not UTF-8");
    if (r == QNRCH_E_BUFFER) continue;
    fuzz::require(r == (want > 0 ? want : QNRCH_E_PROTOCOL),
                  "pasv_target result", reply);
    if (r < 0) {
      fuzz::require(*qnftpc_result_json() == '\0', "result after a failure");
      continue;
    }
    if (ctl && !fuzz::utf8(ctl)) continue;  // the host's own bytes, unchecked
    yyjson_doc *d = fuzz::json(qnftpc_result_json(), "pasv_target JSON");
    yyjson_val *pv = yyjson_obj_get(yyjson_doc_get_root(d), "port");
    fuzz::require(yyjson_get_sint(pv) == r, "pasv_target JSON port", reply);
    yyjson_doc_free(d);
  }
  return 0;
}
