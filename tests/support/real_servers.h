// real_servers.h: starts vsftpd, proftpd, pure-ftpd or pyftpdlib on
// 127.0.0.1 for the tests in tests/real/. Each server gets a free control
// port, a free passive range and its own configuration in a temporary
// folder (also its working folder), runs as a child of the test process and
// is stopped by pid. No server needs a mount, a namespace or a change of
// the machine. Test code only: std::string and friends are fine here.
#ifndef QNFTPC_REAL_SERVERS_H
#define QNFTPC_REAL_SERVERS_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qnftpc_test {

// pyftpdlib (Debian's python3-pyftpdlib, with python3-openssl for TLS)
// runs as a process per connection (its MultiprocessFTPServer), like the
// others.
enum class ftpd { vsftpd, proftpd, pureftpd, pyftpdlib };

// "vsftpd", "proftpd", "pureftpd" or "pyftpdlib" (usable in test names).
const char *ftpd_name(ftpd kind);

// The one test account every server accepts, from the server's own user
// database: proftpd's AuthUserFile, pure-ftpd's PureDB, pyftpdlib's
// authorizer, and for vsftpd a users file that the PAM service
// qnftpc-real-vsftpd (installed by scripts/setup.sh servers) checks, its
// logins then served as the system user ftp. No system account is made,
// changed or stood in for.
extern const char *const k_real_user;
extern const char *const k_real_pass;
// A second account with the same password, for two users in turn.
extern const char *const k_real_user2;
// What start() answers when asked for anonymous logins on pure-ftpd.
extern const char *const k_pure_no_anonymous;

struct ftpd_options {
  // Seconds a logged-in client may stay silent (vsftpd
  // idle_session_timeout, proftpd TimeoutIdle). pure-ftpd counts whole
  // minutes: it gets the value rounded up to at least one minute.
  int idle_s = 300;
  // Also let "anonymous" log in, served the same folder (vsftpd as the
  // system user ftp, which its package makes). Refused for pure-ftpd, which
  // would serve anonymous users the home folder of the system user ftp:
  // start() returns k_pure_no_anonymous.
  bool anonymous = false;
  // pure-ftpd only: the most files one listing may show (its -L). 0 keeps
  // the server's default of 10,000, which MLSD fills with "." and "..".
  int pure_max_files = 0;
  // Replaces the server binary (tests of the launcher itself).
  std::string binary;
  // Explicit TLS with this certificate and key (PEM files), required for
  // logins and data, with the servers' session-reuse checks as they ship:
  // vsftpd ssl_enable, force_local_logins_ssl, force_local_data_ssl and
  // require_ssl_reuse all YES; proftpd mod_tls with TLSRequired on and no
  // NoSessionReuseRequired; pure-ftpd -Y 2; pyftpdlib's TLS_FTPHandler
  // with tls_control_required and tls_data_required (it does not check
  // reuse). Empty: clear text only.
  std::string tls_cert;
  std::string tls_key;
  // TLS 1.2 at most, so data connections resume by session id: proftpd
  // only (vsftpd 3.0.3 and pure-ftpd have no such setting).
  bool tls12_only = false;
};

// A server started by start() and stopped by stop() or the destructor.
class ftpd_server {
 public:
  ftpd_server() = default;
  ftpd_server(const ftpd_server &) = delete;
  ftpd_server &operator=(const ftpd_server &) = delete;
  ~ftpd_server() { stop(); }

  // Starts `kind` serving the folder `served` (which must exist; the
  // launcher opens its permissions as the servers need). Returns "" once
  // the started process itself listens, else the reason with the server's
  // output. A missing binary is an error, never a reason to skip.
  std::string start(ftpd kind, const std::string &served,
                    const ftpd_options &o = {});
  // Stops the server and every process it forked, reaps them and removes
  // the temporary folder. Safe to call twice.
  void stop();

  bool running() const { return pid_ > 0; }
  ftpd kind() const { return kind_; }
  int port() const { return port_; }
  // The passive port range the server was given.
  int pasv_min() const { return pmin_; }
  int pasv_max() const { return pmax_; }
  pid_t pid() const { return pid_; }
  const std::string &state_dir() const { return state_; }
  // The server's standard output and error and its own log files.
  std::string log() const;

  // Every living process below the server's listener: the per-connection
  // processes.
  std::vector<pid_t> connections() const;
  // Kills (SIGKILL) the per-connection processes and waits until they are
  // gone. Returns how many were killed, or -1 when one survived.
  int kill_connections();
  // Waits up to `ms` milliseconds until no per-connection process is
  // left. Returns true when none is.
  bool wait_no_connections(int ms) const;

 private:
  std::string start_once(const std::string &served, const ftpd_options &o,
                         bool *port_taken);

  ftpd kind_ = ftpd::vsftpd;
  pid_t pid_ = -1;
  int port_ = 0;
  int pmin_ = 0;
  int pmax_ = 0;
  std::string state_;
};

// ---- fixtures ----

// The standard fixture a suite serves. Names are relative to the served
// folder; sizes are those of the files made.
struct std_fixture {
  std::string dir;
  int64_t mtime;  // the files' modification time (Unix seconds, UTC)
};
constexpr const char *k_fx_small = "small.bin";      // 4099 random bytes
constexpr const char *k_fx_big = "big.bin";          // 12 MiB + 3 random bytes
constexpr const char *k_fx_sub = "sub";              // folder
constexpr const char *k_fx_inner = "sub/inner.bin";  // 777 random bytes
constexpr const char *k_fx_spaced = "with space.txt";     // 10 bytes of text
constexpr const char *k_fx_utf8 = "gr\u00fc\u00dfe.txt";  // 5 bytes, UTF-8
constexpr const char *k_fx_dot = ".hidden";               // 3 bytes
constexpr const char *k_fx_link_dir = "link_dir";         // -> sub
constexpr const char *k_fx_link_file = "link_file";       // -> small.bin
constexpr const char *k_fx_dangling = "dangling";         // -> nowhere
constexpr int64_t k_fx_small_size = 4099;
constexpr int64_t k_fx_big_size = 12 * 1024 * 1024 + 3;
constexpr int64_t k_fx_inner_size = 777;

// Makes the standard fixture in a new temporary folder. Returns "" or the
// reason. Links have relative targets, so they resolve inside a chroot.
std::string make_std_fixture(std_fixture *out);

// ---- one test suite's servers ----

// The fixture and servers a test suite shares: the fixture is made once,
// each kind of server is started by the first test that needs it and
// stopped with the suite.
struct suite_servers {
  std::string err;  // a fixture failure fails every test
  std_fixture fixture = {};
  ftpd_server srv[4];
  std::string srv_err[4];
  ftpd_options opts;  // what ensure() starts servers with, but idle_s

  // Makes the fixture; from SetUpTestSuite.
  void init();
  // Starts the server of this kind unless it runs (or failed before);
  // returns "" or why it is not there.
  std::string ensure(ftpd kind, int idle_s);
  // Stops every server and removes the fixture; from TearDownTestSuite.
  void finish();
};

// ---- listeners ----

// A socket listening on addr (127.0.0.1 by default) at *port, or at a free
// port written to *port when it is 0; -1 on failure. flags are added to
// socket()'s type (SOCK_NONBLOCK, say).
int listen_loopback(int *port, uint32_t addr = 0x7f000001, int backlog = 16,
                    int flags = 0);

// ---- a server that never answers ----

// A loopback listener that accepts nothing and never greets. With fill its
// backlog is full too, so a new connection never completes its handshake:
// a NAS whose disks are spinning up, or a machine that went to sleep.
class silent_listener {
 public:
  silent_listener() = default;
  silent_listener(const silent_listener &) = delete;
  silent_listener &operator=(const silent_listener &) = delete;
  ~silent_listener();
  // Starts listening; returns the port, or -1.
  int open(bool fill);

 private:
  int fd_ = -1;
  std::vector<int> fillers_;
};

// ---- small helpers ----

// Where the two byte strings first differ, or -1 when they are equal. Keeps
// a failure from printing megabytes.
int64_t first_diff(const std::string &a, const std::string &b);

// A new folder under /tmp, mode 0755 (the servers' unprivileged processes
// must be able to walk through it). Empty on failure.
std::string make_temp_dir(const char *tag);
void remove_tree(const std::string &dir);
// The whole file, or "" when it cannot be read.
std::string read_file(const std::string &path);
// Writes the file whole with mode 0644. Returns false on failure.
bool write_file(const std::string &path, const std::string &bytes);
// Deterministic pseudo-random bytes (different seeds, different bytes).
std::string random_bytes(size_t n, uint64_t seed);

}  // namespace qnftpc_test

#endif  // QNFTPC_REAL_SERVERS_H
