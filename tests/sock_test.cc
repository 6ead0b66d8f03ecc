// sock_test.cc: the socket transport against loopback listeners of the
// test's own. No traffic leaves the machine.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "qnftpc_internal.h"

extern char **environ;

namespace {

const qnftpc_transport *T() { return qnftpc_sock_transport(); }

int open_fds() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

// A loopback socket bound to a free port; listening when backlog >= 0.
struct listener {
  int fd = -1;
  int port = 0;
  explicit listener(int backlog, bool v6 = false) {
    fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return;
    sockaddr_storage ss = {};
    socklen_t len;
    if (v6) {
      auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto *a = reinterpret_cast<sockaddr_in *>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 ||
        (backlog >= 0 && listen(fd, backlog) != 0)) {
      close(fd);
      fd = -1;
      return;
    }
    getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    port = v6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port)
              : ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
  }
  ~listener() {
    if (fd >= 0) close(fd);
  }
  int accept_one() {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1) return -1;
    return accept(fd, nullptr, nullptr);
  }
};

struct conn_guard {
  void *c = nullptr;
  ~conn_guard() { T()->close(T()->ctx, c); }
};

int dial(const char *host, int port, int timeout_ms, conn_guard *g, char *err,
         size_t errcap) {
  return T()->connect(T()->ctx, host, port, timeout_ms, &g->c, err, errcap);
}

// A connection through the transport to l, and the peer's end of it.
void connect_to(listener &l, conn_guard *g, int *peer) {
  ASSERT_GE(l.fd, 0);
  char err[256] = "x";
  ASSERT_EQ(0, dial("127.0.0.1", l.port, 2000, g, err, sizeof err)) << err;
  *peer = l.accept_one();
  ASSERT_GE(*peer, 0);
}

TEST(Sock, RecordIsTheConstantSocketTransport) {
  EXPECT_EQ(T(), qnftpc_sock_transport());
  EXPECT_EQ(1u, T()->abi);
  EXPECT_EQ(nullptr, T()->ctx);
  EXPECT_EQ(nullptr, T()->start_tls) << "no TLS in the socket transport";
  EXPECT_NE(nullptr, T()->peer_ip);
  T()->close(T()->ctx, nullptr);  // ignored
}

TEST(Sock, RefusedPortGivesTheSystemsText) {
  listener bound(-1);  // bound, not listening: connects are refused
  ASSERT_GE(bound.fd, 0);
  int before = open_fds();
  conn_guard g;
  char err[256] = "x";
  EXPECT_EQ(-1, dial("127.0.0.1", bound.port, 2000, &g, err, sizeof err));
  EXPECT_EQ(nullptr, g.c);
  EXPECT_STREQ(strerror(ECONNREFUSED), err);
  EXPECT_EQ(before, open_fds()) << "the failed socket was closed";
}

TEST(Sock, ReadsWritesAndSeesTheEnd) {
  listener l(4);
  ASSERT_GE(l.fd, 0);
  conn_guard g;
  char err[256] = "x";
  ASSERT_EQ(0, dial("127.0.0.1", l.port, 2000, &g, err, sizeof err)) << err;
  EXPECT_STREQ("", err);
  int peer = l.accept_one();
  ASSERT_GE(peer, 0);

  char buf[64];
  // Nothing arrives: -2 after the (small) wait.
  EXPECT_EQ(-2, T()->read(T()->ctx, g.c, buf, sizeof buf, 30));
  // A write of 0 bytes sends nothing.
  EXPECT_EQ(0, T()->write(T()->ctx, g.c, "", 0, 100));
  EXPECT_EQ(-1, recv(peer, buf, sizeof buf, MSG_DONTWAIT));
  EXPECT_EQ(6, T()->write(T()->ctx, g.c, "NOOP\r\n", 6, 1000));
  pollfd p = {peer, POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, 2000));
  EXPECT_EQ(6, recv(peer, buf, sizeof buf, 0));
  ASSERT_EQ(8, send(peer, "200 ok\r\n", 8, 0));
  EXPECT_EQ(8, T()->read(T()->ctx, g.c, buf, sizeof buf, 2000));
  EXPECT_EQ(0, memcmp(buf, "200 ok\r\n", 8));
  close(peer);
  EXPECT_EQ(0, T()->read(T()->ctx, g.c, buf, sizeof buf, 2000));
  // Writing into the closed connection fails without raising SIGPIPE.
  int w = 0;
  for (int i = 0; i < 50 && w >= 0; ++i)
    w = T()->write(T()->ctx, g.c, "x", 1, 100);
  EXPECT_EQ(-1, w);
}

// A receive that got less than it asked for makes the next one wait before
// it receives: that wait must still end in data, a time-out, the end of
// the connection or a wake.
TEST(Sock, ReadAfterOneThatEmptiedTheSocketWaitsAndEnds) {
  listener l(4);
  conn_guard g;
  int peer = -1;
  ASSERT_NO_FATAL_FAILURE(connect_to(l, &g, &peer));
  char buf[64];
  ASSERT_EQ(3, send(peer, "abc", 3, 0));
  EXPECT_EQ(3, T()->read(T()->ctx, g.c, buf, sizeof buf, 2000));
  EXPECT_EQ(-2, T()->read(T()->ctx, g.c, buf, sizeof buf, 30));
  ASSERT_EQ(4, send(peer, "defg", 4, 0));
  EXPECT_EQ(4, T()->read(T()->ctx, g.c, buf, sizeof buf, 2000));
  EXPECT_EQ(0, memcmp(buf, "defg", 4));
  // A full buffer leaves the rest for the next read, which finds it.
  ASSERT_EQ(80, send(peer, std::string(80, 'x').data(), 80, 0));
  int got = 0;
  while (got < 80) {
    int n = T()->read(T()->ctx, g.c, buf, sizeof buf, 2000);
    ASSERT_GT(n, 0);
    got += n;
  }
  EXPECT_EQ(80, got);
  // Stopped from another thread while it waits: it returns (no hang).
  std::thread waker([&] {
    usleep(50000);
    T()->wake(T()->ctx, g.c, nullptr);
  });
  EXPECT_EQ(-1, T()->read(T()->ctx, g.c, buf, sizeof buf, 60000));
  waker.join();
  close(peer);
}

// A connection this end never wrote to is a stream the peer sends on
// regardless (a transfer's data): once it has brought 64 KiB, a read of
// more than that waits for half its piece instead of taking each packet
// as it comes, and at its time-out answers with the fewer bytes there. A
// connection that sent a command, or one still at its first bytes, takes
// what has come at once: its peer may be waiting for us.
TEST(Sock, ReadsOfAStreamWaitForHalfTheirPiece) {
  constexpr int k_first = 65536, k_part = 40000, k_cap = 4 * k_part;
  struct row {
    const char *what;
    bool wrote;  // we send a byte first, as a control connection does
    int first;   // bytes the peer sends, and we take, before the piece
    bool waits;  // the first read of the piece waits for half of it
  } rows[] = {
      {"stream", false, k_first, true},
      {"control connection", true, k_first, false},
      {"stream at its first bytes", false, 1000, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    listener l(4);
    conn_guard g;
    int peer = -1;
    ASSERT_NO_FATAL_FAILURE(connect_to(l, &g, &peer));
    // A receive buffer of a fixed size, so that the wait is half the piece
    // (the socket comes first in the connection).
    int room = 1 << 20;
    ASSERT_EQ(0, setsockopt(*static_cast<int *>(g.c), SOL_SOCKET, SO_RCVBUF,
                            &room, sizeof room));
    if (r.wrote) {  // taken by the peer: its close must not reset
      char one;
      ASSERT_EQ(1, T()->write(T()->ctx, g.c, "x", 1, 1000));
      ASSERT_EQ(1, recv(peer, &one, 1, 0));
    }
    std::vector<char> buf(k_cap);
    const std::string first(size_t(r.first), 'f');
    ASSERT_EQ(r.first, send(peer, first.data(), first.size(), 0));
    for (int got = 0; got < r.first;) {
      int n = T()->read(T()->ctx, g.c, buf.data(), r.first - got, 2000);
      ASSERT_GT(n, 0);
      got += n;
    }
    // The piece comes in four parts, a pause before each: the read is
    // waiting before the first comes (a receive finding bytes there takes
    // them whatever the socket waits for; under qemu a thread starts late).
    std::thread sender([&] {
      const std::string part(size_t(k_part), 'p');
      for (int i = 0; i < 4; i++) {
        usleep(100000);
        (void)!send(peer, part.data(), part.size(), MSG_NOSIGNAL);
      }
    });
    int n = T()->read(T()->ctx, g.c, buf.data(), k_cap, 20000);
    if (r.waits) {
      EXPECT_GE(n, k_cap / 2);
    } else {
      EXPECT_GT(n, 0);
      EXPECT_LT(n, 2 * k_part) << "waited for more than had come";
    }
    for (int got = n > 0 ? n : 0; got < k_cap;) {  // the rest, as it comes
      int m = T()->read(T()->ctx, g.c, buf.data(), k_cap - got, 2000);
      if (m <= 0) {
        ADD_FAILURE() << "read " << m;
        break;
      }
      got += m;
    }
    sender.join();
    // Fewer bytes than the piece come while the read waits, then nothing:
    // its time-out answers with them (not -2), and the next read times
    // out empty.
    std::thread late([&] {
      usleep(50000);
      (void)!send(peer, first.data(), 1000, MSG_NOSIGNAL);
    });
    EXPECT_EQ(1000, T()->read(T()->ctx, g.c, buf.data(), k_cap, 400));
    late.join();
    EXPECT_EQ(-2, T()->read(T()->ctx, g.c, buf.data(), k_cap, 30));
    // Fewer bytes, then the end: both come without the time-out.
    ASSERT_EQ(500, send(peer, buf.data(), 500, 0));
    close(peer);
    EXPECT_EQ(500, T()->read(T()->ctx, g.c, buf.data(), k_cap, 20000));
    EXPECT_EQ(0, T()->read(T()->ctx, g.c, buf.data(), k_cap, 20000));
  }
}

// A wake on an open connection shuts its socket down: the wait under way
// ends at once, and every later read and write fails, never reading as
// the peer's clean end (0), even with the peer's bytes still unread. The
// connection needs no descriptor beyond its socket for it.
TEST(Sock, WakeFailsEveryLaterCallAndIsNeverTheEnd) {
  listener l(4);
  ASSERT_GE(l.fd, 0);
  int before = open_fds();
  conn_guard g;
  char err[256] = "x";
  ASSERT_EQ(0, dial("127.0.0.1", l.port, 2000, &g, err, sizeof err)) << err;
  int peer = l.accept_one();
  ASSERT_GE(peer, 0);
  EXPECT_EQ(before + 2, open_fds()) << "the socket and the peer's, no more";
  char buf[64];
  std::thread waker([&] {
    usleep(50000);
    T()->wake(T()->ctx, g.c, nullptr);
  });
  EXPECT_EQ(-1, T()->read(T()->ctx, g.c, buf, sizeof buf, 60000));
  waker.join();
  ASSERT_EQ(3, send(peer, "abc", 3, MSG_NOSIGNAL));
  EXPECT_EQ(-1, T()->read(T()->ctx, g.c, buf, sizeof buf, 1000));
  EXPECT_EQ(-1, T()->write(T()->ctx, g.c, "NOOP\r\n", 6, 1000));
  // The server sees the connection end at the wake, not at the close.
  pollfd p = {peer, POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, 2000));
  EXPECT_EQ(0, recv(peer, buf, sizeof buf, 0));
  close(peer);
}

TEST(Sock, ConnectTimesOutWhenTheBacklogIsFull) {
  listener l(0);
  ASSERT_GE(l.fd, 0);
  // Fill the accept queue: once it is full, further SYNs go unanswered.
  std::vector<int> fillers;
  bool full = false;
  for (int i = 0; i < 64 && !full; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(l.port));
    int rc = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    fillers.push_back(fd);
    if (rc == 0) continue;
    pollfd p = {fd, POLLOUT, 0};
    if (poll(&p, 1, 200) == 0) full = true;
  }
  if (!full) {
    for (int fd : fillers) close(fd);
    GTEST_SKIP() << "this kernel answers SYNs beyond the backlog";
  }
  int before = open_fds();
  conn_guard g;
  char err[256];
  EXPECT_EQ(-1, dial("127.0.0.1", l.port, 150, &g, err, sizeof err));
  EXPECT_STREQ("connect timed out after 150 ms", err);
  EXPECT_EQ(before, open_fds());
  for (int fd : fillers) close(fd);
}

TEST(Sock, PeerIpUnmapsIpv4MappedAddresses) {
  listener l(4);
  ASSERT_GE(l.fd, 0);
  conn_guard g;
  char err[256];
  if (dial("::ffff:127.0.0.1", l.port, 2000, &g, err, sizeof err) != 0)
    GTEST_SKIP() << "no IPv4-mapped IPv6 here: " << err;
  char ip[64];
  ASSERT_EQ(0, T()->peer_ip(T()->ctx, g.c, ip, sizeof ip));
  EXPECT_STREQ("127.0.0.1", ip);
  char tiny[4];
  ASSERT_EQ(0, T()->peer_ip(T()->ctx, g.c, tiny, sizeof tiny));
  EXPECT_STREQ("127", tiny);  // truncated to the capacity
}

TEST(Sock, PeerIpKeepsNativeIpv6AndPlainIpv4) {
  listener l4(4);
  ASSERT_GE(l4.fd, 0);
  conn_guard g4;
  char err[256];
  ASSERT_EQ(0, dial("127.0.0.1", l4.port, 2000, &g4, err, sizeof err)) << err;
  char ip[64];
  ASSERT_EQ(0, T()->peer_ip(T()->ctx, g4.c, ip, sizeof ip));
  EXPECT_STREQ("127.0.0.1", ip);

  listener l6(4, true);
  if (l6.fd < 0) GTEST_SKIP() << "no IPv6 loopback";
  conn_guard g6;
  ASSERT_EQ(0, dial("::1", l6.port, 2000, &g6, err, sizeof err)) << err;
  ASSERT_EQ(0, T()->peer_ip(T()->ctx, g6.c, ip, sizeof ip));
  EXPECT_STREQ("::1", ip);
}

// A write larger than the socket buffers waits for the reader to make room;
// when the reader stops reading, the wait times out and the write fails.
TEST(Sock, LargeWriteWaitsForTheReaderAndFailsOnASilentOne) {
  listener l(4);
  ASSERT_GE(l.fd, 0);
  const std::string big(32 << 20, 'x');
  char err[256];
  conn_guard g;
  ASSERT_EQ(0, dial("127.0.0.1", l.port, 2000, &g, err, sizeof err)) << err;
  int peer = l.accept_one();
  ASSERT_GE(peer, 0);
  size_t drained = 0;
  std::thread reader([&] {
    std::vector<char> buf(1 << 16);
    while (drained < big.size()) {
      ssize_t n = recv(peer, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      drained += size_t(n);
    }
    send(peer, "226 ok\r\n", 8, MSG_NOSIGNAL);
  });
  EXPECT_EQ(int(big.size()),
            T()->write(T()->ctx, g.c, big.data(), int(big.size()), 2000));
  char buf[16];
  EXPECT_EQ(8, T()->read(T()->ctx, g.c, buf, sizeof buf, 2000));
  reader.join();
  EXPECT_EQ(big.size(), drained);
  // Nobody reads any more: the buffers fill and the wait gives up. The
  // receiver's window may have grown to tcp_rmem's maximum (32 MiB on some
  // machines) while it read, so one more write of 32 MiB can still fit.
  int w = 0;
  for (int i = 0; i < 4 && w != -1; i++)
    w = T()->write(T()->ctx, g.c, big.data(), int(big.size()), 50);
  EXPECT_EQ(-1, w);
  close(peer);
}

// A reader that takes a little within every wait cannot stretch a send:
// its time-out bounds the whole send, not each wait for room, so a
// command's send ends by the call's deadline however the peer reads.
TEST(Sock, SendEndsWithinItsTimeOutWhileTheReaderTrickles) {
  listener l(4);
  ASSERT_GE(l.fd, 0);
  int small = 4096;  // small buffers at both ends: room comes in drops
  ASSERT_EQ(0, setsockopt(l.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small));
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(l.port));
  ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a));
  ASSERT_EQ(0, fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK));
  int peer = l.accept_one();
  ASSERT_GE(peer, 0);
  std::atomic<bool> done{false};
  std::thread reader([&] {  // about 50 KB/s
    char b[512];
    while (!done && recv(peer, b, sizeof b, 0) > 0) usleep(10000);
  });
  const std::string big(512 << 10, 'x');  // some 10 s at that pace
  int64_t t0 = qnftpc_mono_ms();
  EXPECT_EQ(-1, qnftpc::tcp_send(fd, big.data(), int(big.size()), 300));
  EXPECT_LT(qnftpc_mono_ms() - t0, 300 + 1500) << "each wait had 300 ms";
  done = true;
  shutdown(peer, SHUT_RDWR);
  reader.join();
  close(peer);
  close(fd);
}

// A host that starts a program while a connection is open must not hand
// the socket on: the server would then never see the close, and an abort
// relies on the server seeing its data connection close.
TEST(Sock, ChildProcessesDoNotInheritConnections) {
  listener l(4);
  conn_guard g;
  int peer = -1;
  ASSERT_NO_FATAL_FAILURE(connect_to(l, &g, &peer));
  char prog[] = "/bin/sleep", secs[] = "10";
  char *argv[] = {prog, secs, nullptr};
  pid_t pid = -1;
  ASSERT_EQ(0, posix_spawn(&pid, prog, nullptr, nullptr, argv, environ));
  T()->close(T()->ctx, g.c);
  g.c = nullptr;
  pollfd p = {peer, POLLIN, 0};
  char b;
  ssize_t got = poll(&p, 1, 2000) == 1 ? recv(peer, &b, 1, 0) : -1;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(peer);
  EXPECT_EQ(0, got) << "the child still held the socket open";
}

TEST(Sock, HostNameConnectsThroughTheResolver) {
  listener l(4);
  ASSERT_GE(l.fd, 0);
  conn_guard g;
  char err[256];
  // Resolved from the hosts file; whichever address connects first wins.
  ASSERT_EQ(0, dial("localhost", l.port, 2000, &g, err, sizeof err)) << err;
  EXPECT_NE(nullptr, g.c);
}

}  // namespace
