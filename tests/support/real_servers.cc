// real_servers.cc: the launcher behind tests/real/. See real_servers.h.
//
// The recipes (configurations, users, permissions, readiness and stopping)
// are the ones that were checked by hand against the Debian 12 packages:
// vsftpd is installed, proftpd and pure-ftpd are unpacked into
// <source>/.deps/servers by scripts/setup.sh servers.
#include "real_servers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>

extern char **environ;

namespace qnftpc_test {

const char *const k_real_user = "qnftpcreal";
const char *const k_real_pass = "Real-Test-7pw";
const char *const k_real_user2 = "qnftpcreal2";
const char *const k_pure_no_anonymous =
    "pure-ftpd serves anonymous users the home folder of the system user ftp, "
    "which the tests never change: no anonymous logins on pure-ftpd";

namespace {

constexpr int k_pasv_ports = 24;  // pure-ftpd allows half as many clients
constexpr const char *k_salt = "qnftpcrealsalt";  // fixed: same hash each run

std::string deps(const char *rel) {
  return std::string(QNFTPC_SOURCE_DIR) + "/.deps/servers/" + rel;
}

std::string default_binary(ftpd k) {
  switch (k) {
    case ftpd::vsftpd:
      return "/usr/sbin/vsftpd";
    case ftpd::proftpd:
      return deps("usr/sbin/proftpd");
    case ftpd::pureftpd:
      return deps("usr/sbin/pure-ftpd");
    case ftpd::pyftpdlib:
      return "/usr/bin/python3";  // Debian's, which has the module
  }
  return "";
}

void sleep_ms(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Runs argv to its end with stdin from /dev/null. Standard output and
// error go to *out. Returns the exit status, or -1 when it did not run.
int run(const std::vector<std::string> &args, std::string *out) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  std::vector<char *> argv;
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    if (out) *out = args[0] + ": " + strerror(rc);
    return -1;
  }
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  close(fds[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (out) *out = got;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string trim(std::string s) {
  while (!s.empty() &&
         (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
    s.pop_back();
  return s;
}

// SHA-512 crypt of the test password: cheap to check at every login (the
// default yescrypt and pure-pw's argon2id cost 50 ms and 2 s per login).
std::string pass_hash(std::string *err) {
  static std::string cached;
  if (!cached.empty()) return cached;
  std::string out;
  int rc = run(
      {"/usr/bin/openssl", "passwd", "-6", "-salt", k_salt, k_real_pass}, &out);
  out = trim(out);
  if (rc != 0 || out.compare(0, 3, "$6$") != 0) {
    *err = "openssl passwd -6 failed: " + out;
    return "";
  }
  cached = out;
  return cached;
}

bool port_free(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

std::mt19937 &rng() {
  static std::mt19937 g(uint32_t(getpid()) * 2654435761u ^
                        uint32_t(time(nullptr)));
  return g;
}

// Ports below the kernel's ephemeral range (32768 and up), so the test's
// own outgoing connections never sit on them.
bool pick_ports(int *port, int *pmin, int *pmax) {
  std::uniform_int_distribution<int> d(20000, 32700 - k_pasv_ports - 2);
  for (int tries = 0; tries < 200; tries++) {
    int base = d(rng());
    bool ok = port_free(base);
    for (int p = base + 1; ok && p <= base + k_pasv_ports; p++)
      ok = port_free(p);
    if (!ok) continue;
    *port = base;
    *pmin = base + 1;
    *pmax = base + k_pasv_ports;
    return true;
  }
  return false;
}

// True when process `pid` itself listens on the port. Only looking for a
// listener on the port would be fooled by another process holding it.
bool listens(pid_t pid, int port) {
  char cmd[128];
  snprintf(cmd, sizeof cmd, "ss -Hltnp 'sport = :%d' 2>/dev/null", port);
  FILE *f = popen(cmd, "r");
  if (!f) return false;
  std::string out;
  char buf[1024];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  char want[32];
  snprintf(want, sizeof want, "pid=%d,", int(pid));
  return out.find(want) != std::string::npos;
}

struct proc_info {
  pid_t pid;
  pid_t ppid;
  char state;
};

std::vector<proc_info> all_procs() {
  std::vector<proc_info> v;
  DIR *d = opendir("/proc");
  if (!d) return v;
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::string st = read_file(std::string("/proc/") + e->d_name + "/stat");
    // "pid (comm) S ppid ...": comm may hold spaces and parentheses.
    size_t close_paren = st.rfind(')');
    if (close_paren == std::string::npos || close_paren + 4 > st.size())
      continue;
    proc_info p = {};
    p.pid = pid_t(atoi(e->d_name));
    p.state = st[close_paren + 2];
    p.ppid = pid_t(atoi(st.c_str() + close_paren + 4));
    v.push_back(p);
  }
  closedir(d);
  return v;
}

// Living processes below `root` (not `root` itself), zombies left out.
std::vector<pid_t> descendants(pid_t root) {
  std::vector<proc_info> ps = all_procs();
  std::vector<pid_t> out, todo = {root};
  while (!todo.empty() && out.size() < 4096) {
    pid_t p = todo.back();
    todo.pop_back();
    for (const auto &q : ps) {
      if (q.ppid != p) continue;
      todo.push_back(q.pid);
      if (q.state != 'Z') out.push_back(q.pid);
    }
  }
  return out;
}

bool gone(pid_t pid) {
  std::string st = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t close_paren = st.rfind(')');
  if (st.empty() || close_paren == std::string::npos) return true;
  return close_paren + 2 < st.size() && st[close_paren + 2] == 'Z';
}

// Masters still running, so that reaping orphans never takes their status.
std::set<pid_t> &masters() {
  static std::set<pid_t> m;
  return m;
}

// Per-connection processes whose parent died were handed to us (we are a
// child subreaper): reap those, never a running server's listener.
void reap_orphans() {
  for (const auto &p : all_procs()) {
    if (p.ppid != getpid() || p.state != 'Z' || masters().count(p.pid))
      continue;
    waitpid(p.pid, nullptr, WNOHANG);
  }
}

// Waits until every pid is gone (reaping those that became ours), up to
// `ms`. Returns true when all are gone.
bool wait_gone(const std::vector<pid_t> &pids, int ms) {
  for (int waited = 0;; waited += 20) {
    reap_orphans();
    bool all = true;
    for (pid_t p : pids) all = all && gone(p);
    if (all) return true;
    if (waited >= ms) return false;
    sleep_ms(20);
  }
}

bool write_text(const std::string &path, const std::string &text, mode_t m) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, m);
  if (fd < 0) return false;
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += size_t(n);
  }
  bool ok = off == text.size() && fchmod(fd, m) == 0;
  return close(fd) == 0 && ok;
}

int open_tree_cb(const char *path, const struct stat *st, int type,
                 struct FTW *) {
  if (type == FTW_SL || type == FTW_SLN) return 0;
  mode_t m = st->st_mode & 07777;
  m |= S_ISDIR(st->st_mode) ? 0555 : 0444;
  m &= ~mode_t(022);  // vsftpd refuses a chroot root others can write
  return chmod(path, m) == 0 ? 0 : -1;
}

int remove_cb(const char *path, const struct stat *, int, struct FTW *) {
  remove(path);
  return 0;
}

// vsftpd checks its logins through PAM only. Its test users are virtual
// users of a PAM service of the tests' own, which scripts/setup.sh servers
// installs: it reads their names and password hashes from a file relative
// to the caller's working folder, which for each server is its own state
// folder. Every login is then mapped to the system user ftp (made by the
// vsftpd package) and chrooted into the served folder. No system account is
// read for a password, changed or stood in for, so nothing that changes the
// machine's accounts meanwhile can disturb a run, and runs side by side each
// have their own users file.
constexpr const char *k_vsftpd_pam_service = "qnftpc-real-vsftpd";
constexpr const char *k_vsftpd_users = "vsftpd.users";

// Returns "" when the PAM service is installed and reads k_vsftpd_users.
std::string check_vsftpd_pam() {
  std::string path = std::string("/etc/pam.d/") + k_vsftpd_pam_service;
  std::string text = read_file(path);
  if (text.empty()) return path + " is missing: run scripts/setup.sh servers";
  if (text.find(std::string("pwdfile=") + k_vsftpd_users) == std::string::npos)
    return path + " does not read " + k_vsftpd_users +
           ": run scripts/setup.sh servers";
  return "";
}

// Starts argv in the folder `state` with standard output and error
// appended to `logp` (standard input from /dev/null, or the log too). The
// server is killed when this process dies, whatever kills it, so a run that
// is cut short leaves no server behind. Returns the pid, or -1 with *err
// set. No namespace and no mount: the servers read only files of their own
// and the machine's accounts as they are.
pid_t spawn_server(const std::vector<std::string> &args,
                   const std::string &logp, bool fd0_is_log,
                   const std::string &state, std::string *err) {
  std::vector<char *> argv;
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *err = std::string("pipe: ") + strerror(errno);
    return -1;
  }
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // Only system calls from here to exec: the test may run threads.
    int step = 0;
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) step = 1;
    if (!step && chdir(state.c_str()) != 0) step = 2;
    if (!step) {
      int log = open(logp.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      int in = fd0_is_log ? log : open("/dev/null", O_RDONLY);
      if (log < 0 || in < 0 || dup2(log, 1) < 0 || dup2(log, 2) < 0 ||
          dup2(in, 0) < 0)
        step = 3;
    }
    if (!step) {
      execve(argv[0], argv.data(), environ);
      step = 4;
    }
    int why[2] = {step, errno};
    ssize_t w = write(fds[1], why, sizeof why);
    (void)w;
    _exit(127);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    *err = std::string("fork: ") + strerror(errno);
    return -1;
  }
  int why[2] = {0, 0};
  ssize_t n;
  while ((n = read(fds[0], why, sizeof why)) < 0 && errno == EINTR) {
  }
  close(fds[0]);
  if (n <= 0) return pid;  // exec closed the pipe: the server runs
  waitpid(pid, nullptr, 0);
  static const char *const k_steps[] = {"", "watching the test process",
                                        "entering the state folder",
                                        "opening the log", "exec"};
  *err = args[0] + ": " + k_steps[why[0] > 0 && why[0] < 5 ? why[0] : 4] +
         ": " + strerror(why[1]);
  return -1;
}

std::string tail_of(const std::string &s, size_t n) {
  return s.size() <= n ? s : "..." + s.substr(s.size() - n);
}

// ---- configurations ----

std::string vsftpd_conf(const std::string &state, const std::string &served,
                        int port, int pmin, int pmax, const ftpd_options &o) {
  std::string c;
  c += "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\n";
  c += "listen_port=" + std::to_string(port) + "\n";
  c += "background=NO\nsecure_chroot_dir=" + state + "/empty\n";
  // Virtual users with the rights of local ones, so that the forced-TLS
  // settings for local logins and their data hold for them too.
  c += "pam_service_name=" + std::string(k_vsftpd_pam_service) + "\n";
  c += "local_enable=YES\nguest_enable=YES\nguest_username=ftp\n";
  c += "virtual_use_local_privs=YES\nuserlist_enable=NO\n";
  c += "chroot_local_user=YES\nlocal_root=" + served + "\n";
  c += "write_enable=NO\n";
  c += o.anonymous ? "anonymous_enable=YES\n" : "anonymous_enable=NO\n";
  c += "anon_root=" + served + "\nno_anon_password=YES\n";
  c += "pasv_enable=YES\npasv_address=127.0.0.1\n";
  c += "pasv_min_port=" + std::to_string(pmin) + "\n";
  c += "pasv_max_port=" + std::to_string(pmax) + "\n";
  c += "port_enable=NO\n";
  c += "idle_session_timeout=" + std::to_string(o.idle_s) + "\n";
  c += "data_connection_timeout=300\n";
  c += "xferlog_enable=NO\nsyslog_enable=NO\n";
  c += "vsftpd_log_file=" + state + "/vsftpd.log\n";
  c += "utf8_filesystem=YES\n";
  if (!o.tls_cert.empty()) {
    c += "ssl_enable=YES\nallow_anon_ssl=YES\n";
    c += "force_local_logins_ssl=YES\nforce_local_data_ssl=YES\n";
    c += "require_ssl_reuse=YES\n";
    c += "rsa_cert_file=" + o.tls_cert + "\n";
    c += "rsa_private_key_file=" + o.tls_key + "\n";
  }
  return c;
}

std::string proftpd_conf(const std::string &state, int port, int pmin, int pmax,
                         const ftpd_options &o) {
  std::string c;
  c += "ServerName \"proftpd test server\"\nServerType standalone\n";
  c += "DefaultServer on\nPort " + std::to_string(port) + "\n";
  c += "DefaultAddress 127.0.0.1\nSocketBindTight on\nUseIPv6 off\n";
  c += "User nobody\nGroup nogroup\nUmask 022\nMaxInstances 200\n";
  // The built-in places for these are under /run.
  c += "PidFile " + state + "/proftpd.pid\n";
  c += "ScoreboardFile " + state + "/proftpd.scoreboard\n";
  c += "DelayEngine off\nSystemLog " + state + "/proftpd.log\n";
  c += "WtmpLog off\nUseReverseDNS off\nAuthPAM off\n";
  c += "AuthOrder mod_auth_file.c\n";
  c += "AuthUserFile " + state + "/passwd\n";
  c += "AuthGroupFile " + state + "/group\n";
  c += "RequireValidShell off\nDefaultRoot ~\n";
  c += "PassivePorts " + std::to_string(pmin) + " " + std::to_string(pmax) +
       "\n";
  c += "TimeoutIdle " + std::to_string(o.idle_s) + "\n";
  c += "TimeoutStalled 300\nAllowOverwrite off\n";
  c += "<Limit WRITE>\n  DenyAll\n</Limit>\n";
  if (o.anonymous) {
    c += "<Anonymous ~ftp>\n  User ftp\n  Group nogroup\n";
    c += "  UserAlias anonymous ftp\n  RequireValidShell off\n";
    c += "  <Limit WRITE>\n    DenyAll\n  </Limit>\n</Anonymous>\n";
  }
  if (!o.tls_cert.empty()) {
    // Session reuse on data connections is required by default (no
    // TLSOptions NoSessionReuseRequired).
    c += "ModulePath " + deps("usr/lib/proftpd") + "\n";
    c += "LoadModule mod_tls.c\n<IfModule mod_tls.c>\n";
    c += "  TLSEngine on\n  TLSLog " + state + "/tls.log\n";
    c += o.tls12_only ? "  TLSProtocol TLSv1.2\n"
                      : "  TLSProtocol TLSv1.2 TLSv1.3\n";
    c += "  TLSRSACertificateFile " + o.tls_cert + "\n";
    c += "  TLSRSACertificateKeyFile " + o.tls_key + "\n";
    c += "  TLSVerifyClient off\n  TLSRequired on\n</IfModule>\n";
  }
  return c;
}

// pyftpdlib's server as a script: its arguments are the port, the passive
// range, the served folder, the idle time-out, "anon" or "-", and the
// certificate and key (or nothing for clear text).
const char *const k_pyftpdlib_script = R"(
import multiprocessing, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.servers import MultiprocessFTPServer
port, pmin, pmax, served, idle, anon = sys.argv[1:7]

class StopFlag:
    # Every per-connection process checks the stop flag at each turn of its
    # loop. multiprocessing's Event takes a lock that all of them share for
    # that: one killed while holding it (as the tests kill them) hangs every
    # later connection before its greeting. A byte in shared memory needs no
    # lock.
    def __init__(self):
        self.v = multiprocessing.RawValue("b", 0)
    def is_set(self):
        return self.v.value != 0
    def set(self):
        self.v.value = 1
    def clear(self):
        self.v.value = 0

MultiprocessFTPServer._exit = StopFlag()
users, password = sys.argv[7].split(","), sys.argv[8]
a = DummyAuthorizer()
for u in users:
    a.add_user(u, password, served, perm="elr")
if anon == "anon":
    a.add_anonymous(served)
if len(sys.argv) > 10:
    from pyftpdlib.handlers import TLS_FTPHandler as H
    H.certfile, H.keyfile = sys.argv[9], sys.argv[10]
    H.tls_control_required = True
    H.tls_data_required = True
else:
    from pyftpdlib.handlers import FTPHandler as H
H.authorizer = a
H.passive_ports = range(int(pmin), int(pmax) + 1)
H.timeout = int(idle)
MultiprocessFTPServer(("127.0.0.1", int(port)), H).serve_forever()
)";

}  // namespace

const char *ftpd_name(ftpd kind) {
  switch (kind) {
    case ftpd::vsftpd:
      return "vsftpd";
    case ftpd::proftpd:
      return "proftpd";
    case ftpd::pureftpd:
      return "pureftpd";
    case ftpd::pyftpdlib:
      return "pyftpdlib";
  }
  return "?";
}

// ---- the server ----

std::string ftpd_server::start(ftpd kind, const std::string &served,
                               const ftpd_options &o) {
  stop();
  kind_ = kind;
  if (kind == ftpd::pureftpd && o.anonymous) return k_pure_no_anonymous;
  std::string bin = o.binary.empty() ? default_binary(kind) : o.binary;
  if (access(bin.c_str(), X_OK) != 0)
    return std::string(ftpd_name(kind)) + " binary " + bin +
           " is missing: run scripts/setup.sh servers";
  if (kind == ftpd::pureftpd && o.binary.empty() &&
      access(deps("usr/bin/pure-pw").c_str(), X_OK) != 0)
    return "pure-pw is missing: run scripts/setup.sh servers";
  if (kind == ftpd::vsftpd) {
    std::string why = check_vsftpd_pam();
    if (!why.empty()) return why;
  }
  // The servers switch to unprivileged users per connection, and vsftpd
  // wants its configuration to belong to whoever starts it.
  if (geteuid() != 0) return "the real FTP servers must be started as root";
  if (access("/usr/bin/ss", X_OK) != 0 && access("/bin/ss", X_OK) != 0)
    return "ss (iproute2) is missing: run scripts/setup.sh servers";
  struct stat st;
  if (stat(served.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return "served folder " + served + " does not exist";
  // Orphaned per-connection processes come back to us, so that they can be
  // reaped: process 1 here does not reap orphans.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  // A port can be taken between our check and the server's bind: try a
  // few fresh ports before giving up.
  std::string err;
  for (int attempt = 0; attempt < 5; attempt++) {
    bool taken = false;
    err = start_once(served, o, &taken);
    if (err.empty()) break;
    stop();  // puts back what the failed attempt changed
    if (!taken) break;
  }
  return err;
}

std::string ftpd_server::start_once(const std::string &served,
                                    const ftpd_options &o, bool *port_taken) {
  *port_taken = false;
  std::string err;
  std::string hash = pass_hash(&err);
  if (hash.empty()) return err;
  if (nftw(served.c_str(), open_tree_cb, 16, FTW_PHYS) != 0)
    return "cannot open the permissions of " + served;
  if (!pick_ports(&port_, &pmin_, &pmax_)) return "no free ports";
  state_ = make_temp_dir(ftpd_name(kind_));
  if (state_.empty()) return "mkdtemp failed";

  std::string bin = o.binary.empty() ? default_binary(kind_) : o.binary;
  std::vector<std::string> args = {bin};
  bool fd0_is_log = false;
  switch (kind_) {
    case ftpd::vsftpd: {
      // pam_pwdfile's format: name, then the crypt() hash.
      std::string users;
      for (const char *user : {k_real_user, k_real_user2})
        users += std::string(user) + ":" + hash + "\n";
      if (!write_text(state_ + "/" + k_vsftpd_users, users, 0600))
        return "cannot write " + state_ + "/" + k_vsftpd_users;
      if (mkdir((state_ + "/empty").c_str(), 0755) != 0 ||
          chmod((state_ + "/empty").c_str(), 0755) != 0)
        return "cannot make " + state_ + "/empty";
      std::string conf = state_ + "/vsftpd.conf";
      if (!write_text(conf, vsftpd_conf(state_, served, port_, pmin_, pmax_, o),
                      0600))
        return "cannot write " + conf;
      args.push_back(conf);
      // vsftpd reports its start-up failures on fd 0, as if stdin were an
      // inetd socket: point it at the log too, or the reason is lost.
      fd0_is_log = true;
      break;
    }
    case ftpd::proftpd: {
      std::string users;
      for (const char *user : {k_real_user, k_real_user2})
        users += std::string(user) + ":" + hash + ":65534:65534::" + served +
                 ":/bin/false\n";
      if (o.anonymous)
        users += "ftp:*:65534:65534::" + served + ":/bin/false\n";
      std::string conf = state_ + "/proftpd.conf";
      if (!write_text(state_ + "/passwd", users, 0600) ||
          !write_text(state_ + "/group", "nogroup:x:65534:\n", 0644) ||
          !write_text(conf, proftpd_conf(state_, port_, pmin_, pmax_, o), 0600))
        return "cannot write the proftpd files in " + state_;
      args.insert(args.end(), {"-n", "-c", conf});
      break;
    }
    case ftpd::pureftpd: {
      // "/./" marks the chroot point.
      std::string line;
      for (const char *user : {k_real_user, k_real_user2})
        line += std::string(user) + ":" + hash + ":65534:65534::" + served +
                "/./::::::::::::\n";
      std::string pw = state_ + "/pureftpd.passwd";
      std::string pdb = state_ + "/pureftpd.pdb";
      if (!write_text(pw, line, 0600)) return "cannot write " + pw;
      std::string out;
      if (run({deps("usr/bin/pure-pw"), "mkdb", pdb, "-f", pw}, &out) != 0)
        return "pure-pw mkdb: " + trim(out);
      int idle_min = std::max(1, (o.idle_s + 59) / 60);
      args.insert(args.end(),
                  {"-S", "127.0.0.1," + std::to_string(port_), "-p",
                   std::to_string(pmin_) + ":" + std::to_string(pmax_), "-P",
                   "127.0.0.1", "-l", "puredb:" + pdb, "-A", "-H", "-c", "200",
                   "-C", "200", "-I", std::to_string(idle_min), "-g",
                   state_ + "/pure-ftpd.pid"});
      if (!o.anonymous) args.push_back("-E");
      if (o.pure_max_files > 0)
        args.insert(args.end(),
                    {"-L", std::to_string(o.pure_max_files) + ":5"});
      if (!o.tls_cert.empty())  // -Y 2: TLS required for logins and data
        args.insert(args.end(),
                    {"-Y", "2", "-2", o.tls_cert + "," + o.tls_key});
      break;
    }
    case ftpd::pyftpdlib: {
      std::string script = state_ + "/pyftpd.py";
      if (!write_text(script, k_pyftpdlib_script, 0600))
        return "cannot write " + script;
      args.insert(args.end(),
                  {"-u", script, std::to_string(port_), std::to_string(pmin_),
                   std::to_string(pmax_), served, std::to_string(o.idle_s),
                   o.anonymous ? "anon" : "-",
                   std::string(k_real_user) + "," + k_real_user2, k_real_pass});
      if (!o.tls_cert.empty()) args.insert(args.end(), {o.tls_cert, o.tls_key});
      break;
    }
  }

  std::string logp = state_ + "/log";
  pid_t pid = spawn_server(args, logp, fd0_is_log, state_, &err);
  if (pid < 0) return err;
  pid_ = pid;
  masters().insert(pid);

  // Ready within 50 ms (proftpd about 150 ms); the bound only guards
  // against a server that never comes up.
  for (int i = 0; i < 200; i++) {
    int status = 0;
    pid_t w = waitpid(pid_, &status, WNOHANG);
    if (w == pid_ || (w < 0 && errno == ECHILD)) {
      masters().erase(pid_);
      pid_ = -1;
      std::string l = log();
      *port_taken = l.find("in use") != std::string::npos ||
                    l.find("could not bind") != std::string::npos;
      std::string why = std::string(ftpd_name(kind_)) +
                        " exited during start-up (status " +
                        std::to_string(status) + "): " + tail_of(l, 2000);
      remove_tree(state_);
      state_.clear();
      return why;
    }
    if (listens(pid_, port_)) return "";
    sleep_ms(50);
  }
  std::string why = std::string(ftpd_name(kind_)) + " does not listen on " +
                    std::to_string(port_) + ": " + tail_of(log(), 2000);
  stop();
  return why;
}

void ftpd_server::stop() {
  if (pid_ > 0) {
    // vsftpd's and pure-ftpd's per-connection processes outlive their
    // listener (and vsftpd's sit in process groups of their own), so
    // collect them before the listener goes.
    std::vector<pid_t> kids = descendants(pid_);
    kill(pid_, SIGTERM);
    for (pid_t k : kids) kill(k, SIGTERM);
    bool reaped = false;
    for (int i = 0; i < 250 && !reaped; i++) {
      pid_t w = waitpid(pid_, nullptr, WNOHANG);
      reaped = w == pid_ || (w < 0 && errno == ECHILD);
      if (!reaped) sleep_ms(20);
    }
    if (!reaped) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    masters().erase(pid_);
    if (!wait_gone(kids, 3000)) {
      for (pid_t k : kids) kill(k, SIGKILL);
      wait_gone(kids, 3000);
    }
    pid_ = -1;
  }
  if (!state_.empty()) {
    remove_tree(state_);
    state_.clear();
  }
}

std::string ftpd_server::log() const {
  if (state_.empty()) return "";
  std::string l = read_file(state_ + "/log");
  for (const char *f : {"/vsftpd.log", "/proftpd.log", "/tls.log"}) {
    std::string more = read_file(state_ + f);
    if (!more.empty()) l += std::string("\n--- ") + (f + 1) + "\n" + more;
  }
  return l;
}

std::vector<pid_t> ftpd_server::connections() const {
  return pid_ > 0 ? descendants(pid_) : std::vector<pid_t>();
}

int ftpd_server::kill_connections() {
  std::vector<pid_t> kids = connections();
  for (pid_t k : kids) kill(k, SIGKILL);
  return wait_gone(kids, 5000) ? int(kids.size()) : -1;
}

bool ftpd_server::wait_no_connections(int ms) const {
  for (int waited = 0;; waited += 20) {
    reap_orphans();
    if (connections().empty()) return true;
    if (waited >= ms) return false;
    sleep_ms(20);
  }
}

// ---- fixtures ----

std::string make_std_fixture(std_fixture *out) {
  out->dir = make_temp_dir("fixture");
  out->mtime = 1577934245;  // 2020-01-02 03:04:05 UTC: listed with its year
  if (out->dir.empty()) return "mkdtemp failed";
  const std::string &d = out->dir;
  if (mkdir((d + "/" + k_fx_sub).c_str(), 0755) != 0) return "mkdir sub";
  struct {
    const char *name;
    std::string bytes;
  } files[] = {
      {k_fx_small, random_bytes(size_t(k_fx_small_size), 1)},
      {k_fx_big, random_bytes(size_t(k_fx_big_size), 2)},
      {k_fx_inner, random_bytes(size_t(k_fx_inner_size), 3)},
      {k_fx_spaced, "some text\n"},
      {k_fx_utf8, "utf8\n"},
      {k_fx_dot, "dot"},
  };
  for (const auto &f : files)
    if (!write_file(d + "/" + f.name, f.bytes))
      return std::string("cannot write ") + f.name;
  struct {
    const char *target, *name;
  } links[] = {
      {k_fx_sub, k_fx_link_dir},
      {k_fx_small, k_fx_link_file},
      {"nowhere", k_fx_dangling},
  };
  for (const auto &l : links)
    if (symlink(l.target, (d + "/" + l.name).c_str()) != 0)
      return std::string("cannot make the link ") + l.name;
  struct timespec ts[2] = {{out->mtime, 0}, {out->mtime, 0}};
  const char *all[] = {k_fx_small,    k_fx_big, k_fx_inner,    k_fx_spaced,
                       k_fx_utf8,     k_fx_dot, k_fx_link_dir, k_fx_link_file,
                       k_fx_dangling, k_fx_sub};
  for (const char *n : all)
    if (utimensat(AT_FDCWD, (d + "/" + n).c_str(), ts, AT_SYMLINK_NOFOLLOW) !=
        0)
      return std::string("cannot set the time of ") + n;
  return "";
}

// ---- small helpers ----

std::string make_temp_dir(const char *tag) {
  std::string t = std::string("/tmp/qnftpc-real-") + tag + "-XXXXXX";
  std::vector<char> buf(t.begin(), t.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return "";
  if (chmod(buf.data(), 0755) != 0) return "";
  return buf.data();
}

void remove_tree(const std::string &dir) {
  if (dir.empty() || dir.compare(0, 5, "/tmp/") != 0) return;  // never more
  nftw(dir.c_str(), remove_cb, 16, FTW_DEPTH | FTW_PHYS);
}

std::string read_file(const std::string &path) {
  std::string s;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return s;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.append(buf, size_t(n));
  }
  close(fd);
  return s;
}

bool write_file(const std::string &path, const std::string &bytes) {
  return write_text(path, bytes, 0644);
}

std::string random_bytes(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull;
  for (size_t i = 0; i < n; i++) {
    // xorshift64*: quick, and no two seeds give the same stream
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    s[i] = char((x * 0x2545F4914F6CDD1Dull) >> 56);
  }
  return s;
}

// ---- one test suite's servers ----

void suite_servers::init() { err = make_std_fixture(&fixture); }

std::string suite_servers::ensure(ftpd kind, int idle_s) {
  int k = int(kind);
  if (!srv[k].running() && srv_err[k].empty()) {
    ftpd_options o = opts;
    o.idle_s = idle_s;
    srv_err[k] = srv[k].start(kind, fixture.dir, o);
  }
  return srv_err[k];
}

void suite_servers::finish() {
  for (auto &s : srv) s.stop();
  remove_tree(fixture.dir);
}

int64_t first_diff(const std::string &a, const std::string &b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; i++)
    if (a[i] != b[i]) return int64_t(i);
  return a.size() == b.size() ? -1 : int64_t(n);
}

// ---- listeners ----

int listen_loopback(int *port, uint32_t addr, int backlog, int flags) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(*port));
  a.sin_addr.s_addr = htonl(addr);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// ---- a server that never answers ----

silent_listener::~silent_listener() {
  for (int c : fillers_) close(c);
  if (fd_ >= 0) close(fd_);
}

int silent_listener::open(bool fill) {
  int port = 0;
  fd_ = listen_loopback(&port, INADDR_LOOPBACK, 0);
  if (fd_ < 0) return -1;
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Linux keeps backlog + 1 connections waiting; a few more make sure the
  // queue is full. They stay half-open (non-blocking connects).
  for (int i = 0; fill && i < 4; i++) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    (void)connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
    fillers_.push_back(c);
  }
  if (fill) usleep(100000);  // let the handshakes that fit complete
  return port;
}

}  // namespace qnftpc_test
