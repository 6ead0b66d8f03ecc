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
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string_view>

#include "net/qnftpc_net.h"

namespace {

typedef int sock_t;

// One connection. Lock rules: used by one thread at a time (the thread
// that holds its session); different connections run in parallel. The one
// thing another thread may do is stop it (qnftpc::tcp_stop: stopped, read
// and written atomically, and a shutdown of fd). fd comes first:
// benchmarks read it through the handle.
struct sconn {
  sock_t fd;
  int32_t stopped;
  bool drained;  // the last receive emptied the socket
  bool wrote;    // this end has sent something
  int lowat;     // the socket's SO_RCVLOWAT as last set (1: the default)
  int64_t got;   // bytes received, up to k_stream_after
};

// A connection this end never sent a byte on, which has brought this much,
// is a stream the peer sends on regardless of us (a transfer's data): a
// read there may wait for more than the first bytes to come. A control
// connection has sent a command before its first reply is in.
constexpr int64_t k_stream_after = 65536;

// A read on a stream of more than k_wait_above bytes waits until half of
// them are there: on loopback a reader woken for every packet of 64 KiB
// spends more on the wake-ups than on the copies. Half, so that the first
// half is copied while the rest comes; and no more than a quarter of the
// receive buffer nor k_wait_most, so that the server is never held up
// (a wait for all of it stalls a sender, pure-ftpd, that runs no further
// ahead). Reads of up to 64 KiB (a demuxer's) keep the default.
constexpr int k_wait_above = 65536;
constexpr int k_wait_most = 524288;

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

int64_t mono_ms() {
  timespec t = {};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The milliseconds from now until `until` (mono_ms), 0 once it has passed.
int left_of(int64_t until) {
  int64_t left = until - mono_ms();
  return left > 0 ? int(left) : 0;
}

int set_nb(sock_t fd) {
  int fl = fcntl(fd, F_GETFL, 0);
  if (fl < 0) return -1;
  return fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0 ? -1 : 0;
}

// One attempt on one resolved address. 0 with *out set, or -1 with *last
// holding the error number (0 after a time-out, whose text is then in err).
int try_addr(const addrinfo *ai, int timeout_ms, int wfd, sock_t *out,
             int *last, char *err, size_t errcap) {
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
  int w = qnftpc::tcp_wait(fd, POLLOUT, timeout_ms, wfd);
  if (w == 0) {
    if (err && errcap > 0)
      snprintf(err, errcap, "connect timed out after %d ms", timeout_ms);
    *last = 0;
    close(fd);
    return -1;
  }
  if (w == -3) {
    put_err(err, errcap, "connect stopped");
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

bool qnftpc::tcp_stopped(int32_t *stopped) {
  return stopped &&
         std::atomic_ref<int32_t>(*stopped).load(std::memory_order_acquire);
}

void qnftpc::tcp_stop(int fd, int32_t *stopped) {
  // The mark first: whoever the shutdown wakes sees it, and takes the end
  // of the stream that follows for the stop it is.
  std::atomic_ref<int32_t>(*stopped).store(1, std::memory_order_release);
  (void)shutdown(fd, SHUT_RDWR);
}

int qnftpc::tcp_wait(int fd, short events, int timeout_ms, int wfd,
                     int32_t *stopped) {
  const int64_t until = mono_ms() + timeout_ms;
  for (int ms = timeout_ms;; ms = left_of(until)) {
    if (tcp_stopped(stopped)) return -3;
    pollfd p[2] = {};
    p[0].fd = fd;
    p[0].events = events;
    p[1].fd = wfd;  // a negative descriptor is skipped by poll
    p[1].events = POLLIN;
    int n = poll(p, 2, ms);
    if (n > 0 && (p[1].revents || tcp_stopped(stopped))) return -3;
    if (n > 0) return 1;
    if (n == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

int qnftpc::tcp_waker(void) { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void qnftpc::tcp_wake(int wfd) {
  if (wfd < 0) return;
  // The counter stays non-zero: every later wait on wfd ends at once too.
  uint64_t one = 1;
  (void)!write(wfd, &one, sizeof one);
}

namespace {
// Connects under way, each a node on its connecting thread's stack. Lock
// rules: g_pending_lock guards the list and is held only to link, unlink
// or wake a node, never across a wait.
constinit qnftpc_lock_t g_pending_lock = QNFTPC_LOCK_INIT;
constinit qnftpc::tcp_pending *g_pending QNFTPC_GUARDED_BY(g_pending_lock) =
    nullptr;
}  // namespace

void qnftpc::tcp_pending_add(tcp_pending *p) {
  mutex_guard g(&g_pending_lock);
  p->next = g_pending;
  g_pending = p;
}

void qnftpc::tcp_pending_remove(tcp_pending *p) {
  mutex_guard g(&g_pending_lock);
  for (tcp_pending **q = &g_pending; *q; q = &(*q)->next)
    if (*q == p) {
      *q = p->next;
      break;
    }
  p->next = nullptr;
}

void qnftpc::tcp_pending_wake(void **key) {
  mutex_guard g(&g_pending_lock);
  for (tcp_pending *p = g_pending; p; p = p->next)
    if (p->key == key) tcp_wake(p->wfd);
}

bool qnftpc::tcp_woken(int wfd) {
  if (wfd < 0) return false;
  pollfd p = {};
  p.fd = wfd;
  p.events = POLLIN;
  return poll(&p, 1, 0) > 0;
}

int qnftpc::tcp_connect(const char *host, int port, int timeout_ms, int *fd_out,
                        char *err, size_t errcap, int wfd) {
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
    if (try_addr(ai, timeout_ms, wfd, &fd, &last, err, errcap) == 0) break;
    fd = -1;
    if (tcp_woken(wfd)) break;  // stopped: no further address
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

int qnftpc::tcp_connect_wakeable(const char *host, int port, int timeout_ms,
                                 void **key, int *fd_out, char *err,
                                 size_t errcap) {
  *key = nullptr;
  // Without a wake descriptor (none left) the connect still works; it just
  // cannot be cut short.
  tcp_pending p = {key, tcp_waker(), nullptr};
  tcp_pending_add(&p);
  int rc = tcp_connect(host, port, timeout_ms, fd_out, err, errcap, p.wfd);
  tcp_pending_remove(&p);
  if (p.wfd >= 0) close(p.wfd);
  return rc;
}

int qnftpc::tcp_send(int fd, const void *buf, int len, int timeout_ms,
                     int32_t *stopped) {
  if (len <= 0) return len;
  const char *p = static_cast<const char *>(buf);
  // One time-out for the whole send: a peer that takes a little within
  // every wait cannot stretch it.
  const int64_t until = mono_ms() + timeout_ms;
  int done = 0;
  while (done < len) {
    if (tcp_stopped(stopped)) return -1;
    // MSG_NOSIGNAL: a peer's reset must not raise SIGPIPE in the host.
    ssize_t n = send(fd, p + done, size_t(len - done), MSG_NOSIGNAL);
    if (n > 0) {
      done += int(n);
      continue;
    }
    if (n == 0) return -1;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    int ms = left_of(until);
    if (ms == 0 || tcp_wait(fd, POLLOUT, ms, -1, stopped) != 1) return -1;
  }
  return len;
}

int qnftpc::tcp_recv(int fd, void *buf, int cap, int timeout_ms,
                     int32_t *stopped) {
  if (cap < 0) return -1;
  const int64_t until = mono_ms() + timeout_ms;
  for (int ms = timeout_ms;; ms = left_of(until)) {
    if (tcp_stopped(stopped)) return -1;
    ssize_t n = recv(fd, buf, size_t(cap), 0);
    if (n > 0) return int(n);
    if (n == 0) return tcp_stopped(stopped) ? -1 : 0;  // a stop, or the end
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    if (ms == 0) return -2;
    // A time-out goes round once more with no time left: a socket waiting
    // for more bytes (SO_RCVLOWAT) answers with the fewer it holds.
    if (tcp_wait(fd, POLLIN, ms, -1, stopped) < 0) return -1;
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
  int fd = -1;
  if (qnftpc::tcp_connect_wakeable(host, port, timeout_ms, conn, &fd, err,
                                   errcap) != 0)
    return -1;
  auto *sc = static_cast<sconn *>(malloc(sizeof(sconn)));
  if (!sc) {
    close(fd);
    put_err(err, errcap, "out of memory");
    return -1;
  }
  sc->fd = fd;
  sc->stopped = 0;
  sc->drained = false;
  sc->wrote = false;
  sc->lowat = 1;
  sc->got = 0;
  *conn = sc;
  put_err(err, errcap, "");
  return 0;
}

int s_write(void *, void *conn, const void *buf, int len, int timeout_ms) {
  if (len <= 0) return len;
  if (!conn) return -1;
  auto *sc = static_cast<sconn *>(conn);
  sc->wrote = true;
  return qnftpc::tcp_send(sc->fd, buf, len, timeout_ms, &sc->stopped);
}

// The socket's SO_RCVLOWAT for a read of cap bytes (see k_wait_above): a
// wait then ends when that many bytes are there, at the end of the stream
// or at the time-out, whose receive takes the fewer bytes there. The
// receive buffer grows as the transfer goes: its size is asked for only
// to raise the amount, which is set only when it changes.
void want_bytes(sconn *sc, int cap) {
  int want = 1;
  if (!sc->wrote && sc->got >= k_stream_after && cap > k_wait_above)
    want = std::min(cap / 2, k_wait_most);
  int room = 0;
  socklen_t len = sizeof room;
  if (want > sc->lowat) {
    if (getsockopt(sc->fd, SOL_SOCKET, SO_RCVBUF, &room, &len) != 0) return;
    want = std::max(1, std::min(want, room / 4));
  }
  if (want == sc->lowat) return;
  if (setsockopt(sc->fd, SOL_SOCKET, SO_RCVLOWAT, &want, sizeof want) == 0)
    sc->lowat = want;
}

int s_read(void *, void *conn, void *buf, int cap, int timeout_ms) {
  if (!conn || cap < 0) return -1;
  auto *sc = static_cast<sconn *>(conn);
  want_bytes(sc, cap);
  // A receive that got less than it asked for emptied the socket: the
  // next one would most likely find nothing and cost a system call more
  // before the wait, so that one waits first.
  const int64_t until = mono_ms() + timeout_ms;
  if (sc->drained && cap > 0) {
    int w = qnftpc::tcp_wait(sc->fd, POLLIN, timeout_ms, -1, &sc->stopped);
    if (w < 0) return -1;
    // Timed out: what came meanwhile, fewer bytes than waited for, is
    // still the answer (the receive below finds it, or nothing).
  }
  int n = qnftpc::tcp_recv(sc->fd, buf, cap, left_of(until), &sc->stopped);
  sc->drained = n > 0 && n < cap;
  if (n > 0 && sc->got < k_stream_after) sc->got += n;
  return n;
}

void s_close(void *, void *conn) {
  if (!conn) return;
  auto *sc = static_cast<sconn *>(conn);
  close(sc->fd);
  free(conn);
}

void s_wake(void *, void *conn, void **pending) {
  if (conn) {
    auto *sc = static_cast<sconn *>(conn);
    qnftpc::tcp_stop(sc->fd, &sc->stopped);
  } else if (pending) {
    qnftpc::tcp_pending_wake(pending);
  }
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
static_assert(offsetof(qnftpc_transport, wake) == 8 * sizeof(void *));

// The library's own record: called directly (it is safe on several
// connections at once), and its wake slot is used whatever abi says.
constexpr qnftpc_transport k_sock = {1,         nullptr, s_connect,
                                     s_write,   s_read,  s_close,
                                     s_peer_ip, nullptr, s_wake};

}  // namespace

const qnftpc_transport *qnftpc_sock_transport(void) { return &k_sock; }
