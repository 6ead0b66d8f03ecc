// qnftpc_tls_cert.cc: the TLS companion's certificate policy: what it
// accepts (a pinned fingerprint whatever else, or a chain it trusts, in
// date, for the name or address asked for), the reason it gives when it
// refuses, and how a certificate is shown (fingerprint, names, dates).
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string_view>

#include "tls/qnftpc_tls_int.h"

using qnftpc::say;

namespace {

int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

namespace qnftpc::tls {

void hex(const unsigned char *p, size_t n, char *out) {
  static const char k_digits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; i++) {
    out[2 * i] = k_digits[p[i] >> 4];
    out[2 * i + 1] = k_digits[p[i] & 15];
  }
  out[2 * n] = 0;
}

// "SHA256:" and 64 hex digits, or 32 colon-separated hex bytes as
// `openssl x509 -fingerprint -sha256` prints them (its "sha256
// Fingerprint=" prefix too); any case. 0, or -1 when malformed.
int parse_pin(std::string_view s, unsigned char out[32]) {
  for (std::string_view pre : {"sha256 fingerprint=", "sha256:"}) {
    if (s.size() >= pre.size() &&
        qnftpc_ncasecmp(s.data(), pre.data(), pre.size()) == 0) {
      s.remove_prefix(pre.size());
      break;
    }
  }
  bool colons = s.size() == 95;
  if (!colons && s.size() != 64) return -1;
  size_t i = 0;
  for (int b = 0; b < 32; b++) {
    if (colons && b > 0 && s[i++] != ':') return -1;
    int hi = hex_val(s[i]), lo = hex_val(s[i + 1]);
    if (hi < 0 || lo < 0) return -1;
    out[b] = static_cast<unsigned char>(hi * 16 + lo);
    i += 2;
  }
  return 0;
}

// The server certificate of a finished handshake, one reference for the
// caller (OpenSSL 3 renamed the call; BoringSSL keeps the old name).
X509 *peer_cert(SSL *ssl) {
#if defined(OPENSSL_IS_BORINGSSL) || OPENSSL_VERSION_NUMBER < 0x30000000L
  return SSL_get_peer_certificate(ssl);
#else
  return SSL_get1_peer_certificate(ssl);
#endif
}

bool is_ip_literal(const char *host) {
  unsigned char a[16];
  return inet_pton(AF_INET, host, a) == 1 || inet_pton(AF_INET6, host, a) == 1;
}

// An ASN1 time as "2020-01-02 03:04:05 UTC" (UTCTime or GeneralizedTime);
// anything else as the library prints it.
void time_text(const ASN1_TIME *t, char *out, size_t n) {
  qnftpc::copy_text(out, n, "?");
  if (!t) return;
  std::string_view s(reinterpret_cast<const char *>(ASN1_STRING_get0_data(t)),
                     size_t(ASN1_STRING_length(t)));
  size_t ylen = ASN1_STRING_type(t) == V_ASN1_UTCTIME ? 2 : 4;
  bool digits = s.size() >= ylen + 10;
  for (size_t i = 0; digits && i < ylen + 10; i++)
    digits = s[i] >= '0' && s[i] <= '9';
  if (digits) {
    int year = 0;
    for (size_t i = 0; i < ylen; i++) year = year * 10 + (s[i] - '0');
    if (ylen == 2) year += year < 50 ? 2000 : 1900;  // RFC 5280's window
    std::string_view r = s.substr(ylen);
    snprintf(out, n, "%04d-%.2s-%.2s %.2s:%.2s:%.2s UTC", year, r.data(),
             r.data() + 2, r.data() + 4, r.data() + 6, r.data() + 8);
    return;
  }
  BIO *b = BIO_new(BIO_s_mem());
  if (!b) return;
  if (ASN1_TIME_print(b, t) == 1) {
    char tmp[64];
    int got = BIO_read(b, tmp, int(sizeof tmp - 1));
    if (got > 0) {
      tmp[got] = 0;
      qnftpc::copy_text(out, n, tmp);
    }
  }
  BIO_free(b);
}

int fingerprint(X509 *cert, unsigned char md[32]) {
  unsigned int n = 0;
  if (X509_digest(cert, EVP_sha256(), md, &n) != 1 || n != 32) return -1;
  return 0;
}

// The names a certificate is for: its DNS and IP subject alternative
// names, or its common name when it has none. Cut to n bytes.
void cert_names(X509 *cert, qnftpc_buf *json, char *list, size_t n) {
  qnftpc::copy_text(list, n, "");
  size_t used = 0;
  int count = 0;
  auto add = [&](const char *name) {
    if (json) {
      if (count > 0) qnftpc_buf_adds(json, ",");
      qnftpc_buf_json_str(json, name);
    }
    if (list && used + 3 < n) {
      int w = snprintf(list + used, n - used, "%s%s", count ? ", " : "", name);
      if (w > 0) used = std::min(n - 1, used + size_t(w));
    }
    count++;
  };
  auto *gens = static_cast<GENERAL_NAMES *>(
      X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  // A certificate has a handful of names; 64 is plenty to show.
  int ngens = gens ? int(sk_GENERAL_NAME_num(gens)) : 0;
  for (int i = 0; i < ngens && i < 64; i++) {
    const GENERAL_NAME *g = sk_GENERAL_NAME_value(gens, i);
    char text[256];
    if (g->type == GEN_DNS) {
      const ASN1_STRING *s = g->d.dNSName;
      qnftpc::copy_text(text, sizeof text, "");
      size_t len = std::min(sizeof text - 1, size_t(ASN1_STRING_length(s)));
      memcpy(text, ASN1_STRING_get0_data(s), len);
      text[len] = 0;
      qnftpc_utf8_fix(text);
      add(text);
    } else if (g->type == GEN_IPADD) {
      const ASN1_STRING *s = g->d.iPAddress;
      int len = ASN1_STRING_length(s);
      if ((len == 4 || len == 16) &&
          inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(s),
                    text, sizeof text))
        add(text);
    }
  }
  if (gens) GENERAL_NAMES_free(gens);
  if (count > 0) return;
  X509_NAME *subj = X509_get_subject_name(cert);
  int at = subj ? X509_NAME_get_index_by_NID(subj, NID_commonName, -1) : -1;
  if (at < 0) return;
  const ASN1_STRING *cn =
      X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subj, at));
  char text[256];
  size_t len = std::min(sizeof text - 1, size_t(ASN1_STRING_length(cn)));
  memcpy(text, ASN1_STRING_get0_data(cn), len);
  text[len] = 0;
  qnftpc_utf8_fix(text);
  add(text);
}

int verify_cb(int ok, X509_STORE_CTX *x) {
  if (ok) return 1;
  auto *ssl = static_cast<SSL *>(
      X509_STORE_CTX_get_ex_data(x, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto *c = ssl ? static_cast<tconn *>(SSL_get_app_data(ssl)) : nullptr;
  if (!c) return 0;
  int e = X509_STORE_CTX_get_error(x);
  switch (e) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      if (!c->date_err) {
        c->date_err = e;
        c->date_depth = X509_STORE_CTX_get_error_depth(x);
      }
      break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      if (!c->name_err) c->name_err = e;
      break;
    default:
      if (!c->trust_err) c->trust_err = e;
      break;
  }
  // Go on: the verdict comes after the handshake, from everything seen, so
  // that it can name the actual fault. Nothing is sent before it.
  return 1;
}

// Judges the server certificate of a finished handshake. 0 when accepted;
// -1 with the reason in why.
int judge(tconn *c, X509 *cert, char *why, size_t wn) {
  tls_transport *tt = c->tt;
  unsigned char md[32];
  char fp[72] = "SHA256:";
  if (!cert || fingerprint(cert, md) != 0) {
    say(why, wn, "the server sent no certificate");
    return -1;
  }
  hex(md, 32, fp + 7);
  if (tt->has_pin) {
    if (memcmp(md, tt->pin, 32) == 0) return 0;
    char want[72] = "SHA256:";
    hex(tt->pin, 32, want + 7);
    say(why, wn, "certificate fingerprint %s does not match the pinned %s", fp,
        want);
    return -1;
  }
  if (c->trust_err == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
      c->trust_err == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN) {
    say(why, wn,
        "certificate not trusted (self-signed): pin its fingerprint %s or give "
        "its CA",
        fp);
    return -1;
  }
  if (c->trust_err == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
      c->trust_err == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
      c->trust_err == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE) {
    say(why, wn,
        "certificate not trusted (its issuer is unknown): pin its fingerprint "
        "%s or give its CA",
        fp);
    return -1;
  }
  if (c->trust_err) {
    say(why, wn, "certificate not trusted (%s): pin its fingerprint %s",
        X509_verify_cert_error_string(c->trust_err), fp);
    return -1;
  }
  if (c->date_err) {
    char when[64];
    bool expired = c->date_err == X509_V_ERR_CERT_HAS_EXPIRED;
    // Only the server's own dates are at hand here; an issuer's fault
    // names no date.
    if (c->date_depth == 0)
      time_text(expired ? X509_get0_notAfter(cert) : X509_get0_notBefore(cert),
                when, sizeof when);
    if (c->date_depth != 0)
      say(why, wn, "the certificate's issuer %s",
          expired ? "has expired" : "is not valid yet");
    else if (expired)
      say(why, wn, "certificate expired on %s", when);
    else
      say(why, wn, "certificate not valid before %s", when);
    return -1;
  }
  if (c->name_err) {
    char names[160];
    cert_names(cert, nullptr, names, sizeof names);
    if (X509_get_ext_by_NID(cert, NID_subject_alt_name, -1) < 0 && names[0])
      // Only the names there count for an address (and for any name where
      // the common name is not the one asked for).
      say(why, wn,
          "certificate has no subjectAltName, only the common name %s, "
          "which does not name %s",
          names, c->host);
    else
      say(why, wn, "certificate is for %s, not %s",
          names[0] ? names : "no name", c->host);
    return -1;
  }
  return 0;
}

}  // namespace qnftpc::tls
