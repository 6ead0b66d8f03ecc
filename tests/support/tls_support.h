// tls_support.h: what the TLS suites make for themselves: a test CA and
// server certificates (made with the TLS library's API, so the same code
// runs on OpenSSL and BoringSSL), and a small FTP server speaking explicit
// TLS on 127.0.0.1, enough for a login and a listing, that records what
// reached it. Test code only.
#ifndef QNFTPC_TLS_SUPPORT_H
#define QNFTPC_TLS_SUPPORT_H

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qnftpc_test {

// One certificate and its key, as PEM files.
struct tls_cert {
  std::string cert;    // path
  std::string key;     // path
  std::string sha256;  // "SHA256:" and 64 lowercase hex digits
};

// A CA and the server certificates the suites need, in a temporary folder.
struct tls_pki {
  std::string dir;
  std::string ca_file;   // the CA's certificate
  tls_cert good;         // CA-signed for localhost, 127.0.0.1 and ::1
  tls_cert wrong_name;   // CA-signed for nas.local only
  tls_cert expired;      // CA-signed for 127.0.0.1, expired a day ago
  tls_cert self_signed;  // self-signed for 127.0.0.1
  tls_cert other;        // CA-signed for 127.0.0.1, another key
  tls_cert cn_only;      // CA-signed, common name 127.0.0.1, no altName
};

// Makes them. Returns "" or the reason.
std::string make_pki(tls_pki *out);
void remove_pki(tls_pki *p);

// The small FTP server. Lines it received (clear and over TLS) are kept in
// order; PASS lines too, so a test can assert that none arrived.
struct tls_ftpd_options {
  const tls_cert *cert = nullptr;
  bool auth_tls = true;       // false: AUTH TLS is refused with 500
  bool stall = false;         // answers 234, then never handshakes
  bool tls12_only = false;    // TLS 1.2 at most: session ids, no tickets
  bool require_reuse = true;  // a data connection that does not resume
                              // its control's session is dropped, 522
  // Answers PBSZ, then renegotiates the control connection's TLS 1.2 with
  // this certificate instead (with tls12_only; OpenSSL servers only).
  const tls_cert *reneg_cert = nullptr;
  const char *pbsz_reply = "200 ok";
  bool trickle = false;  // control handshake: one byte every 250 ms
  // LIST: the listing's lines, and how its data connection ends: with
  // close_notify, or after half of them with a FIN or with a TLS record
  // cut short. 226 follows every time.
  int list_lines = 2;
  enum class end { clean, fin, cut_record } list_end = end::clean;
  bool data_tls_first = false;  // data handshake done before the 150
  // Once TLS is up, a byte every 100 ms: the reply to this verb, one TLS
  // record per byte, and the LIST body, a record per byte or one record
  // whose bytes leave one at a time.
  const char *trickle_reply = nullptr;
  enum class pace { none, records, one_record } list_trickle = pace::none;
  bool stall_data = false;  // 150, then no data handshake ever
  // Serves SIZE, REST, ABOR and RETR, which stalls: 1 its data
  // connection is accepted and never handshaken, 2 it is never answered,
  // 3 its data goes silent after the handshake, 4 EPSV names a listener
  // whose backlog is full. 0: RETR is not served.
  int stall_retr = 0;
};

class tls_ftpd {
 public:
  tls_ftpd() = default;
  tls_ftpd(const tls_ftpd &) = delete;
  tls_ftpd &operator=(const tls_ftpd &) = delete;
  ~tls_ftpd() { stop(); }

  std::string start(const tls_ftpd_options &o);
  void stop();
  int port() const { return port_; }

  std::vector<std::string> lines();
  bool saw_command(const char *verb);  // a line that starts with verb
  // Data connections so far: how many, how many resumed their own control
  // connection's session, how many sent close_notify before the 226.
  int data_conns() const { return data_.load(); }
  int data_resumed() const { return resumed_.load(); }
  int data_close_notify() const { return close_notify_.load(); }
  // Renegotiations a client completed.
  int renegotiated() const { return renegotiated_.load(); }
  // Server names the control handshakes carried ("" for none).
  std::vector<std::string> snis();

 private:
  void serve(int fd, int n);
  void accept_loop();
  void log_line(const std::string &l);

  tls_ftpd_options o_;
  void *ctx_ = nullptr;  // SSL_CTX
  int lfd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<int> fds_;
  std::vector<std::string> lines_;
  std::vector<std::string> snis_;
  std::atomic<int> data_{0}, resumed_{0}, close_notify_{0}, renegotiated_{0};
  int next_ = 0;
};

}  // namespace qnftpc_test

#endif  // QNFTPC_TLS_SUPPORT_H
