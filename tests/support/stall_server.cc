// stall_server.cc: see stall_server.h.
#include "stall_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "real_servers.h"

namespace qnftpc_test {

namespace {

// One send() may take only part of the bytes, so the loop goes on from done until all are out.
// MSG_NOSIGNAL turns a peer that has gone into a false return instead of a SIGPIPE that would end
// the test process.
bool send_all(int fd, const std::string &s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Waits up to 50 ms for fd to be readable: 1 ready, 0 not yet, -1 failed.
int ready(int fd) {
  // A hang-up or socket error also counts as ready, so the recv or accept that follows is what
  // reports it. The 50 ms limit is also how long a loop polling here may take to notice stop_.
  pollfd p = {fd, POLLIN, 0};
  int n = poll(&p, 1, 50);
  return n < 0 ? -1 : n;
}

}  // namespace

bool stall_server::start(const options &o) { return start(o, script{}); }

bool stall_server::start(const options &o, const script &s) {
  o_ = o;
  script_ = s;
  // Given content overrides size. SIZE replies and the end of a RETR both use o_.size, so this
  // also keeps the index into content within its bounds.
  if (!o_.content.empty()) o_.size = int64_t(o_.content.size());
  stall_ = o.stall;
  stop_ = false;
  said_.clear();
  lfd_ = listen_loopback(&port_);
  if (lfd_ < 0) return false;
  // The full-backlog listener: Linux keeps backlog + 1 connections
  // waiting; a few more make sure a new one never completes.
  full_fd_ = listen_loopback(&full_port_, 0x7f000001, 0);
  if (full_fd_ < 0) return false;
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(full_port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The sockets are non-blocking because a connect that finds the backlog full would otherwise
  // hang here. They are kept open in fillers_ until stop(), since closing them would give up the
  // places they hold.
  for (int i = 0; i < 4; i++) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    (void)connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
    fillers_.push_back(c);
  }
  usleep(100000);  // let the handshakes that fit complete
  // The thread starts last: it and the connection threads read the options, the script and the
  // ports without a lock, so these must be final by now.
  acceptor_ = std::thread([this] { accept_loop(); });
  return true;
}

// The acceptor is joined first, so that no connection thread can be added afterwards. A second
// call, such as the destructor's after an explicit stop(), finds nothing to join and descriptors
// of -1.
void stall_server::stop() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard<std::mutex> g(mu_);
    // The threads are moved out and joined without the lock, because a running serve() may need
    // mu_ to count a reply and would never finish if stop() held it.
    conns.swap(conns_);
  }
  for (auto &t : conns) t.join();
  for (int c : fillers_) close(c);
  fillers_.clear();
  if (full_fd_ >= 0) close(full_fd_);
  if (lfd_ >= 0) close(lfd_);
  full_fd_ = lfd_ = -1;
}

void stall_server::accept_loop() {
  while (!stop_) {
    // Polling before the accept keeps this thread from blocking in accept4, where it would not see
    // stop_.
    if (ready(lfd_) <= 0) continue;
    int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    logins_++;
    std::lock_guard<std::mutex> g(mu_);
    conns_.emplace_back([this, fd] { serve(fd); });
  }
}

bool stall_server::scripted(const std::string &verb, std::string *out) {
  auto it = script_.replies.find(verb);
  if (it == script_.replies.end() || it->second.empty()) return false;
  std::lock_guard<std::mutex> g(mu_);
  // The count runs over all connections and moves on even when the text is empty. With two texts,
  // the third command has n = 2, and min(2, 1) picks the second text again.
  size_t n = said_[verb]++;
  *out = it->second[std::min(n, it->second.size() - 1)];
  return !out->empty();
}

bool stall_server::send_as(const char *what, int fd, const std::string &s) {
  // trickle_ is compared by its text, so the names given here must match those a test passes to
  // set_trickle().
  if (trickle_ != what) return send_all(fd, s);
  for (char ch : s) {
    if (stop_ || send(fd, &ch, 1, MSG_NOSIGNAL) != 1) return false;
    usleep(useconds_t(trickle_ms_) * 1000);
  }
  return true;
}

void stall_server::send_data(int fd, int dl, const std::string &body) {
  send_all(fd, "150 here it comes\r\n");
  int c = -1;
  // Up to 100 polls of 50 ms give the client about five seconds to connect. If it does not, the
  // 150 is left without a 226.
  for (int i = 0; i < 100 && c < 0 && !stop_; i++)
    if (ready(dl) > 0) c = accept4(dl, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return;
  send_as("data", c, body);
  close(c);
  send_all(fd, "226 done\r\n");
}

void stall_server::serve(int fd) {
  int dl = -1;   // data listener of the last EPSV
  int dfd = -1;  // a data connection left open by a stalled transfer
  int64_t rest = 0;
  bool silent = stall_ == k_greeting;
  std::string said;
  if (!silent)
    send_as("greeting", fd,
            scripted("greeting", &said) ? said : "220 stall test server\r\n");
  std::string in;
  while (!stop_) {
    int r = ready(fd);
    if (r < 0) break;
    if (r == 0) continue;
    char buf[1024];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, size_t(n));
    size_t lf;
    bool quit = false;
    // One recv may bring several commands or only part of one. Complete lines are handled in
    // order, and an unfinished tail stays in the buffer for the next recv.
    while ((lf = in.find('\n')) != std::string::npos) {
      std::string line = in.substr(0, lf);
      in.erase(0, lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // A silent login still reads and drops its commands, so the client sees an open connection
      // without answers, not a closed one.
      if (silent) continue;
      std::string verb = line.substr(0, line.find(' '));
      std::string arg =
          line.size() > verb.size() ? line.substr(verb.size() + 1) : "";
      // The script is asked before the built-in commands, so a scripted reply also skips their
      // effects: a scripted EPSV, for instance, opens no listener.
      if (scripted(verb, &said)) {
        if (verb == "RETR") retrs_++;
        send_as(verb.c_str(), fd, said);
        if (verb == "QUIT") {
          quit = true;
          break;
        }
      } else if (verb == "LIST") {
        // A listing needs the listener of an earlier EPSV. It serves one transfer only and is
        // closed after it, so each LIST needs an EPSV of its own.
        if (script_.listings.empty() || dl < 0) {
          send_all(fd, "502 not here\r\n");
          continue;
        }
        size_t k;
        {
          std::lock_guard<std::mutex> g(mu_);
          k = said_["LIST"]++;
        }
        send_data(fd, dl,
                  script_.listings[std::min(k, script_.listings.size() - 1)]);
        close(dl);
        dl = -1;
      } else if (verb == "USER") {
        send_all(fd, "331 password please\r\n");
      } else if (verb == "PASS") {
        send_all(fd, "230 logged in\r\n");
      } else if (verb == "FEAT") {
        send_as(
            "FEAT", fd,
            "211-Features:\r\n EPSV\r\n SIZE\r\n REST STREAM\r\n211 End\r\n");
      } else if (verb == "SYST") {
        send_all(fd, "215 UNIX Type: L8\r\n");
      } else if (verb == "TYPE" || verb == "NOOP") {
        send_all(fd, "200 ok\r\n");
      } else if (verb == "PWD") {
        send_all(fd, "257 \"/\"\r\n");
      } else if (verb == "CWD") {
        send_all(fd, "250 ok\r\n");
      } else if (verb == "SIZE") {
        send_all(fd, "213 " + std::to_string(o_.size) + "\r\n");
      } else if (verb == "REST") {
        // The offset holds for the next RETR that transfers data, which sets it back to 0.
        rest = atoll(arg.c_str());
        send_all(fd, "350 ok\r\n");
      } else if (verb == "EPSV") {
        if (dl >= 0) close(dl);
        dl = -1;
        int p = 0;
        if (stall_ == k_connect) {
          p = full_port_;
        } else {
          dl = listen_loopback(&p);
        }
        send_all(fd, "229 Entering Extended Passive Mode (|||" +
                         std::to_string(p) + "|)\r\n");
      } else if (verb == "RETR") {
        retrs_++;
        // The test may call set_stall() at any moment, so one copy of the value decides this whole
        // RETR.
        int k = stall_;
        if (k == k_reply) {
          silent = true;
          continue;
        }
        if (k == k_oops) {
          // Cleared before the reply goes out, so that a client that logs in again at once has its
          // next RETR served.
          stall_ = k_none;
          send_all(fd, "500 OOPS: priv_sock_send_cmd\r\n");
          quit = true;
          break;
        }
        if (k == k_refuse || dl < 0) {
          send_all(fd, "425 cannot open the data connection\r\n");
          continue;
        }
        send_all(fd, "150 here it comes\r\n");
        int c = -1;
        for (int i = 0; i < 100 && c < 0 && !stop_; i++)
          if (ready(dl) > 0) c = accept4(dl, nullptr, nullptr, SOCK_CLOEXEC);
        close(dl);
        dl = -1;
        if (c < 0) continue;
        const bool stall_data = k == k_data || k == k_sleep;
        // With size 1000, REST 200 and before 300, the bytes 200 to 499 are sent. The next line
        // caps the end at the file size when before reaches past it.
        int64_t end = stall_data ? rest + o_.before : o_.size;
        if (end > o_.size) end = o_.size;
        std::string chunk;
        bool ok = true;
        for (int64_t i = rest; i < end && ok && !stop_;) {
          chunk.clear();
          for (; i < end && chunk.size() < 65536; i++)
            chunk += o_.content.empty() ? byte(i) : o_.content[size_t(i)];
          ok = send_as("data", c, chunk);
        }
        rest = 0;
        if (k == k_sleep) {
          stall_ = k_none;
          silent = true;
        }
        if (stall_data) {
          // The connection is kept in dfd because closing it would look like the end of the file.
          // Neither a close nor a 226 follows until an ABOR, another stalled transfer or the end
          // of the login closes it.
          if (dfd >= 0) close(dfd);
          dfd = c;  // stays open and silent
        } else {
          close(c);
          send_all(fd, "226 done\r\n");
        }
      } else if (verb == "ABOR") {
        if (dfd >= 0) close(dfd);
        dfd = -1;
        send_all(fd, "426 aborted\r\n226 abort done\r\n");
      } else if (verb == "QUIT") {
        send_all(fd, "221 bye\r\n");
        quit = true;
        break;
      } else {
        send_all(fd, "502 not here\r\n");
      }
    }
    if (quit) break;
  }
  if (dl >= 0) close(dl);
  if (dfd >= 0) close(dfd);
  close(fd);
}

}  // namespace qnftpc_test
