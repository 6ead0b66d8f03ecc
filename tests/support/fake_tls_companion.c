/* fake_tls_companion.c: a stand-in for libqnftpc-tls.so in the tool's
 * tests. It speaks plain TCP, and its start_tls always fails with a fixed
 * text, so a test sees that the tool loaded it, installed its transport
 * and asked for TLS, without any TLS library. Its probe answers a fixed
 * certificate whose fingerprint k_pin is "verified" when pinned. */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "qnftpc_tls.h"

/* Implements a transport over plain non-blocking TCP sockets, with poll bounding each wait.
   qnftpc_tls_new checks the options and returns a function table, whose connect yields an opaque
   connection value for the other calls; qnftpc_tls_free releases the table. The probe opens no
   connection and builds its answer from its arguments alone. */
#define k_pin \
  "SHA256:00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"

typedef struct fake_tls {
  /* Must stay the first member: callers get &f->t, and qnftpc_tls_free passes that same address to
     free, which needs the start of the allocation. */
  qnftpc_transport t;
  int insecure;
} fake_tls;

/* Tries only the first address the resolver returns. *conn stays NULL unless the connection is
   made. */
static int f_connect(void *ctx, const char *host, int port, int timeout_ms,
                     void **conn, char *err, size_t errcap) {
  (void)ctx;
  char service[16];
  struct addrinfo hints, *ai = NULL;
  memset(&hints, 0, sizeof hints);
  hints.ai_socktype = SOCK_STREAM;
  snprintf(service, sizeof service, "%d", port);
  *conn = NULL;
  if (getaddrinfo(host, service, &hints, &ai) != 0 || !ai) {
    snprintf(err, errcap, "cannot resolve %s", host);
    return -4;
  }
  int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct pollfd p = {fd, POLLOUT, 0};
  /* Set before connect, so that connect returns at once and timeout_ms bounds the wait in poll. */
  fcntl(fd, F_SETFL, O_NONBLOCK);
  int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
  freeaddrinfo(ai);
  int soerr = 0;
  socklen_t n = sizeof soerr;
  /* POLLOUT only says the attempt has ended; SO_ERROR tells how. A refused port can give
     EINPROGRESS, then poll 1, then a non-zero soerr, and so -4. */
  if (rc != 0 &&
      (errno != EINPROGRESS || poll(&p, 1, timeout_ms) != 1 ||
       getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &n) != 0 || soerr != 0)) {
    snprintf(err, errcap, "cannot connect to %s:%d", host, port);
    close(fd);
    return -4;
  }
  *conn = (void *)(intptr_t)(fd + 1);
  err[0] = 0;
  return 0;
}

/* Connections travel as descriptor + 1, so descriptor 0 becomes 1 and NULL is left to mean no
   connection. */
static int fd_of(void *conn) { return (int)(intptr_t)conn - 1; }

/* Returns len only when everything is sent. The timeout applies to each wait, not to the whole
   call: if send takes 400 of 1000 bytes, the next round waits afresh and sends from offset 400. */
static int f_write(void *ctx, void *conn, const void *buf, int len,
                   int timeout_ms) {
  (void)ctx;
  int done = 0;
  while (done < len) {
    struct pollfd p = {fd_of(conn), POLLOUT, 0};
    if (poll(&p, 1, timeout_ms) != 1) return -2;
    /* MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
       would end the process. */
    ssize_t w = send(fd_of(conn), (const char *)buf + done,
                     (size_t)(len - done), MSG_NOSIGNAL);
    if (w <= 0) return -4;
    done += (int)w;
  }
  return len;
}

/* Makes one recv, so fewer than cap bytes may come back; 0 means the peer ended the stream. */
static int f_read(void *ctx, void *conn, void *buf, int cap, int timeout_ms) {
  (void)ctx;
  struct pollfd p = {fd_of(conn), POLLIN, 0};
  if (poll(&p, 1, timeout_ms) != 1) return -2;
  ssize_t r = recv(fd_of(conn), buf, (size_t)cap, 0);
  return r < 0 ? -4 : (int)r;
}

static void f_close(void *ctx, void *conn) {
  (void)ctx;
  if (conn) close(fd_of(conn));
}

static int f_start_tls(void *ctx, void *conn, const char *sni, char *err,
                       size_t errcap) {
  (void)conn;
  fake_tls *f = (fake_tls *)ctx;
  /* Repeats the server name and the insecure flag in the error text, which shows a test that both
     options got this far. */
  snprintf(err, errcap, "the fake companion has no TLS (sni \"%s\"%s)",
           sni ? sni : "", f->insecure ? ", insecure" : "");
  return -1;
}

QNFTPC_TLS_API qnftpc_transport *qnftpc_tls_new(const qnftpc_tls_options *o,
                                                char *err, size_t errcap) {
  if (!o || o->abi != QNFTPC_TLS_ABI) {
    snprintf(err, errcap, "bad options record");
    return NULL;
  }
  /* Only readability is checked; the file's contents are never used. */
  if (o->ca_file && access(o->ca_file, R_OK) != 0) {
    snprintf(err, errcap, "cannot read the CA file %s", o->ca_file);
    return NULL;
  }
  fake_tls *f = (fake_tls *)calloc(1, sizeof *f);
  if (!f) return NULL;
  f->t.abi = 1;
  /* Gives the callbacks their way back to the record; f_start_tls reads insecure through it. */
  f->t.ctx = f;
  f->t.connect = f_connect;
  f->t.write = f_write;
  f->t.read = f_read;
  f->t.close = f_close;
  f->t.start_tls = f_start_tls;
  f->insecure = o->insecure_skip_verify;
  return &f->t;
}

QNFTPC_TLS_API void qnftpc_tls_free(qnftpc_transport *t) { free(t); }

QNFTPC_TLS_API int qnftpc_tls_last_failure(const qnftpc_transport *t, char *out,
                                           size_t cap) {
  (void)t;
  if (cap > 0) out[0] = 0;
  return 0;
}

QNFTPC_TLS_API int qnftpc_tls_probe(const qnftpc_tls_options *o,
                                    const char *host, int port, int timeout_ms,
                                    char *out, size_t cap, char *err,
                                    size_t errcap) {
  (void)timeout_ms;
  /* Port 1 selects the connection failure, so a test can get it without a network. */
  if (port == 1) {
    snprintf(err, errcap, "cannot connect to %s:%d", host, port);
    return -4;
  }
  /* The pin must equal k_pin exactly, including the SHA256: prefix and lower-case digits. */
  int pinned = o && o->pin_sha256 && strcmp(o->pin_sha256, k_pin) == 0;
  int n = snprintf(
      out, cap,
      "{\"subject\":\"CN=fake\",\"issuer\":\"CN=fake\",\"not_before\":"
      "\"2026-01-01T00:00:00Z\",\"not_after\":\"2027-01-01T00:00:00Z\","
      "\"names\":[\"%s\",\"fake.example\"],\"sha256\":\"%s\",\"protocol\":"
      "\"TLSv1.3\",\"verified\":%s,\"verify_error\":\"%s\"}",
      host, k_pin, pinned ? "true" : "false",
      pinned ? "" : "certificate not trusted (self-signed)");
  /* snprintf returns the length the full text needs, without its terminator. With cap 300, a
     299-character answer fits, while one of 300 was cut short and gives -9. */
  return n > 0 && (size_t)n < cap ? 0 : -9;
}

QNFTPC_TLS_API const char *qnftpc_tls_version(void) { return "0 (fake)"; }
