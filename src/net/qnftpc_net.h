// qnftpc_net.h: the net layer: the TCP transport and its socket pieces,
// on base alone.
#ifndef QNFTPC_NET_H
#define QNFTPC_NET_H

#include "base/qnftpc_base.h"

// ---- qnftpc_sock: the TCP transport ----

const qnftpc_transport *qnftpc_sock_transport(void);

namespace qnftpc {
// The socket transport's TCP pieces on a bare descriptor, shared with the
// TLS companion library (which compiles qnftpc_sock.cc too). Descriptors
// are non-blocking and close-on-exec. The time-out of a wait, a send or a
// receive bounds the whole call, however many pieces a send takes and
// whatever signals come (a connect's bounds each address's attempt).
//
// Another thread cuts a wait short in one of two ways. An open connection
// is stopped by tcp_stop: its stop mark (an int32_t the connection keeps,
// zero at first, passed as stopped below) is set and the socket shut down,
// which ends a poll, receive or send under way at once and every later
// one; the pieces then fail (-3 from tcp_wait, -1 from the others) and
// never take the shutdown for the peer's end. A connect, which has no
// socket to shut down until it is made, waits beside a wake descriptor
// (wfd, an eventfd from tcp_waker, -1 for none) that tcp_wake signals;
// that descriptor lives only as long as the connect. So a connection costs
// its socket alone, and a session one descriptor more only while it
// connects.
// Opens a connection: 0 with *fd_out set and err "", or -1 with the reason.
int tcp_connect(const char *host, int port, int timeout_ms, int *fd_out,
                char *err, size_t errcap, int wfd = -1);
// Waits for events on fd: 1 ready, 0 timed out, -3 woken or stopped, -1
// failed.
int tcp_wait(int fd, short events, int timeout_ms, int wfd = -1,
             int32_t *stopped = nullptr);
// Sends all len bytes: len, or -1 (a time-out or a stop too).
int tcp_send(int fd, const void *buf, int len, int timeout_ms,
             int32_t *stopped = nullptr);
// Receives up to cap bytes: the count, 0 at end of stream, -2 timed out,
// -1 failed or stopped.
int tcp_recv(int fd, void *buf, int cap, int timeout_ms,
             int32_t *stopped = nullptr);
// Stops the open connection fd from any thread (see above): it must not
// have been closed. Never blocks.
void tcp_stop(int fd, int32_t *stopped);
bool tcp_stopped(int32_t *stopped);
// Numeric address of the peer (IPv4-mapped addresses as dotted IPv4).
int tcp_peer_ip(int fd, char *out, size_t cap);
// A new wake descriptor (an eventfd), or -1.
int tcp_waker(void);
// Wakes every present and later wait on wfd; safe from any thread.
void tcp_wake(int wfd);
bool tcp_woken(int wfd);
// A connect under way, known by key (the conn argument the transport's
// connect was given) so that another thread can wake it through the wake
// slot before any connection exists.
struct tcp_pending {
  void **key;
  int wfd;
  tcp_pending *next;
};
void tcp_pending_add(tcp_pending *p);
void tcp_pending_remove(tcp_pending *p);
void tcp_pending_wake(void **key);
// tcp_connect as a transport's connect: registered under key, with a wake
// descriptor of its own, while it waits; the descriptor is closed when
// the connect ends, so the connection holds only its socket.
int tcp_connect_wakeable(const char *host, int port, int timeout_ms, void **key,
                         int *fd_out, char *err, size_t errcap);
}  // namespace qnftpc

#endif  // QNFTPC_NET_H
