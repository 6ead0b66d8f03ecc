// qnftpc_reply.cc: streams on a connection and the FTP reply reader, the
// one the core reads every reply with and the TLS companion's probe too
// (which compiles this file in); the trace switch and the monotonic clock
// they use; which command a reply can answer. Nothing here knows a session: the
// waits, the stop and the secret to mask come with the stream and the call.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <string_view>

#include "ftp/qnftpc_ftp.h"
#include "ftp/qnftpc_ftp_int.h"

using qnftpc::copy_text;
using qnftpc::reply_code;
using qnftpc::say;

namespace {

constexpr size_t k_max_line = 8192;          // bytes in one reply line
constexpr int k_max_reply_lines = 256;       // lines in one reply
constexpr size_t k_max_reply_bytes = 65536;  // bytes in one reply's text

}  // namespace

// The code of a line that starts like a reply: a digit 1 to 5, two digits,
// then a blank, a hyphen or the end. 0 for anything else.
int qnftpc::reply_code(std::string_view s) {
  if (s.size() < 3 || s[0] < '1' || s[0] > '5' || s[1] < '0' || s[1] > '9' ||
      s[2] < '0' || s[2] > '9')
    return 0;
  if (s.size() > 3 && s[3] != ' ' && s[3] != '-') return 0;
  return (s[0] - '0') * 100 + (s[1] - '0') * 10 + (s[2] - '0');
}

// ---- trace ----

namespace {
constinit std::atomic<int> g_trace{-1};  // -1 not yet known, then 0 or 1
}  // namespace

int qnftpc::trace_on(void) {
  int v = g_trace.load(std::memory_order_relaxed);
  if (v >= 0) return v;
  // Two threads racing here compute the same answer; either store is fine.
  const char *e = getenv("QNFTPC_TRACE");
  v = (e && e[0] && e[0] != '0') ? 1 : 0;
  g_trace.store(v, std::memory_order_relaxed);
  return v;
}

void qnftpc::trace(const char *fmt, ...) {
  // One write per line, so lines of concurrent processes do not interleave.
  char small[1024];
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  // clang-analyzer 14 reports ap as uninitialised, as in qnftpc::say: a
  // false positive, va_start initialises it.
  // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
  int n = vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) {
    va_end(ap2);
    return;
  }
  if (size_t(n) < sizeof small) {
    fwrite(small, 1, size_t(n), stderr);
  } else {
    char *big = static_cast<char *>(malloc(size_t(n) + 1));
    if (big) {
      vsnprintf(big, size_t(n) + 1, fmt, ap2);
      fwrite(big, 1, size_t(n), stderr);
      free(big);
    } else {
      fwrite(small, 1, sizeof small - 1, stderr);
    }
  }
  va_end(ap2);
  fflush(stderr);
}

// ---- clock ----

int64_t qnftpc_mono_ms(void) {
  timespec t = {};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

int32_t qnftpc::wait_left(int64_t deadline, int32_t ms) {
  if (deadline <= 0) return ms;
  int64_t left = deadline - qnftpc_mono_ms();
  if (left <= 0) return 0;
  return left < ms ? int32_t(left) : ms;
}

// ---- streams and replies ----

namespace {

// One transport call on st, as a wait a stop can find: false (and nothing
// called) when the session is stopped already.
bool call_begin(qnftpc_stream *st) {
  if (!st->stop) return true;
  qnftpc::mutex_guard g(&st->stop->mu);
  if (st->stop->why) return false;
  st->stop->busy = st->c;
  return true;
}

void call_end(qnftpc_stream *st) {
  if (!st->stop) return;
  qnftpc::mutex_guard g(&st->stop->mu);
  st->stop->busy = nullptr;
}

}  // namespace

int qnftpc::st_read(qnftpc_stream *st, void *buf, int cap, int timeout_ms) {
  if (!call_begin(st)) return -1;
  int n = st->t->read(st->t->ctx, st->c, buf, cap, timeout_ms);
  call_end(st);
  return n;
}

int qnftpc::st_write(qnftpc_stream *st, const void *buf, int len,
                     int timeout_ms) {
  if (!call_begin(st)) return -1;
  int n = st->t->write(st->t->ctx, st->c, buf, len, timeout_ms);
  call_end(st);
  return n;
}

int qnftpc::st_tls(qnftpc_stream *st, const char *sni, char *err,
                   size_t errcap) {
  if (!call_begin(st)) {
    copy_text(err, errcap, "stopped");
    return -1;
  }
  int rc = st->t->start_tls(st->t->ctx, st->c, sni, err, errcap);
  call_end(st);
  return rc;
}

void qnftpc::stream_close(qnftpc_stream *st) {
  if (!st) return;
  if (st->c && st->t) st->t->close(st->t->ctx, st->c);
  st->c = nullptr;
  st->pos = 0;
  st->len = 0;
}

int qnftpc::stream_line(qnftpc_stream *st, qnftpc_buf *out, int32_t io_ms,
                        int64_t deadline, char *msg, size_t mn) {
  out->n = 0;
  if (qnftpc_buf_add(out, "", 0) != 0) {
    say(msg, mn, "out of memory");
    return QNRCH_E_PROTOCOL;
  }
  for (;;) {
    if (st->pos >= st->len) {
      if (!st->c || !st->t) {
        say(msg, mn, "control connection error");
        return QNRCH_E_NETWORK;
      }
      // Each piece waits what is left: a server trickling a line a byte at
      // a time gets no fresh io_ms per byte past the deadline.
      int32_t ms = qnftpc::wait_left(deadline, io_ms);
      int n =
          ms > 0 ? qnftpc::st_read(st, st->buf, int(sizeof st->buf), ms) : -2;
      if (n > int(sizeof st->buf)) {
        say(msg, mn, "control connection error");
        return QNRCH_E_NETWORK;
      }
      if (n == 0) {
        say(msg, mn, "control connection closed by the server");
        return QNRCH_E_NETWORK;
      }
      if (n == -2) {
        say(msg, mn, "timed out waiting for the server");
        return QNRCH_E_NETWORK;
      }
      if (n < 0) {
        say(msg, mn, "control connection error");
        return QNRCH_E_NETWORK;
      }
      st->pos = 0;
      st->len = size_t(n);
    }
    // Take the run up to the next line feed (or the end of what arrived)
    // in one piece; bytes after the line feed stay for the next line.
    const char *p = st->buf + st->pos;
    size_t avail = st->len - st->pos;
    const char *lf = static_cast<const char *>(memchr(p, '\n', avail));
    size_t run = lf ? size_t(lf - p) : avail;
    if (run > k_max_line - out->n) {
      say(msg, mn, "server reply line longer than %u bytes",
          unsigned(k_max_line));
      return QNRCH_E_PROTOCOL;
    }
    if (run > 0 && qnftpc_buf_add(out, p, run) != 0) {
      say(msg, mn, "out of memory");
      return QNRCH_E_PROTOCOL;
    }
    st->pos += run;
    if (lf) {
      st->pos += 1;
      if (out->n > 0 && out->p[out->n - 1] == '\r') out->p[--out->n] = 0;
      return 0;
    }
  }
}

namespace {

// The k-byte UTF-8 character at s is one a message must not carry: a C1
// control (U+0080-U+009F; a terminal acts on U+009B CSI and U+009D OSC as
// on ESC [ and ESC ]), or a bidi embedding, override or isolate control
// (U+202A-U+202E, U+2066-U+2069), which reorders the text around it so
// that a message reads as another.
bool control_char(const unsigned char *s, size_t k) {
  if (k == 2) return s[0] == 0xC2 && s[1] <= 0x9F;
  return k == 3 && s[0] == 0xE2 &&
         ((s[1] == 0x80 && s[2] >= 0xAA && s[2] <= 0xAE) ||
          (s[1] == 0x81 && s[2] >= 0xA6 && s[2] <= 0xA9));
}

}  // namespace

void qnftpc::clean_line(char *dst, size_t dn, const char *src,
                        const char *secret) {
  if (!dst || dn == 0) return;
  // Mask the secret in the raw text first as well: cleaning turns a tab in
  // a password into a space, and the length cut can keep a password's
  // first bytes, and either would slip past the scrub of the cleaned text.
  qnftpc::c_ptr<char> masked;
  if (src && secret && strlen(secret) >= 3 && strstr(src, secret)) {
    masked.reset(qnftpc_strdup(src));
    if (!masked) {
      dst[0] = 0;  // no memory: show nothing rather than the password
      return;
    }
    qnftpc_scrub(masked.get(), secret);
    src = masked.get();
  }
  size_t o = 0;
  if (src && *src && dn >= 5) {
    size_t n = strlen(src);
    size_t i = 0;
    while (i < n && o < dn - 4) {
      unsigned char c = static_cast<unsigned char>(src[i]);
      if (c >= 0x20 && c <= 0x7e) {
        dst[o++] = char(c);
        ++i;
      } else if (c < 0x80) {
        dst[o++] = ' ';
        ++i;
      } else {
        size_t k = 1;
        while (k < 4 && i + k < n &&
               (static_cast<unsigned char>(src[i + k]) & 0xC0) == 0x80)
          ++k;
        const bool ok = qnftpc_utf8_ok(src + i, k);
        if (ok &&
            control_char(reinterpret_cast<const unsigned char *>(src + i), k)) {
          dst[o++] = ' ';
          i += k;
        } else if (ok && o + k < dn) {
          memcpy(dst + o, src + i, k);
          o += k;
          i += k;
        } else {
          dst[o++] = '?';
          ++i;
        }
      }
    }
  }
  dst[o] = 0;
  if (secret) qnftpc_scrub(dst, secret);
}

void qnftpc_reply_free(qnftpc_reply *r) {
  if (r) qnftpc_buf_free(&r->text);
}

namespace {

int reply_lines(qnftpc_stream *st, const qnftpc::reply_wait &w, qnftpc_reply *r,
                qnftpc_buf *line, char *msg, size_t mn) {
  int rc = qnftpc::stream_line(st, line, w.io_ms, w.deadline, msg, mn);
  if (rc != 0) return rc;
  std::string_view first(line->p, line->n);
  int code = reply_code(first);
  if (code == 0) {
    char shown[160];
    qnftpc::clean_line(shown, sizeof shown, line->p, w.secret);
    say(msg, mn, "not an FTP reply: \"%s\"", shown);
    return QNRCH_E_PROTOCOL;
  }
  qnftpc::clean_line(r->line, sizeof r->line, line->p, w.secret);
  if (w.trace) qnftpc::trace("qnftpc < %s\n", r->line);
  if (qnftpc_buf_add(&r->text, line->p, line->n) != 0 ||
      qnftpc_buf_add(&r->text, "\n", 1) != 0) {
    say(msg, mn, "out of memory");
    return QNRCH_E_PROTOCOL;
  }
  if (first.size() < 4 || first[3] != '-') {
    r->code = code;
    return 0;
  }
  // Multi-line: ends at a line with the same code and no hyphen. Lines with
  // other codes, or the same code and a hyphen, are text (RFC 959 4.2).
  for (int further = 1;; ++further) {
    rc = qnftpc::stream_line(st, line, w.io_ms, w.deadline, msg, mn);
    if (rc != 0) return rc;
    if (further >= k_max_reply_lines ||
        r->text.n + line->n > k_max_reply_bytes) {
      say(msg, mn, "server reply longer than %d lines / %u bytes",
          k_max_reply_lines, unsigned(k_max_reply_bytes));
      return QNRCH_E_PROTOCOL;
    }
    if (qnftpc_buf_add(&r->text, line->p, line->n) != 0 ||
        qnftpc_buf_add(&r->text, "\n", 1) != 0) {
      say(msg, mn, "out of memory");
      return QNRCH_E_PROTOCOL;
    }
    std::string_view v(line->p, line->n);
    if (reply_code(v) == code && (v.size() == 3 || v[3] != '-')) {
      r->code = code;
      return 0;
    }
  }
}

}  // namespace

int qnftpc::stream_reply(qnftpc_stream *st, const reply_wait &w,
                         qnftpc_reply *r, char *msg, size_t mn) {
  r->code = 0;
  r->line[0] = 0;
  r->text.n = 0;
  if (r->text.p) r->text.p[0] = 0;
  qnftpc::buf_guard line;
  return reply_lines(st, w, r, line.get(), msg, mn);
}

// ---- which command a reply can answer ----

namespace {

// The positive replies that belong to particular commands (RFC 959 section
// 5.4; AUTH's 234 and 334, FEAT's 211, SIZE's 213, EPSV's 229): one of
// these to any other command is no answer to it, but a reply due to an
// earlier one. A transfer's preliminary and final codes are shared by the
// transfer commands and ABOR, which may meet the transfer's own replies;
// 331 and 332 by USER and PASS, as servers give either after either. Every
// code not here (200, 202, 230, 250, a restart marker, every 4xx and 5xx,
// ...) is used freely by servers and may answer any command.
struct code_owners {
  int32_t code;
  const char *verbs[5];  // NULL-terminated
};

constexpr code_owners k_owners[] = {
    {125, {"LIST", "MLSD", "RETR", "ABOR", nullptr}},
    {150, {"LIST", "MLSD", "RETR", "ABOR", nullptr}},
    {211, {"FEAT", nullptr}},
    {213, {"SIZE", nullptr}},
    {215, {"SYST", nullptr}},
    {221, {"QUIT", nullptr}},
    {225, {"LIST", "MLSD", "RETR", "ABOR", nullptr}},
    {226, {"LIST", "MLSD", "RETR", "ABOR", nullptr}},
    {227, {"PASV", nullptr}},
    {229, {"EPSV", nullptr}},
    {234, {"AUTH", nullptr}},
    {257, {"PWD", nullptr}},
    {331, {"USER", "PASS", nullptr}},
    {332, {"USER", "PASS", nullptr}},
    {334, {"AUTH", nullptr}},
    {350, {"REST", nullptr}},
};

}  // namespace

bool qnftpc::reply_answers(const char *verb, int code) {
  if (!verb) return false;
  for (const code_owners &o : k_owners) {
    if (o.code != code) continue;
    for (const char *const *v = o.verbs; *v; ++v)
      if (strcmp(*v, verb) == 0) return true;
    return false;
  }
  return true;
}
