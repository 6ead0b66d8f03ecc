// playback.h: a transport that plays recorded bytes back instead of talking
// to a server. Connection k (in connect order: control first, then each data
// connection, then a later login) receives part k of the recording; connect
// fails once the parts run out. Nothing is ever waited for, so a fuzz input
// runs in microseconds whatever it holds.
//
// Every write and connect attempt is kept, so a target can check what the
// client put on the control connection and where it connected; and open
// connections are counted, so a target can check that none leaks.
#ifndef QNFTPC_FUZZ_PLAYBACK_H
#define QNFTPC_FUZZ_PLAYBACK_H

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "qnftpc.h"

namespace fuzz {

struct playback_conn {
  std::string bytes;
  size_t pos = 0;
};

struct playback {
  std::vector<std::string> parts;  // one per connection, in connect order
  size_t next = 0;
  size_t max_read = 0;  // 0: reads limited by their cap only
  int end_result = 0;   // what a read returns once its part is used up
  bool peer_fails = false;
  bool tls_fails = false;
  int open = 0;
  std::vector<std::string> writes;
  std::vector<std::string> connects;  // the host of every connect attempt
  std::vector<int> ports;

  qnftpc_transport record(bool with_tls) {
    qnftpc_transport t = {};
    t.abi = 1;
    t.ctx = this;
    t.connect = [](void *ctx, const char *host, int port, int, void **conn,
                   char *err, size_t errcap) -> int {
      playback *p = static_cast<playback *>(ctx);
      p->connects.emplace_back(host);
      p->ports.push_back(port);
      *conn = nullptr;
      if (p->next >= p->parts.size()) {
        snprintf(err, errcap, "%s", "no recorded connection left");
        return -1;
      }
      playback_conn *c = new playback_conn;
      c->bytes = p->parts[p->next++];
      ++p->open;
      *conn = c;
      if (errcap) err[0] = '\0';
      return 0;
    };
    t.write = [](void *ctx, void *, const void *buf, int len, int) -> int {
      static_cast<playback *>(ctx)->writes.emplace_back(
          static_cast<const char *>(buf), size_t(len > 0 ? len : 0));
      return len;
    };
    t.read = [](void *ctx, void *conn, void *buf, int cap, int) -> int {
      playback *p = static_cast<playback *>(ctx);
      playback_conn *c = static_cast<playback_conn *>(conn);
      size_t left = c->bytes.size() - c->pos;
      if (left == 0) return p->end_result;
      size_t n = cap > 0 ? size_t(cap) : 0;
      if (n > left) n = left;
      if (p->max_read && n > p->max_read) n = p->max_read;
      memcpy(buf, c->bytes.data() + c->pos, n);
      c->pos += n;
      return int(n);
    };
    t.close = [](void *ctx, void *conn) {
      if (!conn) return;
      --static_cast<playback *>(ctx)->open;
      delete static_cast<playback_conn *>(conn);
    };
    t.peer_ip = [](void *ctx, void *, char *out, size_t cap) -> int {
      if (static_cast<playback *>(ctx)->peer_fails) return -1;
      snprintf(out, cap, "%s", "127.0.0.1");
      return 0;
    };
    if (with_tls)
      t.start_tls = [](void *ctx, void *, const char *, char *err,
                       size_t errcap) -> int {
        if (!static_cast<playback *>(ctx)->tls_fails) return 0;
        snprintf(err, errcap, "%s", "handshake refused");
        return -1;
      };
    return t;
  }
};

}  // namespace fuzz

#endif  // QNFTPC_FUZZ_PLAYBACK_H
