// qnftpc_sock.cc: the built-in transport, plain TCP through POSIX sockets.
// It has no TLS: a source that asks for encryption is refused by the login
// before anything is sent. The TCP pieces (qnftpc::tcp_*) are also compiled
// into the TLS companion library, so both transports connect, wait and time
// out the same way.
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string_view>

#include "qnftpc_internal.h"

namespace {

typedef int sock_t;

// One connection. Lock rules: used by one thread at a time (the thread
// that holds its session); different connections run in parallel.
struct sconn {
  sock_t fd;
};

void put_err(char *err, size_t errcap, const char *text) {
  if (err && errcap > 0) snprintf(err, errcap, "%s", text);
}

// strerror_r comes in two forms (XSI returns int, GNU returns the text);
// overloads pick whichever the C library declares.
[[maybe_unused]] const char *strerror_pick(int rc, const char *buf) {
  return rc == 0 ? buf : "unknown error";
}
[[maybe_unused]] const char *strerror_pick(const char *text, const char *) {
  return text;
}

// Not strerror: connections are opened on several threads at once.
void err_text(char *err, size_t errcap, int e) {
  char buf[256] = "";
  put_err(err, errcap, strerror_pick(strerror_r(e, buf, sizeof buf), buf));
}

int set_nb(sock_t fd) {
  int fl = fcntl(fd, F_GETFL, 0);
  if (fl < 0) return -1;
  return fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0 ? -1 : 0;
}

// One attempt on one resolved address. 0 with *out set, or -1 with *last
// holding the error number (0 after a time-out, whose text is then in err).
int try_addr(const addrinfo *ai, int timeout_ms, sock_t *out, int *last,
             char *err, size_t errcap) {
  // Close-on-exec: a program the host starts must not inherit the socket,
  // or the server never sees it closed (an abort relies on that).
  sock_t fd =
      socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) {
    *last = errno;
    return -1;
  }
  int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (set_nb(fd) != 0) {
    *last = errno;
    close(fd);
    return -1;
  }
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
    *out = fd;
    return 0;
  }
  if (errno != EINPROGRESS) {
    *last = errno;
    close(fd);
    return -1;
  }
  int w = qnftpc::tcp_wait(fd, POLLOUT, timeout_ms);
  if (w == 0) {
    if (err && errcap > 0)
      snprintf(err, errcap, "connect timed out after %d ms", timeout_ms);
    *last = 0;
    close(fd);
    return -1;
  }
  if (w < 0) {
    *last = errno;
    close(fd);
    return -1;
  }
  int pending = 0;
  socklen_t len = sizeof pending;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) != 0) {
    *last = errno;
    close(fd);
    return -1;
  }
  if (pending != 0) {
    *last = pending;
    close(fd);
    return -1;
  }
  *out = fd;
  return 0;
}

}  // namespace

int qnftpc::tcp_wait(int fd, short events, int timeout_ms) {
  for (;;) {
    pollfd p = {};
    p.fd = fd;
    p.events = events;
    int n = poll(&p, 1, timeout_ms);
    if (n > 0) return 1;
    if (n == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

int qnftpc::tcp_connect(const char *host, int port, int timeout_ms, int *fd_out,
                        char *err, size_t errcap) {
  *fd_out = -1;
  char service[16];
  snprintf(service, sizeof service, "%d", port);
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo *res = nullptr;
  if (!host || getaddrinfo(host, service, &hints, &res) != 0 || !res) {
    if (res) freeaddrinfo(res);
    put_err(err, errcap, "cannot resolve host");
    return -1;
  }
  put_err(err, errcap, "connection failed");
  int last = 0;
  sock_t fd = -1;
  // Every address in the resolver's order: a name with an unreachable IPv6
  // address first still connects over IPv4.
  for (const addrinfo *ai = res; ai; ai = ai->ai_next) {
    if (try_addr(ai, timeout_ms, &fd, &last, err, errcap) == 0) break;
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd < 0) {
    if (last != 0) err_text(err, errcap, last);
    return -1;
  }
  *fd_out = fd;
  put_err(err, errcap, "");
  return 0;
}

int qnftpc::tcp_send(int fd, const void *buf, int len, int timeout_ms) {
  if (len <= 0) return len;
  const char *p = static_cast<const char *>(buf);
  int done = 0;
  while (done < len) {
    // MSG_NOSIGNAL: a peer's reset must not raise SIGPIPE in the host.
    ssize_t n = send(fd, p + done, size_t(len - done), MSG_NOSIGNAL);
    if (n > 0) {
      done += int(n);
      continue;
    }
    if (n == 0) return -1;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    if (tcp_wait(fd, POLLOUT, timeout_ms) != 1) return -1;
  }
  return len;
}

int qnftpc::tcp_recv(int fd, void *buf, int cap, int timeout_ms) {
  if (cap < 0) return -1;
  for (;;) {
    ssize_t n = recv(fd, buf, size_t(cap), 0);
    if (n >= 0) return int(n);
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    int w = tcp_wait(fd, POLLIN, timeout_ms);
    if (w == 0) return -2;
    if (w < 0) return -1;
  }
}

int qnftpc::tcp_peer_ip(int fd, char *out, size_t cap) {
  if (!out || cap == 0) return -1;
  sockaddr_storage ss = {};
  static_assert(sizeof ss >= 128);
  socklen_t sl = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &sl) != 0) return -1;
  char text[1025];
  if (getnameinfo(reinterpret_cast<sockaddr *>(&ss), sl, text, sizeof text,
                  nullptr, 0, NI_NUMERICHOST) != 0)
    return -1;
  // A dual-stack socket reports IPv4 peers as ::ffff:a.b.c.d; the NAT rule
  // compares against the dotted form a PASV reply carries.
  std::string_view v = text;
  constexpr std::string_view k_mapped = "::ffff:";
  if (v.substr(0, k_mapped.size()) == k_mapped &&
      v.find('.', k_mapped.size()) != v.npos)
    v.remove_prefix(k_mapped.size());
  size_t n = v.size() < cap - 1 ? v.size() : cap - 1;
  memcpy(out, v.data(), n);
  out[n] = 0;
  return 0;
}

namespace {

int s_connect(void *, const char *host, int port, int timeout_ms, void **conn,
              char *err, size_t errcap) {
  *conn = nullptr;
  int fd = -1;
  if (qnftpc::tcp_connect(host, port, timeout_ms, &fd, err, errcap) != 0)
    return -1;
  auto *sc = static_cast<sconn *>(malloc(sizeof(sconn)));
  if (!sc) {
    close(fd);
    put_err(err, errcap, "out of memory");
    return -1;
  }
  sc->fd = fd;
  *conn = sc;
  put_err(err, errcap, "");
  return 0;
}

int s_write(void *, void *conn, const void *buf, int len, int timeout_ms) {
  if (len <= 0) return len;
  if (!conn) return -1;
  return qnftpc::tcp_send(static_cast<sconn *>(conn)->fd, buf, len, timeout_ms);
}

int s_read(void *, void *conn, void *buf, int cap, int timeout_ms) {
  if (!conn || cap < 0) return -1;
  return qnftpc::tcp_recv(static_cast<sconn *>(conn)->fd, buf, cap, timeout_ms);
}

void s_close(void *, void *conn) {
  if (!conn) return;
  close(static_cast<sconn *>(conn)->fd);
  free(conn);
}

int s_peer_ip(void *, void *conn, char *out, size_t cap) {
  if (!conn) return -1;
  return qnftpc::tcp_peer_ip(static_cast<sconn *>(conn)->fd, out, cap);
}

// Hosts build this record in C: its field order is part of the ABI.
static_assert(offsetof(qnftpc_transport, abi) == 0);
static_assert(offsetof(qnftpc_transport, ctx) == sizeof(void *));
static_assert(offsetof(qnftpc_transport, connect) == 2 * sizeof(void *));
static_assert(offsetof(qnftpc_transport, write) == 3 * sizeof(void *));
static_assert(offsetof(qnftpc_transport, read) == 4 * sizeof(void *));
static_assert(offsetof(qnftpc_transport, close) == 5 * sizeof(void *));
static_assert(offsetof(qnftpc_transport, peer_ip) == 6 * sizeof(void *));
static_assert(offsetof(qnftpc_transport, start_tls) == 7 * sizeof(void *));

constexpr qnftpc_transport k_sock = {1,      nullptr, s_connect, s_write,
                                     s_read, s_close, s_peer_ip, nullptr};

}  // namespace

const qnftpc_transport *qnftpc_sock_transport(void) { return &k_sock; }
