// fault_relay.cc: see fault_relay.h.
#include "fault_relay.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <thread>
#include <vector>

#include "real_servers.h"

namespace qnftpc_test {

namespace {

constexpr int k_poll_ms = 50;              // how often a pump looks at stop()
constexpr int k_accept_ms = 10000;         // an announced port waits this long
constexpr size_t k_chunk = 16384;          // bytes forwarded per read
constexpr size_t k_long_line = 70000;      // reply_long: longer than any limit
constexpr size_t k_max_pending = 1 << 20;  // a server line without LF

void sleep_ms(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

constexpr uint32_t k_mirror_addr = 0x7f000002;  // 127.0.0.2

// A port of 127.0.0.1 where nothing listens: bound for a moment, never
// listened on. 0 on failure.
int refusing_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

int connect_local(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Waits for input on fd; 1 readable (or hung up), 0 not within ms, -1
// error.
int wait_in(int fd, int ms) {
  struct pollfd p = {fd, POLLIN, 0};
  int r = poll(&p, 1, ms);
  if (r < 0) return errno == EINTR ? 0 : -1;
  return r;
}

// The data port a 227 or 229 reply line announces, or 0.
int announced_port(const std::string &line) {
  size_t open = line.find('(');
  if (line.compare(0, 3, "229") == 0) {
    if (open == std::string::npos || open + 4 > line.size()) return 0;
    char d = line[open + 1];
    if (line[open + 2] != d || line[open + 3] != d) return 0;
    int port = 0;
    size_t i = open + 4;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; i++)
      port = port * 10 + (line[i] - '0');
    return i < line.size() && line[i] == d && port > 0 && port < 65536 ? port
                                                                       : 0;
  }
  // 227: the six numbers after the parenthesis (or after the code).
  size_t i = open == std::string::npos ? 4 : open + 1;
  int v[6] = {};
  for (int k = 0; k < 6; k++) {
    if (i >= line.size() || line[i] < '0' || line[i] > '9') return 0;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9')
      v[k] = v[k] * 10 + (line[i++] - '0');
    if (k < 5 && (i >= line.size() || line[i++] != ',')) return 0;
  }
  int port = v[4] * 256 + v[5];
  return port > 0 && port < 65536 ? port : 0;
}

bool starts_with_verb(const std::string &line, const char *verb) {
  size_t n = strlen(verb);
  if (line.size() < n) return false;
  for (size_t i = 0; i < n; i++)
    if ((line[i] & ~0x20) != verb[i]) return false;
  return line.size() == n || line[n] == ' ' || line[n] == '\r';
}

}  // namespace

const char *fault_name(fault f) {
  switch (f) {
    case fault::none:
      return "none";
    case fault::data_rst:
      return "data RST";
    case fault::data_fin:
      return "data FIN";
    case fault::data_stall:
      return "data stall";
    case fault::data_refuse:
      return "data refused";
    case fault::ctrl_cut_retr:
      return "control cut in RETR";
    case fault::ctrl_cut_idle:
      return "control cut idle";
    case fault::reply_421:
      return "421 reply";
    case fault::reply_garbage:
      return "garbage reply";
    case fault::reply_long:
      return "over-long reply";
    case fault::slow:
      return "slow link";
    case fault::ctrl_hs_stall:
      return "control stall in TLS handshake";
    case fault::delay:
      return "delayed link";
  }
  return "?";
}

// One pump: a control connection, or an announced data port and the data
// connection made to it. fds are closed and cut only under mu_, so a cut
// from another thread never hits a number that was reused meanwhile.
struct fault_relay::conn {
  std::thread th;
  std::atomic<bool> done{false};
  int fd[3] = {-1, -1, -1};  // client side, server side, listener
  int slow_ms = 0;
  int delay_ms = 0;  // delay: the link's one-way delay and rate cap
  int rate_kbit = 0;
  bool control = false;
  int64_t stall_at = -1;  // ctrl_hs_stall: server bytes after ClientHello
};

fault_relay::fault_relay() = default;
fault_relay::~fault_relay() { stop(); }

std::string fault_relay::start(int upstream_port) {
  stop();
  stopping_ = false;
  upstream_ = upstream_port;
  listen_fd_ = listen_loopback(&port_);
  if (listen_fd_ < 0) return std::string("relay listen: ") + strerror(errno);
  set_plan(fault_plan());
  acceptor_ = std::make_unique<conn>();
  acceptor_->th = std::thread([this] { accept_loop(); });
  return "";
}

std::string fault_relay::start_mirror(int upstream_port, int pmin, int pmax) {
  stop();
  if (pmin <= 0 || pmax < pmin) return "relay mirror: no passive range";
  stopping_ = false;
  upstream_ = upstream_port;
  port_ = 0;
  listen_fd_ = listen_loopback(&port_, k_mirror_addr);
  if (listen_fd_ < 0) return std::string("relay listen: ") + strerror(errno);
  mirror_ = true;
  pmin_ = pmin;
  pmax_ = pmax;
  mirror_fd_.assign(size_t(pmax - pmin + 1), -1);
  refused_.assign(mirror_fd_.size(), false);
  set_plan(fault_plan());
  mirror_sync();
  for (size_t i = 0; i < mirror_fd_.size(); i++)
    if (mirror_fd_[i] < 0) {
      stop();
      return "relay mirror: cannot listen on 127.0.0.2:" +
             std::to_string(pmin + int(i));
    }
  acceptor_ = std::make_unique<conn>();
  acceptor_->th = std::thread([this] { accept_loop(); });
  return "";
}

// Listens on every mirror port except, while a data_refuse plan runs
// unpaused, the ports it refuses: a client connecting there is refused by
// the kernel, as by a server whose data port is gone.
void fault_relay::mirror_sync() {
  bool refusing;
  {
    std::lock_guard<std::mutex> g(mu_);
    refusing = plan_.kind == fault::data_refuse && !paused_;
  }
  for (size_t i = 0; i < mirror_fd_.size(); i++) {
    bool want = !(refusing && refused_[i]) && !stopping_;
    int &fd = mirror_fd_[i];
    if (want && fd < 0) {
      int port = pmin_ + int(i);
      fd = listen_loopback(&port, k_mirror_addr);
    } else if (!want && fd >= 0) {
      close(fd);
      fd = -1;
    }
  }
  synced_++;
}

void fault_relay::pause(bool on) {
  paused_ = on;
  if (!mirror_ || !acceptor_) return;
  // Two rounds: the one running now may have read the old state.
  uint64_t seen = synced_;
  while (synced_ < seen + 2 && !stopping_) sleep_ms(2);
}

void fault_relay::stop() {
  if (!acceptor_) {
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
    for (int &fd : mirror_fd_)
      if (fd >= 0) close(fd);
    mirror_fd_.clear();
    mirror_ = false;
    return;
  }
  stopping_ = true;
  acceptor_->th.join();
  acceptor_.reset();
  close(listen_fd_);
  listen_fd_ = -1;
  for (int &fd : mirror_fd_)
    if (fd >= 0) close(fd);
  mirror_fd_.clear();
  // Pumps that start while the first ones end are caught by the next round.
  for (;;) {
    std::list<std::unique_ptr<conn>> all;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (conns_.empty()) break;
      all.swap(conns_);
      for (auto &c : all)
        for (int fd : c->fd)
          if (fd >= 0) shutdown(fd, SHUT_RDWR);
    }
    for (auto &c : all) c->th.join();
  }
  port_ = 0;
  mirror_ = false;
}

void fault_relay::set_plan(const fault_plan &p) {
  reap();
  std::lock_guard<std::mutex> g(mu_);
  plan_ = p;
  rng_.seed(p.seed);
  counts_ = fault_counts();
  verbs_.clear();
  // The mirror's refused ports: one in one_in, drawn first.
  for (size_t i = 0; i < refused_.size(); i++) {
    refused_[i] = p.kind == fault::data_refuse &&
                  (p.one_in <= 1 || rng_() % uint64_t(p.one_in) == 0);
    if (refused_[i]) counts_.injected++;
  }
}

fault_counts fault_relay::counts() const {
  std::lock_guard<std::mutex> g(mu_);
  return counts_;
}

std::vector<std::string> fault_relay::commands() const {
  std::lock_guard<std::mutex> g(mu_);
  return verbs_;
}

void fault_relay::saw_command(const std::string &line) {
  std::string verb;
  for (size_t i = 0; i < line.size() && i < 16; i++) {
    char ch = line[i];
    if (ch == ' ' || ch == '\r' || ch == '\n') break;
    verb += char(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
  }
  std::lock_guard<std::mutex> g(mu_);
  counts_.commands++;
  if (verbs_.size() < 100000) verbs_.push_back(verb);
}

bool fault_relay::draw(fault kind) {
  std::lock_guard<std::mutex> g(mu_);
  if (plan_.kind != kind || paused_) return false;
  bool hit = plan_.one_in <= 1 || rng_() % uint64_t(plan_.one_in) == 0;
  if (hit) counts_.injected++;
  return hit;
}

int64_t fault_relay::draw_offset() {
  std::lock_guard<std::mutex> g(mu_);
  uint64_t r = rng_();
  if ((r & 3) == 0 || plan_.cut_within <= 1) return 0;
  return 1 + int64_t((r >> 2) % uint64_t(plan_.cut_within - 1));
}

bool fault_relay::between_calls() {
  bool renew = false;  // ctrl_hs_stall: new control connections to stall
  {
    std::lock_guard<std::mutex> g(mu_);
    renew = plan_.kind == fault::ctrl_hs_stall && !paused_ &&
            (plan_.one_in <= 1 || rng_() % uint64_t(plan_.one_in) == 0);
  }
  if (!renew && !draw(fault::ctrl_cut_idle)) return false;
  cut_controls();
  return true;
}

void fault_relay::cut_controls() {
  std::lock_guard<std::mutex> g(mu_);
  for (auto &c : conns_)
    if (c->control)
      for (int fd : c->fd)
        if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

void fault_relay::reap() {
  std::list<std::unique_ptr<conn>> finished;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      auto next = std::next(it);
      if ((*it)->done) finished.splice(finished.end(), conns_, it);
      it = next;
    }
  }
  for (auto &c : finished) c->th.join();
}

void fault_relay::cut(conn *c) {
  std::lock_guard<std::mutex> g(mu_);
  for (int &fd : c->fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

void fault_relay::start_data(int cfd, int up_port, fault f, int64_t cut_at) {
  std::lock_guard<std::mutex> g(mu_);
  auto c = std::make_unique<conn>();
  c->fd[0] = cfd;
  c->slow_ms = plan_.kind == fault::slow ? plan_.slow_ms : 0;
  counts_.datas++;
  conn *raw = c.get();
  conns_.push_back(std::move(c));
  raw->th = std::thread([this, raw, up_port, f, cut_at] {
    data_pump(raw, -1, up_port, f, cut_at);
  });
}

void fault_relay::accept_loop() {
  while (!stopping_) {
    if (mirror_) {
      // The control listener and every open mirror port in one poll.
      mirror_sync();
      std::vector<struct pollfd> p;
      std::vector<int> ports;
      p.push_back({listen_fd_, POLLIN, 0});
      ports.push_back(0);
      for (size_t i = 0; i < mirror_fd_.size(); i++)
        if (mirror_fd_[i] >= 0) {
          p.push_back({mirror_fd_[i], POLLIN, 0});
          ports.push_back(pmin_ + int(i));
        }
      if (poll(p.data(), p.size(), k_poll_ms) <= 0) continue;
      for (size_t i = 1; i < p.size(); i++) {
        if (!p[i].revents) continue;
        int dfd = accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (dfd < 0) continue;
        fault f = fault::none;
        for (fault k : {fault::data_rst, fault::data_fin, fault::data_stall})
          if (draw(k)) f = k;
        int64_t cut_at = f != fault::none ? draw_offset() : -1;
        reap();
        start_data(dfd, ports[i], f, cut_at);
      }
      if (!p[0].revents) continue;
    } else if (wait_in(listen_fd_, k_poll_ms) <= 0) {
      continue;
    }
    int cfd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) continue;
    int sfd = connect_local(upstream_);
    if (sfd < 0) {
      close(cfd);
      continue;
    }
    reap();
    std::lock_guard<std::mutex> g(mu_);
    auto c = std::make_unique<conn>();
    c->fd[0] = cfd;
    c->fd[1] = sfd;
    c->control = true;
    c->slow_ms = plan_.kind == fault::slow ? plan_.slow_ms : 0;
    if (plan_.kind == fault::delay && !mirror_) {
      c->delay_ms = plan_.delay_ms;
      c->rate_kbit = plan_.rate_kbit;
    }
    if (mirror_ && plan_.kind == fault::ctrl_hs_stall && !paused_) {
      // Within the server's first flight: a few hundred bytes at most
      // before its certificate is through.
      counts_.injected++;
      c->stall_at = int64_t(rng_() % 600);
    }
    counts_.controls++;
    conn *raw = c.get();
    conns_.push_back(std::move(c));
    raw->th = std::thread([this, raw] {
      if (mirror_)
        mirror_control_pump(raw);
      else if (raw->delay_ms > 0)
        delay_pump(raw);
      else
        control_pump(raw);
    });
  }
}

// A control connection of the mirror: bytes forwarded unchanged; with a
// handshake stall, the server's bytes stop stall_at bytes after the
// client's first TLS record (its ClientHello after AUTH TLS).
void fault_relay::mirror_control_pump(conn *c) {
  int cfd = c->fd[0], sfd = c->fd[1];
  bool in_tls = false;
  int64_t after_hello = 0;
  char buf[k_chunk];
  while (!stopping_) {
    bool stalled = c->stall_at >= 0 && in_tls && after_hello >= c->stall_at;
    if (stalled) {
      int ms;
      {
        std::lock_guard<std::mutex> g(mu_);
        ms = plan_.stall_ms;
      }
      for (int waited = 0; waited < ms && !stopping_; waited += k_poll_ms)
        if (wait_in(cfd, k_poll_ms) > 0) {
          ssize_t n = recv(cfd, buf, sizeof buf, MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
        }
      break;
    }
    struct pollfd p[2] = {{cfd, POLLIN, 0}, {sfd, POLLIN, 0}};
    int r = poll(p, 2, k_poll_ms);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    if (p[0].revents) {
      ssize_t n = recv(cfd, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (buf[0] == 0x16) in_tls = true;  // a TLS handshake record
      if (c->slow_ms) sleep_ms(c->slow_ms);
      if (!send_all(sfd, buf, size_t(n))) break;
    }
    if (p[1].revents) {
      size_t want = sizeof buf;
      if (c->stall_at >= 0 && in_tls)
        want =
            size_t(std::min<int64_t>(int64_t(want), c->stall_at - after_hello));
      if (want == 0) continue;
      ssize_t n = recv(sfd, buf, want, 0);
      if (n <= 0) break;
      if (in_tls) after_hello += n;
      if (c->slow_ms) sleep_ms(c->slow_ms);
      if (!send_all(cfd, buf, size_t(n))) break;
    }
  }
  cut(c);
  c->done = true;
}

// Rewrites a 227 or 229 line to a port of the relay and starts the pump
// behind it. A line it cannot read passes unchanged.
std::string fault_relay::announce(const std::string &line, conn *ctl) {
  int up = announced_port(line);
  if (up == 0 || stopping_) return line;
  bool pasv = line.compare(0, 3, "227") == 0;
  fault f = fault::none;
  int64_t cut_at = -1;
  {
    std::lock_guard<std::mutex> g(mu_);
    counts_.datas++;
  }
  for (fault k : {fault::data_rst, fault::data_fin, fault::data_stall,
                  fault::data_refuse})
    if (draw(k)) f = k;
  int port = 0, lfd = -1;
  if (f == fault::data_refuse) {
    port = refusing_port();
  } else {
    lfd = listen_loopback(&port);
    if (f != fault::none) cut_at = draw_offset();
  }
  if (port == 0) return line;
  if (lfd >= 0) {
    std::lock_guard<std::mutex> g(mu_);
    auto c = std::make_unique<conn>();
    c->fd[2] = lfd;
    c->slow_ms = ctl->slow_ms;
    c->delay_ms = ctl->delay_ms;
    c->rate_kbit = ctl->rate_kbit;
    conn *raw = c.get();
    conns_.push_back(std::move(c));
    raw->th = std::thread([this, raw, lfd, up, f, cut_at] {
      data_pump(raw, lfd, up, f, cut_at);
    });
  }
  char out[128];
  if (pasv)
    snprintf(out, sizeof out,
             "227 Entering Passive Mode (127,0,0,1,%d,%d).\r\n", port / 256,
             port % 256);
  else
    snprintf(out, sizeof out, "229 Entering Extended Passive Mode (|||%d|)\r\n",
             port);
  return out;
}

void fault_relay::control_pump(conn *c) {
  int cfd = c->fd[0], sfd = c->fd[1];
  std::string from_server, from_client;
  bool cut_after_150 = false;
  char buf[k_chunk];
  bool open = true;
  while (open && !stopping_) {
    struct pollfd p[2] = {{cfd, POLLIN, 0}, {sfd, POLLIN, 0}};
    int r = poll(p, 2, k_poll_ms);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    if (p[0].revents) {
      ssize_t n = recv(cfd, buf, sizeof buf, 0);
      if (n <= 0) break;
      from_client.append(buf, size_t(n));
      for (size_t lf; (lf = from_client.find('\n')) != std::string::npos;) {
        std::string line = from_client.substr(0, lf + 1);
        from_client.erase(0, lf + 1);
        saw_command(line);
        if (starts_with_verb(line, "RETR"))
          cut_after_150 = draw(fault::ctrl_cut_retr);
      }
      if (c->slow_ms) sleep_ms(c->slow_ms);
      if (!send_all(sfd, buf, size_t(n))) break;
    }
    if (p[1].revents) {
      ssize_t n = recv(sfd, buf, sizeof buf, 0);
      if (n <= 0) break;
      from_server.append(buf, size_t(n));
      std::string out;
      for (size_t lf;
           open && (lf = from_server.find('\n')) != std::string::npos;) {
        std::string line = from_server.substr(0, lf + 1);
        from_server.erase(0, lf + 1);
        bool final_line = line.size() >= 4 && line[3] != '-' &&
                          line[0] >= '1' && line[0] <= '5';
        if (!final_line) {
          out += line;
          continue;
        }
        if (line.compare(0, 3, "227") == 0 || line.compare(0, 3, "229") == 0)
          line = announce(line, c);
        if (draw(fault::reply_421)) {
          // What a server says when it goes away, then it goes.
          out += "421 Service not available, closing control connection.\r\n";
          open = false;
          break;
        }
        if (draw(fault::reply_garbage)) {
          out += "\x16\x03\x01 garbage: no reply code \xff\xfe here\r\n";
          continue;
        }
        if (draw(fault::reply_long)) {
          // The real reply, its text made longer than any line limit.
          line = line.substr(0, 4) + std::string(k_long_line, 'x') +
                 line.substr(4);
        }
        out += line;
        if (cut_after_150 && (line.compare(0, 3, "150") == 0 ||
                              line.compare(0, 3, "125") == 0)) {
          open = false;  // the data connection goes on alone
          break;
        }
        if (line[0] != '1') cut_after_150 = false;
      }
      if (from_server.size() > k_max_pending) {
        out += from_server;
        from_server.clear();
      }
      if (c->slow_ms) sleep_ms(c->slow_ms);
      if (!out.empty() && !send_all(cfd, out.data(), out.size())) break;
    }
  }
  cut(c);
  c->done = true;
}

// Accepts one data connection on listen_fd, connects it to the server's
// port and forwards both ways. With a data fault, the download stops after
// `cut_at` bytes: RST and FIN close the client side there (FIN keeps
// draining the server, so that it sees a complete transfer, as behind a
// middlebox that dropped the client), a stall holds both sides open.
void fault_relay::data_pump(conn *c, int listen_fd, int up_port, fault f,
                            int64_t cut_at) {
  int cfd = c->fd[0];  // the mirror hands over an accepted connection
  for (int waited = 0; listen_fd >= 0 && waited < k_accept_ms && !stopping_;
       waited += k_poll_ms)
    if (wait_in(listen_fd, k_poll_ms) > 0) {
      cfd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      break;
    }
  int sfd = cfd >= 0 ? connect_local(up_port) : -1;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (c->fd[2] >= 0) close(c->fd[2]);
    c->fd[2] = -1;
    c->fd[0] = cfd;
    c->fd[1] = sfd;
  }
  if (cfd < 0 || sfd < 0 || stopping_) {
    cut(c);
    c->done = true;
    return;
  }
  if (c->delay_ms > 0) {
    delay_pump(c);
    return;
  }
  int64_t sent = 0;
  bool broken = false;
  char buf[k_chunk];
  while (!stopping_ && !broken) {
    if (f != fault::none && sent >= cut_at) break;
    struct pollfd p[2] = {{cfd, POLLIN, 0}, {sfd, POLLIN, 0}};
    int r = poll(p, 2, k_poll_ms);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    if (p[0].revents) {
      ssize_t n = recv(cfd, buf, sizeof buf, 0);
      if (n <= 0 || !send_all(sfd, buf, size_t(n))) broken = true;
    }
    if (!broken && p[1].revents) {
      size_t want = sizeof buf;
      if (f != fault::none && cut_at - sent < int64_t(want))
        want = size_t(cut_at - sent);
      ssize_t n = recv(sfd, buf, want, 0);
      if (n <= 0) {
        f = fault::none;  // the server ended first: an ordinary end
        broken = true;
        break;
      }
      if (c->slow_ms) sleep_ms(c->slow_ms);
      if (!send_all(cfd, buf, size_t(n))) broken = true;
      // Mirror: the server's first data bytes come after its 150 (the
      // data handshake waits for RETR or LIST), so the transfer is on.
      if (mirror_ && sent == 0 && draw(fault::ctrl_cut_retr)) cut_controls();
      sent += n;
    }
  }
  if (!broken && !stopping_) {
    if (f == fault::data_rst) {
      struct linger lg = {1, 0};
      setsockopt(cfd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      cut(c);
    } else if (f == fault::data_fin) {
      shutdown(cfd, SHUT_RDWR);
      while (!stopping_ && wait_in(sfd, k_poll_ms) >= 0) {
        ssize_t n = recv(sfd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
      }
    } else if (f == fault::data_stall) {
      int ms = 0;
      {
        std::lock_guard<std::mutex> g(mu_);
        ms = plan_.stall_ms;
      }
      // Until the client gives up or the stall is over.
      for (int waited = 0; waited < ms && !stopping_; waited += k_poll_ms) {
        if (wait_in(cfd, k_poll_ms) > 0) {
          ssize_t n = recv(cfd, buf, sizeof buf, MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
        }
      }
    }
  }
  cut(c);
  c->done = true;
}

}  // namespace qnftpc_test

// ---- a delayed link ----

namespace qnftpc_test {

namespace {

double clock_s() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// What one direction of a delayed connection holds: pieces in the order
// they came, each with the time it is due at the other side.
struct lane {
  enum kind { bytes, fin, reset };
  struct piece {
    double due;
    kind k;
    std::string b;
  };
  std::deque<piece> q;
  size_t queued = 0;     // bytes in q
  size_t front_off = 0;  // bytes of q.front() already sent
  double free_at = 0;    // the rate cap: when the link is free again
  bool src_done = false;
  bool blocked = false;  // the receiver's buffer is full
  bool dead = false;     // the receiver is gone: its bytes are dropped
  bool finished = false;
};

}  // namespace

// Both directions of one control or data connection through the delayed
// link: each piece read is due delay_ms later (after the rate cap let it
// through), an end (FIN) after the bytes before it, a broken side (an RST,
// a failed send) as a reset of the whole connection one delay later, as a
// peer would see it. Reads stop while a direction holds more than about
// a round trip of the capped rate (4 MiB without a cap): the window a
// real link would fill. On a control connection the client's lines are
// counted and the server's 227 and 229 replies rewritten as elsewhere.
void fault_relay::delay_pump(conn *c) {
  const int fd[2] = {c->fd[0], c->fd[1]};  // client, server
  const double d = c->delay_ms / 1000.0;
  const double rate = c->rate_kbit * 1000.0 / 8;  // bytes per second
  const size_t limit =
      rate > 0 ? std::max<size_t>(262144, size_t(rate * 2 * d)) : 4u << 20;
  // No Nagle: a small reply sent while an earlier one waits for its ACK
  // would sit out the peer's delayed ACK, time no link would add.
  for (int f : fd) {
    int one = 1;
    setsockopt(f, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  const double opened = clock_s();
  // Lane 0 carries the client's bytes, lane 1 the server's; the server's
  // first bytes wait for the handshake a real link would have taken.
  const double hold[2] = {opened + 3 * d, opened + 4 * d};
  lane ln[2];
  std::string from_server, from_client;
  std::vector<char> buf(65536);
  bool reset_all = false;
  auto push = [&](int l, lane::kind k, std::string b) {
    lane &L = ln[l];
    // Bytes that came before the handshake would have ended start to
    // flow then, at the capped rate from there.
    double start = std::max({clock_s(), L.free_at, hold[l] - d});
    if (rate > 0) L.free_at = start + double(b.size()) / rate;
    double due = (rate > 0 ? L.free_at : start) + d;
    if (!L.q.empty()) due = std::max(due, L.q.back().due);
    L.queued += b.size();
    L.q.push_back({due, k, std::move(b)});
  };
  while (!stopping_ && !reset_all && !(ln[0].finished && ln[1].finished)) {
    double now = clock_s();
    // Deliver what is due.
    for (int l = 0; l < 2 && !reset_all; l++) {
      lane &L = ln[l];
      int dst = fd[1 - l];
      L.blocked = false;
      while (!L.q.empty() && L.q.front().due <= now) {
        lane::piece &p = L.q.front();
        if (p.k == lane::reset) {
          reset_all = true;
          break;
        }
        if (p.k == lane::fin) {
          shutdown(dst, SHUT_WR);
          L.finished = true;
          L.q.pop_front();
          continue;
        }
        if (!L.dead) {
          ssize_t w =
              send(dst, p.b.data() + L.front_off, p.b.size() - L.front_off,
                   MSG_DONTWAIT | MSG_NOSIGNAL);
          if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
            L.blocked = true;
            break;
          }
          if (w < 0) {
            // The receiver is gone (it reset the connection, or closed it
            // and its kernel refused more): the sender learns so one delay
            // later, as from the RST on a real link.
            L.dead = true;
            push(1 - l, lane::reset, std::string());
          } else if (size_t(w) < p.b.size() - L.front_off) {
            L.front_off += size_t(w);
            continue;
          }
        }
        L.queued -= p.b.size();
        L.front_off = 0;
        L.q.pop_front();
      }
    }
    if (reset_all || (ln[0].finished && ln[1].finished)) break;
    // Wait for input, room or the next piece due.
    struct pollfd p[4];
    int np = 0, src_at[2] = {-1, -1}, dst_at[2] = {-1, -1};
    double wait = 0.05;
    for (int l = 0; l < 2; l++) {
      lane &L = ln[l];
      if (!L.src_done && L.queued < limit) {
        src_at[l] = np;
        p[np++] = {fd[l], POLLIN, 0};
      }
      if (L.blocked) {
        dst_at[l] = np;
        p[np++] = {fd[1 - l], POLLOUT, 0};
      } else if (!L.q.empty()) {
        wait = std::min(wait, std::max(0.0, L.q.front().due - now));
      }
    }
    struct timespec ts = {time_t(wait),
                          long((wait - double(time_t(wait))) * 1e9)};
    int r = ppoll(p, nfds_t(np), &ts, nullptr);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    (void)dst_at;
    for (int l = 0; l < 2; l++) {
      if (src_at[l] < 0 || !p[src_at[l]].revents) continue;
      lane &L = ln[l];
      ssize_t n = recv(fd[l], buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        L.src_done = true;
        // A client that closes a data connection while the server's bytes
        // still come refuses them: on the link the first to arrive after
        // the close draws an RST, which reaches the server as its FIN
        // would.
        bool refused = n == 0 && !c->control && l == 0 && !ln[1].finished;
        push(l, n == 0 && !refused ? lane::fin : lane::reset, std::string());
        if (n < 0) ln[1 - l].dead = true;  // a reset side takes nothing
        continue;
      }
      std::string in(buf.data(), size_t(n));
      if (!c->control) {
        push(l, lane::bytes, std::move(in));
        continue;
      }
      if (l == 0) {
        from_client += in;
        for (size_t lf; (lf = from_client.find('\n')) != std::string::npos;) {
          saw_command(from_client.substr(0, lf + 1));
          from_client.erase(0, lf + 1);
        }
        push(l, lane::bytes, std::move(in));
        continue;
      }
      from_server += in;
      std::string out;
      for (size_t lf; (lf = from_server.find('\n')) != std::string::npos;) {
        std::string line = from_server.substr(0, lf + 1);
        from_server.erase(0, lf + 1);
        bool final_line = line.size() >= 4 && line[3] != '-';
        if (final_line &&
            (line.compare(0, 3, "227") == 0 || line.compare(0, 3, "229") == 0))
          line = announce(line, c);
        out += line;
      }
      if (from_server.size() > k_max_pending) {
        out += from_server;
        from_server.clear();
      }
      if (!out.empty()) push(l, lane::bytes, std::move(out));
    }
  }
  if (reset_all)
    for (int f : fd) {
      struct linger lg = {1, 0};
      setsockopt(f, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
  cut(c);
  c->done = true;
}

}  // namespace qnftpc_test
