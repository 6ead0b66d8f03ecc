// script_transport.cc: see script_transport.h.
#include "script_transport.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace qnftpc_test {

// A marker counts only as a whole control chunk or as a data script's end; the same text inside a
// longer chunk is served as plain bytes.
const char *const k_timeout = "\x01timeout";
const char *const k_eof = "\x01eof";
const char *const k_error = "\x01error";

namespace {

script_transport *self(void *ctx) {
  return static_cast<script_transport *>(ctx);
}

int t_connect(void *ctx, const char *host, int port, int, void **conn,
              char *err, size_t errcap) {
  return self(ctx)->op_connect(host, port, conn, err, errcap);
}
int t_write(void *ctx, void *conn, const void *buf, int len, int) {
  return self(ctx)->op_write(static_cast<script_conn *>(conn), buf, len);
}
int t_read(void *ctx, void *conn, void *buf, int cap, int timeout_ms) {
  return self(ctx)->op_read(static_cast<script_conn *>(conn), buf, cap,
                            timeout_ms);
}
void t_close(void *ctx, void *conn) {
  self(ctx)->op_close(static_cast<script_conn *>(conn));
}
int t_peer(void *ctx, void *conn, char *out, size_t cap) {
  return self(ctx)->op_peer(static_cast<script_conn *>(conn), out, cap);
}
int t_tls(void *ctx, void *conn, const char *, char *err, size_t errcap) {
  return self(ctx)->op_tls(static_cast<script_conn *>(conn), err, errcap);
}

// Returns what op_read() passes on: 0 for end of stream, -1 for an error, and -2 for a timeout and
// any other string.
int marker_result(const std::string &m) {
  if (m == k_eof) return 0;
  if (m == k_error) return -1;
  return -2;
}

bool is_marker(const std::string &m) {
  return m == k_eof || m == k_error || m == k_timeout;
}

void put(char *err, size_t errcap, const std::string &s) {
  if (err && errcap) snprintf(err, errcap, "%s", s.c_str());
}

}  // namespace

script_conn &script_transport::control(std::vector<std::string> chunks) {
  conns_.emplace_back();
  conns_.back().chunks = std::move(chunks);
  return conns_.back();
}

script_conn &script_transport::data(std::string body) {
  conns_.emplace_back();
  conns_.back().data = true;
  conns_.back().body = std::move(body);
  return conns_.back();
}

// An empty reason becomes "refused", because op_connect() tells a refused script by its non-empty
// refuse text.
script_conn &script_transport::refused(std::string err) {
  conns_.emplace_back();
  conns_.back().refuse = err.empty() ? "refused" : std::move(err);
  return conns_.back();
}

// The record keeps a bare pointer to this object, which must therefore outlive it and stay at the
// same address.
qnftpc_transport script_transport::record(bool with_tls) {
  qnftpc_transport t = {};
  t.abi = 1;
  t.ctx = this;
  t.connect = t_connect;
  t.write = t_write;
  t.read = t_read;
  t.close = t_close;
  t.peer_ip = t_peer;
  t.start_tls = with_tls ? t_tls : nullptr;
  return t;
}

int script_transport::open_conns() const {
  return int(std::count_if(conns_.begin(), conns_.end(), [](const auto &c) {
    return c.connected && !c.closed;
  }));
}

int script_transport::op_connect(const char *host, int port, void **conn,
                                 char *err, size_t errcap) {
  *conn = nullptr;
  // One counter covers connects, reads and writes, so fail_at = 3 fails the third of them,
  // whatever its kind. Failing here leaves next_ alone, and a retry gets the same script.
  if (++calls == fail_at) {
    put(err, errcap, "injected failure");
    return -1;
  }
  connects.push_back(std::string(host ? host : "") + ":" +
                     std::to_string(port));
  if (next_ >= conns_.size()) {
    put(err, errcap, "no script left");
    return -1;
  }
  // Scripts are used up in the order they were added, a refused one included. The caller gets a
  // pointer to this element, so conns_ must not move its elements when more are added.
  script_conn &c = conns_[next_++];
  c.host = host ? host : "";
  c.port = port;
  if (!c.refuse.empty()) {
    put(err, errcap, c.refuse);
    return -1;
  }
  c.connected = true;
  // The first chunk is the greeting, readable before any command is written.
  if (!c.data && !c.chunks.empty())
    c.pending.push_back(c.chunks[c.next_chunk++]);
  *conn = &c;
  put(err, errcap, "");
  return 0;
}

int script_transport::op_write(script_conn *c, const void *buf, int len) {
  if (!c || c->closed) return -1;
  if (++calls == fail_at) return -1;
  if (++c->nwrites == c->fail_write) return -1;
  // A write may hold several command lines: each is recorded, and each
  // releases the next chunk, as a server answers each line in turn.
  std::string all(static_cast<const char *>(buf), size_t(len));
  if (c->data) {
    c->writes.push_back(all);
    return len;
  }
  c->lines_per_write.push_back(0);
  size_t at = 0;
  while (at < all.size()) {
    size_t e = all.find("\r\n", at);
    // "USER a\r\nPASS b\r\n" records two commands and releases two chunks. A tail without CRLF
    // counts as a line too.
    std::string w = all.substr(at, e == all.npos ? all.npos : e - at);
    at = e == all.npos ? all.size() : e + 2;
    c->writes.push_back(w);
    commands.push_back(w);
    c->lines_per_write.back()++;
    if (c->next_chunk < c->chunks.size())
      c->pending.push_back(c->chunks[c->next_chunk++]);
  }
  return len;
}

// The timeout is only recorded, never waited for: a read with nothing to deliver returns -2 at
// once.
int script_transport::op_read(script_conn *c, void *buf, int cap,
                              int timeout_ms) {
  last_read_ms = timeout_ms;
  if (++calls == fail_at) return -1;
  if (!c || c->closed || cap <= 0) return -1;
  size_t room = size_t(cap);
  if (c->max_read && c->max_read < room) room = c->max_read;
  char *out = static_cast<char *>(buf);
  if (c->data) {
    if (c->body_pos < c->body.size()) {
      size_t n = std::min(room, c->body.size() - c->body_pos);
      memcpy(out, c->body.data() + c->body_pos, n);
      c->body_pos += n;
      return int(n);
    }
    // body_pos runs on past the body to count fill bytes too: with a 10-byte body, fill 5 and
    // body_pos 12, 2 are sent and 3 remain.
    size_t filled = c->body_pos - c->body.size();
    if (filled < c->fill) {
      size_t n = std::min(room, c->fill - filled);
      memset(out, c->fill_byte, n);
      c->body_pos += n;
      return int(n);
    }
    // Nothing is consumed here, so each further read gives the same result, while a control marker
    // is used up by one read.
    return marker_result(c->end);
  }
  // An empty chunk stands for a command that gets no reply. It must be dropped, since copying it
  // would return 0, which means end of stream.
  while (!c->pending.empty() && c->pending.front().empty())
    c->pending.pop_front();
  if (c->pending.empty()) return -2;
  std::string &front = c->pending.front();
  if (is_marker(front)) {
    int r = marker_result(front);
    c->pending.pop_front();
    return r;
  }
  size_t n = std::min(room, front.size());
  // What does not fit stays at the front for the next read, so a small cap or max_read splits a
  // reply.
  memcpy(out, front.data(), n);
  front.erase(0, n);
  if (front.empty()) c->pending.pop_front();
  return int(n);
}

// Only marks the script closed, so what it recorded can still be inspected; later reads and writes
// on it return -1.
void script_transport::op_close(script_conn *c) {
  if (c) c->closed = true;
}

int script_transport::op_peer(script_conn *c, char *out, size_t cap) {
  if (!c || c->peer.empty() || cap == 0) return -1;
  snprintf(out, cap, "%s", c->peer.c_str());
  return 0;
}

// The attempt is recorded before it can fail. data_tls_timeout affects data connections only, and
// is checked before tls_error, which fails both kinds.
int script_transport::op_tls(script_conn *c, char *err, size_t errcap) {
  tls_calls.push_back(c && c->data ? "data" : "control");
  if (c && c->data && data_tls_timeout) {
    put(err, errcap, "handshake timed out");
    return -2;
  }
  if (!tls_error.empty()) {
    put(err, errcap, tls_error);
    return -1;
  }
  return 0;
}

const char *const k_script_pass = "s3cret!";

// s.t points at this object's own rec, so a plain copy would still use the first object's record.
script_session::script_session(script_transport &st, const char *host)
    : rec(st.record(false)) {
  s.host = qnftpc_strdup(host);
  s.user = qnftpc_strdup("alice");
  s.pass = qnftpc_strdup(k_script_pass);
  s.port = 21;
  s.t = &rec;
}

script_session::~script_session() {
  // The session is dropped first, while its strings and transport record still exist.
  qnftpc_sess_drop(&s, 0);
  free(s.host);
  free(s.user);
  qnftpc_free_secret(s.pass);
}

// Replies are matched to commands by position alone. A feat naming UTF8 adds one reply, making
// seven instead of six, for the extra command the client is then expected to send; otherwise the
// later replies would shift by one.
std::vector<std::string> login_replies(const std::string &feat) {
  std::vector<std::string> r = {
      "220 scripted server ready\r\n",
      "331 password please\r\n",
      "230 logged in\r\n",
      feat.empty() ? std::string("500 FEAT not understood\r\n") : feat,
  };
  if (feat.find("UTF8") != std::string::npos) r.push_back("200 UTF8 on\r\n");
  r.push_back("215 UNIX Type: L8\r\n");
  r.push_back("200 Type set to I\r\n");
  return r;
}

}  // namespace qnftpc_test
