// qnftpc_names.cc: file names shown to a user: UTF-8 as it is, else GBK
// (code page 936) decoded, else repaired. Apart from the rest of base so
// that what needs none of it (the TLS companion) carries no GBK table.
#include <stdint.h>
#include <string.h>

#include "base/qnftpc_base.h"
#include "base/qnftpc_gbk_table.h"

using qnftpc::utf8_seq;

namespace {

// Appends code point cp (below 0x10000) as UTF-8.
int put_cp(qnftpc_buf *b, uint32_t cp) {
  char u[3];
  size_t n;
  if (cp < 0x80) {
    u[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    u[0] = static_cast<char>(0xC0 | (cp >> 6));
    u[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else {
    u[0] = static_cast<char>(0xE0 | (cp >> 12));
    u[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    u[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  }
  return qnftpc_buf_add(b, u, n);
}

// Decodes the whole name as GBK into out. Returns -1 as soon as one byte or
// pair does not fit (or memory runs out); out then holds a partial result.
int gbk_decode(const unsigned char *s, size_t n, qnftpc_buf *out) {
  size_t i = 0;
  while (i < n) {
    unsigned c = s[i];
    if (c < 0x80) {
      size_t run = 1;  // plain ASCII goes over in one piece
      while (i + run < n && s[i + run] < 0x80) run++;
      if (qnftpc_buf_add(out, s + i, run) != 0) return -1;
      i += run;
      continue;
    }
    if (c == 0x80) {  // the code page's single-byte euro sign
      if (put_cp(out, 0x20AC) != 0) return -1;
      i++;
      continue;
    }
    if (c == 0xFF || i + 1 >= n) return -1;
    unsigned t = s[i + 1];
    if (t < 0x40 || t > 0xFE || t == 0x7F) return -1;
    uint16_t cp = qnftpc_gbk_tab[(c - 0x81) * 191 + (t - 0x40)];
    if (cp == 0 || put_cp(out, cp) != 0) return -1;
    i += 2;
  }
  return 0;
}

// UTF-8 with U+FFFD for every byte where no valid sequence starts.
int repaired(const unsigned char *s, size_t n, qnftpc_buf *out) {
  size_t i = 0;
  while (i < n) {
    size_t run = 0;
    size_t k;
    while (i + run < n && (k = utf8_seq(s + i + run, n - i - run)) != 0)
      run += k;
    if (run && qnftpc_buf_add(out, s + i, run) != 0) return -1;
    i += run;
    if (i < n) {
      if (qnftpc_buf_add(out, "\xEF\xBF\xBD", 3) != 0) return -1;
      i++;
    }
  }
  return 0;
}

}  // namespace

char *qnftpc_name_display(const char *raw, size_t n) {
  if (n == 0 || qnftpc_utf8_ok(raw, n)) return qnftpc_strndup(raw, n);
  const unsigned char *u = reinterpret_cast<const unsigned char *>(raw);
  qnftpc::buf_guard out;
  if (gbk_decode(u, n, out.get()) == 0) return out.release();
  // One byte that does not fit GBK sends the whole name to the repaired form.
  out.b.n = 0;
  if (repaired(u, n, out.get()) != 0) return nullptr;
  return out.release();
}
