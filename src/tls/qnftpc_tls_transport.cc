// qnftpc_tls_transport.cc: the TLS companion library, libqnftpc-tls.so. A
// transport record like the socket transport (the same TCP code,
// qnftpc_sock.cc, is compiled in) plus start_tls on OpenSSL 3 or BoringSSL,
// keeping to the part of the API both offer. The probe reads its replies
// with the core's reader (qnftpc_reply.cc, compiled in too). What the
// handshake accepts is qnftpc_tls_cert.cc's.
//
// TLS runs over two memory BIOs, and every byte between them and the socket
// goes through qnftpc::tcp_send and qnftpc::tcp_recv. So the waits, their
// time-outs and MSG_NOSIGNAL are exactly the socket transport's, in the
// handshake as in reads and writes, and no socket BIO can raise SIGPIPE.
//
// Lock rules: tls_transport::mu guards the list of live connections and
// every connection's stored sessions (tconn::stock); it is held only for
// list and session updates, never while waiting on the network. The rest
// of a connection belongs to the one thread the core drives it on.
#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string_view>

#include "ftp/qnftpc_ftp.h"
#include "net/qnftpc_net.h"
#include "qnftpc_tls.h"
#include "tls/qnftpc_tls_int.h"

using namespace qnftpc::tls;

namespace {

using qnftpc::say;

constinit std::atomic<uint64_t> g_next_id{1};

// Which control connection a data connection belongs to: the one this
// thread last read from or wrote to on the same transport. The core drives
// one session on one thread at a time, and the command that opens a
// transfer (LIST, MLSD, RETR) and its 150 reply travel on that session's
// control connection on the thread that then starts TLS on the data
// connection. No pointer is kept: the id is looked up among the live
// connections under mu, so a closed control is simply not found (the
// handshake then offers no session and the server decides).
thread_local const tls_transport *t_ctl_tt;
thread_local uint64_t t_ctl_id;

// The calling thread's last handshake failure, per transport.
thread_local const tls_transport *t_fail_tt;
thread_local char t_fail[k_err];
constinit const void *g_main_block = nullptr;  // see keep_main_block
thread_local bool t_kept;

// Called before this file's thread-locals are first touched on a thread.
void keep_block() {
  if (t_kept) return;
  qnftpc::keep_main_block(&t_kept, &g_main_block);
  t_kept = true;
}

void set_fail(const tls_transport *tt, const char *text) {
  keep_block();
  t_fail_tt = tt;
  qnftpc::copy_text(t_fail, sizeof t_fail, text);
}

// ---- small helpers ----

int64_t mono_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The reason at the front of OpenSSL's error queue, or fallback.
void ssl_reason(char *out, size_t n, const char *fallback) {
  unsigned long e = ERR_get_error();
  const char *r = e ? ERR_reason_error_string(e) : nullptr;
  qnftpc::copy_text(out, n, r ? r : fallback);
  ERR_clear_error();
}

// ---- connections ----

void link_conn(tls_transport *tt, tconn *c) {
  qnftpc::mutex_guard g(&tt->mu);
  c->next = tt->live;
  if (tt->live) tt->live->prev = c;
  tt->live = c;
}

void unlink_conn(tls_transport *tt, tconn *c) {
  qnftpc::mutex_guard g(&tt->mu);
  if (c->prev) c->prev->next = c->next;
  if (c->next) c->next->prev = c->prev;
  if (tt->live == c) tt->live = c->next;
  for (int i = 0; i < c->nstock; i++) SSL_SESSION_free(c->stock[i]);
  c->nstock = 0;
}

// Remembers the connection as the calling thread's control connection
// once it carries TLS as a control connection.
void used(tconn *c) {
  if (c->ssl && c->control) {
    keep_block();
    t_ctl_tt = c->tt;
    t_ctl_id = c->id;
  }
}

// The milliseconds from now until `until` (mono_ms), 0 once it passed.
int left_of(int64_t until) {
  int64_t left = until - mono_ms();
  return left > 0 ? int(left) : 0;
}

// Sends what TLS queued for the server, by until (mono_ms). 0, or -1
// (broken or out of time).
int flush(tconn *c, int64_t until) {
  for (int guard = 0; guard < 1 << 20; guard++) {
    int n = BIO_read(c->wbio, c->io, k_io_chunk);
    if (n <= 0) return 0;
    if (qnftpc::tcp_send(c->fd, c->io, n, left_of(until), &c->stopped) != n)
      return -1;
  }
  return -1;
}

enum pump_result { k_again, k_eof, k_timeout, k_broken, k_tls_error, k_closed };

// After an SSL call that returned r: sends what it queued and, when it
// wants input, waits for bytes from the server until until (mono_ms). A
// record arrives in pieces, each of which takes one pump: the caller's
// time-out bounds all of them, not each one, so a server trickling a
// record cannot hold a read longer than its time-out.
pump_result pump(tconn *c, int r, int64_t until) {
  int e = SSL_get_error(c->ssl, r);
  if (flush(c, until) != 0) return k_broken;
  if (e == SSL_ERROR_ZERO_RETURN) return k_closed;
  if (e == SSL_ERROR_WANT_WRITE) return k_again;  // the flush made room
  if (e != SSL_ERROR_WANT_READ) return k_tls_error;
  int ms = left_of(until);
  if (ms == 0) return k_timeout;
  int n = qnftpc::tcp_recv(c->fd, c->io, k_io_chunk, ms, &c->stopped);
  if (n == -2) return k_timeout;
  if (n == 0) return k_eof;
  if (n < 0 || n > k_io_chunk) return k_broken;
  if (BIO_write(c->rbio, c->io, n) != n) return k_broken;
  c->raw_in += n;
  return k_again;
}

// What a read answers once the server hung up without close_notify: end
// of stream on the control connection (its replies are checked line by
// line), a cut on a data connection.
int end_of(const tconn *c) { return c->control ? 0 : QNFTPC_READ_CUT; }

int t_connect(void *ctx, const char *host, int port, int timeout_ms,
              void **conn, char *err, size_t errcap) {
  *conn = nullptr;
  auto *tt = static_cast<tls_transport *>(ctx);
  int fd = -1;
  if (qnftpc::tcp_connect_wakeable(host, port, timeout_ms, conn, &fd, err,
                                   errcap) != 0)
    return -1;
  auto *c = static_cast<tconn *>(calloc(1, sizeof(tconn)));
  if (!c) {
    close(fd);
    qnftpc::copy_text(err, errcap, "out of memory");
    return -1;
  }
  c->fd = fd;
  c->tt = tt;
  c->id = g_next_id.fetch_add(1, std::memory_order_relaxed);
  c->timeout_ms = timeout_ms;
  link_conn(tt, c);
  *conn = c;
  return 0;
}

int t_write(void *, void *conn, const void *buf, int len, int timeout_ms) {
  if (len <= 0) return len;
  auto *c = static_cast<tconn *>(conn);
  if (!c) return -1;
  c->timeout_ms = c->write_ms = timeout_ms;
  if (!c->ssl) {
    int n = qnftpc::tcp_send(c->fd, buf, len, timeout_ms, &c->stopped);
    if (n > 0) c->clear_bytes += n;
    return n;
  }
  used(c);
  if (!c->usable) return -1;
  const int64_t until = mono_ms() + timeout_ms;
  // SSL_write takes the whole buffer at once (no partial writes); retried
  // with the same arguments while it needs the network.
  for (int guard = 0; guard < 1 << 20; guard++) {
    ERR_clear_error();
    int n = SSL_write(c->ssl, buf, len);
    if (n == len) return flush(c, until) == 0 ? len : -1;
    pump_result p = pump(c, n, until);
    if (p != k_again) {
      c->usable = false;
      if (c->reneg_asked)
        set_fail(c->tt,
                 "the server asked to renegotiate TLS, which is refused "
                 "(its certificate could change unchecked)");
      return -1;
    }
  }
  return -1;
}

int t_read(void *, void *conn, void *buf, int cap, int timeout_ms) {
  auto *c = static_cast<tconn *>(conn);
  if (!c || cap < 0) return -1;
  c->timeout_ms = timeout_ms;
  if (!c->ssl) {
    int n = qnftpc::tcp_recv(c->fd, buf, cap, timeout_ms, &c->stopped);
    if (n > 0) c->clear_bytes += n;
    return n;
  }
  used(c);
  if (cap == 0) return 0;
  if (!c->usable) return c->peer_closed ? end_of(c) : -1;
  const int64_t until = mono_ms() + timeout_ms;
  for (int guard = 0; guard < 1 << 20; guard++) {
    ERR_clear_error();
    int n = SSL_read(c->ssl, buf, cap);
    if (n > 0) {
      c->tls_bytes += n;
      return n;
    }
    switch (pump(c, n, until)) {
      case k_again:
        continue;
      case k_timeout:
        return -2;
      case k_closed:  // close_notify: answered by ours on close
        return 0;
      case k_eof:
        // The server hung up without close_notify. On a data connection
        // that is how a cut shows (a FIN or a record cut short, by a
        // middle or a failing server), and the 226 that follows says only
        // that the server handed its bytes over: the data is not complete.
        c->usable = false;
        c->peer_closed = true;
        if (!c->control && !c->resumed && c->tls_bytes == 0)
          set_fail(c->tt,
                   "server closed the data connection: TLS session not "
                   "resumed");
        return end_of(c);
      default:
        c->usable = false;
        // OpenSSL refuses with a warning and the server then fails the
        // connection; BoringSSL fails it itself.
        if (c->reneg_asked ||
            ERR_GET_REASON(ERR_peek_error()) == SSL_R_NO_RENEGOTIATION)
          set_fail(c->tt,
                   "the server asked to renegotiate TLS, which is refused "
                   "(its certificate could change unchecked)");
        return -1;
    }
  }
  return -1;
}

void t_close(void *, void *conn) {
  auto *c = static_cast<tconn *>(conn);
  if (!c) return;
  if (c->ssl && c->usable) {
    // close_notify (some servers wait for it before their 226). Only ours
    // is sent; the server's is not waited for, and the send waits at most
    // the connection's latest time-out (the io time-out once it was used).
    ERR_clear_error();
    (void)SSL_shutdown(c->ssl);
    (void)flush(c, mono_ms() + c->timeout_ms);
  }
  unlink_conn(c->tt, c);
  if (c->ssl) SSL_free(c->ssl);
  close(c->fd);
  qnftpc_wipe(c->io, sizeof c->io);  // may hold a command line with PASS
  free(c);
}

// Wakes a connection's waits (the handshake's too), or a connect under way.
void t_wake(void *, void *conn, void **pending) {
  if (conn) {
    auto *c = static_cast<tconn *>(conn);
    qnftpc::tcp_stop(c->fd, &c->stopped);
  } else if (pending) {
    qnftpc::tcp_pending_wake(pending);
  }
}

int t_peer_ip(void *, void *conn, char *out, size_t cap) {
  auto *c = static_cast<tconn *>(conn);
  if (!c) return -1;
  return qnftpc::tcp_peer_ip(c->fd, out, cap);
}

// ---- the handshake ----

// Notes a server's request to renegotiate (a TLS 1.2 HelloRequest), so
// that the failure it leads to can say so.
void msg_cb(int write_p, int, int content_type, const void *buf, size_t len,
            SSL *ssl, void *) {
  if (write_p || content_type != SSL3_RT_HANDSHAKE || len < 1) return;
  if (static_cast<const unsigned char *>(buf)[0] != SSL3_MT_HELLO_REQUEST)
    return;
  auto *c = static_cast<tconn *>(SSL_get_app_data(ssl));
  if (c) c->reneg_asked = true;
}

tconn *find_locked(tls_transport *tt, uint64_t id) QNFTPC_REQUIRES(tt->mu) {
  for (tconn *c = tt->live; c; c = c->next)
    if (c->id == id) return c;
  return nullptr;
}

int new_session_cb(SSL *ssl, SSL_SESSION *sess) {
  auto *c = static_cast<tconn *>(SSL_get_app_data(ssl));
  if (!c) return 0;
  // Sessions are kept by the control connection: each data connection
  // resumes a session of its own control connection, which is what
  // servers that require reuse compare with. A data connection's new
  // tickets belong to the same control connection.
  qnftpc::mutex_guard g(&c->tt->mu);
  tconn *ctl = c->control ? c : find_locked(c->tt, c->ctl_id);
  if (!ctl || !ctl->control) return 0;
  if (ctl->nstock == k_stock) {
    SSL_SESSION_free(ctl->stock[0]);
    for (int i = 1; i < k_stock; i++) {
      ctl->stock[i - 1] = ctl->stock[i];
      ctl->offered[i - 1] = ctl->offered[i];
    }
    ctl->nstock--;
  }
  ctl->stock[ctl->nstock] = sess;
  ctl->offered[ctl->nstock] = false;
  ctl->nstock++;
  return 1;  // the reference is ours now
}

// A session of control connection ctl_id for a new data connection, with
// one reference for the caller, or NULL: the newest one not offered yet,
// else the newest.
SSL_SESSION *control_session(tls_transport *tt, uint64_t ctl_id,
                             const char *host) {
  qnftpc::mutex_guard g(&tt->mu);
  tconn *c = find_locked(tt, ctl_id);
  // A data connection to another host than its control's belongs to a
  // different session: never offer it there.
  if (!c || c->nstock == 0 || strcmp(c->host, host) != 0) return nullptr;
  int pick = c->nstock - 1;
  for (int i = c->nstock - 1; i >= 0; i--)
    if (!c->offered[i]) {
      pick = i;
      break;
    }
  c->offered[pick] = true;
  SSL_SESSION_up_ref(c->stock[pick]);
  return c->stock[pick];
}

// The time-out of the command data connection c's transfer was asked for
// with on its control connection (the io time-out), else c's own.
int control_ms(const tconn *c) {
  qnftpc::mutex_guard g(&c->tt->mu);
  const tconn *ctl = c->ctl_id ? find_locked(c->tt, c->ctl_id) : nullptr;
  return ctl && ctl->write_ms > 0 ? ctl->write_ms : c->timeout_ms;
}

// Runs the handshake on c. With probe set, the certificate is judged into
// verdict and accepted whatever the result. 0, or -1 with the reason (-2
// when it ran out of time).
int handshake(tconn *c, const char *sni, bool probe, char *verdict, size_t vn,
              char *err, size_t errcap) {
  tls_transport *tt = c->tt;
  if (c->ssl) {
    say(err, errcap, "TLS is already on");
    return -1;
  }
  qnftpc::copy_text(c->host, sizeof c->host, sni ? sni : "");
  c->control = c->clear_bytes > 0;
  SSL *ssl = SSL_new(tt->ctx);
  BIO *r = BIO_new(BIO_s_mem()), *w = BIO_new(BIO_s_mem());
  if (!ssl || !r || !w) {
    if (ssl) SSL_free(ssl);
    if (r) BIO_free(r);
    if (w) BIO_free(w);
    say(err, errcap, "out of memory");
    return -1;
  }
  BIO_set_mem_eof_return(r, -1);  // empty means "wait for more", not EOF
  SSL_set_bio(ssl, r, w);
  c->ssl = ssl;
  c->rbio = r;
  c->wbio = w;
  SSL_set_app_data(ssl, c);
  SSL_set_connect_state(ssl);
  bool literal = is_ip_literal(c->host);
  // SNI carries names only (RFC 6066 forbids address literals).
  if (!literal && c->host[0] && SSL_set_tlsext_host_name(ssl, c->host) != 1) {
    say(err, errcap, "cannot set the server name %s", c->host);
    return -1;
  }
  X509_VERIFY_PARAM *vp = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(vp, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  int set = literal ? X509_VERIFY_PARAM_set1_ip_asc(vp, c->host)
                    : X509_VERIFY_PARAM_set1_host(vp, c->host, strlen(c->host));
  if (set != 1) {
    say(err, errcap, "cannot check the certificate against %s", c->host);
    return -1;
  }
  keep_block();
  if (!c->control && t_ctl_tt == tt) {
    c->ctl_id = t_ctl_id;
    SSL_SESSION *s = control_session(tt, c->ctl_id, c->host);
    if (s) {
      (void)SSL_set_session(ssl, s);
      SSL_SESSION_free(s);
    }
  }
  // One deadline for the whole handshake, so that a server trickling its
  // bytes cannot stretch it wait by wait. A data connection takes its
  // control connection's latest time-out (the io time-out), not the
  // connect time-out its own connect was given.
  const int to = c->control ? c->timeout_ms : control_ms(c);
  const int64_t deadline = mono_ms() + to;
  for (int guard = 0;; guard++) {
    ERR_clear_error();
    int rc = SSL_do_handshake(ssl);
    if (rc == 1) break;
    pump_result p = pump(c, rc, deadline);
    if (p == k_again && guard < 1 << 16) continue;
    if (p == k_timeout) {
      if (c->raw_in == 0)
        say(err, errcap, "no TLS handshake reply within %d ms", to);
      else
        say(err, errcap, "TLS handshake not finished within %d ms", to);
      return -2;
    } else if (p == k_eof || p == k_closed || p == k_broken) {
      if (!c->control && !SSL_session_reused(ssl))
        say(err, errcap,
            "server closed the data connection: TLS session not resumed");
      else
        say(err, errcap, "server closed the connection in the TLS handshake");
    } else {
      char why[160];
      ssl_reason(why, sizeof why, "failed");
      say(err, errcap, "TLS handshake: %s", why);
    }
    return -1;
  }
  c->resumed = SSL_session_reused(ssl) != 0;
  X509 *cert = peer_cert(ssl);
  char why[k_err] = "";
  int verdict_rc = judge(c, cert, why, sizeof why);
  if (cert) X509_free(cert);
  if (probe) {
    qnftpc::copy_text(verdict, vn, verdict_rc == 0 ? "" : why);
  } else if (tt->insecure) {
    fprintf(stderr,
            "qnftpc-tls: certificate of %s not checked (insecure_skip_verify, "
            "for tests only)\n",
            c->host);
  } else if (verdict_rc != 0) {
    say(err, errcap, "%s", why);
    return -1;
  }
  // The last flight (TLS 1.3's client Finished) goes out once the
  // certificate is accepted: a server may wait for it before it says
  // anything on the control connection.
  if (flush(c, deadline) != 0) {
    say(err, errcap, "server closed the connection in the TLS handshake");
    return -1;
  }
  c->usable = true;
  used(c);
  return 0;
}

int t_start_tls(void *ctx, void *conn, const char *sni, char *err,
                size_t errcap) {
  auto *tt = static_cast<tls_transport *>(ctx);
  auto *c = static_cast<tconn *>(conn);
  if (!c) {
    say(err, errcap, "no connection");
    return -1;
  }
  char why[k_err] = "";
  int rc = handshake(c, sni, false, nullptr, 0, why, sizeof why);
  set_fail(tt, rc == 0 ? "" : why);
  if (rc != 0) c->usable = false;
  qnftpc::copy_text(err, errcap, rc == 0 ? "" : why);
  return rc;
}

// ---- transports ----

void free_transport(tls_transport *tt) {
  {
    // Connections the host left open: theirs to close, but not to leak.
    qnftpc::mutex_guard g(&tt->mu);
    while (tconn *c = tt->live) {
      tt->live = c->next;
      for (int i = 0; i < c->nstock; i++) SSL_SESSION_free(c->stock[i]);
      if (c->ssl) SSL_free(c->ssl);
      close(c->fd);
      free(c);
    }
  }
  if (tt->ctx) SSL_CTX_free(tt->ctx);
  pthread_mutex_destroy(&tt->mu.m);
  qnftpc_wipe(tt, sizeof *tt);
  free(tt);
}

tls_transport *make_transport(const qnftpc_tls_options *o, char *err,
                              size_t errcap) {
  if (!o) {
    say(err, errcap, "no options");
    return nullptr;
  }
  if (o->abi != QNFTPC_TLS_ABI) {
    say(err, errcap, "options abi %u, this library knows %u", o->abi,
        QNFTPC_TLS_ABI);
    return nullptr;
  }
  auto *tt = static_cast<tls_transport *>(calloc(1, sizeof(tls_transport)));
  if (!tt) {
    say(err, errcap, "out of memory");
    return nullptr;
  }
  pthread_mutex_init(&tt->mu.m, nullptr);
  tt->insecure = o->insecure_skip_verify != 0;
  if (o->pin_sha256) {
    std::string_view pin = o->pin_sha256;
    if (parse_pin(pin, tt->pin) != 0) {
      say(err, errcap,
          "pin \"%.100s\": want SHA256: and 64 hex digits, or 32 "
          "colon-separated hex bytes",
          o->pin_sha256);
      free_transport(tt);
      return nullptr;
    }
    tt->has_pin = true;
  }
  tt->ctx = SSL_CTX_new(TLS_client_method());
  if (!tt->ctx) {
    say(err, errcap, "out of memory");
    free_transport(tt);
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(tt->ctx, TLS1_2_VERSION);
  // The certificate is judged once, after the first handshake: a TLS 1.2
  // renegotiation could swap it unchecked, so it is refused (BoringSSL
  // refuses it by default).
#ifdef SSL_OP_NO_RENEGOTIATION
  SSL_CTX_set_options(tt->ctx, SSL_OP_NO_RENEGOTIATION);
#endif
  SSL_CTX_set_msg_callback(tt->ctx, msg_cb);
  SSL_CTX_set_verify(tt->ctx, SSL_VERIFY_PEER, verify_cb);
  SSL_CTX_set_session_cache_mode(
      tt->ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(tt->ctx, new_session_cb);
  struct stat st;
  if (o->ca_dir && (stat(o->ca_dir, &st) != 0 || !S_ISDIR(st.st_mode))) {
    say(err, errcap, "cannot read the CA folder %.200s", o->ca_dir);
    free_transport(tt);
    return nullptr;
  }
  if (o->ca_file || o->ca_dir) {
    if (SSL_CTX_load_verify_locations(tt->ctx, o->ca_file, o->ca_dir) != 1) {
      ERR_clear_error();
      say(err, errcap, "cannot read the CA file %.200s",
          o->ca_file ? o->ca_file : o->ca_dir);
      free_transport(tt);
      return nullptr;
    }
  } else if (SSL_CTX_set_default_verify_paths(tt->ctx) != 1) {
    ERR_clear_error();  // no system store: only a pin or a CA can help
  }
  // abi 3: safe on several connections at once, so called without the
  // core's lock around host transports, and its waits can be woken.
  tt->rec = {3,       tt,        t_connect,   t_write, t_read,
             t_close, t_peer_ip, t_start_tls, t_wake};
  qnftpc::copy_text(err, errcap, "");
  return tt;
}

tls_transport *state_of(const qnftpc_transport *t) {
  if (!t || t->connect != t_connect) return nullptr;
  auto *tt = static_cast<tls_transport *>(t->ctx);
  return tt && &tt->rec == t ? tt : nullptr;
}

// ---- probe ----

// Reads one whole reply with the core's reader: its code, or -1 (the
// connection failed, timed out or closed) or -2 (anything else) with the
// reason; r->line holds its first line, cleaned.
int probe_reply(qnftpc_stream *st, int timeout_ms, qnftpc_reply *r, char *err,
                size_t errcap) {
  const qnftpc::reply_wait w = {timeout_ms, 0, nullptr, false};
  int rc = qnftpc::stream_reply(st, w, r, err, errcap);
  if (rc != 0) return rc == QNRCH_E_NETWORK ? -1 : -2;
  if (st->pos < st->len) {
    // Bytes after the reply before we spoke: not what a server does
    // before AUTH TLS, and they must not be taken for TLS.
    say(err, errcap, "unexpected bytes after the reply");
    return -2;
  }
  return r->code;
}

int probe_json(tconn *c, const char *verdict, qnftpc_buf *b) {
  X509 *cert = peer_cert(c->ssl);
  if (!cert) return -1;
  auto name_text = [&](X509_NAME *nm, char *out, size_t n) {
    qnftpc::copy_text(out, n, "");
    BIO *m = BIO_new(BIO_s_mem());
    if (!m) return;
    // RFC 2253 form, UTF-8 kept as it is.
    if (X509_NAME_print_ex(m, nm, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) >=
        0) {
      int got = BIO_read(m, out, int(n - 1));
      out[got > 0 ? got : 0] = 0;
    }
    BIO_free(m);
    qnftpc_utf8_fix(out);
  };
  char subject[512], issuer[512], nb[64], na[64];
  name_text(X509_get_subject_name(cert), subject, sizeof subject);
  name_text(X509_get_issuer_name(cert), issuer, sizeof issuer);
  time_text(X509_get0_notBefore(cert), nb, sizeof nb);
  time_text(X509_get0_notAfter(cert), na, sizeof na);
  unsigned char md[32];
  char fp[72] = "SHA256:";
  int frc = fingerprint(cert, md);
  if (frc == 0) hex(md, 32, fp + 7);
  bool ok = frc == 0;
  ok = ok && qnftpc_buf_adds(b, "{\"subject\":") == 0 &&
       qnftpc_buf_json_str(b, subject) == 0 &&
       qnftpc_buf_adds(b, ",\"issuer\":") == 0 &&
       qnftpc_buf_json_str(b, issuer) == 0 &&
       qnftpc_buf_adds(b, ",\"not_before\":") == 0 &&
       qnftpc_buf_json_str(b, nb) == 0 &&
       qnftpc_buf_adds(b, ",\"not_after\":") == 0 &&
       qnftpc_buf_json_str(b, na) == 0 &&
       qnftpc_buf_adds(b, ",\"names\":[") == 0;
  if (ok) cert_names(cert, b, nullptr, 0);
  ok = ok && qnftpc_buf_addf(b, "],\"sha256\":\"%s\",\"protocol\":", fp) == 0 &&
       qnftpc_buf_json_str(b, SSL_get_version(c->ssl)) == 0 &&
       qnftpc_buf_addf(b, ",\"verified\":%s,\"verify_error\":",
                       verdict[0] ? "false" : "true") == 0 &&
       qnftpc_buf_json_str(b, verdict) == 0 && qnftpc_buf_adds(b, "}") == 0;
  X509_free(cert);
  return ok ? 0 : -1;
}

int probe(tls_transport *tt, const char *host, int port, int timeout_ms,
          char *out, size_t cap, char *err, size_t errcap) {
  void *conn = nullptr;
  char why[k_err] = "";
  if (t_connect(tt, host, port, timeout_ms, &conn, why, sizeof why) != 0) {
    say(err, errcap, "connect %s:%d: %s", host, port, why[0] ? why : "failed");
    return QNRCH_E_NETWORK;
  }
  auto *c = static_cast<tconn *>(conn);
  struct closer {
    tconn *c;
    ~closer() { t_close(nullptr, c); }
  } close_at_end{c};
  // The control connection as a stream of the core's, which the probe
  // reads its replies from; it never stops early, and the closer above
  // closes the connection.
  qnftpc_stream st = {};
  st.t = &tt->rec;
  st.c = c;
  qnftpc::reply_guard r;
  const char *first = r->line;
  int code = probe_reply(&st, timeout_ms, r.get(), why, sizeof why);
  if (code == 120)
    code = probe_reply(&st, timeout_ms, r.get(), why, sizeof why);
  if (code == -1) {
    say(err, errcap, "greeting: %s", why);
    return QNRCH_E_NETWORK;
  }
  if (code == -2 || code != 220) {
    say(err, errcap, "greeting: %s", code == -2 ? why : first);
    return code >= 400 && code < 500 ? QNRCH_E_NETWORK : QNRCH_E_PROTOCOL;
  }
  static const char k_auth[] = "AUTH TLS\r\n";
  if (t_write(nullptr, c, k_auth, int(sizeof k_auth - 1), timeout_ms) !=
      int(sizeof k_auth - 1)) {
    say(err, errcap, "AUTH TLS: connection error");
    return QNRCH_E_NETWORK;
  }
  code = probe_reply(&st, timeout_ms, r.get(), why, sizeof why);
  if (code < 0) {
    say(err, errcap, "AUTH TLS: %s", why);
    return code == -1 ? QNRCH_E_NETWORK : QNRCH_E_PROTOCOL;
  }
  if (code != 234 && code != 334) {
    say(err, errcap, "AUTH TLS refused (%s)", first);
    return code == 421 ? QNRCH_E_NETWORK : QNRCH_E_NOTSUPPORTED;
  }
  char verdict[k_err] = "";
  if (handshake(c, host, true, verdict, sizeof verdict, why, sizeof why) != 0) {
    say(err, errcap, "TLS handshake: %s", why);
    return QNRCH_E_NETWORK;
  }
  c->usable = true;
  qnftpc::buf_guard b;
  if (probe_json(c, verdict, b.get()) != 0) {
    say(err, errcap, "out of memory");
    return QNRCH_E_PROTOCOL;
  }
  if (b.b.n + 1 > cap || !out) {
    say(err, errcap, "the answer needs %zu bytes", b.b.n + 1);
    return QNRCH_E_BUFFER;
  }
  memcpy(out, b.c_str(), b.b.n + 1);
  qnftpc::copy_text(err, errcap, "");
  return 0;
}

}  // namespace

// ---- exports ----

extern "C" QNFTPC_TLS_API qnftpc_transport *qnftpc_tls_new(
    const qnftpc_tls_options *o, char *err, size_t errcap) noexcept {
  tls_transport *tt = make_transport(o, err, errcap);
  return tt ? &tt->rec : nullptr;
}

extern "C" QNFTPC_TLS_API void qnftpc_tls_free(qnftpc_transport *t) noexcept {
  tls_transport *tt = state_of(t);
  if (tt) free_transport(tt);
}

extern "C" QNFTPC_TLS_API int qnftpc_tls_last_failure(const qnftpc_transport *t,
                                                      char *out,
                                                      size_t cap) noexcept {
  const tls_transport *tt = state_of(t);
  keep_block();
  const char *text = tt && t_fail_tt == tt ? t_fail : "";
  qnftpc::copy_text(out, cap, text);
  return int(strlen(text));
}

extern "C" QNFTPC_TLS_API int qnftpc_tls_probe(const qnftpc_tls_options *o,
                                               const char *host, int port,
                                               int timeout_ms, char *out,
                                               size_t cap, char *err,
                                               size_t errcap) noexcept {
  if (out && cap > 0) out[0] = 0;
  if (!host || !*host || port < 1 || port > 65535 || timeout_ms < 0) {
    say(err, errcap, "probe: a host, a port from 1 to 65535 and a time-out");
    return QNFTPC_E_ARG;
  }
  qnftpc_tls_options plain = {};
  plain.abi = QNFTPC_TLS_ABI;
  tls_transport *tt = make_transport(o ? o : &plain, err, errcap);
  if (!tt) return QNRCH_E_CONFIG;
  // The probe itself never refuses a certificate: it reports the verdict.
  tt->insecure = false;
  int rc = probe(tt, host, port, timeout_ms, out, cap, err, errcap);
  free_transport(tt);
  return rc;
}

extern "C" QNFTPC_TLS_API const char *qnftpc_tls_version(void) noexcept {
  return "1.0.0 (" OPENSSL_VERSION_TEXT ")";
}
