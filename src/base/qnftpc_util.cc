// qnftpc_util.cc: the growable buffer and JSON string writer, text repair
// (UTF-8, password masking), paths, URLs, identifiers, the clock. Names
// shown as GBK are qnftpc_names.cc's.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>

#include "base/qnftpc_base.h"

using qnftpc::utf8_seq;

namespace {

// Clock override in Unix seconds; 0 follows the system clock. Read by any
// thread without a lock, so it is one atomic value.
constinit std::atomic<int64_t> g_clock{0};
// Varies the seed of the UUID fallback generator between calls that fall
// back within the same second.
constinit std::atomic<uint64_t> g_guid_ctr{0};

constexpr size_t k_first_cap = 256;
constexpr size_t k_stack_fmt = 512;
constexpr uint64_t k_fnv_start = 0x14650fb0739d0383ULL;
constexpr uint64_t k_fnv_prime = 0x100000001b3ULL;

// ---- buffer growth ----

// Makes room for add more bytes plus the terminator. On failure the buffer
// is left exactly as it was.
int grow(qnftpc_buf *b, size_t add) {
  if (add > SIZE_MAX - b->n - 1) return -1;
  size_t need = b->n + add + 1;
  if (need <= b->cap) return 0;
  size_t cap = b->cap ? b->cap : k_first_cap;
  // Checked before each doubling, so cap never wraps and never passes the
  // largest signed 64-bit value.
  while (cap < need) {
    if (cap > static_cast<size_t>(INT64_MAX) / 2) return -1;
    cap *= 2;
  }
  char *p = static_cast<char *>(realloc(b->p, cap));
  if (!p) return -1;
  b->p = p;
  b->cap = cap;
  return 0;
}

// ---- UTF-8 ----

// True for the valid k-byte sequence at s when it is one of the characters
// that carry one raw byte in a path string: U+EF80..U+EFFF for the bytes
// that are not UTF-8, and U+EF5C for a backslash, which a name may hold
// but a path string may not (normalising splits at it).
bool is_escape(const unsigned char *s, size_t k) {
  return k == 3 && s[0] == 0xEE &&
         (s[1] == 0xBE || s[1] == 0xBF || (s[1] == 0xBD && s[2] == 0x9C));
}

// True when one of the eight bytes of w is a backslash.
bool has_backslash(uint64_t w) {
  constexpr uint64_t k_ones = 0x0101010101010101ull;
  const uint64_t x = w ^ (k_ones * '\\');
  return ((x - k_ones) & ~x & 0x8080808080808080ull) != 0;
}

// ---- UUID ----

uint64_t splitmix64(uint64_t *state) {
  return qnftpc_mix64(*state += k_splitmix_gamma);
}

// Fills the 16 bytes from /dev/urandom; whatever it does not deliver comes
// from SplitMix64, so a UUID is always produced.
void random_bytes(unsigned char buf[16]) {
  size_t got = 0;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    while (got < 16) {  // at most 16 successful reads
      ssize_t r = read(fd, buf + got, 16 - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    close(fd);
  }
  if (got == 16) return;
  uint64_t c = g_guid_ctr.fetch_add(1) + 1;
  uint64_t state = static_cast<uint64_t>(time(nullptr)) ^
                   static_cast<uint64_t>(reinterpret_cast<uintptr_t>(buf)) ^
                   (c << 32);
  for (size_t i = got; i < 16; i++)
    buf[i] = static_cast<unsigned char>(splitmix64(&state) & 0xFF);
}

}  // namespace

// ---- messages ----

void qnftpc::say(char *msg, size_t mn, const char *fmt, ...) {
  if (!msg || mn == 0) return;
  va_list ap;
  va_start(ap, fmt);
  // clang-analyzer 14 reports ap as uninitialised here and in
  // qnftpc_buf_addf: a false positive, va_start initialises it.
  vsnprintf(msg, mn, fmt, ap);  // NOLINT(clang-analyzer-valist.Uninitialized)
  va_end(ap);
}

void qnftpc::copy_text(char *dst, size_t dn, const char *src) {
  if (!dst || dn == 0) return;
  snprintf(dst, dn, "%s", src ? src : "");
}

// ---- growable buffer ----

int qnftpc_buf_add(qnftpc_buf *b, const void *s, size_t n) {
  if (grow(b, n) != 0) return -1;
  if (n) memcpy(b->p + b->n, s, n);
  b->n += n;
  b->p[b->n] = 0;
  return 0;
}

int qnftpc_buf_reserve(qnftpc_buf *b, size_t n) { return grow(b, n); }

int qnftpc_buf_adds(qnftpc_buf *b, const char *s) {
  return qnftpc_buf_add(b, s, strlen(s));
}

int qnftpc_buf_addf(qnftpc_buf *b, const char *fmt, ...) {
  char small[k_stack_fmt];
  va_list ap, again;
  va_start(ap, fmt);
  va_copy(again, ap);
  // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): see say above
  int len = vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  int rc = -1;
  if (len >= 0 && static_cast<size_t>(len) < sizeof small) {
    rc = qnftpc_buf_add(b, small, static_cast<size_t>(len));
  } else if (len >= 0) {
    size_t sz = static_cast<size_t>(len) + 1;
    char *big = static_cast<char *>(malloc(sz));
    if (big) {
      int len2 = vsnprintf(big, sz, fmt, again);
      if (len2 == len) rc = qnftpc_buf_add(b, big, static_cast<size_t>(len));
      free(big);
    }
  }
  va_end(again);
  return rc;
}

int qnftpc_buf_json_str(qnftpc_buf *b, const char *s) {
  if (qnftpc_buf_add(b, "\"", 1) != 0) return -1;
  const char *run = s;
  for (const char *q = s;; q++) {
    unsigned char c = static_cast<unsigned char>(*q);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    if (q > run && qnftpc_buf_add(b, run, static_cast<size_t>(q - run)) != 0)
      return -1;
    if (c == 0) break;
    run = q + 1;
    char esc[8];
    const char *e = esc;
    switch (c) {
      case '\t':
        e = "\\t";
        break;
      case '\n':
        e = "\\n";
        break;
      case '\r':
        e = "\\r";
        break;
      case '"':
        e = "\\\"";
        break;
      case '\\':
        e = "\\\\";
        break;
      default:
        snprintf(esc, sizeof esc, "\\u%04x", c);
        break;
    }
    if (qnftpc_buf_adds(b, e) != 0) return -1;
  }
  return qnftpc_buf_add(b, "\"", 1);
}

void qnftpc::shrink(qnftpc_buf *b) {
  if (!b->p || b->n + 1 >= b->cap) return;
  // Only for a text that is handed out: cap then no longer follows the
  // doubling, and the buffer takes no further appends.
  char *p = static_cast<char *>(realloc(b->p, b->n + 1));
  if (!p) return;
  b->p = p;
  b->cap = b->n + 1;
}

void qnftpc_buf_free(qnftpc_buf *b) {
  free(b->p);
  b->p = nullptr;
  b->n = 0;
  b->cap = 0;
}

// ---- strings ----

char *qnftpc_strndup(const char *s, size_t n) {
  if (n == SIZE_MAX) return nullptr;
  char *d = static_cast<char *>(malloc(n + 1));
  if (!d) return nullptr;
  if (n) memcpy(d, s, n);
  d[n] = 0;
  return d;
}

char *qnftpc_strdup(const char *s) {
  return s ? qnftpc_strndup(s, strlen(s)) : nullptr;
}

static inline int lower(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? c + 0x20 : c;
}

int qnftpc_casecmp(const char *a, const char *b) {
  for (size_t i = 0;; i++) {
    int x = lower(static_cast<unsigned char>(a[i]));
    int y = lower(static_cast<unsigned char>(b[i]));
    if (x != y || x == 0) return x - y;
  }
}

int qnftpc_ncasecmp(const char *a, const char *b, size_t n) {
  for (size_t i = 0; i < n; i++) {
    int x = lower(static_cast<unsigned char>(a[i]));
    int y = lower(static_cast<unsigned char>(b[i]));
    if (x != y || x == 0) return x - y;
  }
  return 0;
}

void qnftpc_wipe(void *p, size_t n) {
  if (!p || !n) return;
  memset(p, 0, n);
  // Tells the compiler the zeros are read, so the store above stays even
  // when the memory is freed right after.
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

void qnftpc_free_secret(char *s) {
  if (!s) return;
  qnftpc_wipe(s, strlen(s));
  free(s);
}

// ---- text repair ----

size_t qnftpc::utf8_seq(const unsigned char *s, size_t n) {
  unsigned c = s[0];
  if (c < 0x80) return 1;
  size_t len;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (len > n) return 0;
  for (size_t i = 1; i < len; i++) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
  if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
  return len;
}

int qnftpc_utf8_ok(const char *s, size_t n) {
  const unsigned char *u = reinterpret_cast<const unsigned char *>(s);
  size_t i = 0;
  while (i < n) {
    // Names are mostly ASCII: eight bytes at a time while no high bit is set.
    uint64_t w;
    if (n - i >= 8 &&
        (memcpy(&w, u + i, 8), (w & 0x8080808080808080ull) == 0)) {
      i += 8;
      continue;
    }
    size_t k = utf8_seq(u + i, n - i);
    if (k == 0) return 0;
    i += k;
  }
  return 1;
}

void qnftpc_utf8_fix(char *s) {
  if (!s) return;
  unsigned char *u = reinterpret_cast<unsigned char *>(s);
  size_t n = strlen(s);
  size_t i = 0;
  while (i < n) {
    size_t k = utf8_seq(u + i, n - i);
    if (k == 0) {
      u[i] = '?';
      k = 1;
    }
    i += k;
  }
}

void qnftpc_scrub(char *s, const char *secret) {
  if (!s || !secret) return;
  size_t sn = strlen(secret);
  if (sn < 3) return;  // one- and two-character secrets stay visible
  char *from = s;
  while (char *hit = strstr(from, secret)) {
    // The mask overwrites bytes inside s; its terminator stays in place.
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
    memcpy(hit, "***", 3);
    // The tail, terminator included, moves up behind the mask.
    memmove(hit + 3, hit + sn, strlen(hit + sn) + 1);
    from = hit + 3;  // the mask is never searched again
  }
}

// ---- paths ----

int qnftpc_path_plain(const char *s, size_t n) {
  const unsigned char *u = reinterpret_cast<const unsigned char *>(s);
  size_t i = 0;
  while (i < n) {
    // Names are mostly ASCII: eight bytes at a time while no high bit and
    // no backslash is among them.
    uint64_t w;
    if (n - i >= 8 &&
        (memcpy(&w, u + i, 8), (w & 0x8080808080808080ull) == 0) &&
        !has_backslash(w)) {
      i += 8;
      continue;
    }
    size_t k = utf8_seq(u + i, n - i);
    if (k == 0 || u[i] == '\\' || is_escape(u + i, k)) return 0;
    i += k;
  }
  return 1;
}

char *qnftpc_path_escape(const char *raw, size_t n) {
  if (n == 0 || qnftpc_path_plain(raw, n)) return qnftpc_strndup(raw, n);
  const unsigned char *u = reinterpret_cast<const unsigned char *>(raw);
  qnftpc::buf_guard out;
  size_t i = 0;
  while (i < n) {
    size_t run = 0;
    size_t k;
    while (i + run < n && (k = utf8_seq(u + i + run, n - i - run)) != 0 &&
           u[i + run] != '\\' && !is_escape(u + i + run, k))
      run += k;
    if (run && qnftpc_buf_add(out.get(), u + i, run) != 0) return nullptr;
    i += run;
    if (i == n) break;
    // A byte that starts no sequence, a backslash, or each byte of a
    // character that unescaping would read as an escape: copied as it is,
    // that character would come back as one byte (and collide with the
    // name holding it), and the backslash would split the path.
    k = utf8_seq(u + i, n - i);
    const size_t m = k ? k : 1;
    for (size_t j = 0; j < m; j++, i++) {  // U+EF00 + b, in UTF-8
      const unsigned b = u[i];
      const char e[3] = {'\xEE', static_cast<char>(0xBC | (b >> 6)),
                         static_cast<char>(0x80 | (b & 0x3F))};
      if (qnftpc_buf_add(out.get(), e, 3) != 0) return nullptr;
    }
  }
  return out.release();
}

char *qnftpc_path_unescape(const char *path, char *msg, size_t mn) {
  const unsigned char *u = reinterpret_cast<const unsigned char *>(path);
  size_t n = strlen(path);
  qnftpc::buf_guard out;
  if (qnftpc_buf_add(out.get(), "", 0) != 0) {
    snprintf(msg, mn, "out of memory");
    return nullptr;
  }
  size_t i = 0;
  while (i < n) {
    // Either byte would end the command line and let a second one through.
    if (u[i] == '\r' || u[i] == '\n') {
      snprintf(msg, mn,
               "a path or credential contains CR or LF: refused (command "
               "injection)");
      return nullptr;
    }
    size_t k = utf8_seq(u + i, n - i);
    int rc;
    if (is_escape(u + i, k)) {  // U+EF5C, U+EF80..U+EFFF: one raw byte
      unsigned char b = static_cast<unsigned char>(((u[i + 1] & 0x03) << 6) |
                                                   (u[i + 2] & 0x3F));
      rc = qnftpc_buf_add(out.get(), &b, 1);
    } else {
      if (k == 0) k = 1;  // invalid bytes pass through as they are
      rc = qnftpc_buf_add(out.get(), u + i, k);
    }
    if (rc != 0) {
      snprintf(msg, mn, "out of memory");
      return nullptr;
    }
    i += k;
  }
  return out.release();
}

namespace {

// qnftpc_path_norm, splitting at '/' and, when bslash, at '\' too.
int norm(const char *in, qnftpc_buf *out, bool bslash) {
  if (qnftpc_buf_add(out, "", 0) != 0) return -1;
  size_t start = out->n;
  const char *p = in;
  auto sep = [bslash](char c) { return c == '/' || (bslash && c == '\\'); };
  while (*p) {
    while (sep(*p)) p++;
    const char *seg = p;
    while (*p && !sep(*p)) p++;
    size_t len = static_cast<size_t>(p - seg);
    if (len == 0 || (len == 1 && seg[0] == '.')) continue;
    if (len == 2 && seg[0] == '.' && seg[1] == '.') return -1;
    if (qnftpc_buf_add(out, "/", 1) != 0 || qnftpc_buf_add(out, seg, len) != 0)
      return -1;
    // Already too long: nothing later can make it shorter.
    if (out->n - start > k_max_path) return -1;
  }
  if (out->n == start && qnftpc_buf_add(out, "/", 1) != 0) return -1;
  return out->n - start > k_max_path ? -1 : 0;
}

}  // namespace

int qnftpc_path_norm(const char *in, qnftpc_buf *out) {
  return norm(in, out, true);
}

int qnftpc_raw_path_norm(const char *in, qnftpc_buf *out) {
  return norm(in, out, false);
}

int qnftpc_path_join(qnftpc_buf *out, const char *dir, const char *name) {
  size_t dn = strlen(dir);
  if (qnftpc_buf_add(out, dir, dn) != 0) return -1;
  if ((dn == 0 || dir[dn - 1] != '/') && qnftpc_buf_add(out, "/", 1) != 0)
    return -1;
  return qnftpc_buf_adds(out, name);
}

int qnftpc_url_path(qnftpc_buf *b, const char *raw) {
  static const char k_hex[] = "0123456789ABCDEF";
  // An encoded slash first names the server's root directory (RFC 1738).
  if (qnftpc_buf_add(b, "/%2F", 4) != 0) return -1;
  const unsigned char *u = reinterpret_cast<const unsigned char *>(raw);
  while (*u == '/') u++;
  for (; *u; u++) {
    unsigned c = *u;
    bool plain = c == '/' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                 c == '~';
    int rc;
    if (plain) {
      char ch = static_cast<char>(c);
      rc = qnftpc_buf_add(b, &ch, 1);
    } else {
      char e[3] = {'%', k_hex[c >> 4], k_hex[c & 0x0F]};
      rc = qnftpc_buf_add(b, e, 3);
    }
    if (rc != 0) return -1;
  }
  return 0;
}

// ---- identifiers ----

uint64_t qnftpc_fnv1a(uint64_t h, const void *p, size_t n) {
  const auto *s = static_cast<const unsigned char *>(p);
  for (size_t i = 0; i < n; i++) h = (h ^ s[i]) * k_fnv_prime;
  return h;
}

uint64_t qnftpc_mix64(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

uint64_t qnftpc_item_id_start(const char *host, int port) {
  uint64_t h = k_fnv_start;
  // Host names are case-insensitive; fold ASCII so both spellings match.
  for (const char *p = host ? host : ""; *p; p++) {
    unsigned char c =
        static_cast<unsigned char>(lower(static_cast<unsigned char>(*p)));
    h = (h ^ c) * k_fnv_prime;  // qnftpc_fnv1a over one byte
  }
  // ":" port "\n", as "%d" writes the port (every listed item hashes it).
  char mid[24];
  char *p = mid + sizeof mid;
  *--p = '\n';
  unsigned u = port < 0 ? 0u - unsigned(port) : unsigned(port);
  do {
    *--p = char('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (port < 0) *--p = '-';
  *--p = ':';
  return qnftpc_fnv1a(h, p, size_t(mid + sizeof mid - p));
}

void qnftpc_item_id_hex(uint64_t h, char out[17]) {
  // A byte a step: every listed item has an id.
  static constexpr auto k_pairs = [] {
    std::array<char, 512> t{};
    const char *hex = "0123456789abcdef";
    for (size_t b = 0; b < 256; b++) {
      t[2 * b] = hex[b >> 4];
      t[2 * b + 1] = hex[b & 15];
    }
    return t;
  }();
  for (int i = 14; i >= 0; i -= 2, h >>= 8) {
    out[i] = k_pairs[2 * (h & 255)];
    out[i + 1] = k_pairs[2 * (h & 255) + 1];
  }
  out[16] = 0;
}

void qnftpc_item_id(const char *host, int port, const char *raw_path,
                    char out[17]) {
  const char *rp = raw_path ? raw_path : "";
  qnftpc_item_id_hex(
      qnftpc_fnv1a(qnftpc_item_id_start(host, port), rp, strlen(rp)), out);
}

void qnftpc_guid(char out[37]) {
  unsigned char b[16];
  random_bytes(b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  snprintf(out, 37,
           "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x"
           "%02x",
           b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10],
           b[11], b[12], b[13], b[14], b[15]);
}

// ---- clock and sleep ----

int64_t qnftpc_now(void) {
  int64_t pinned = g_clock.load();
  return pinned ? pinned : static_cast<int64_t>(time(nullptr));
}

void qnftpc_sleep_ms(int ms) {
  if (ms <= 0) return;
  struct timespec req = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  struct timespec rem = {0, 0};
  // A signal only interrupts the pause; sleep on for what is left.
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

extern "C" QNFTPC_API int qnftpc_set_clock(int64_t unix_now) noexcept {
  g_clock.store(unix_now > 0 ? unix_now : 0);
  return 0;
}
