// tls_support.cc: test CA, certificates and the small TLS FTP server. See
// tls_support.h.
#include "tls_support.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "real_servers.h"

namespace qnftpc_test {

namespace {

// Returns a new 2048-bit key that the caller frees, or null when any step failed.
EVP_PKEY *rsa_key() {
  EVP_PKEY_CTX *kc = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  EVP_PKEY *k = nullptr;
  if (kc && EVP_PKEY_keygen_init(kc) == 1 &&
      EVP_PKEY_CTX_set_rsa_keygen_bits(kc, 2048) == 1)
    EVP_PKEY_keygen(kc, &k);
  EVP_PKEY_CTX_free(kc);
  return k;
}

// Extensions built as structures (X509V3_EXT_conf_nid and its config
// strings are missing from Android's BoringSSL).
bool add_basic(X509 *x, bool ca) {
  BASIC_CONSTRAINTS *bc = BASIC_CONSTRAINTS_new();
  if (!bc) return false;
  bc->ca = ca ? 1 : 0;
  bool ok = X509_add1_ext_i2d(x, NID_basic_constraints, bc, 1,
                              X509V3_ADD_DEFAULT) == 1;
  BASIC_CONSTRAINTS_free(bc);
  // Only a CA gets the key usage extension, which lets it sign other certificates. Both extensions
  // are marked critical by the 1 passed to X509_add1_ext_i2d.
  if (!ok || !ca) return ok;
  ASN1_BIT_STRING *ku = ASN1_BIT_STRING_new();
  ok = ku && ASN1_BIT_STRING_set_bit(ku, 5, 1) == 1 &&  // keyCertSign
       X509_add1_ext_i2d(x, NID_key_usage, ku, 1, X509V3_ADD_DEFAULT) == 1;
  ASN1_BIT_STRING_free(ku);
  return ok;
}

// names: "DNS:a,IP:b,...".
bool add_san(X509 *x, const std::string &names) {
  GENERAL_NAMES *gens = GENERAL_NAMES_new();
  bool ok = gens != nullptr;
  size_t at = 0;
  // Splits at the commas: for "DNS:a,DNS:b" the first name ends at 5 and at becomes 6, then the
  // end of the text at 11 makes at 12 and the loop stops. An empty text gives an empty list.
  while (ok && at < names.size()) {
    size_t end = names.find(',', at);
    if (end == std::string::npos) end = names.size();
    std::string one = names.substr(at, end - at);
    at = end + 1;
    GENERAL_NAME *g = GENERAL_NAME_new();
    if (!g) {
      ok = false;
      break;
    }
    if (one.compare(0, 4, "DNS:") == 0) {
      ASN1_IA5STRING *v = ASN1_IA5STRING_new();
      // The length -1 makes OpenSSL measure the text itself. Once GENERAL_NAME_set0_value has
      // taken v, it is freed along with g, so v is freed by hand only when it was not handed over.
      ok = v && ASN1_STRING_set(v, one.c_str() + 4, -1) == 1;
      if (ok)
        GENERAL_NAME_set0_value(g, GEN_DNS, v);
      else if (v)
        ASN1_IA5STRING_free(v);
    } else {
      // Whatever does not start with "DNS:" is taken as "IP:" and loses three characters, so
      // "IP:::1" is parsed as "::1". The result is the binary address, 4 bytes for IPv4 or 16 for
      // IPv6, as the extension requires.
      ASN1_OCTET_STRING *v = a2i_IPADDRESS(one.c_str() + 3);
      ok = v != nullptr;
      if (ok) GENERAL_NAME_set0_value(g, GEN_IPADD, v);
    }
    // A successful push passes g to the list, which frees it later. Until then g belongs to this
    // loop and must be freed on failure.
    if (!ok || !sk_GENERAL_NAME_push(gens, g)) {
      GENERAL_NAME_free(g);
      ok = false;
    }
  }
  ok = ok && X509_add1_ext_i2d(x, NID_subject_alt_name, gens, 0,
                               X509V3_ADD_DEFAULT) == 1;
  if (gens) GENERAL_NAMES_free(gens);
  return ok;
}

// A certificate for key, signed by issuer (itself when NULL), valid from
// now + from_s to now + to_s.
X509 *make_cert(EVP_PKEY *key, const char *cn, const char *san, X509 *issuer,
                EVP_PKEY *issuer_key, long from_s, long to_s, bool ca,
                long serial) {
  X509 *x = X509_new();
  if (!x) return nullptr;
  // Version numbers are stored from zero, so 2 means X.509 v3, the version that allows extensions.
  // The && chain stops at the first step that fails.
  bool ok = X509_set_version(x, 2) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(x), serial) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(x), from_s) &&
            X509_gmtime_adj(X509_getm_notAfter(x), to_s) &&
            X509_set_pubkey(x, key) == 1;
  // This name belongs to x and is not freed here. The common name is added before the issuer is
  // set, because a self-signed certificate copies this same name as its issuer.
  X509_NAME *n = X509_get_subject_name(x);
  ok = ok &&
       X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char *>(cn),
                                  -1, -1, 0) == 1 &&
       X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : n) == 1;
  ok = ok && add_basic(x, ca);
  if (san) ok = ok && add_san(x, san);
  // Signing comes last because the signature covers every field and extension set above. X509_sign
  // returns the signature's size, hence the test for more than 0.
  ok = ok && X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256()) > 0;
  if (!ok) {
    X509_free(x);
    return nullptr;
  }
  return x;
}

// Writes the certificate when x is given, and otherwise the private key k, without encryption.
bool write_pem(const std::string &path, X509 *x, EVP_PKEY *k) {
  FILE *f = fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = x ? PEM_write_X509(f, x) == 1
              : PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr,
                                     nullptr) == 1;
  // fclose comes first in the expression so that the file is closed even after a failed write. Its
  // result counts too, since buffered bytes may fail to reach the disk only then.
  return fclose(f) == 0 && ok;
}

std::string sha256_of(X509 *x) {
  unsigned char md[32];
  unsigned int n = 0;
  X509_digest(x, EVP_sha256(), md, &n);
  std::string s = "SHA256:";
  char h[3];
  for (unsigned i = 0; i < n; i++) {
    // Each byte becomes two lower-case digits without separators, so 10 gives "0a". h has room for
    // the two digits and the terminating zero.
    snprintf(h, sizeof h, "%02x", md[i]);
    s += h;
  }
  return s;
}

}  // namespace

// Makes one CA and a set of server certificates that each differ from the good one in some
// respect, and leaves them as PEM files in a new directory until remove_pki(). Returns an empty
// text on success, otherwise what failed.
std::string make_pki(tls_pki *out) {
  out->dir = make_temp_dir("pki");
  if (out->dir.empty()) return "mkdtemp failed";
  // The server certificates share one key, except "other", which gets key2 and so differs from
  // "good" in its public key as well.
  EVP_PKEY *ca_key = rsa_key(), *key = rsa_key(), *key2 = rsa_key();
  if (!ca_key || !key || !key2) return "RSA key generation failed";
  const long day = 86400;
  // The start lies a day in the past, so the CA is already valid when the tests use it.
  X509 *ca = make_cert(ca_key, "qnftpc test CA", nullptr, nullptr, nullptr,
                       -day, 30 * day, true, 1);
  std::string err;
  if (!ca || !write_pem(out->dir + "/ca.pem", ca, nullptr))
    err = "cannot make the CA";
  out->ca_file = out->dir + "/ca.pem";
  struct {
    tls_cert *c;
    const char *name;
    const char *san;
    bool self;
    EVP_PKEY *k;
    long from, to;
  } k_certs[] = {
      {&out->good, "good", "DNS:localhost,IP:127.0.0.1,IP:::1", false, key,
       -3600, 2 * day},
      {&out->wrong_name, "wrong_name", "DNS:nas.local", false, key, -3600,
       2 * day},
      {&out->expired, "expired", "IP:127.0.0.1", false, key, -10 * day, -day},
      {&out->self_signed, "self_signed", "IP:127.0.0.1", true, key, -3600,
       2 * day},
      {&out->other, "other", "IP:127.0.0.1", false, key2, -3600, 2 * day},
      {&out->cn_only, "cn_only", nullptr, false, key, -3600, 2 * day},
  };
  long serial = 2;
  for (auto &c : k_certs) {
    // After a failure the remaining certificates are skipped, so err keeps the first reason.
    if (!err.empty()) break;
    // These two carry the address as their common name. "cn_only" has no subject alternative name
    // at all, so the address appears nowhere else in it.
    bool cn_ip = c.self || c.c == &out->cn_only;
    // The CA has serial 1 and these count up from 2, so no two certificates of the same issuer
    // share a number.
    X509 *x = make_cert(c.k, cn_ip ? "127.0.0.1" : c.name, c.san,
                        c.self ? nullptr : ca, c.self ? nullptr : ca_key,
                        c.from, c.to, false, serial++);
    c.c->cert = out->dir + "/" + c.name + ".pem";
    c.c->key = out->dir + "/" + c.name + ".key";
    // The key is written beside every certificate, even when it is shared, so that each tls_cert
    // names a complete pair for the server to load.
    if (!x || !write_pem(c.c->cert, x, nullptr) ||
        !write_pem(c.c->key, nullptr, c.k))
      err = std::string("cannot make the certificate ") + c.name;
    else
      c.c->sha256 = sha256_of(x);
    X509_free(x);
  }
  X509_free(ca);
  EVP_PKEY_free(ca_key);
  EVP_PKEY_free(key);
  EVP_PKEY_free(key2);
  return err;
}

void remove_pki(tls_pki *p) {
  remove_tree(p->dir);
  p->dir.clear();
}

// ---- the small server ----

namespace {

// One connection, clear or TLS, with a line reader.
struct chan {
  // While ssl is null the traffic is clear; setting it moves the same connection to TLS. A chan
  // closes and frees nothing itself: serve() does that when it ends.
  int fd = -1;
  SSL *ssl = nullptr;
  std::string in;

  // Waits until the buffer holds a whole line and returns it without its line end. Bytes after the
  // line stay in the buffer for the next call. False means the peer closed, the read failed or
  // stop() shut the socket down, and an unfinished line is then dropped.
  bool read_line(std::string *line) {
    for (;;) {
      size_t nl = in.find('\n');
      if (nl != std::string::npos) {
        *line = in.substr(0, nl);
        if (!line->empty() && line->back() == '\r') line->pop_back();
        in.erase(0, nl + 1);
        return true;
      }
      char buf[4096];
      int n = ssl ? SSL_read(ssl, buf, sizeof buf)
                  : int(recv(fd, buf, sizeof buf, 0));
      if (n <= 0) return false;
      in.append(buf, size_t(n));
    }
  }
  // One call is expected to take the whole text, and anything less counts as failure. The sockets
  // used here block and the replies are short.
  bool send(const std::string &s) {
    if (ssl) return SSL_write(ssl, s.data(), int(s.size())) == int(s.size());
    return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size());
  }
};

// Sleeps ms in small steps, up to a stop.
void nap(const std::atomic<bool> &stop, int ms) {
  // Steps of 10 ms keep stop() from waiting for a long pause: 250 ms is 25 steps, each of them
  // checking stop first.
  for (int i = 0; i < ms / 10 && !stop; i++) usleep(10000);
}

// s over ssl, one record per byte, every 100 ms, until the peer goes or
// the server stops.
void write_slowly(SSL *ssl, const std::string &s,
                  const std::atomic<bool> &stop) {
  for (char ch : s) {
    // Each SSL_write makes a record of its own, so the client can decrypt every byte as soon as it
    // arrives.
    if (stop || SSL_write(ssl, &ch, 1) != 1) return;
    nap(stop, 100);
  }
}

// s over ssl (on socket fd) as one record, whose bytes leave one every
// 100 ms.
void write_one_record_slowly(SSL *ssl, int fd, const std::string &s,
                             const std::atomic<bool> &stop) {
  // The record is written into memory, which gives access to its encrypted bytes. ssl takes
  // ownership of mem, and from here on nothing it writes reaches the socket by itself.
  BIO *mem = BIO_new(BIO_s_mem());
  SSL_set0_wbio(ssl, mem);
  SSL_write(ssl, s.data(), int(s.size()));
  char *rec = nullptr;
  long len = BIO_get_mem_data(mem, &rec);
  // len covers the whole encrypted record, which is longer than s. The client's socket turns
  // readable again and again, yet its TLS layer has no data to hand over until the last byte is
  // in.
  for (long i = 0; i < len && !stop; i++) {
    if (::send(fd, rec + i, 1, MSG_NOSIGNAL) != 1) return;
    nap(stop, 100);
  }
}

// Returns -1 when nobody connects in time or the poll fails, so a caller never waits past ms for a
// client that does not come.
int accept_within(int lfd, int ms) {
  pollfd p = {lfd, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return -1;
  return accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
}

// Answers the ClientHello with its whole flight, one byte every 250 ms,
// until the client gives up or the server stops.
void trickle_handshake(SSL_CTX *ctx, int fd, const std::atomic<bool> &stop) {
  // The handshake runs on two memory buffers instead of the socket, so the server's answer can be
  // collected and sent at a chosen pace. SSL_free at the end releases both buffers too.
  SSL *s = SSL_new(ctx);
  BIO *in = BIO_new(BIO_s_mem()), *out = BIO_new(BIO_s_mem());
  SSL_set_bio(s, in, out);
  char b[4096];
  ssize_t n = recv(fd, b, sizeof b, 0);
  if (n > 0) BIO_write(in, b, int(n));
  SSL_accept(s);  // wants the client's answer: the flight waits in out
  unsigned char one;
  // Reading from the empty buffer does not return 1, which ends the loop once the whole flight has
  // gone out. The handshake is never completed.
  while (!stop && BIO_read(out, &one, 1) == 1) {
    if (::send(fd, &one, 1, MSG_NOSIGNAL) != 1) break;
    nap(stop, 250);
  }
  SSL_free(s);
}

// n listing lines.
std::string listing(int n) {
  std::string body;
  char line[96];
  for (int i = 0; i < n; i++) {
    // The number makes each name distinct: n = 2 gives f0000.txt and f0001.txt.
    snprintf(line, sizeof line,
             "-rw-r--r--   1 u g        5 Jan  1  2020 f%04d.txt\r\n", i);
    body += line;
  }
  return body;
}

}  // namespace

// Stops a server still running, so that one object can be started again with other options.
// Returns an empty text once it is listening, otherwise the reason.
std::string tls_ftpd::start(const tls_ftpd_options &o) {
  stop();
  o_ = o;
  stop_ = false;
  lines_.clear();
  snis_.clear();
  data_ = resumed_ = close_notify_ = 0;
  signal(SIGPIPE, SIG_IGN);  // the server's TLS writes use plain write()
  SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return "SSL_CTX_new failed";
  ctx_ = ctx;
  if (o.cert && (SSL_CTX_use_certificate_file(ctx, o.cert->cert.c_str(),
                                              SSL_FILETYPE_PEM) != 1 ||
                 SSL_CTX_use_PrivateKey_file(ctx, o.cert->key.c_str(),
                                             SSL_FILETYPE_PEM) != 1))
    return "cannot load " + o.cert->cert;
  // Control and data connections come from the same SSL_CTX and so share its session cache, which
  // is where a session id offered by the client is looked up.
  if (o.tls12_only) {
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);  // resume by session id
  }
  data_ = resumed_ = close_notify_ = renegotiated_ = 0;
  lfd_ = listen_loopback(&port_);
  if (lfd_ < 0) return "cannot listen";
  // Started last, because the threads read the options and the context without a lock.
  acceptor_ = std::thread([this] { accept_loop(); });
  return "";
}

// Order matters: the acceptor ends first so that no connection is added, then the sockets are shut
// down to wake threads blocked in reads, then the threads are joined, and only then is the context
// they build their TLS objects from freed. The first line makes a repeated call do nothing.
void tls_ftpd::stop() {
  if (lfd_ < 0 && !acceptor_.joinable()) return;
  stop_ = true;
  if (lfd_ >= 0) shutdown(lfd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (lfd_ >= 0) close(lfd_);
  lfd_ = -1;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Only a shutdown, as each connection's thread closes its own socket. The lock is released
    // before the joins below because serve() takes it as it ends.
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
  }
  for (auto &t : conns_) t.join();
  conns_.clear();
  fds_.clear();
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX *>(ctx_));
  ctx_ = nullptr;
}

void tls_ftpd::accept_loop() {
  while (!stop_) {
    // The 100 ms limit brings the loop back to check stop_ even when no client comes.
    int fd = accept_within(lfd_, 100);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> g(mu_);
    fds_.push_back(fd);
    // Each connection gets its own number, which serve() turns into its session context.
    int n = next_++;
    conns_.emplace_back([this, fd, n] { serve(fd, n); });
  }
}

void tls_ftpd::log_line(const std::string &l) {
  std::lock_guard<std::mutex> g(mu_);
  lines_.push_back(l);
}

std::vector<std::string> tls_ftpd::lines() {
  // Hands out a copy made under the lock, so a test can look at the commands while the server is
  // still adding to them.
  std::lock_guard<std::mutex> g(mu_);
  return lines_;
}

bool tls_ftpd::saw_command(const char *verb) {
  // Only the start of the line is compared, so "PROT" also finds "PROT P".
  for (const auto &l : lines())
    if (l.compare(0, strlen(verb), verb) == 0) return true;
  return false;
}

std::vector<std::string> tls_ftpd::snis() {
  std::lock_guard<std::mutex> g(mu_);
  return snis_;
}

void tls_ftpd::serve(int fd, int n) {
  auto *ctx = static_cast<SSL_CTX *>(ctx_);
  // Sessions are tied to their control connection: a data connection that
  // offers another connection's session is not resumed.
  std::string sid = "ctl-" + std::to_string(n);
  auto sid_bytes = reinterpret_cast<const unsigned char *>(sid.data());
  chan c;
  c.fd = fd;
  int dfd = -1;
  [[maybe_unused]] bool reneg = false;  // a renegotiation was asked for
  int full = -1, full_port = 0;         // stall_retr 4: the full listener
  std::vector<int> fillers;
  std::vector<SSL *> silent_ssl;  // stall_retr 3
  c.send("220 small TLS test server\r\n");
  std::string line;
  while (!stop_ && c.read_line(&line)) {
    log_line(line);
    std::string verb = line.substr(0, line.find(' '));
    if (verb == "AUTH") {
      // Without auth_tls the login simply goes on in the clear after the 500.
      if (!o_.auth_tls) {
        c.send("500 This security scheme is not implemented\r\n");
        continue;
      }
      c.send("234 go ahead\r\n");
      if (o_.trickle) {
        trickle_handshake(ctx, fd, stop_);
        break;
      }
      if (o_.stall) {
        char b[256];
        // Reads and drops whatever the client sends, so its handshake waits for an answer that
        // never comes. The loop ends when the client closes or when stop() shuts the socket down.
        while (!stop_ && recv(fd, b, sizeof b, 0) > 0) {
        }
        break;
      }
      // Set only after the 234 has gone out in the clear, since from here on chan sends and reads
      // through TLS.
      c.ssl = SSL_new(ctx);
      SSL_set_fd(c.ssl, fd);
      SSL_set_session_id_context(c.ssl, sid_bytes, unsigned(sid.size()));
      if (SSL_accept(c.ssl) != 1) break;
      const char *sn = SSL_get_servername(c.ssl, TLSEXT_NAMETYPE_host_name);
      std::lock_guard<std::mutex> g(mu_);
      // A client that names no host is recorded as an empty text, so there is one entry for each
      // completed control handshake.
      snis_.push_back(sn ? sn : "");
    } else if (verb == "USER") {
      c.send("331 password please\r\n");
    } else if (verb == "PASS") {
      c.send("230 logged in\r\n");
    } else if (verb == "PBSZ") {
      c.send(std::string(o_.pbsz_reply) + "\r\n");
#ifndef OPENSSL_IS_BORINGSSL  // its servers cannot renegotiate
      // The PBSZ reply goes out first. Then another certificate is loaded into this connection
      // alone and a new handshake is requested, so a client that agrees meets a different
      // certificate in mid-session.
      if (o_.reneg_cert && c.ssl &&
          SSL_use_certificate_file(c.ssl, o_.reneg_cert->cert.c_str(),
                                   SSL_FILETYPE_PEM) == 1 &&
          SSL_use_PrivateKey_file(c.ssl, o_.reneg_cert->key.c_str(),
                                  SSL_FILETYPE_PEM) == 1 &&
          SSL_renegotiate(c.ssl) == 1) {
        SSL_do_handshake(c.ssl);  // the HelloRequest; the rest in reads
        reneg = true;
      }
#endif
    } else if (verb == "PROT" || verb == "TYPE") {
      c.send("200 ok\r\n");
    } else if (verb == "FEAT" && o_.trickle_reply && c.ssl &&
               verb == o_.trickle_reply) {
      // The reply is 124 bytes long. At one byte every 100 ms it takes over 12 seconds, although
      // the client keeps receiving data all the while.
      write_slowly(
          c.ssl,
          "211-Features:\r\n SLOW-" + std::string(60, 'f') +
              "\r\n AUTH TLS\r\n EPSV\r\n PBSZ\r\n PROT\r\n211 End\r\n",
          stop_);
    } else if (verb == "FEAT") {
      c.send(
          "211-Features:\r\n AUTH TLS\r\n EPSV\r\n SIZE\r\n PBSZ\r\n PROT\r\n"
          "211 End\r\n");
    } else if (verb == "SYST") {
      c.send("215 UNIX Type: L8\r\n");
    } else if (verb == "CWD") {
      c.send("250 ok\r\n");
    } else if (verb == "PWD") {
      c.send("257 \"/\"\r\n");
    } else if (verb == "EPSV") {
      int p = 0;
      {
        std::lock_guard<std::mutex> g(mu_);
        // The listener of an earlier EPSV is closed and its entry set to -1 under the lock.
        // Otherwise stop() could shut down an unrelated socket that had been given the same
        // number.
        for (int &f : fds_)
          if (dfd >= 0 && f == dfd) {
            close(f);
            f = -1;
          }
        dfd = listen_loopback(&p);
        fds_.push_back(dfd);
      }
      c.send("229 Entering Extended Passive Mode (|||" + std::to_string(p) +
             "|)\r\n");
    } else if (verb == "LIST" && dfd >= 0) {
      // With data_tls_first the 150 is held back until the data handshake is done, so a client
      // that waits for the 150 before starting TLS gets no further.
      if (!o_.data_tls_first) c.send("150 here it comes\r\n");
      int d = accept_within(dfd, 5000);
      if (d < 0) {
        c.send("425 no data connection\r\n");
        continue;
      }
      data_++;
      // d is not in fds_, so stop() cannot wake a read on it. The 100 ms time-out lets the loop
      // below check stop_ instead.
      timeval tv = {0, 100000};
      setsockopt(d, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (o_.stall_data) {
        // Until the client gives up and closes it, or the server stops.
        char b[256];
        for (;;) {
          ssize_t got = recv(d, b, sizeof b, 0);
          // EAGAIN is only the time-out and means going on; 0 is the client closing its end.
          if (stop_ || got == 0 || (got < 0 && errno != EAGAIN)) break;
        }
        close(d);
        c.send("426 data connection closed\r\n");
        continue;
      }
      // Three seconds limit each wait in the handshake and in the final read for the client's
      // close_notify, so a client that goes quiet cannot hold this thread for good.
      tv = {3, 0};
      setsockopt(d, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL *ds = SSL_new(ctx);
      SSL_set_fd(ds, d);
      // OpenSSL resumes a session only under the same context as it was made in. A data connection
      // of login 0 offers a session made under "ctl-0", which matches here, while one made under
      // "ctl-1" leads to a full handshake.
      SSL_set_session_id_context(ds, sid_bytes, unsigned(sid.size()));
      bool ok = SSL_accept(ds) == 1;
      bool reused = ok && SSL_session_reused(ds);
      if (reused) resumed_++;
      if (ok && o_.data_tls_first) c.send("150 here it comes\r\n");
      // With require_reuse, a handshake that succeeded without resuming is turned down as well,
      // and the client learns this only from the 522 below.
      if (ok && (reused || !o_.require_reuse)) {
        std::string body =
            o_.list_lines == 2
                ? "-rw-r--r--   1 u g        5 Jan  1  2020 a.txt\r\n"
                  "drwxr-xr-x   2 u g     4096 Jan  1  2020 sub\r\n"
                : listing(o_.list_lines);
        using end = tls_ftpd_options::end;
        using pace = tls_ftpd_options::pace;
        // The number of bytes to send in one go: the whole body for a clean end, otherwise the
        // first half, so 100 bytes would be cut at 50. The trickling branches set it to 0 because
        // they have already sent the body.
        size_t half = o_.list_end == end::clean ? body.size() : body.size() / 2;
        if (o_.list_trickle == pace::records) {
          write_slowly(ds, body, stop_);
          half = 0;
        } else if (o_.list_trickle == pace::one_record) {
          write_one_record_slowly(ds, d, body, stop_);
          half = 0;
        }
        if (half > 0) SSL_write(ds, body.data(), int(half));
        if (o_.list_end == end::clean) {
          SSL_shutdown(ds);
          // As strict servers do: the client's close_notify before the 226.
          char b[64];
          int r = SSL_read(ds, b, sizeof b);
          // A received close_notify shows as SSL_ERROR_ZERO_RETURN. A bare TCP close or the
          // time-out gives another error and is not counted.
          if (r == 0 && SSL_get_error(ds, r) == SSL_ERROR_ZERO_RETURN)
            close_notify_++;
        } else if (o_.list_end == end::cut_record) {
          // The rest as one record, of which only the first half leaves.
          BIO *mem = BIO_new(BIO_s_mem());
          // From here the TLS output goes to memory, so the socket gets only the bytes passed to
          // send() below. The client is left with the start of a record whose rest never comes.
          SSL_set0_wbio(ds, mem);
          SSL_write(ds, body.data() + half, int(body.size() - half));
          char *rec = nullptr;
          long len = BIO_get_mem_data(mem, &rec);
          if (len > 0) ::send(d, rec, size_t(len / 2), MSG_NOSIGNAL);
        }
        SSL_free(ds);  // no close_notify but the one above
        close(d);
        // Sent for the cut endings too, so the control connection reports success and only the
        // missing close_notify or the broken record shows that the listing is incomplete.
        c.send("226 done\r\n");
      } else {
        SSL_free(ds);
        close(d);
        c.send("522 SSL connection failed: session reuse required\r\n");
      }
    } else if (o_.stall_retr && verb == "SIZE") {
      c.send("213 1000000\r\n");
    } else if (o_.stall_retr && verb == "REST") {
      c.send("350 ok\r\n");
    } else if (o_.stall_retr && verb == "ABOR") {
      c.send("426 aborted\r\n226 done\r\n");
    } else if (o_.stall_retr == 4 && verb == "EPSV") {
      if (full < 0) {
        full = listen_loopback(&full_port, 0x7f000001, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(full_port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < 4; i++) {
          int f =
              socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
          (void)connect(f, reinterpret_cast<sockaddr *>(&a), sizeof a);
          fillers.push_back(f);
        }
        usleep(100000);  // the handshakes that fit complete
      }
      c.send("229 Entering Extended Passive Mode (|||" +
             std::to_string(full_port) + "|)\r\n");
    } else if (o_.stall_retr == 2 && verb == "RETR") {
      // The login stays usable: later commands such as ABOR are still read and answered.
      continue;  // never answered
    } else if (o_.stall_retr && verb == "RETR" && dfd >= 0) {
      c.send("150 here it comes\r\n");
      int d = accept_within(dfd, 5000);
      if (d < 0) {
        c.send("425 no data connection\r\n");
        continue;
      }
      data_++;
      // With 3 the handshake is carried out and the silence starts after it; with the other values
      // that get here the client's handshake itself goes unanswered. The TLS object is kept until
      // the login ends.
      if (o_.stall_retr == 3) {
        SSL *ds = SSL_new(ctx);
        SSL_set_fd(ds, d);
        SSL_set_session_id_context(ds, sid_bytes, unsigned(sid.size()));
        (void)SSL_accept(ds);
        silent_ssl.push_back(ds);
      }
      std::lock_guard<std::mutex> g(mu_);
      fds_.push_back(d);  // silent until stop() shuts it down
    } else if (verb == "QUIT") {
      c.send("221 bye\r\n");
      break;
    } else {
      c.send("502 not here\r\n");
    }
  }
  if (c.ssl) {
#ifndef OPENSSL_IS_BORINGSSL
    // Counted only when the handshake asked for after PBSZ is no longer pending, meaning the
    // client went through with it. This has to be asked before the connection's TLS object is
    // freed.
    if (reneg && SSL_renegotiate_pending(c.ssl) == 0) renegotiated_++;
#endif
    // SSL_free leaves the socket open, because SSL_set_fd does not pass it ownership, so fd is
    // still closed exactly once below.
    SSL_free(c.ssl);
  }
  for (SSL *ds : silent_ssl) SSL_free(ds);
  for (int f : fillers) close(f);
  if (full >= 0) close(full);
  std::lock_guard<std::mutex> g(mu_);
  // The fds stay in fds_ (stop() only shuts them down): closing here
  // under the lock keeps stop() from touching a reused number.
  for (int &f : fds_)
    if (f == fd || f == dfd) {
      close(f);
      f = -1;
    }
}

}  // namespace qnftpc_test
