// tool_output.cc: text helpers, the library's JSON answers read with
// yyjson, and the tables of --human.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "api/qnftpc_settings.h"
#include "tool.h"

namespace tool {

[[noreturn]] void usage_fail(const std::string &m) {
  throw failure{k_exit_usage, m};
}

void wipe(std::string *s) {
  volatile char *p = s->data();
  for (size_t i = 0; i < s->size(); i++) p[i] = 0;
  s->clear();
}

// ---- text ----

bool starts_with_nocase(std::string_view s, std::string_view p) {
  if (s.size() < p.size()) return false;
  for (size_t i = 0; i < p.size(); i++) {
    char a = s[i], b = p[i];
    if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = char(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

int reply_code_in(std::string_view msg, std::string_view verb) {
  std::string key = std::string(verb) + ": ";
  for (size_t at = msg.find(key); at != std::string_view::npos;
       at = msg.find(key, at + 1)) {
    // "CWD: " at the start or after a blank or a colon, not inside a word.
    if (at > 0 && msg[at - 1] != ' ' && msg[at - 1] != ':') continue;
    int64_t code = decimal(msg.substr(at + key.size(), 3), 3);
    if (code >= 100 && code <= 599) return int(code);
  }
  return 0;
}

bool equal_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && starts_with_nocase(a, b);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int64_t decimal(std::string_view s, size_t max_digits) {
  if (s.empty() || s.size() > max_digits || max_digits > 18) return -1;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Length of the valid UTF-8 sequence at s[i], or 0: base's strict rule.
size_t utf8_seq(std::string_view s, size_t i) {
  return qnftpc::utf8_seq(reinterpret_cast<const unsigned char *>(s.data()) + i,
                          s.size() - i);
}

// ---- what never reaches a terminal as it is ----
//
// Names and replies come from the server; a terminal takes some of their
// characters as commands: C0 and DEL, the C1 controls U+0080-U+009F (CSI
// U+009B clears the screen, OSC U+009D sets the window title), the bidi
// embeddings, overrides and isolates (U+202E shows "evil.sh" as
// "hs.live"), and invisible characters that make one name look like
// another (U+200B, U+2060-U+2064, U+FEFF) or break a line where none is
// seen (U+2028, U+2029). They are written out instead, wherever the tool
// prints a name or a server's text. ZWNJ and ZWJ (U+200C, U+200D) stay:
// Persian and Indic names need them, and emoji sequences are made of them.

namespace {

bool hides(uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x200B ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2069) ||
         cp == 0xFEFF;
}

uint32_t code_point(std::string_view s, size_t i, size_t n) {
  auto u = [&](size_t k) { return uint32_t(static_cast<unsigned char>(s[k])); };
  if (n == 1) return u(i);
  if (n == 2) return ((u(i) & 0x1F) << 6) | (u(i + 1) & 0x3F);
  if (n == 3)
    return ((u(i) & 0x0F) << 12) | ((u(i + 1) & 0x3F) << 6) | (u(i + 2) & 0x3F);
  return ((u(i) & 0x07) << 18) | ((u(i + 1) & 0x3F) << 12) |
         ((u(i + 2) & 0x3F) << 6) | (u(i + 3) & 0x3F);
}

// Appends s with every character that hides() written by escape(cp, out);
// bytes that are not UTF-8 go to raw(byte, out).
template <class Esc, class Raw>
std::string written_out(std::string_view s, Esc escape, Raw raw) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {  // each pass takes one sequence or byte
    size_t n = utf8_seq(s, i);
    if (n == 0) {
      raw(static_cast<unsigned char>(s[i]), &out);
      i++;
      continue;
    }
    uint32_t cp = code_point(s, i, n);
    if (hides(cp))
      escape(cp, &out);
    else
      out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

void hex_byte(unsigned b, std::string *out) {
  char t[8];
  snprintf(t, sizeof t, "\\x%02x", b & 0xFF);
  *out += t;
}

void json_u(uint32_t cp, std::string *out) {
  char t[8];
  snprintf(t, sizeof t, "\\u%04x", unsigned(cp));
  *out += t;
}

}  // namespace

// C0 and DEL as \xNN, the others as \uNNNN, a byte that is not UTF-8 (a
// local name's raw byte) as \xNN.
std::string visible(std::string_view s) {
  return written_out(
      s,
      [](uint32_t cp, std::string *out) {
        if (cp < 0x20 || cp == 0x7F)
          hex_byte(cp, out);
        else
          json_u(cp, out);
      },
      hex_byte);
}

std::string visible_lines(std::string_view s) {
  std::string out;
  for (size_t b = 0; b <= s.size();) {
    size_t e = s.find('\n', b);
    if (e == std::string_view::npos) e = s.size();
    out += visible(s.substr(b, e - b));
    if (e < s.size()) out += '\n';
    b = e + 1;
  }
  return out;
}

// JSON escapes C0 already; the rest become \uNNNN, which a JSON reader
// turns back into the same string. Outside strings valid JSON holds only
// ASCII punctuation, digits, words and blanks, so no state is needed.
std::string terminal_json(std::string_view j) {
  return written_out(
      j,
      [](uint32_t cp, std::string *out) {
        if (cp == '\t' || cp == '\n' || cp == '\r')
          out->push_back(char(cp));  // whitespace between tokens
        else
          json_u(cp, out);
      },
      [](unsigned b, std::string *out) {
        out->push_back(char(b));  // not UTF-8: no JSON escape stands for it
      });
}

bool stdout_is_terminal() {
  static const bool tty = isatty(STDOUT_FILENO) == 1;
  return tty;
}

void print_json(const std::string &j) {
  print_line(stdout_is_terminal() ? terminal_json(j) : j);
}

// Raw name bytes to the library's path form, and back, by the library's
// own code (linked in from its objects): a URL the tool builds names the
// file the library will open.
std::string path_escape(std::string_view raw) {
  char *p = qnftpc_path_escape(raw.data(), raw.size());
  if (!p) throw failure{k_exit_tool, "out of memory"};
  std::string out(p);
  free(p);
  return out;
}

std::string path_unescape(std::string_view p) {
  std::string in(p);
  char msg[256] = "";
  char *raw = qnftpc_path_unescape(in.c_str(), msg, sizeof msg);
  if (!raw) return in;  // CR or LF: the library refuses it; shown as it is
  std::string out(raw);
  free(raw);
  return out;
}

std::string display_path(const std::string &escaped) {
  std::string raw = path_unescape(escaped), out;
  for (size_t b = 0; b <= raw.size();) {
    size_t e = raw.find('/', b);
    if (e == std::string::npos) e = raw.size();
    std::string seg = raw.substr(b, e - b);
    // A name that is not UTF-8 as the listing shows it (GBK decoded,
    // anything else repaired), not as bytes the terminal cannot show.
    if (!seg.empty() && !qnftpc_utf8_ok(seg.data(), seg.size()) &&
        L.decode_name && L.decode_name(seg.c_str(), nullptr, 0) >= 0)
      seg = L.result_json();
    out += seg;
    if (e < raw.size()) out += '/';
    b = e + 1;
  }
  return visible(out);
}

std::string read_file(const std::string &name, const char *what) {
  FILE *f = name == "-" ? stdin : fopen(name.c_str(), "rb");
  if (!f)
    usage_fail(std::string("cannot read ") + what + " " + name + ": " +
               strerror(errno));
  std::string s;
  char b[65536];
  size_t n;
  while ((n = fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
  bool bad = ferror(f);
  if (f != stdin) fclose(f);
  if (bad) usage_fail(std::string("cannot read ") + what + " " + name);
  return s;
}

// Quotes a word for a POSIX shell, so that a printed command runs as is.
// A word holding what visible() writes out gets $'...' (bash, zsh, ksh,
// busybox sh): its bytes as \xNN, so that the command shows safely on the
// terminal and still names the same file when it is pasted.
std::string shell_quote(const std::string &s) {
  if (visible(s) != s) {
    std::string q = "$'";
    for (size_t i = 0; i < s.size();) {  // one sequence or byte a pass
      size_t n = utf8_seq(s, i);
      if (n == 0 || hides(code_point(s, i, n))) {
        for (size_t k = 0; k < std::max<size_t>(n, 1); k++)
          hex_byte(static_cast<unsigned char>(s[i + k]), &q);
        i += std::max<size_t>(n, 1);
        continue;
      }
      if (s[i] == '\'' || s[i] == '\\') q += '\\';
      q.append(s, i, n);
      i += n;
    }
    return q + "'";
  }
  bool plain = !s.empty();
  for (char c : s)
    if (!(isalnum(static_cast<unsigned char>(c)) ||
          strchr("@%+=:,./_-", c) != nullptr))
      plain = false;
  if (plain) return s;
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string human_size(int64_t n) {
  if (n < 0) return "-";
  if (n < 1024) return std::to_string(n) + " B";
  static const char *k_units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = double(n) / 1024;
  int u = 0;
  while (v >= 1024 && u < 5) {
    v /= 1024;
    u++;
  }
  char b[32];
  snprintf(b, sizeof b, "%.1f %s", v, k_units[u]);
  return b;
}

// "0:07", "12:30", "1:02:03"; a server may claim any size, so the value is
// capped at 99 days before it becomes an integer.
std::string human_duration(double secs) {
  int64_t s = int64_t(std::clamp(secs, 0.0, 99.0 * 86400));
  char b[32];
  if (s >= 3600)
    snprintf(b, sizeof b, "%lld:%02lld:%02lld", (long long)(s / 3600),
             (long long)(s / 60 % 60), (long long)(s % 60));
  else
    snprintf(b, sizeof b, "%lld:%02lld", (long long)(s / 60),
             (long long)(s % 60));
  return b;
}

std::string utc_time(int64_t t) {
  if (t < 0) return "-";
  time_t tt = time_t(t);
  struct tm tm;
  if (!gmtime_r(&tt, &tm)) return "-";
  char b[32];
  strftime(b, sizeof b, "%Y-%m-%d %H:%M", &tm);
  return b;
}

// Display columns of a UTF-8 text, close enough for padding tables: every
// code point counts one, CJK ideographs and full-width forms two.
size_t columns(std::string_view s) {
  size_t w = 0;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_seq(s, i);
    if (n == 0) n = 1;
    uint32_t cp = 0;
    if (n == 3)
      cp = (uint32_t(s[i] & 0x0F) << 12) | (uint32_t(s[i + 1] & 0x3F) << 6) |
           uint32_t(s[i + 2] & 0x3F);
    w += (cp >= 0x2E80 && cp <= 0xA4CF) || (cp >= 0xAC00 && cp <= 0xD7A3) ||
                 (cp >= 0xFF00 && cp <= 0xFF60)
             ? 2
             : 1;
    i += n;
  }
  return w;
}

std::string pad(const std::string &s, size_t w) {
  size_t c = columns(s);
  return c >= w ? s : s + std::string(w - c, ' ');
}

void print_line(const std::string &s) {
  fwrite(s.data(), 1, s.size(), stdout);
  fputc('\n', stdout);
}

// ---- stderr on a terminal ----

namespace {

// The first bytes of a character cut at the end of a write, kept for the
// next one. Plain data: the last flush happens at exit, after the static
// destructors have run.
char g_cut[4];
size_t g_ncut = 0;

void write_fd(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t w = write(fd, s.data(), s.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    s.remove_prefix(size_t(w));
  }
}

// How many bytes at the end of s start a character that is not complete.
size_t unfinished(std::string_view s) {
  for (size_t back = 1; back <= 3 && back <= s.size(); back++) {
    unsigned char c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further
    size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? back : 0;
  }
  return 0;
}

ssize_t err_write(void *, const char *p, size_t n) {
  std::string in(g_cut, g_ncut);
  in.append(p, n);
  g_ncut = unfinished(in);
  memcpy(g_cut, in.data() + in.size() - g_ncut, g_ncut);
  in.resize(in.size() - g_ncut);
  write_fd(STDERR_FILENO, visible_lines(in));
  return ssize_t(n);
}

int err_close(void *) {
  if (g_ncut > 0) write_fd(STDERR_FILENO, visible({g_cut, g_ncut}));
  g_ncut = 0;
  return 0;
}

}  // namespace

void guard_stderr() {
  if (isatty(STDERR_FILENO) != 1) return;
  cookie_io_functions_t io = {nullptr, err_write, nullptr, err_close};
  FILE *f = fopencookie(nullptr, "w", io);
  if (!f) return;  // the tool's own text is written out anyway
  setvbuf(f, nullptr, _IOLBF, 1 << 16);
  stderr = f;
}

void write_err(std::string_view own) {
  fflush(stderr);
  write_fd(STDERR_FILENO, own);
}

void note(const opts &o, const std::string &m) {
  if (!o.quiet) fprintf(stderr, "qnftpc: %s\n", visible_lines(m).c_str());
}

// ---- JSON ----

void parse_answer(const std::string &json, json_doc *doc) {
  yyjson_read_err e = {};
  doc->d = yyjson_read_opts(const_cast<char *>(json.data()), json.size(), 0,
                            nullptr, &e);
  if (!doc->d)
    throw failure{k_exit_tool, std::string("the library answered invalid "
                                           "JSON (") +
                                   (e.msg ? e.msg : "?") + "): " + json};
}

std::string jstr(yyjson_val *obj, const char *key) {
  yyjson_val *v = yyjson_obj_get(obj, key);
  if (yyjson_is_str(v))
    return std::string(yyjson_get_str(v), yyjson_get_len(v));
  if (yyjson_is_int(v)) return std::to_string(yyjson_get_sint(v));
  return "";
}

int64_t jnum(yyjson_val *obj, const char *key, int64_t dflt) {
  yyjson_val *v = yyjson_obj_get(obj, key);
  return yyjson_is_int(v) ? yyjson_get_sint(v) : dflt;
}

bool jflag(yyjson_val *obj, const char *key) {
  return yyjson_is_true(yyjson_obj_get(obj, key));
}

std::string entry_json(const std::string &path) {
  json_out j;
  yyjson_mut_obj_add_strncpy(j.m, j.root, "path", path.data(), path.size());
  return j.text();
}

json_out::json_out() : m(yyjson_mut_doc_new(nullptr)), root(nullptr) {
  if (!m) throw failure{k_exit_tool, "out of memory"};
  root = yyjson_mut_obj(m);
  yyjson_mut_doc_set_root(m, root);
}

json_out::~json_out() { yyjson_mut_doc_free(m); }

std::string json_out::text() const {
  size_t len = 0;
  char *out = yyjson_mut_write(m, YYJSON_WRITE_ALLOW_INVALID_UNICODE, &len);
  if (!out) throw failure{k_exit_tool, "out of memory"};
  std::string s(out, len);
  memset(out, 0, len);  // a settings text holds the password
  free(out);
  return s;
}

namespace {

std::string str_of(yyjson_val *v) {
  return std::string(yyjson_get_str(v), yyjson_get_len(v));
}

std::string scalar_text(yyjson_val *v) {
  if (yyjson_is_null(v)) return "null";
  if (yyjson_is_bool(v)) return yyjson_get_bool(v) ? "yes" : "no";
  if (yyjson_is_str(v)) return visible(str_of(v));
  if (yyjson_is_int(v)) return std::to_string(yyjson_get_sint(v));
  if (yyjson_is_num(v)) return std::to_string(yyjson_get_num(v));
  if (yyjson_is_arr(v)) {
    std::string all;
    size_t i, n;
    yyjson_val *e;
    yyjson_arr_foreach(v, i, n, e) all += (i ? ", " : "") + scalar_text(e);
    return all.empty() ? "(none)" : all;
  }
  // A set of switches, such as a session's features: name those on.
  std::string on;
  size_t i, n;
  yyjson_val *k, *m;
  yyjson_obj_foreach(v, i, n, k, m) {
    if (yyjson_is_bool(m)) {
      if (yyjson_get_bool(m))
        on += (on.empty() ? "" : " ") + visible(str_of(k));
    } else {
      on += (on.empty() ? "" : " ") + visible(str_of(k)) + "=" + scalar_text(m);
    }
  }
  return on.empty() ? "(none)" : on;
}

}  // namespace

void print_members(yyjson_val *obj) {
  size_t w = 0, i, n;
  yyjson_val *k, *v;
  yyjson_obj_foreach(obj, i, n, k, v) w =
      std::max(w, columns(visible(str_of(k))));
  yyjson_obj_foreach(obj, i, n, k, v) {
    print_line(pad(visible(str_of(k)), w) + "  " + scalar_text(v));
  }
}

void print_items(yyjson_val *items, const std::string &where) {
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"KIND", "SIZE", "MODIFIED (UTC)", "NAME"});
  // Folders first, then by name, as ls shows them; the server's order is
  // its own (often the order the files were written in).
  std::vector<yyjson_val *> sorted;
  size_t i, n;
  yyjson_val *it;
  yyjson_arr_foreach(items, i, n, it) sorted.push_back(it);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](yyjson_val *a, yyjson_val *b) {
                     bool fa = jflag(a, "folder"), fb = jflag(b, "folder");
                     if (fa != fb) return fa;
                     return jstr(a, "name") < jstr(b, "name");
                   });
  for (yyjson_val *e : sorted) {
    it = e;
    std::string name = jstr(it, "name");
    // A blank at either end would vanish in the table: quoted, it shows.
    if (!name.empty() && (name.front() == ' ' || name.back() == ' '))
      name = "'" + name + "'";
    if (jflag(it, "folder")) name += "/";
    std::string target = jstr(it, "link_target");
    if (!target.empty()) name += " -> " + target;
    if (jflag(it, "hidden")) name += "  (hidden)";
    // A name that is not UTF-8 on the server: fetched by what is shown,
    // as long as no other name shows the same.
    std::string p = jstr(it, "path");
    std::string last = path_unescape(p.substr(p.find_last_of('/') + 1));
    if (!qnftpc_utf8_ok(last.data(), last.size()))
      name += jstr(it, "name").find("\xEF\xBF\xBD") == std::string::npos
                  ? "  (GBK on the server)"
                  : "  (not UTF-8 on the server, shown repaired)";
    rows.push_back({visible(jstr(it, "kind")), human_size(jnum(it, "size", -1)),
                    utc_time(jnum(it, "mtime_unix", -1)), visible(name)});
  }
  size_t w[3] = {0, 0, 0};
  for (const auto &r : rows)
    for (int c = 0; c < 3; c++) w[c] = std::max(w[c], columns(r[size_t(c)]));
  for (const auto &r : rows)
    print_line(pad(r[0], w[0]) + "  " + pad(r[1], w[1]) + "  " +
               pad(r[2], w[2]) + "  " + r[3]);
  size_t count = yyjson_arr_size(items);
  print_line(std::to_string(count) + (count == 1 ? " item" : " items") +
             (where.empty() ? "" : " in " + display_path(where)));
}

bool human_view(const opts &o, const std::string &j, json_doc *d) {
  if (!o.human) {
    print_json(j);
    return false;
  }
  parse_answer(j, d);
  return true;
}

// A one-object answer: as the library wrote it, or one member a line.
int print_object(const opts &o, const std::string &j) {
  json_doc d;
  if (!human_view(o, j, &d)) return 0;
  print_members(d.root());
  return 0;
}

}  // namespace tool
