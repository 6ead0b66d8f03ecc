// qnftpc_items.cc: the JSON form of a listing's entries: one entry's
// object, and the items writer that every listing handing items out writes
// them with while its body arrives, links held back for probing.
#include <string.h>

#include <string_view>

#include "ftp/qnftpc_ftp.h"

using qnftpc::c_ptr;

// ---- entry JSON ----

namespace {

// Decimal text of v at the end of out[24]; returns where it starts. No
// vsnprintf: a listing of 10,000 entries formats 30,000 numbers, two
// digits a step.
char *dec(int64_t v, char *out_end) {
  static constexpr char k_pairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233"
      "34353637383940414243444546474849505152535455565758596061626364656667"
      "6869707172737475767778798081828384858687888990919293949596979899";
  uint64_t u = v < 0 ? 0 - uint64_t(v) : uint64_t(v);  // INT64_MIN too
  char *p = out_end;
  while (u >= 100) {
    const char *two = k_pairs + 2 * (u % 100);
    u /= 100;
    *--p = two[1];
    *--p = two[0];
  }
  if (u >= 10) {
    *--p = k_pairs[2 * u + 1];
    *--p = k_pairs[2 * u];
  } else {
    *--p = char('0' + u);
  }
  if (v < 0) *--p = '-';
  return p;
}

// Appends s to the text being built at *p. Inlined, so that a literal's
// copy is a few moves of known size.
[[gnu::always_inline]] inline void put(char **p, std::string_view s) {
  memcpy(*p, s.data(), s.size());
  *p += s.size();
}

// Appends the literal s, then v in decimal.
[[gnu::always_inline]] inline void put(char **p, std::string_view s,
                                       int64_t v) {
  put(p, s);
  char num[24];
  char *end = num + sizeof num;
  char *from = dec(v, end);
  put(p, std::string_view(from, size_t(end - from)));
}

// The fixed members: at most 64 bytes of names and words and three
// numbers of at most 20 characters each.
constexpr size_t k_fixed_max = 160;

void put_fixed(char **p, const qnftpc_entry *e) {
  const char *kind = e->kind == 1 ? "dir" : e->kind == 2 ? "link" : "file";
  put(p, e->folder ? ",\"folder\":true" : ",\"folder\":false");
  put(p, ",\"kind\":\"");
  put(p, kind);
  put(p, "\",\"size\":", e->size);
  // The time in milliseconds is its seconds and "000" (parsed times end
  // before the year 10000, so that product cannot overflow): one number
  // formatted for both members.
  char num[24];
  char *end = num + sizeof num;
  char *from = dec(e->mtime, end);
  const std::string_view secs(from, size_t(end - from));
  put(p, ",\"mtime_ms\":");
  if (e->mtime > 0) {
    put(p, secs);
    put(p, "000");
  } else {
    put(p, e->mtime < 0 ? "-1" : "0");
  }
  put(p, ",\"mtime_unix\":");
  put(p, secs);
}

// Text that is valid UTF-8 is its own display form, and text that is
// plain (no backslash or escape character either) its own escaped path:
// the copy that qnftpc_name_display or qnftpc_path_escape would make is
// skipped, which saves two allocations per entry.
const char *as_shown(const char *raw, c_ptr<char> *made,
                     char *(*make)(const char *, size_t),
                     int (*own)(const char *, size_t)) {
  size_t n = strlen(raw);
  if (own(raw, n)) return raw;
  made->reset(make(raw, n));
  return made->get();
}

}  // namespace

int qnftpc_entry_json(qnftpc_buf *b, const qnftpc_entry *e,
                      const char *path_raw, const char *host, int port) {
  c_ptr<char> name_made, path_made, target_made;
  const char *name = as_shown(e->raw ? e->raw : "", &name_made,
                              qnftpc_name_display, qnftpc_utf8_ok);
  if (!name) return -1;
  const char *path = nullptr;
  if (path_raw) {
    path =
        as_shown(path_raw, &path_made, qnftpc_path_escape, qnftpc_path_plain);
    if (!path) return -1;
  }
  const char *target = nullptr;
  if (e->link) {
    target =
        as_shown(e->link, &target_made, qnftpc_name_display, qnftpc_utf8_ok);
    if (!target) return -1;
  }
  if (qnftpc_buf_adds(b, "{\"name\":") != 0 ||
      qnftpc_buf_json_str(b, name) != 0)
    return -1;
  if (path && (qnftpc_buf_adds(b, ",\"path\":") != 0 ||
               qnftpc_buf_json_str(b, path) != 0))
    return -1;
  char fixed[k_fixed_max];
  char *p = fixed;
  put_fixed(&p, e);
  if (qnftpc_buf_add(b, fixed, size_t(p - fixed)) != 0) return -1;
  if (target && (qnftpc_buf_adds(b, ",\"link_target\":") != 0 ||
                 qnftpc_buf_json_str(b, target) != 0))
    return -1;
  if (path_raw) {
    char id[] = ",\"id\":\"0123456789abcdef\"";
    qnftpc_item_id(host, port, path_raw, id + 7);
    id[7 + 16] = '"';  // over the terminator the id wrote
    if (qnftpc_buf_add(b, id, sizeof id - 1) != 0) return -1;
  }
  return qnftpc_buf_add(b, "}", 1);
}

// ---- items JSON ----

namespace {

uint64_t load8(const char *p) {
  uint64_t w;
  memcpy(&w, p, 8);
  return w;
}

constexpr uint64_t k_ones = 0x0101010101010101ull;
constexpr uint64_t k_highs = 0x8080808080808080ull;

// True when one of the eight bytes of w is below 0x20, '"' or '\\': the
// bytes a JSON string escapes.
bool has_special(uint64_t w) {
  const uint64_t quote = w ^ (k_ones * '"');
  const uint64_t bslash = w ^ (k_ones * '\\');
  return (((w - k_ones * 0x20) & ~w) | ((quote - k_ones) & ~quote) |
          ((bslash - k_ones) & ~bslash)) &
         k_highs;
}

// s[0, n) escaped as qnftpc_buf_json_str does, written at p (room for 6n
// bytes); returns the end. Names are mostly plain: eight bytes at a time
// while none needs an escape.
char *put_escaped(char *p, const char *s, size_t n) {
  static constexpr char k_hex[] = "0123456789abcdef";
  size_t i = 0;
  while (i < n) {  // each pass writes 8 bytes or one character
    if (n - i >= 8) {
      const uint64_t w = load8(s + i);
      if (!has_special(w)) {
        memcpy(p, &w, 8);
        p += 8;
        i += 8;
        continue;
      }
    }
    const unsigned char c = static_cast<unsigned char>(s[i++]);
    if (c >= 0x20 && c != '"' && c != '\\') {
      *p++ = char(c);
      continue;
    }
    *p++ = '\\';
    switch (c) {
      case '\t':
        *p++ = 't';
        break;
      case '\n':
        *p++ = 'n';
        break;
      case '\r':
        *p++ = 'r';
        break;
      case '"':
      case '\\':
        *p++ = char(c);
        break;
      default:
        put(&p, "u00");
        *p++ = k_hex[c >> 4];
        *p++ = k_hex[c & 15];
        break;
    }
  }
  return p;
}

constexpr std::string_view k_hidden_mark = ",\"hidden\":true";

// An item the long way, through qnftpc_entry_json: for names, targets or
// folders that are not valid UTF-8 and need their repaired copies, and for
// names or folders whose path string is not their own bytes.
int item_slow(qnftpc_items *w, qnftpc_buf *b, const qnftpc_entry *e) {
  w->scratch.n = 0;
  if (qnftpc_path_join(&w->scratch, w->dir, e->raw) != 0 ||
      qnftpc_entry_json(b, e, w->scratch.p, w->host, w->port) != 0)
    return -1;
  if (w->mark_hidden && qnftpc_hidden(e->raw)) {
    b->p[--b->n] = '\0';  // the mark goes before the closing "}"
    if (qnftpc_buf_add(b, k_hidden_mark.data(), k_hidden_mark.size()) != 0 ||
        qnftpc_buf_add(b, "}", 1) != 0)
      return -1;
  }
  return 0;
}

// One item and its separator at the end of b.
int item_write(qnftpc_items *w, qnftpc_buf *b, const qnftpc_entry *e) {
  const char *raw = e->raw ? e->raw : "";
  const size_t n = strlen(raw);
  const size_t ln = e->link ? strlen(e->link) : 0;
  if (!w->fast || !qnftpc_path_plain(raw, n) ||
      (e->link && !qnftpc_utf8_ok(e->link, ln))) {
    if (item_slow(w, b, e) != 0) return -1;
    return qnftpc_buf_add(b, w->one_text ? "" : ",", 1);
  }
  // Escapes at most sextuple a byte; the rest is fixed text and the prefix.
  if (n > SIZE_MAX / 16 || ln > SIZE_MAX / 16 ||
      qnftpc_buf_reserve(b, 12 * n + 6 * ln + w->prefix.n + 256) != 0)
    return -1;
  char *const from = b->p + b->n;
  char *p = from;
  put(&p, "{\"name\":\"");
  char *const name = p;
  p = put_escaped(p, raw, n);
  const size_t name_n = size_t(p - name);
  *p++ = '"';
  put(&p, std::string_view(w->prefix.p, w->prefix.n));
  memcpy(p, name, name_n);  // the path ends in the same escaped bytes
  p += name_n;
  *p++ = '"';
  put_fixed(&p, e);
  if (e->link) {
    put(&p, ",\"link_target\":\"");
    p = put_escaped(p, e->link, ln);
    *p++ = '"';
  }
  char id[17];
  qnftpc_item_id_hex(qnftpc_fnv1a(w->id_state, raw, n), id);
  put(&p, ",\"id\":\"");
  put(&p, std::string_view(id, 16));
  *p++ = '"';
  if (w->mark_hidden && qnftpc_hidden(raw)) put(&p, k_hidden_mark);
  *p++ = '}';
  *p++ = w->one_text ? '\0' : ',';
  b->n += size_t(p - from);
  b->p[b->n] = '\0';
  return 0;
}

bool held_back(const qnftpc_items *w, const qnftpc_entry *e) {
  return e->kind == 2 && w->held.n < w->hold_links && !qnftpc_hidden(e->raw) &&
         !strpbrk(e->raw, "\r\n");
}

}  // namespace

int qnftpc_items_begin(qnftpc_items *w, qnftpc_buf *out, const char *dir,
                       const char *host, int port, int mark_hidden,
                       int one_text, size_t hold_links) {
  *w = {};
  w->out = out;
  w->dir = dir;
  w->host = host;
  w->port = port;
  w->mark_hidden = mark_hidden;
  w->one_text = one_text;
  w->hold_links = hold_links;
  w->start = out->n;
  // The folder's part of every path: what qnftpc_path_join puts before the
  // name, escaped once here.
  const size_t dn = strlen(dir);
  const bool slash = dn == 0 || dir[dn - 1] != '/';
  w->fast = qnftpc_path_plain(dir, dn);
  if (qnftpc_buf_adds(&w->prefix, ",\"path\":\"") != 0 || dn > SIZE_MAX / 8 ||
      qnftpc_buf_reserve(&w->prefix, 6 * dn + 1) != 0)
    return -1;
  w->prefix.n =
      size_t(put_escaped(w->prefix.p + w->prefix.n, dir, dn) - w->prefix.p);
  if (slash) w->prefix.p[w->prefix.n++] = '/';
  w->prefix.p[w->prefix.n] = '\0';
  w->id_state = qnftpc_fnv1a(qnftpc_item_id_start(host, port), dir, dn);
  if (slash) w->id_state = qnftpc_fnv1a(w->id_state, "/", 1);
  return 0;
}

int qnftpc_items_add(qnftpc_items *w, qnftpc_entry *e) {
  w->given++;
  if (held_back(w, e)) {
    // Written at the end, where out stands now, once probing is done.
    qnftpc_entries *h = &w->held;
    if (h->n == h->cap) {
      const size_t cap = h->cap ? h->cap * 2 : 8;  // at most hold_links
      void *v = realloc(h->v, cap * sizeof(qnftpc_entry));
      if (!v) return -1;
      h->v = static_cast<qnftpc_entry *>(v);
      h->cap = cap;
    }
    const size_t at = w->out->n;
    if (qnftpc_buf_add(&w->held_at, &at, sizeof at) != 0) return -1;
    h->v[h->n++] = *e;
    e->raw = nullptr;
    e->link = nullptr;
    return 0;
  }
  if (!w->mark_hidden && qnftpc_hidden(e->raw)) return 0;
  const size_t at = w->out->n;
  if (item_write(w, w->out, e) != 0 ||
      (w->one_text && qnftpc_buf_add(&w->starts, &at, sizeof at) != 0))
    return -1;
  w->written++;
  return 0;
}

namespace {

// Where every item starts once the held links' texts (ends: where each
// ends in their run) went into their places.
int restart(qnftpc_items *w, const size_t *ends) {
  qnftpc::buf_guard all;
  const size_t *at = reinterpret_cast<const size_t *>(w->held_at.p);
  const size_t *d = reinterpret_cast<const size_t *>(w->starts.p);
  const size_t nd = w->starts.n / sizeof(size_t);
  size_t j = 0, shift = 0;
  for (size_t i = 0; i < w->held.n; i++) {
    // Items written at or after a held link's place came after it.
    for (; j < nd && d[j] < at[i]; j++) {
      const size_t s = d[j] + shift;
      if (qnftpc_buf_add(all.get(), &s, sizeof s) != 0) return -1;
    }
    if (ends[i] > shift) {  // kept
      const size_t s = at[i] + shift;
      if (qnftpc_buf_add(all.get(), &s, sizeof s) != 0) return -1;
    }
    shift = ends[i];
  }
  for (; j < nd; j++) {
    const size_t s = d[j] + shift;
    if (qnftpc_buf_add(all.get(), &s, sizeof s) != 0) return -1;
  }
  qnftpc_buf_free(&w->starts);
  w->starts = all.b;
  all.b = {};
  return 0;
}

}  // namespace

int qnftpc_items_end(qnftpc_items *w) {
  qnftpc_buf *out = w->out;
  if (w->held.n > 0) {
    // Each held link's item is written twice, to learn its length and then
    // into its place, so that no more than one of them is ever kept aside:
    // one pass from the back over what follows the first of them.
    qnftpc::buf_guard one;
    qnftpc::c_ptr<size_t> ends(
        static_cast<size_t *>(malloc(w->held.n * sizeof(size_t))));
    if (!ends) return -1;
    size_t grown = 0;  // bytes of all kept items
    for (size_t i = 0; i < w->held.n; i++) {
      one.b.n = 0;
      if (w->held.v[i].kind >= 0 && item_write(w, one.get(), &w->held.v[i]))
        return -1;
      grown += one.b.n;
      ends.get()[i] = grown;
    }
    if (qnftpc_buf_reserve(out, grown) != 0) return -1;
    const size_t *at = reinterpret_cast<const size_t *>(w->held_at.p);
    size_t tail = out->n;
    for (size_t i = w->held.n; i-- > 0;) {
      const size_t begin = i ? ends.get()[i - 1] : 0;
      // What follows the place of link i moves up by every item up to it.
      memmove(out->p + at[i] + ends.get()[i], out->p + at[i], tail - at[i]);
      tail = at[i];
      if (ends.get()[i] == begin) continue;  // a removed link
      one.b.n = 0;
      if (item_write(w, one.get(), &w->held.v[i]) != 0) return -1;
      memcpy(out->p + at[i] + begin, one.b.p, one.b.n);
      w->written++;
    }
    out->n += grown;
    out->p[out->n] = '\0';
    if (w->one_text && restart(w, ends.get()) != 0) return -1;
  }
  // Every item was written with a separator after it; a list has none last.
  if (!w->one_text && w->written > 0) out->p[--out->n] = '\0';
  return 0;
}

void qnftpc_items_reset(qnftpc_items *w) {
  if (w->out->p) {
    w->out->n = w->start;
    w->out->p[w->out->n] = '\0';
  }
  qnftpc_entries_free(&w->held);
  w->held_at.n = 0;
  w->starts.n = 0;
  w->given = 0;
  w->written = 0;
}

void qnftpc_items_free(qnftpc_items *w) {
  qnftpc_entries_free(&w->held);
  qnftpc_buf_free(&w->held_at);
  qnftpc_buf_free(&w->starts);
  qnftpc_buf_free(&w->prefix);
  qnftpc_buf_free(&w->scratch);
}
