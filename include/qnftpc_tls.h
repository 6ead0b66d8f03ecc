/* qnftpc_tls.h: explicit FTP over TLS for qnftpc, as a companion library.
 *
 * libqnftpc-tls.so builds a transport record (qnftpc_transport, qnftpc.h)
 * that speaks TCP like the library's own socket transport and adds
 * start_tls on OpenSSL 3 (or BoringSSL). A host creates one, installs it
 * with qnftpc_set_transport and sends "FtpEncryption":"explicit" in its
 * settings; the core library itself contains no TLS.
 *
 *   qnftpc_tls_options o = {QNFTPC_TLS_ABI};
 *   o.pin_sha256 = "SHA256:3f5a...";          // or o.ca_file = "ca.pem"
 *   char err[256];
 *   qnftpc_transport *t = qnftpc_tls_new(&o, err, sizeof err);
 *   if (!t) { fprintf(stderr, "%s\n", err); return; }
 *   qnftpc_set_transport(t);                  // copies the record
 *   ...
 *   qnftpc_use_sockets();                     // first stop using it,
 *   qnftpc_tls_free(t);                       // then free it
 *
 * Certificates are checked by default: the chain against the system trust
 * store (or ca_file / ca_dir), and the name against the host the session
 * connects to (SNI is sent for names, not for IP literals; an IP literal
 * is checked against the certificate's IP addresses). TLS 1.2 at least.
 * A pinned SHA-256 fingerprint accepts exactly the certificate it names,
 * whatever its chain, name or dates. The certificate is judged once, after
 * the first handshake, so a TLS 1.2 renegotiation, which could change it,
 * is refused (BoringSSL refuses it by default). Data connections resume
 * the TLS session of the control connection they belong to, as servers that
 * require session reuse demand: the control connection that the calling
 * thread last read from or wrote to on the same transport (the core drives
 * one session on one thread at a time). Each TLS 1.3 ticket is offered
 * once. Closing a TLS connection sends close_notify, waiting at most the
 * connection's last time-out. A handshake has one deadline from its start:
 * the io time-out (on a data connection the one its transfer command was
 * sent with); start_tls answers -2 when it runs out. A data connection
 * that the server ends without close_notify (a FIN, or a record cut
 * short) reads as QNFTPC_READ_CUT, which the core takes as data cut on
 * its way; vsftpd, proftpd, pure-ftpd and pyftpdlib all send close_notify
 * on data connections.
 *
 * Failure texts name what failed in words a user can act on, for example
 * "certificate not trusted (self-signed): pin its fingerprint SHA256:... or
 * give its CA" or "certificate has no subjectAltName, only the common
 * name 192.0.2.5, which does not name 192.0.2.5"; they reach the host as
 * the %s of the core library's messages ("TLS handshake on the control
 * connection: %s") and never hold a password. A failure that follows a
 * server's request to renegotiate is, in qnftpc_tls_last_failure, "the
 * server asked to renegotiate TLS, which is refused (...)".
 *
 * Threads: a transport may be used by several threads at once on different
 * connections (one connection by one thread at a time). Every function
 * here may be called from any thread. The record has abi 3 with a wake slot: a
 * stop (qnftpc_close, qnftpc_disconnect, a transport switch) ends any of
 * its waits at once, a connect's and a handshake's included.
 *
 * Compiles as C11 and as C++. */
#ifndef QNFTPC_TLS_H
#define QNFTPC_TLS_H

#include <stddef.h>
#include <stdint.h>

#include "qnftpc.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(QNFTPC_TLS_BUILDING)
#define QNFTPC_TLS_API __attribute__((visibility("default")))
#else
#define QNFTPC_TLS_API
#endif

/* The options record's version; set abi to it. */
#define QNFTPC_TLS_ABI 1u

/* Options of a TLS transport. Zero every field you do not set. The texts
 * are copied by qnftpc_tls_new and need not outlive the call. */
typedef struct qnftpc_tls_options {
  uint32_t abi;        /* QNFTPC_TLS_ABI; 0 is refused */
  const char *ca_file; /* PEM file of trusted CAs; NULL: the system store */
  const char *ca_dir;  /* folder of hashed CA certificates; NULL: none */
  /* The server certificate's SHA-256 fingerprint: "SHA256:" and 64 hex
   * digits, or the 32 bytes as colon-separated hex (as openssl x509
   * -fingerprint -sha256 prints them); any case. NULL: no pin. */
  const char *pin_sha256;
  /* Tests only: accept any certificate. Says so on every handshake it
   * lets through unchecked. */
  int32_t insecure_skip_verify;
} qnftpc_tls_options;

/* qnftpc_tls_new creates a TLS transport with options o. Returns a record
 * to hand to qnftpc_set_transport (which copies it; the state it points
 * to stays owned by this library), or NULL with the reason in err (errcap
 * bytes, may be 0) for a NULL o, an abi other than QNFTPC_TLS_ABI, a CA
 * file or folder that cannot be read, or a malformed pin. */
QNFTPC_TLS_API qnftpc_transport *qnftpc_tls_new(const qnftpc_tls_options *o,
                                                char *err,
                                                size_t errcap) QNFTPC_NOEXCEPT;

/* qnftpc_tls_free releases a transport from qnftpc_tls_new. Switch the core
 * library to another transport first (qnftpc_use_sockets): connections
 * still open on it are closed. NULL is ignored. */
QNFTPC_TLS_API void qnftpc_tls_free(qnftpc_transport *t) QNFTPC_NOEXCEPT;

/* qnftpc_tls_last_failure copies the calling thread's last certificate or
 * handshake failure on transport t into out (cap bytes) and returns its
 * length; 0 and "" when the thread's last handshake succeeded or there was
 * none. A data connection that the server closed before its first byte,
 * after a handshake that did not resume, also counts ("server closed the
 * data connection: TLS session not resumed"). */
QNFTPC_TLS_API int qnftpc_tls_last_failure(const qnftpc_transport *t, char *out,
                                           size_t cap) QNFTPC_NOEXCEPT;

/* qnftpc_tls_probe connects to host:port within timeout_ms, reads the
 * greeting, sends AUTH TLS and completes the handshake without checking
 * the certificate, then closes without logging in (no USER, no PASS). It
 * writes into out (cap bytes) one JSON object:
 *   {"subject":"...","issuer":"...","not_before":"...","not_after":"...",
 *    "names":["..."],"sha256":"SHA256:<64 lowercase hex>",
 *    "protocol":"TLSv1.3","verified":true|false,"verify_error":"..."}
 * where verified and verify_error say how the options' checks (trust
 * store or ca_file, the name against host, a pin) judge it; verify_error is
 * "" when verified. Returns 0, or a negative QNRCH_E_* code (qnrch.h) with
 * the reason in err: QNRCH_E_NETWORK for connection failures and time-outs,
 * QNRCH_E_NOTSUPPORTED when the server refuses AUTH TLS, QNRCH_E_PROTOCOL
 * for a server that does not speak FTP, QNRCH_E_BUFFER when out is too
 * small, QNRCH_E_CONFIG for options qnftpc_tls_new refuses, QNFTPC_E_ARG
 * for a NULL or empty host, a port outside 1..65535 or a negative
 * timeout_ms. o may be NULL (the system store, no pin). */
QNFTPC_TLS_API int qnftpc_tls_probe(const qnftpc_tls_options *o,
                                    const char *host, int port, int timeout_ms,
                                    char *out, size_t cap, char *err,
                                    size_t errcap) QNFTPC_NOEXCEPT;

/* qnftpc_tls_version returns the companion's version and the TLS library
 * it was built with, for example "1.0.0 (OpenSSL 3.0.19 1 Jul 2025)". */
QNFTPC_TLS_API const char *qnftpc_tls_version(void) QNFTPC_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* QNFTPC_TLS_H */
