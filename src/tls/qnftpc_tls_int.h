// qnftpc_tls_int.h: what the TLS companion's two files share, and only they
// include: a connection and a transport's state, and the certificate
// policy the handshake applies.
#ifndef QNFTPC_TLS_INT_H
#define QNFTPC_TLS_INT_H

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include "ftp/qnftpc_ftp.h"
#include "net/qnftpc_net.h"
#include "qnftpc_tls.h"

namespace qnftpc::tls {

constexpr size_t k_err = 256;                // failure texts
constexpr int k_io_chunk = 16 * 1024 + 512;  // one TLS record and a header
// TLS 1.3 tickets are meant for one use each (RFC 8446, C.4), and servers
// that hold them to that refuse a second resumption with the same one.
// A control connection keeps a few, and each data connection that reads
// gets fresh ones from the server, which go to the same stock.
constexpr int k_stock = 4;

struct tls_transport;

// One connection. Lock rules: stock, offered, nstock, prev and next are
// guarded by the transport's mu; stopped, the stop mark, is set by
// another thread through the wake slot (qnftpc::tcp_stop, atomically);
// every other field is used by one thread at a time.
struct tconn {
  int fd;
  int32_t stopped;
  SSL *ssl;   // NULL until start_tls
  BIO *rbio;  // bytes from the server, owned by ssl
  BIO *wbio;  // bytes for the server, owned by ssl
  tls_transport *tt;
  uint64_t id;     // never reused: how a data connection finds its control
  int timeout_ms;  // the latest time-out a caller gave (connect, read, write)
  int write_ms;    // the latest one a write gave: the core's io time-out
  int64_t clear_bytes;  // moved before start_tls: a control connection has some
  bool control;
  bool resumed;       // this data connection resumed its control's session
  bool usable;        // TLS up and no fatal error: close_notify may be sent
  bool peer_closed;   // the server hung up without close_notify
  bool reneg_asked;   // the server asked to renegotiate (refused)
  int64_t tls_bytes;  // received over TLS
  int64_t raw_in;     // bytes received from the socket once TLS started
  uint64_t ctl_id;    // data: the control connection it belongs to
  // control: sessions the server issued, oldest first, and whether each
  // was offered already (a TLS 1.2 session may be offered again).
  SSL_SESSION *stock[k_stock];
  bool offered[k_stock];
  int nstock;
  tconn *prev, *next;
  char host[256];
  // What the verify callback saw, judged after the handshake.
  int trust_err;  // first chain error other than dates and names
  int date_err;   // X509_V_ERR_CERT_HAS_EXPIRED or _NOT_YET_VALID
  int date_depth;
  int name_err;
  unsigned char io[k_io_chunk];
};

// The state behind a transport record. rec comes first: qnftpc_tls_free
// finds the state from the record it handed out.
struct tls_transport {
  qnftpc_transport rec;
  SSL_CTX *ctx;
  bool insecure;
  bool has_pin;
  unsigned char pin[32];
  qnftpc_lock_t mu;
  tconn *live QNFTPC_GUARDED_BY(mu);  // every open connection
};

// ---- certificate policy (qnftpc_tls_cert.cc) ----

// n bytes as 2n lower-case hex digits and a zero byte into out.
void hex(const unsigned char *p, size_t n, char *out);
// "SHA256:" and 64 hex digits, or 32 colon-separated hex bytes as
// `openssl x509 -fingerprint -sha256` prints them (its "sha256
// Fingerprint=" prefix too); any case. 0, or -1 when malformed.
int parse_pin(std::string_view s, unsigned char out[32]);
// The server certificate of a finished handshake, one reference for the
// caller.
X509 *peer_cert(SSL *ssl);
bool is_ip_literal(const char *host);
// An ASN1 time as "2020-01-02 03:04:05 UTC" (UTCTime or GeneralizedTime);
// anything else as the library prints it.
void time_text(const ASN1_TIME *t, char *out, size_t n);
// The SHA-256 of a certificate: 0, or -1.
int fingerprint(X509 *cert, unsigned char md[32]);
// The names a certificate is for: its DNS and IP subject alternative
// names, or its common name when it has none, as JSON strings appended to
// json and as a list cut to n bytes (either may be NULL).
void cert_names(X509 *cert, qnftpc_buf *json, char *list, size_t n);
// The verify callback: notes what is wrong with the chain, the dates and
// the name on the connection, and lets the handshake go on.
int verify_cb(int ok, X509_STORE_CTX *x);
// Judges the server certificate of a finished handshake on c. 0 when
// accepted; -1 with the reason in why.
int judge(tconn *c, X509 *cert, char *why, size_t wn);

}  // namespace qnftpc::tls

#endif  // QNFTPC_TLS_INT_H
