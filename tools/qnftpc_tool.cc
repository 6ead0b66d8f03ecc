// qnftpc: look at an FTP source the way a media host does.
//
// The tool loads liblumetra-quenlo-ftp-file-client.so with dlopen, exactly
// as a host would: it takes the handler record from qnrch_get and resolves
// every flat export it calls with dlsym. It never links the library, so what
// it shows is what a host gets. It is not library code: exceptions and the
// standard containers are fine here.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mini_json.h"
#include "qnftpc.h"
#include "qnrch.h"

#ifndef QNFTPC_DEFAULT_LIB
// The name has no slash, so dlopen looks for it along the loader's usual search path. A build can
// define the macro to a full path, which then takes effect when neither --lib nor QNFTPC_LIB names
// a library.
#define QNFTPC_DEFAULT_LIB "liblumetra-quenlo-ftp-file-client.so"
#endif

namespace {

using mini_json::value;

// ---- exit statuses ----
// 0 success; 1 the tool itself failed; 2 bad command line; 3 bytes read do
// not match what they must be; 10 + N for a library result code -N.
constexpr int k_exit_tool = 1;
constexpr int k_exit_usage = 2;
constexpr int k_exit_mismatch = 3;

// Maps -1 to -10 onto 11 to 20: rc -4 gives 10 - (-4) = 14. Zero, positive values and codes below
// -10 have no slot of their own and come out as status 1.
int exit_for(int rc) { return rc <= -1 && rc >= -10 ? 10 - rc : k_exit_tool; }

// Thrown to end the command with a message on stderr and an exit status.
struct failure {
  // Thrown by value and caught in main, which prints msg and returns status. Ending a command this
  // way instead of with exit() lets the destructors run, so secrets are wiped, the connection is
  // closed and a partial output file is removed.
  int status;
  std::string msg;
};

[[noreturn]] void usage_fail(const std::string &m) {
  throw failure{k_exit_usage, m};
}

// Overwrites a secret before its memory goes back to the allocator.
void wipe(std::string *s) {
  // The pointer is volatile so that the zero writes have to be carried out; ordinary stores to a
  // buffer that is cleared right after could be dropped as dead. The loop covers size() bytes, so
  // it has to come before clear().
  volatile char *p = s->data();
  for (size_t i = 0; i < s->size(); i++) p[i] = 0;
  s->clear();
}

// ---- the library, loaded the way a host loads it ----

// Every flat export the tool calls. The types come from the public header,
// so a signature change there is a compile error here.
// clang-format off
#define QNFTPC_TOOL_EXPORTS(X)                                              \
  X(version) X(runtime_type) X(caps) X(result_json) X(last_error)           \
  X(connect) X(disconnect) X(session_json) X(open) X(size) X(read_at)       \
  X(close) X(parse_list_line) X(parse_listing) X(pasv_target)               \
  X(decode_name) X(use_fake) X(fake_reset) X(fake_add) X(fake_set)          \
  X(fake_expect)
// clang-format on

struct api_t {
  // Also serves as the "already loaded" mark in load_library. Nothing here calls dlclose, so the
  // function pointers and the handler record below stay usable until the process ends.
  void *dl = nullptr;
  std::string path;
  const qnrch_handler *h = nullptr;
// Each field has the same name as its export without the qnftpc_ prefix: version becomes
// decltype(&::qnftpc_version) version. decltype does not evaluate its operand, so naming the
// function here creates no link-time reference to the library.
#define QNFTPC_TOOL_FIELD(n) decltype(&::qnftpc_##n) n = nullptr;
  QNFTPC_TOOL_EXPORTS(QNFTPC_TOOL_FIELD)
#undef QNFTPC_TOOL_FIELD
};
// One global table that every command calls through. Its function pointers are null until
// load_library has run, so lib_message and lib_fail must not be reached before that; errors found
// earlier go through usage_fail or a plain failure.
api_t L;

template <class F>
void resolve(F *slot, const char *name) {
  // Uses L.dl for the lookup and L.path for the message, so load_library has to set both before
  // the first call. A missing symbol ends the command here, which means no command ever runs with
  // a half-filled table.
  void *p = dlsym(L.dl, name);
  if (!p)
    throw failure{k_exit_tool,
                  L.path + ": the library does not export " + name};
  *slot = reinterpret_cast<F>(p);
}

void load_library(const std::string &cli_path) {
  if (L.dl) return;
  const char *env = getenv("QNFTPC_LIB");
  // Precedence is --lib, then a non-empty QNFTPC_LIB, then the built-in name. An environment
  // variable that is set but empty counts as not set.
  L.path = !cli_path.empty()     ? cli_path
           : env && *env != '\0' ? std::string(env)
                                 : std::string(QNFTPC_DEFAULT_LIB);
  // RTLD_LOCAL: a host keeps each content handler's symbols to itself.
  L.dl = dlopen(L.path.c_str(), RTLD_NOW | RTLD_LOCAL);
  // RTLD_NOW binds every function reference while loading, so a library with an unresolved
  // function fails here with dlerror's text and not later in the middle of a command.
  if (!L.dl) {
    const char *e = dlerror();
    throw failure{k_exit_tool, std::string("cannot load the library: ") +
                                   (e ? e : L.path.c_str())};
  }
  // This pointer is resolved on its own because qnrch_get is not among the flat exports of the
  // macro list. It is called only after all the flat exports have been found.
  const qnrch_handler *(*get)(void) = nullptr;
  resolve(&get, "qnrch_get");
// Expands to one call per export, for example resolve(&L.read_at, "qnftpc_read_at"). Field and
// symbol name come from the same token, so adding an export to the list is enough to declare and
// load it.
#define QNFTPC_TOOL_RESOLVE(n) resolve(&L.n, "qnftpc_" #n);
  QNFTPC_TOOL_EXPORTS(QNFTPC_TOOL_RESOLVE)
#undef QNFTPC_TOOL_RESOLVE
  L.h = get();
  // These three operations are called later without a null check, so a record that lacks one of
  // them is refused at this point. runtime_type is not required; cmd_version prints an empty
  // string in its place.
  if (!L.h || !L.h->validate || !L.h->list || !L.h->stream_url)
    throw failure{k_exit_tool, L.path + ": qnrch_get gave no usable record"};
}

// The library's message for a failed call on this thread. The error text is
// what the host would show; the {"error":...} object in the buffer says the
// same, and is the fallback when the thread's text is empty.
std::string lib_message(int rc, const char *out) {
  const char *e = L.last_error();
  if (e && *e) return e;
  value v;
  // out may be null, as it is for the flat calls that have no text buffer. A buffer that does not
  // parse, or has no "error" member, falls through to the plain result code below.
  if (out && mini_json::parse(out, &v, nullptr) && v.get("error"))
    return v.str("error");
  return "failed with result code " + std::to_string(rc);
}

[[noreturn]] void lib_fail(int rc, const char *out = nullptr) {
  // The message is copied into the exception before unwinding begins. Destructors such as
  // remote_file's call the library again on the same thread, and they can no longer affect the
  // text the user sees.
  throw failure{exit_for(rc), lib_message(rc, out)};
}

// ---- command line ----

enum : unsigned {
  // Each command lists the groups it accepts as a bit mask. parse_args notes the group of every
  // grouped option it meets, and run refuses those outside the command's mask. --lib, --trace and
  // --help belong to no group, so they are accepted everywhere.
  o_server = 1,   // --host --port --user --path --password-file --tls
                  // --settings and an ftp:// URL
  o_human = 2,    // --human
  o_get = 4,      // -o/--output, --range
  o_dialect = 8,  // --dialect
  o_text = 16,    // --text
  o_range = 32,   // --range alone (cat)
};

struct opts {
  std::string cmd;
  std::vector<std::string> pos;
  std::string url;  // the ftp:// argument, when given
  std::string lib, host, user, path, password_file, settings, output, range,
      dialect;
  int port = 0;
  // These tell an option that was given from one left at its default. They decide whether a part
  // of the URL may fill the field, so --user with an empty value still wins over the URL's user
  // and means an anonymous login.
  bool has_host = false, has_port = false, has_user = false, has_path = false;
  bool human = false, tls = false, trace = false, help = false, text = false;
  // Filled while parsing and checked afterwards in run, because an option may stand before the
  // command name, when the set of allowed options is not known yet. The name is kept for the error
  // message.
  std::vector<std::pair<unsigned, std::string>> given;  // group, option
};

int cmd_help(const opts &o);

const char k_common_help[] =
    "Options every command takes:\n"
    "  --lib PATH      the library to load (else $QNFTPC_LIB, else the one\n"
    "                  this tool was built with)\n"
    "  --trace         print the library's protocol trace on stderr\n"
    "                  (the password shows as ***)\n"
    "  -h, --help      this command's help\n"
    "  --              everything after it is an argument, not an option\n";

const char k_server_help[] =
    "Where the server comes from:\n"
    "  ftp://[user@]host[:port][/path]   a server URL argument; the path is\n"
    "                  the root folder (for get, cat and url without PATH:\n"
    "                  the file). Percent-escapes are decoded, so the URLs\n"
    "                  that 'qnftpc url' prints work here too.\n"
    "  --host H --port N --user U --path P   the same as flags; they win over\n"
    "                  the URL's parts. An IPv6 address is given without [].\n"
    "  --tls           ask for explicit FTP over TLS (FtpEncryption explicit)\n"
    "  --settings FILE a host's settings JSON, passed to the library as it is\n"
    "  With none of these, the built-in simulated server is used, with a\n"
    "  small demo tree (anonymous login, or --user fakeuser).\n"
    "Password, for a user other than anonymous, from the first that exists:\n"
    "  --password-file FILE (its first line; - reads stdin), "
    "$QNFTPC_PASSWORD,\n"
    "  a prompt on the terminal without echo. There is no password flag: it\n"
    "  would stay in the shell history and show in ps.\n";

const char k_exit_help[] =
    "Exit status:\n"
    "   0  success\n"
    "   1  the tool itself failed (library not loadable, local file error)\n"
    "   2  bad command line, unreadable input file, no password source\n"
    "   3  bytes read differ from what they must be, or a transfer ended\n"
    "      early\n"
    "  11  QNRCH_E_AUTH           the server refused the login\n"
    "  12  QNRCH_E_NOTFOUND       no such file or folder, or a folder\n"
    "  13  QNRCH_E_RATE           (never returned by this library)\n"
    "  14  QNRCH_E_NETWORK        connection, time-out, transport failure\n"
    "  15  QNRCH_E_PROTOCOL       unexpected reply, bad listing, no memory\n"
    "  16  QNRCH_E_NOTSUPPORTED   a feature the server or build lacks (TLS)\n"
    "  17  QNRCH_E_REFUSED_WRITE  a command outside the read-only table\n"
    "  18  QNRCH_E_CONFIG         bad settings, path or limits\n"
    "  19  QNRCH_E_BUFFER         output buffer too small\n"
    "  20  QNFTPC_E_ARG           bad argument to a flat export\n"
    "Errors go to stderr as the library wrote them.\n";

// ---- text helpers ----

bool starts_with_nocase(std::string_view s, std::string_view p) {
  if (s.size() < p.size()) return false;
  for (size_t i = 0; i < p.size(); i++) {
    char a = s[i], b = p[i];
    if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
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

// Length of the valid UTF-8 sequence at s[i], or 0 (strict: no overlong
// forms, no surrogates, nothing above U+10FFFF).
size_t utf8_seq(std::string_view s, size_t i) {
  auto u = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = u(i);
  if (c < 0x80) return 1;
  // The lead byte fixes the length. C0 and C1 could only begin overlong two-byte forms and F5 and
  // above would pass U+10FFFF, so they yield 0, as does a stray continuation byte.
  size_t n = c >= 0xC2 && c <= 0xDF   ? 2
             : c >= 0xE0 && c <= 0xEF ? 3
             : c >= 0xF0 && c <= 0xF4 ? 4
                                      : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++)
    if ((u(i + k) & 0xC0) != 0x80) return 0;
  // The second byte carries the remaining limits: after E0 it must be at least A0 and after F0 at
  // least 90 (else overlong), after ED at most 9F (else a surrogate), after F4 at most 8F (else
  // above U+10FFFF).
  if (c == 0xE0 && u(i + 1) < 0xA0) return 0;
  if (c == 0xED && u(i + 1) > 0x9F) return 0;
  if (c == 0xF0 && u(i + 1) < 0x90) return 0;
  if (c == 0xF4 && u(i + 1) > 0x8F) return 0;
  return n;
}

// Raw name bytes to the library's path form: bytes that are not UTF-8 are
// carried as U+EF00 plus the byte, so a GBK name from a URL can be opened.
std::string path_escape(std::string_view raw) {
  std::string out;
  for (size_t i = 0; i < raw.size();) {
    size_t n = utf8_seq(raw, i);
    if (n > 0) {
      out.append(raw.substr(i, n));
      i += n;
      continue;
    }
    // Only bytes from 0x80 up arrive here, since utf8_seq accepts every ASCII byte. Byte D6
    // becomes U+EFD6: EE, then BC | 3 = BF, then D6 & BF = 96.
    unsigned char b = static_cast<unsigned char>(raw[i++]);
    out.push_back(char(0xEE));
    out.push_back(char(0xBC | (b >> 6)));
    out.push_back(char(b & 0xBF));
  }
  return out;
}

// The inverse, for local file names: the server's own bytes.
std::string path_unescape(std::string_view p) {
  std::string out;
  for (size_t i = 0; i < p.size();) {
    size_t n = utf8_seq(p, i);
    if (n == 3 && static_cast<unsigned char>(p[i]) == 0xEE) {
      uint32_t cp = (uint32_t(p[i] & 0x0F) << 12) |
                    (uint32_t(p[i + 1] & 0x3F) << 6) |
                    uint32_t(p[i + 2] & 0x3F);
      // Only the 128 code points that path_escape can produce are turned back: U+EFD6 - 0xEF00 =
      // D6. The rest of the EE block, such as U+E000, is ordinary text and is copied as it stands.
      if (cp >= 0xEF80 && cp <= 0xEFFF) {
        out.push_back(char(cp - 0xEF00));
        i += 3;
        continue;
      }
    }
    // A byte that starts no valid sequence is copied alone. This also keeps the loop moving, as a
    // step of 0 would never end.
    if (n == 0) n = 1;
    out.append(p.substr(i, n));
    i += n;
  }
  return out;
}

std::string percent_decode(std::string_view s, const char *what) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    int hi = -1, lo = -1;
    // Both digits must lie inside the text. For "%41", i is 0 and 2 < 3 holds; for "%4" the test
    // fails, hi and lo stay -1 and the escape is refused instead of read past its end.
    if (i + 2 < s.size()) {
      hi = hex_digit(s[i + 1]);
      lo = hex_digit(s[i + 2]);
    }
    if (hi < 0 || lo < 0)
      usage_fail(std::string("bad percent-escape in the URL's ") + what);
    // The decoded text is later handed over as a C string, where a zero byte would silently cut it
    // short.
    if (hi == 0 && lo == 0)
      usage_fail(std::string("the URL's ") + what + " contains %00");
    out.push_back(char(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string read_file(const std::string &name, const char *what) {
  // The name "-" stands for stdin, which is left open below. Failures end in usage_fail and so in
  // status 2, the status the help gives for an unreadable input file.
  FILE *f = name == "-" ? stdin : fopen(name.c_str(), "rb");
  if (!f)
    usage_fail(std::string("cannot read ") + what + " " + name + ": " +
               strerror(errno));
  std::string s;
  char b[65536];
  size_t n;
  while ((n = fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
  // The error flag has to be read before fclose, after which the stream may no longer be used.
  // fread returns 0 both at the end of the file and on an error, so the loop alone cannot tell
  // them apart.
  bool bad = ferror(f);
  if (f != stdin) fclose(f);
  if (bad) usage_fail(std::string("cannot read ") + what + " " + name);
  return s;
}

std::string human_size(int64_t n) {
  // A negative size means unknown, as with the -1 that print_items passes for an entry without
  // one.
  if (n < 0) return "-";
  if (n < 1024) return std::to_string(n) + " B";
  static const char *k_units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = double(n) / 1024;
  int u = 0;
  // Starts in KiB and divides while the value is 1024 or more: 1468006400 bytes are 1433600 KiB,
  // 1400 MiB and then 1.4 GiB. The bound on u keeps the index inside the six units.
  while (v >= 1024 && u < 5) {
    v /= 1024;
    u++;
  }
  char b[32];
  snprintf(b, sizeof b, "%.1f %s", v, k_units[u]);
  return b;
}

std::string utc_time(int64_t t) {
  // Negative stands for an unknown time, so a moment before 1970 cannot be shown. 1704067200 gives
  // "2024-01-01 00:00".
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
    // A byte that is not valid UTF-8 is stepped over alone and counts one column.
    if (n == 0) n = 1;
    // Stays 0 for sequences of one, two or four bytes, which then count one column. The wide
    // ranges tested here all lie in the three-byte part of UTF-8, so nothing else needs decoding.
    uint32_t cp = 0;
    if (n == 3)
      cp = (uint32_t(s[i] & 0x0F) << 12) | (uint32_t(s[i + 1] & 0x3F) << 6) |
           uint32_t(s[i + 2] & 0x3F);
    // "中文歌.mp3" counts 3 * 2 + 4 = 10 columns although it is 13 bytes long; padding by bytes would
    // push the next column out of line.
    w += (cp >= 0x2E80 && cp <= 0xA4CF) || (cp >= 0xAC00 && cp <= 0xD7A3) ||
                 (cp >= 0xFF00 && cp <= 0xFF60)
             ? 2
             : 1;
    i += n;
  }
  return w;
}

// Text from the server as a table shows it: control characters (C0, DEL
// and C1) written out as \xNN or \uNNNN, so that a file name cannot reach
// the terminal as an escape sequence.
std::string visible(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char b[8];
    if (c < 0x20 || c == 0x7F) {
      snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    } else if (c == 0xC2 && i + 1 < s.size() &&
               static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      snprintf(b, sizeof b, "\\u%04x", static_cast<unsigned char>(s[++i]));
      out += b;
    } else {
      out.push_back(char(c));
    }
  }
  return out;
}

std::string pad(const std::string &s, size_t w) {
  size_t c = columns(s);
  // The comparison comes first because both values are unsigned: w - c would wrap to a huge count
  // for a text already wider than its column.
  return c >= w ? s : s + std::string(w - c, ' ');
}

void print_line(const std::string &s) {
  // Writes by length, so the text goes out byte for byte, including any percent signs or zero
  // bytes. This is how the library's JSON reaches stdout unchanged.
  fwrite(s.data(), 1, s.size(), stdout);
  fputc('\n', stdout);
}

// ---- readable output ----

std::string scalar_text(const value &v) {
  switch (v.kind) {
    case value::null_v:
      return "null";
    case value::bool_v:
      return v.b ? "yes" : "no";
    // Numbers share the string case because the parsed value keeps a number's text in s. They are
    // therefore printed as the library wrote them, without rounding.
    case value::num_v:
    case value::str_v:
      return visible(v.s);
    case value::arr_v:
      return "[" + std::to_string(v.a.size()) + " values]";
    case value::obj_v: {
      // A set of switches, such as a session's features: name those on.
      std::string on;
      // Switches that are off are left out, and members that are not booleans are shown with their
      // value. {"a":true,"b":false,"c":3} becomes "a c=3", and an object with nothing to name
      // becomes "(none)".
      for (const auto &m : v.o) {
        if (m.second.kind == value::bool_v) {
          if (m.second.b) on += (on.empty() ? "" : " ") + visible(m.first);
        } else {
          on += (on.empty() ? "" : " ") + visible(m.first) + "=" +
                scalar_text(m.second);
        }
      }
      return on.empty() ? "(none)" : on;
    }
  }
  return "";
}

void print_members(const value &obj) {
  size_t w = 0;
  // The first pass measures names in their visible form because that is the form printed; an
  // escaped control character takes more columns than the raw byte.
  for (const auto &m : obj.o) w = std::max(w, columns(visible(m.first)));
  for (const auto &m : obj.o)
    print_line(pad(visible(m.first), w) + "  " + scalar_text(m.second));
}

void print_items(const value &items, const std::string &where) {
  // The rows are collected in full before printing, since the column widths depend on the longest
  // cell of each column, the heading included.
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"KIND", "SIZE", "MODIFIED (UTC)", "NAME"});
  for (const auto &it : items.a) {
    // The name cell gathers its marks first: a folder gets "/", a link " -> " and its target, a
    // hidden entry "(hidden)". visible then runs over the whole cell, so a link target is escaped
    // as well as the name.
    std::string name = it.str("name");
    if (it.flag("folder")) name += "/";
    std::string target = it.str("link_target");
    if (!target.empty()) name += " -> " + target;
    if (it.flag("hidden")) name += "  (hidden)";
    rows.push_back({visible(it.str("kind")), human_size(it.num("size", -1)),
                    utc_time(it.num("mtime_unix", -1)), visible(name)});
  }
  // Only the first three columns are measured and padded. The name comes last and has no fixed
  // width, so a long one cannot move anything after it.
  size_t w[3] = {0, 0, 0};
  for (const auto &r : rows)
    for (int c = 0; c < 3; c++) w[c] = std::max(w[c], columns(r[size_t(c)]));
  for (const auto &r : rows)
    print_line(pad(r[0], w[0]) + "  " + pad(r[1], w[1]) + "  " +
               pad(r[2], w[2]) + "  " + r[3]);
  size_t n = items.a.size();
  print_line(std::to_string(n) + (n == 1 ? " item" : " items") +
             (where.empty() ? "" : " in " + where));
}

value parse_answer(const std::string &json) {
  value v;
  std::string err;
  // An answer that cannot be parsed ends the command with status 1 and is quoted in the message.
  // Without --human most commands print the library's text without coming through here.
  if (!mini_json::parse(json, &v, &err))
    throw failure{k_exit_tool,
                  "the library answered invalid JSON (" + err + "): " + json};
  return v;
}

// A one-object answer: as the library wrote it, or one member a line.
int print_object(const opts &o, const std::string &j) {
  if (o.human)
    print_members(parse_answer(j));
  else
    print_line(j);
  return 0;
}

// ---- the source: where the server comes from ----

// The built-in simulated server's address; it accepts a control connection
// for any host, but reaches data connections only at this one.
const char k_sim_host[] = "192.0.2.21";

// Describes one server in two forms: the separate fields serve the flat session calls, and
// settings serves the handler operations. resolve_source fills both, except that for --settings
// the fields are filled only when its flat argument is true.
struct source {
  bool simulated = false;
  std::string host;
  int port = 21;
  std::string user;  // empty: anonymous
  std::string pass;
  // Separates "no password" from an empty one. When false, settings_json leaves the Password key
  // out and remote_file passes null; an empty password file or an empty QNFTPC_PASSWORD sets it to
  // true.
  bool has_pass = false;
  bool tls = false;
  std::string root = "/";
  std::string file;      // the URL's path when it names the file
  std::string settings;  // the JSON handed to the handler operations
  ~source() {
    // The settings text is wiped along with the password because the JSON contains it too. The
    // destructor runs on failures as well, since those are thrown.
    wipe(&pass);
    wipe(&settings);
  }
};

// Splits "[user@]host[:port][/path]" (without the scheme) into its parts.
void parse_authority(std::string_view rest, opts *o, std::string *path_out) {
  // The host part is cut off at the first slash before any "@" or ":" is looked for, so those
  // characters in the path cannot be taken for a user or a port. "u@h:2121/Music" splits into u,
  // h, 2121 and /Music.
  size_t slash = rest.find('/');
  std::string_view auth = rest.substr(0, slash);
  std::string_view path =
      slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // Searches from the right, so the last "@" before the path separates the user from the host and
  // a user name may itself contain one.
  size_t at = auth.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = auth.substr(0, at);
    // Never echo the text: it may be a password.
    if (userinfo.find(':') != std::string_view::npos)
      usage_fail(
          "a password in the URL is not accepted (it would stay in the shell "
          "history and show in ps): use --password-file FILE or "
          "QNFTPC_PASSWORD");
    // The colon test above works on the undecoded text, so a user name with %3A in it passes and
    // is decoded here. A --user flag leaves the URL's name unused.
    if (!o->has_user) {
      o->user = percent_decode(userinfo, "user");
      o->has_user = true;
    }
    auth = auth.substr(at + 1);
  }
  std::string_view host, port;
  // Brackets have to be handled first: an IPv6 address has colons of its own, and the plain branch
  // would cut the host at the first of them. The brackets are dropped here and settings_json adds
  // them again.
  if (!auth.empty() && auth[0] == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos)
      usage_fail("bad IPv6 address in the URL");
    host = auth.substr(1, close - 1);
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') usage_fail("unexpected text after the URL's host");
      port = after.substr(1);
    }
  } else {
    size_t colon = auth.find(':');
    host = auth.substr(0, colon);
    if (colon != std::string_view::npos) port = auth.substr(colon + 1);
  }
  if (host.empty()) usage_fail("the URL has no host");
  // A flag given on the command line has already set the has_ mark, so the URL only fills what is
  // still open. The URL must name a host all the same, even when --host overrides it.
  if (!o->has_host) {
    o->host = std::string(host);
    o->has_host = true;
  }
  if (!port.empty() && !o->has_port) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) {
          return c >= '0' && c <= '9';
        }))
      usage_fail("the URL's port is not a number");
    o->port = std::stoi(std::string(port));
    o->has_port = true;
  }
  // "ftp://h/pub" names pub under the login folder and "ftp://h/%2Fpub" the
  // absolute /pub; the library works from "/" either way.
  std::string decoded =
      percent_decode(path.empty() ? path : path.substr(1), "path");
  // The result starts with "/" in every case and is never empty: "/pub" and "/%2Fpub" both give
  // "/pub", and a URL without a path gives "/". resolve_source relies on this, taking an empty
  // path to mean that there was no URL.
  if (decoded.empty() || decoded[0] != '/') decoded.insert(0, "/");
  *path_out = path_escape(decoded);
}

// One key of a settings object, read the way the library reads it: an exact
// match first, else the first key equal ignoring ASCII case; numbers as
// their text; null as absent.
std::string setting(const value &o, std::string_view k) {
  const value *v = o.get(k);
  if (!v)
    for (const auto &m : o.o)
      if (equal_nocase(m.first, k)) {
        v = &m.second;
        break;
      }
  if (!v || (v->kind != value::str_v && v->kind != value::num_v)) return "";
  return v->s;
}

// Fills the flat-API fields from a settings JSON. The library has checked
// the text already; this only takes it apart again.
void source_from_settings(source *s) {
  value v;
  if (!mini_json::parse(s->settings, &v, nullptr) || v.kind != value::obj_v)
    throw failure{exit_for(QNRCH_E_CONFIG), "settings are not a JSON object"};
  std::string hn = setting(v, "HostName");
  // Surrounding blanks are dropped before the scheme is looked for. A text of nothing but blanks
  // has no first character to find, so b is npos and the host name becomes empty.
  size_t b = hn.find_first_not_of(" \t\r\n");
  size_t e = hn.find_last_not_of(" \t\r\n");
  hn = b == std::string::npos ? "" : hn.substr(b, e - b + 1);
  if (starts_with_nocase(hn, "ftp://")) hn.erase(0, 6);
  std::string_view rest = hn;
  std::string host_path;
  // After the host is taken, rest holds what follows it. "h:2121/pub" leaves ":2121/pub", and a
  // bracketed IPv6 host leaves whatever comes after the closing bracket, so one block below can
  // read the port for both.
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    s->host = std::string(rest.substr(1, close - 1));
    rest = rest.substr(close + 1);
  } else {
    size_t end = rest.find_first_of(":/");
    s->host = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? "" : rest.substr(end);
  }
  if (!rest.empty() && rest[0] == ':') {
    size_t end = rest.find('/');
    // With rest ":2121/pub" the slash is at index 5, so substr(1, 5) yields "2121/" and atoi stops
    // at the slash. Without a slash the count is npos and the rest of the text is taken.
    s->port = atoi(std::string(rest.substr(1, end)).c_str());
    rest = end == std::string_view::npos ? "" : rest.substr(end);
  }
  host_path = std::string(rest);
  std::string port = setting(v, "ServerPort");
  // Read after the host name so that a separate ServerPort wins over a port written there. Path
  // wins over the host name's path in the same way, and "/" is used when neither is present.
  if (!port.empty()) s->port = atoi(port.c_str());
  s->user = setting(v, "UserName");
  s->pass = setting(v, "Password");
  // An empty or missing Password counts as none, so the flat connect call gets null instead of an
  // empty string.
  s->has_pass = !s->pass.empty();
  std::string root = setting(v, "Path");
  s->root = !root.empty() ? root : !host_path.empty() ? host_path : "/";
  s->tls = equal_nocase(setting(v, "FtpEncryption"), "explicit");
}

// A password prompt must never leave the terminal without echo, even when
// it is interrupted.
int g_tty = -1;
struct termios g_tty_saved;

void restore_tty_and_die(int sig) {
  // Puts the echo back, then restores the default action and raises the same signal again. The
  // process thus ends by that signal, and the shell that started it sees an interrupted command
  // and not a normal exit.
  if (g_tty >= 0) tcsetattr(g_tty, TCSAFLUSH, &g_tty_saved);
  signal(sig, SIG_DFL);
  raise(sig);
}

bool prompt_password(const std::string &who, std::string *out) {
  // Talks to the controlling terminal directly, so the prompt works while stdin or stdout is
  // redirected. Without such a terminal the function returns false and find_password reports that
  // there is no password source.
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct termios t;
  if (tcgetattr(fd, &g_tty_saved) != 0) {
    ::close(fd);
    return false;
  }
  // The order matters: the saved settings are already in place when the handler can first run, and
  // the handlers are installed before echo is switched off. No moment remains in which an
  // interrupt would leave the terminal silent.
  g_tty = fd;
  signal(SIGINT, restore_tty_and_die);
  signal(SIGTERM, restore_tty_and_die);
  signal(SIGHUP, restore_tty_and_die);
  // Clears ECHO and nothing else. The terminal still delivers whole lines, and Ctrl-C still raises
  // SIGINT, which the handler above deals with.
  t = g_tty_saved;
  t.c_lflag &= ~tcflag_t(ECHO);
  // Echo goes off before the prompt shows, so nothing typed after seeing
  // it can appear on the screen.
  tcsetattr(fd, TCSAFLUSH, &t);
  std::string prompt = "Password for " + who + ": ";
  (void)!write(fd, prompt.data(), prompt.size());
  char c;
  bool ok = false;
  // A password is one line; a longer one is refused by the server anyway.
  for (size_t i = 0; i < 4096; i++) {
    // Reads one byte at a time so that nothing after the line end is consumed. An interrupted read
    // is tried again; an end of input or another error leaves ok false.
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (c == '\n' || c == '\r') {
      ok = true;
      break;
    }
    out->push_back(c);
  }
  // Clears the last character read, so that no byte of the password stays in this variable.
  c = 0;
  // Echo comes back before g_tty is reset and the handlers are removed, the reverse of the setup,
  // so an interrupt in between still finds a valid descriptor and settings. The newline written
  // afterwards replaces the one the user typed unseen.
  tcsetattr(fd, TCSAFLUSH, &g_tty_saved);
  g_tty = -1;
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
  (void)!write(fd, "\n", 1);
  ::close(fd);
  // Without a line end the input is incomplete: the terminal closed, a read failed or the
  // 4096-byte limit was reached. The part already stored is wiped so the caller cannot use it by
  // mistake.
  if (!ok) wipe(out);
  return ok;
}

bool is_anonymous(const std::string &user) {
  return user.empty() || user == "anonymous";
}

void find_password(const opts &o, source *s) {
  if (!o.password_file.empty()) {
    std::string f = read_file(o.password_file, "password file");
    // Without a newline find gives npos and substr takes the whole text. "secret\r\n" ends up as
    // "secret", since a carriage return left by a Windows line end is removed below.
    size_t nl = f.find('\n');
    s->pass = f.substr(0, nl);
    if (!s->pass.empty() && s->pass.back() == '\r') s->pass.pop_back();
    // The file text is a second copy of the password, so it is wiped once the first line has been
    // taken.
    wipe(&f);
    s->has_pass = true;
    return;
  }
  // Comes before the anonymous test, so a password set in the environment is also used for an
  // anonymous login, and it prevents the prompt for a named one.
  if (const char *env = getenv("QNFTPC_PASSWORD")) {
    s->pass = env;
    s->has_pass = true;
    return;
  }
  if (is_anonymous(s->user)) return;  // the library supplies its default
  std::string who =
      s->user + "@" + (s->simulated ? "simulated server" : s->host);
  if (prompt_password(who, &s->pass)) {
    s->has_pass = true;
    return;
  }
  usage_fail("no password for " + who +
             ": use --password-file FILE, QNFTPC_PASSWORD or a terminal");
}

std::string settings_json(const source &s) {
  // The result may contain the password, so callers keep it in source.settings, whose destructor
  // wipes it. Absent parts are left out: no UserName for an anonymous login and no Password unless
  // has_pass is set.
  std::string j = "{\"HostName\":";
  mini_json::write_string(
      &j, s.host.find(':') != std::string::npos ? "[" + s.host + "]" : s.host);
  // The port is written as a JSON string, not a number. The host above gets brackets when it
  // contains a colon, because a host name in the settings may carry ":port" and an IPv6 address
  // would be ambiguous without them.
  j += ",\"ServerPort\":";
  mini_json::write_string(&j, std::to_string(s.port));
  if (!s.user.empty()) {
    j += ",\"UserName\":";
    mini_json::write_string(&j, s.user);
  }
  if (s.has_pass) {
    j += ",\"Password\":";
    mini_json::write_string(&j, s.pass);
  }
  j += ",\"Path\":";
  mini_json::write_string(&j, s.root);
  j += ",\"FtpEncryption\":";
  j += s.tls ? "\"explicit\"}" : "\"none\"}";
  return j;
}

// ---- the demo tree of the simulated server ----

struct demo_node {
  // Folders and links in the table carry size -1, and only links carry a target. fake_add receives
  // these fields as they stand.
  const char *path;
  int kind;  // 0 file, 1 folder, 2 link
  int64_t size;
  int64_t mtime;
  const char *target;
};

// Realistic sizes cost nothing: the simulated server makes file contents
// up from the path and the offset.
const demo_node k_demo[] = {
    {"/Movies", 1, -1, 1704067200, nullptr},
    {"/Movies/Summer Trip (2019).mkv", 0, 1468006400, 1567296000, nullptr},
    {"/Movies/Summer Trip (2019).srt", 0, 48213, 1567296000, nullptr},
    {"/Music", 1, -1, 1710000000, nullptr},
    {"/Music/The Quiet Harbour", 1, -1, 1709000000, nullptr},
    {"/Music/The Quiet Harbour/01 - Low Tide.flac", 0, 28734112, 1709000000,
     nullptr},
    {"/Music/The Quiet Harbour/02 - Lanterns.flac", 0, 33912877, 1709000000,
     nullptr},
    {"/Music/The Quiet Harbour/cover.jpg", 0, 412331, 1709000000, nullptr},
    {"/Music/Road Songs.mp3", 0, 8123456, 1708000000, nullptr},
    // "中文歌.mp3" in GBK, as an older Chinese server stores it.
    {"/Music/\xD6\xD0\xCE\xC4\xB8\xE8.mp3", 0, 5309440, 1707000000, nullptr},
    {"/Music/.DS_Store", 0, 6148, 1710000000, nullptr},
    {"/Photos/IMG_0001.jpg", 0, 3245112, 1690000000, nullptr},
    {"/Photos/IMG_0002.jpg", 0, 2998004, 1690000100, nullptr},
    {"/Latest.mp3", 2, -1, 1708000000, "Music/Road Songs.mp3"},
    {"/.welcome.txt", 0, 1024, 1700000000, nullptr},
};

void setup_simulated(bool quiet) {
  // Switches the library to its simulated server and empties that server's tree, then adds the
  // demo entries. It must run before the first operation that is meant to reach the simulation.
  L.use_fake();
  L.fake_reset();
  for (const auto &n : k_demo) {
    int rc = L.fake_add(n.path, n.kind, n.size, n.mtime, n.target);
    if (rc != 0) lib_fail(rc);
  }
  // Anonymous logins for a quick look; --user fakeuser with the simulated
  // server's own password tries a named login. TLS is on offer for --tls.
  L.fake_set("anonymous", "1");
  L.fake_set("tls", "1");
  if (!quiet)
    fputs(
        "qnftpc: no server given: using the built-in simulated server "
        "(a small demo tree)\n",
        stderr);
}

void resolve_source(const opts &o, source *s, bool flat) {
  if (!o.settings.empty()) {
    // The settings text is used as it is, so any other server option would have to be ignored or
    // merged into it. Refusing the mix keeps it clear which server is contacted.
    if (o.has_host || !o.url.empty() || o.has_port || o.has_user ||
        o.has_path || o.tls || !o.password_file.empty())
      usage_fail(
          "--settings carries the whole source: give no URL, --host, --port, "
          "--user, --path, --tls or --password-file with it");
    s->settings = read_file(o.settings, "settings file");
    if (flat) {
      // The stream-URL operation checks the settings before it looks at
      // the entry, so an unusable entry shows the library's verdict on the
      // settings without any network traffic.
      std::vector<char> out(4096);
      // "{}" is an entry that can never be used, so the expected outcome is QNRCH_E_CONFIG with
      // exactly the text compared below. Any other result is reported as the library's error. The
      // check depends on that wording: if the library changes it, --settings stops working for
      // get, cat and session.
      int rc = L.h->stream_url(nullptr, s->settings.c_str(), "{}", out.data(),
                               int32_t(out.size()));
      std::string e = L.last_error();
      if (!(rc == QNRCH_E_CONFIG &&
            e == "entry_json is not an item with a \"path\""))
        lib_fail(rc, out.data());
      source_from_settings(s);
    }
    return;
  }
  std::string url_path;
  opts u = o;
  if (!o.url.empty())
    parse_authority(std::string_view(o.url).substr(6), &u, &url_path);
  // Only a host, from --host or the URL, selects a real server. --user, --port, --path or --tls
  // alone still go to the simulated one.
  s->simulated = !u.has_host;
  s->host = u.has_host ? u.host : k_sim_host;
  if (u.has_port) s->port = u.port;
  s->user = u.has_user ? u.user : "";
  s->tls = o.tls;
  // With --path the flag is the root, and a URL path other than "/" names the file for get, cat
  // and url. Without it the URL's path is stored as the root, and file_path decides later whether
  // it was meant as the file.
  if (o.has_path) {
    s->root = o.path;
    if (url_path != "/") s->file = url_path;
  } else if (!url_path.empty()) {
    s->root = url_path;
  }
  if (s->simulated) setup_simulated(false);
  // Needs the user, the host and the simulated mark set above to decide whether to prompt and what
  // to show. settings_json comes last because it copies the password found here.
  find_password(o, s);
  s->settings = settings_json(*s);
}

// A PATH or FOLDER argument in the library's path form: raw bytes from the
// shell (a GBK name, say) are escaped the way the URL's path is.
std::string path_arg(const opts &o) { return path_escape(o.pos[0]); }

// A PATH argument of get, cat or url: relative to the root, or the URL's
// own path when none is given.
std::string file_path(const opts &o, source *s) {
  if (!o.pos.empty()) {
    // A path that starts with "/" ignores the root. Otherwise the root is put in front with
    // exactly one slash between: "/Music" and "a.mp3" give "/Music/a.mp3", while the root "/"
    // gives "/a.mp3".
    const std::string p = path_arg(o);
    if (!p.empty() && p[0] == '/') return p;
    return s->root + (s->root.size() && s->root.back() == '/' ? "" : "/") + p;
  }
  if (!s->file.empty()) return s->file;
  // With just a URL the whole path was stored as the root. It is handed back as the file and the
  // root becomes "/", so the settings must be rebuilt; otherwise the library would be given a file
  // as its root folder.
  if (!o.url.empty() && s->root != "/") {
    std::string f = s->root;  // the URL named the file, not a root
    s->root = "/";
    wipe(&s->settings);  // it holds the password
    s->settings = settings_json(*s);
    return f;
  }
  usage_fail("'" + o.cmd + "' needs a PATH (or a URL that ends in the file)");
}

// ---- handler operations, with a caller buffer as a host calls them ----

// A host hands a buffer of its own. When the answer does not fit, the
// library keeps it in the thread's result text; a tool can just read it.
template <class Op>
std::string call_handler(Op op) {
  // Throws through lib_fail on any real error, so a command that gets a string back can treat it
  // as the answer.
  std::vector<char> out(65536);
  int rc = op(out.data(), int32_t(out.size()));
  // A full buffer is not a failure while the thread's result text holds the answer. If that text
  // is empty there is nothing to print, and the code is reported like any other.
  if (rc == QNRCH_E_BUFFER && *L.result_json()) return L.result_json();
  if (rc != 0) lib_fail(rc, out.data());
  return out.data();
}

int cmd_validate(const opts &o) {
  source s;
  resolve_source(o, &s, false);
  std::string j = call_handler([&](char *out, int32_t cap) {
    return L.h->validate(nullptr, s.settings.c_str(), out, cap);
  });
  if (!o.human) {
    print_line(j);
    return 0;
  }
  value v = parse_answer(j);
  print_line("valid: logged in, and the root folder lists entries");
  print_line("runtime type  " + v.str("RuntimeType"));
  if (v.get("ID")) print_line("new source ID " + v.str("ID"));
  return 0;
}

int cmd_ls(const opts &o) {
  source s;
  resolve_source(o, &s, false);
  std::string folder_arg = o.pos.empty() ? std::string() : path_arg(o);
  // Null asks for the root, which differs from passing a path. folder_arg is a named variable so
  // that the pointer stays valid through the library call.
  const char *folder = o.pos.empty() ? nullptr : folder_arg.c_str();
  std::string j = call_handler([&](char *out, int32_t cap) {
    return L.h->list(nullptr, s.settings.c_str(), folder, out, cap);
  });
  if (!o.human) {
    print_line(j);
    return 0;
  }
  value v = parse_answer(j);
  const value *items = v.get("items");
  if (!items || items->kind != value::arr_v)
    throw failure{k_exit_tool, "the library's listing has no items: " + j};
  print_items(*items, folder ? folder : s.root);
  return 0;
}

int cmd_url(const opts &o) {
  source s;
  resolve_source(o, &s, false);
  // A given PATH is passed on as it stands, because the settings already tell the library the
  // root. file_path is needed only when the URL itself names the file, and it may then rewrite
  // s.settings, so it has to run before the call below.
  std::string path = o.pos.empty() ? file_path(o, &s) : path_arg(o);
  std::string entry = "{\"path\":";
  mini_json::write_string(&entry, path);
  entry += "}";
  std::string j = call_handler([&](char *out, int32_t cap) {
    return L.h->stream_url(nullptr, s.settings.c_str(), entry.c_str(), out,
                           cap);
  });
  if (!o.human) {
    print_line(j);
    return 0;
  }
  value v = parse_answer(j);
  print_line("url    " + v.str("url"));
  int64_t size = v.num("size", -1);
  print_line("size   " + std::to_string(size) + " (" + human_size(size) + ")");
  print_line("range  " + v.str("range"));
  return 0;
}

// ---- ranged reads through the flat session API ----

struct range_t {
  // Three forms share this type: FROM-TO sets from and to, FROM- sets from alone, and -N sets last
  // alone. The defaults describe the whole file.
  int64_t from = 0;
  int64_t to = -1;    // inclusive; -1: to the end
  int64_t last = -1;  // "-N": the last N bytes
};

bool take_number(std::string_view s, int64_t *out) {
  // Eighteen digits give at most 999999999999999999, below the int64_t limit of about 9.2e18, so
  // neither the sum here nor a later to + 1 can overflow. *out is written only on success, so a
  // default in the caller survives a failure.
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

range_t parse_range(const std::string &r) {
  range_t out;
  // Splits at the first dash. "0-99" means 100 bytes, "500-" runs to the end and "-4096" asks for
  // the last 4096. "5-2", "-0" and "-" are refused, and so is "1-2-3", because its second part
  // "2-3" is not a number.
  size_t dash = r.find('-');
  std::string_view a = std::string_view(r).substr(0, dash);
  std::string_view b = dash == std::string::npos
                           ? std::string_view()
                           : std::string_view(r).substr(dash + 1);
  bool ok = dash != std::string::npos;
  if (ok && a.empty()) {
    ok = take_number(b, &out.last) && out.last > 0;
  } else if (ok) {
    ok = take_number(a, &out.from) && (b.empty() || take_number(b, &out.to));
    if (ok && !b.empty() && out.to < out.from) ok = false;
  }
  if (!ok)
    usage_fail("--range \"" + r +
               "\" is not FROM-TO, FROM- or -N (byte offsets, TO included)");
  return out;
}

// Progress on stderr, only for a person watching a terminal.
class progress {
 public:
  // A total of -1 means the length is unknown; the line then shows only the bytes so far and the
  // rate, without a percentage or a time left.
  progress(bool on, int64_t total) : on_(on), total_(total) {
    start_ = last_ = std::chrono::steady_clock::now();
  }
  void update(int64_t done, bool final = false) {
    if (!on_) return;
    auto now = std::chrono::steady_clock::now();
    // Redraws at most ten times a second, however small the pieces read are. The final call skips
    // this limit so that the last line shows the true end state.
    if (!final && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    double secs = std::chrono::duration<double>(now - start_).count();
    double rate = secs > 0 ? double(done) / secs : 0;
    std::string line = "\r" + human_size(done);
    if (total_ >= 0) {
      line += " / " + human_size(total_);
      char pct[16];
      // An empty transfer has a total of 0, which would divide by zero, so it is shown as 100
      // percent.
      snprintf(pct, sizeof pct, " %3d%%",
               total_ > 0 ? int(done * 100 / total_) : 100);
      line += pct;
    }
    line += "  " + human_size(int64_t(rate)) + "/s";
    if (total_ >= 0 && rate > 0) {
      // A server may claim any size: keep the estimate within int64_t.
      int64_t left =
          int64_t(std::min(double(total_ - done) / rate, 99.0 * 3600 * 24));
      char eta[32];
      // Minutes are not split into hours: 3725 seconds read "62:05 left". The cap above is 99
      // days, 8553600 seconds.
      snprintf(eta, sizeof eta, "  %lld:%02lld left", (long long)(left / 60),
               (long long)(left % 60));
      line += eta;
    }
    // The line begins with a carriage return and so overwrites the previous one. This sequence
    // erases to the end of the line, otherwise the tail of a longer earlier line would stay
    // visible.
    line += "\033[K";
    fputs(line.c_str(), stderr);
    if (final) fputc('\n', stderr);
    fflush(stderr);
  }

 private:
  bool on_;
  int64_t total_;
  std::chrono::steady_clock::time_point start_, last_;
};

// The open file of one get, closed and disconnected on every path.
struct remote_file {
  int h = 0;
  bool connected = false;
  void connect(const source &s) {
    // Null for the user or the password means "not given" and leaves the choice to the library; an
    // empty password that was really given is passed as an empty string.
    int rc = L.connect(s.host.c_str(), s.port,
                       s.user.empty() ? nullptr : s.user.c_str(),
                       s.has_pass ? s.pass.c_str() : nullptr, s.tls ? 1 : 0);
    if (rc != 0) lib_fail(rc);
    // Set only after a successful connect, so the destructor never disconnects a session that was
    // not opened. lib_fail above throws and skips this line.
    connected = true;
  }
  ~remote_file() {
    // The file is closed before its connection goes away. Zero and negative values of h are not
    // open handles and are left alone.
    if (h > 0) L.close(h);
    if (connected) L.disconnect();
  }
};

// The file a get is writing, removed when a signal ends the tool before
// the transfer is complete. Only async-signal-safe calls in the handler.
char g_partial[4096];
volatile sig_atomic_t g_partial_set = 0;

void remove_partial_and_die(int sig) {
  if (g_partial_set) unlink(g_partial);
  signal(sig, SIG_DFL);
  raise(sig);
}

struct local_file {
  FILE *f = nullptr;
  std::string name;
  bool keep = false;
  // From here until done(), an interrupt removes the file.
  void guard(const std::string &n) {
    // Setting the name is what makes the destructor remove the file, so this is called only for
    // regular files. A name too long for g_partial is still removed after an error, but not after
    // a signal.
    name = n;
    if (n.size() >= sizeof g_partial) return;
    // The name is complete before the flag goes up, and the handlers are installed last. The
    // handler can therefore never unlink a partly copied name.
    memcpy(g_partial, n.c_str(), n.size() + 1);
    g_partial_set = 1;
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
      signal(sig, remove_partial_and_die);
  }
  void done() {
    // Lowers the flag first: from here on an interrupt still ends the tool, but leaves the
    // finished file in place. The handlers themselves stay installed.
    g_partial_set = 0;
    keep = true;
  }
  ~local_file() {
    g_partial_set = 0;
    if (f && f != stdout) fclose(f);
    if (!keep && !name.empty()) unlink(name.c_str());  // no half-written file
  }
};

int run_get(const opts &o, bool to_stdout) {
  source s;
  resolve_source(o, &s, true);
  std::string path = file_path(o, &s);
  range_t r = o.range.empty() ? range_t{} : parse_range(o.range);

  remote_file rf;
  // The locals are destroyed in reverse order: the output file first, then this connection, then
  // the source with its secrets. lib_fail anywhere below therefore cleans up all three.
  rf.connect(s);
  rf.h = L.open(path.c_str());
  if (rf.h < 0) {
    // The error code is moved out and h is set back to 0, so the handle field does not hold a
    // result code while the failure unwinds.
    int e = rf.h;
    rf.h = 0;
    lib_fail(e);
  }
  int64_t size = L.size(rf.h);
  // The interval read is from up to, but not including, end. Unless -N is given, an unknown size
  // with no TO leaves end at -1, and the loop below reads until the library returns 0 bytes.
  int64_t from = r.from, end = -1;  // end exclusive, -1 unknown
  if (r.last > 0) {
    if (size < 0)
      usage_fail(
          "--range -N needs the file's size, which the server does not give");
    // The last 300 bytes of a 1000-byte file run from 700 to 1000. Asking for more than the file
    // has starts at 0 and gives the whole file.
    from = std::max<int64_t>(0, size - r.last);
    end = size;
  } else {
    // TO is inclusive on the command line, so 0-99 gives end 100. A TO past the end of the file is
    // cut to its size and is not an error.
    end = r.to >= 0 ? r.to + 1 : size;
    if (size >= 0 && end > size) end = size;
  }
  // Offset 0 of an empty file is allowed and produces an empty output. This check comes before the
  // local file is opened, because fopen with "wb" would already have emptied an existing file of
  // that name.
  if (size >= 0 && from > 0 && from >= size)
    usage_fail("--range starts at " + std::to_string(from) +
               ", past the end of " + path + " (size " + std::to_string(size) +
               ")");

  local_file out;
  std::string out_name;
  if (to_stdout || o.output == "-") {
    out.f = stdout;
  } else {
    out_name = o.output;
    if (out_name.empty()) {
      // The local name is built from the server's raw bytes, so a GBK name is saved in its
      // original encoding and not with the library's escape characters. Only the part after the
      // last slash is kept.
      std::string raw = path_unescape(path);
      size_t slash = raw.find_last_of('/');
      out_name = slash == std::string::npos ? raw : raw.substr(slash + 1);
      if (out_name.empty())
        usage_fail("no file name in " + path + ": give -o FILE");
    }
    out.f = fopen(out_name.c_str(), "wb");
    if (!out.f)
      throw failure{k_exit_tool,
                    "cannot write " + out_name + ": " + strerror(errno)};
    // Only a regular file is removed after a failure: -o /dev/null or a
    // pipe must stay where they are.
    struct stat st;
    if (fstat(fileno(out.f), &st) == 0 && S_ISREG(st.st_mode))
      out.guard(out_name);
  }

  // A bar between the bytes of a file shown on the same terminal would
  // garble both.
  bool bar_on = isatty(STDERR_FILENO) == 1 &&
                !(out.f == stdout && isatty(STDOUT_FILENO) == 1);
  progress bar(bar_on, end >= 0 ? end - from : -1);
  std::vector<char> buf(1 << 18);
  // pos counts in the remote file, not in the output, which is why progress and messages use pos -
  // from.
  int64_t pos = from;
  while (end < 0 || pos < end) {
    int32_t want = int32_t(buf.size());
    // Keeps the last read inside the range. The cast cannot lose anything, as the difference is
    // smaller than the 262144-byte buffer when it is made.
    if (end >= 0 && end - pos < want) want = int32_t(end - pos);
    int n = L.read_at(rf.h, pos, buf.data(), want);
    if (n < 0) {
      // The final update ends the progress line with a newline, so the error message that follows
      // starts on a line of its own.
      bar.update(pos - from, true);
      lib_fail(n);
    }
    // No more data. With a known end the shortfall is reported after the loop; with an unknown one
    // this is the normal way to finish.
    if (n == 0) break;
    if (fwrite(buf.data(), 1, size_t(n), out.f) != size_t(n))
      throw failure{k_exit_tool,
                    "cannot write " +
                        (out_name.empty() ? std::string("stdout") : out_name) +
                        ": " + strerror(errno)};
    pos += n;
    bar.update(pos - from);
  }
  // Shows the last state and ends the progress line before any result or error text is printed.
  // The flush after it brings out write errors, such as a full disk, that buffered output had not
  // shown yet.
  bar.update(pos - from, true);
  if (fflush(out.f) != 0)
    throw failure{k_exit_tool,
                  "cannot write " +
                      (out_name.empty() ? std::string("stdout") : out_name) +
                      ": " + strerror(errno)};
  // The output has not been marked as done, so throwing here also removes the short file. Bytes
  // already written to stdout cannot be taken back; there the exit status 3 is the sign.
  if (end >= 0 && pos < end)
    throw failure{k_exit_mismatch, "the transfer of " + path + " ended after " +
                                       std::to_string(pos - from) + " of " +
                                       std::to_string(end - from) + " bytes"};
  out.done();
  // stdout carries the file's own bytes in this case, so no summary may follow, neither JSON nor
  // readable text.
  if (out.f == stdout) return 0;
  if (o.human) {
    print_line("saved " + std::to_string(pos - from) + " bytes (" +
               human_size(pos - from) + ") of " + path + " to " + out_name);
    if (o.range.size())
      print_line("bytes " + std::to_string(from) + "-" +
                 std::to_string(pos - 1) + " of " + std::to_string(size));
    return 0;
  }
  std::string j = "{\"path\":";
  mini_json::write_string(&j, path);
  j += ",\"size\":" + std::to_string(size) +
       ",\"from\":" + std::to_string(from) +
       ",\"bytes\":" + std::to_string(pos - from) + ",\"output\":";
  mini_json::write_string(&j, out_name);
  j += "}";
  print_line(j);
  return 0;
}

int cmd_get(const opts &o) { return run_get(o, false); }
int cmd_cat(const opts &o) { return run_get(o, true); }

int cmd_session(const opts &o) {
  source s;
  resolve_source(o, &s, true);
  remote_file rf;
  rf.connect(s);
  // The session text is fetched and printed while the connection is still open; rf disconnects
  // only after the return value has been computed.
  return print_object(o, L.session_json());
}

// ---- diagnostics: no server ----

int dialect_of(const opts &o) {
  if (o.dialect.empty()) return 0;
  // The position in this table is the number passed to the library, so the order must not change.
  // "dos" and "2" both give 2, and leaving the option out gives 0, the same as "none".
  static const char *k_names[] = {"none", "unix", "dos", "eplf", "mlsd"};
  for (int i = 0; i < 5; i++)
    if (o.dialect == k_names[i] || o.dialect == std::to_string(i)) return i;
  usage_fail("--dialect \"" + o.dialect +
             "\" is not 0-4 or none, unix, dos, eplf, mlsd");
}

int cmd_parse_line(const opts &o) {
  int d = dialect_of(o);
  int rc = L.parse_list_line(o.pos[0].c_str(), d);
  if (rc < 0) lib_fail(rc);
  return print_object(o, L.result_json());
}

int cmd_parse_listing(const opts &o) {
  int d = dialect_of(o);
  std::string body = read_file(o.pos[0], "listing file");
  // The listing is passed as a C string, so a zero byte would hide everything after it without any
  // error.
  if (body.find('\0') != std::string::npos)
    usage_fail("listing file " + o.pos[0] + " contains a zero byte");
  // No buffer is supplied; the answer is read from the thread's result text instead, whatever its
  // length. Only negative results count as failures here.
  int rc = L.parse_listing(body.c_str(), d, nullptr, 0);
  if (rc < 0) lib_fail(rc);
  std::string j = L.result_json();
  if (!o.human) {
    print_line(j);
    return 0;
  }
  value v = parse_answer(j);
  print_line("dialect   " + v.str("dialect"));
  print_line("rejected  " + v.str("rejected"));
  const value *items = v.get("items");
  if (items && items->kind == value::arr_v) print_items(*items, "");
  return 0;
}

int cmd_pasv(const opts &o) {
  // Without CONTROL_IP the library gets null. The host buffer has to be supplied for the call, but
  // what is shown comes from the result JSON.
  const char *ip = o.pos.size() > 1 ? o.pos[1].c_str() : nullptr;
  char host[64];
  int rc = L.pasv_target(o.pos[0].c_str(), ip, host, int32_t(sizeof host));
  if (rc < 0) lib_fail(rc);
  return print_object(o, L.result_json());
}

// "0x" followed by hex digits (blanks and colons between bytes allowed) is
// a byte string; anything else is taken as the text itself.
std::string name_bytes(const opts &o) {
  const std::string &a = o.pos[0];
  // A bare "0x" is too short to be a byte string and is taken as text, as is every argument when
  // --text is given.
  if (o.text || !(a.size() > 2 && a[0] == '0' && (a[1] == 'x' || a[1] == 'X')))
    return a;
  std::string raw;
  // Holds the first digit of a byte until the second arrives, or -1 between bytes. "0xC4:E3" gives
  // C4 and E3, but a separator inside a byte, as in "0xC 4", is refused.
  int hi = -1;
  for (size_t i = 2; i < a.size(); i++) {
    char c = a[i];
    if (c == ' ' || c == ':') {
      if (hi >= 0) usage_fail("odd number of hex digits in " + a);
      continue;
    }
    int d = hex_digit(c);
    if (d < 0)
      usage_fail("\"" + a + "\" is neither 0x and hex digits nor --text");
    if (hi < 0) {
      hi = d;
      continue;
    }
    // The bytes are passed on as a C string, which a zero byte would end early.
    if (hi == 0 && d == 0) usage_fail("a name cannot contain the byte 00");
    raw.push_back(char(hi * 16 + d));
    hi = -1;
  }
  if (hi >= 0) usage_fail("odd number of hex digits in " + a);
  return raw;
}

int cmd_decode_name(const opts &o) {
  std::string raw = name_bytes(o);
  // A result that is not negative is the length of the decoded name; it is shown below beside the
  // number of raw bytes. The name itself is taken from the thread's result text.
  int rc = L.decode_name(raw.c_str(), nullptr, 0);
  if (rc < 0) lib_fail(rc);
  std::string name = L.result_json();
  if (!o.human) {
    print_line(name);
    return 0;
  }
  std::string hex;
  for (unsigned char c : raw) {
    char b[4];
    snprintf(b, sizeof b, "%s%02x", hex.empty() ? "" : " ", c);
    hex += b;
  }
  print_line("name   " + visible(name));
  print_line("bytes  " + std::to_string(rc) + " (from " +
             std::to_string(raw.size()) + " raw: " + hex + ")");
  return 0;
}

int cmd_version(const opts &) {
  std::string j = "{\"version\":";
  mini_json::write_string(&j, L.version());
  j += ",\"runtime_type\":";
  // The field may be null, and the JSON writer is then given an empty string.
  mini_json::write_string(&j, L.h->runtime_type ? L.h->runtime_type : "");
  j += ",\"caps\":" + std::to_string(L.h->caps) + ",\"library\":";
  mini_json::write_string(&j, L.path);
  j += "}";
  print_line(j);
  return 0;
}

// ---- demo ----

struct demo_run {
  int step = 0;
  int total;
  int status = 0;
  explicit demo_run(int n) : total(n) {}
  void title(const std::string &t) {
    // Flushed so that the step's title is visible while the step is still running.
    printf("\n[%d/%d] %s\n", ++step, total, t.c_str());
    fflush(stdout);
  }
  void failed(int code, const std::string &why) {
    printf("  FAILED: %s\n", why.c_str());
    // Keeps the code of the first failure, which becomes the exit status; later failures are
    // printed but do not replace it.
    if (status == 0) status = code;
  }
};

const char k_demo_file[] = "/Music/The Quiet Harbour/01 - Low Tide.flac";

// Reads [off, off+len) through the flat session API in player-sized pieces
// and compares every byte with what the simulated server must have sent.
bool demo_read(demo_run *d, int h, int64_t off, int64_t len) {
  std::vector<char> got, want(size_t(len) + 1);
  std::vector<char> buf(65536);
  int64_t pos = off;
  while (pos < off + len) {
    // Never asks for more than what is left of the range: 300000 bytes are read as four pieces of
    // 65536 and one of 37856.
    int32_t n =
        int32_t(std::min<int64_t>(int64_t(buf.size()), off + len - pos));
    int r = L.read_at(h, pos, buf.data(), n);
    if (r < 0) {
      d->failed(exit_for(r), lib_message(r, nullptr));
      return false;
    }
    // An early end is not reported here. It shows up in the comparison below as a size that
    // differs from the expected one.
    if (r == 0) break;
    got.insert(got.end(), buf.data(), buf.data() + r);
    pos += r;
  }
  // Asks the library for the bytes its simulated server makes up for this path and offset, which
  // gives the reference to compare with.
  int32_t w = L.fake_expect(k_demo_file, off, want.data(), int32_t(len));
  if (w < 0) {
    d->failed(exit_for(w), lib_message(w, nullptr));
    return false;
  }
  // The sizes are compared first, so std::equal never runs past the part of want that was filled.
  if (got.size() != size_t(w) ||
      !std::equal(got.begin(), got.end(), want.begin())) {
    d->failed(k_exit_mismatch, "read " + std::to_string(got.size()) +
                                   " bytes that differ from the " +
                                   std::to_string(w) + " expected");
    return false;
  }
  printf("  bytes %lld-%lld: %zu bytes read, identical to the server's file\n",
         (long long)off, (long long)(off + len - 1), got.size());
  return true;
}

int cmd_demo(const opts &) {
  setup_simulated(true);
  // The total must match the number of title calls: validate, two folder lists, stream URL, ranged
  // reads and session make six.
  demo_run d(6);
  printf("qnftpc %s demo against the built-in simulated FTP server\n",
         L.version());
  source s;
  s.simulated = true;
  s.host = k_sim_host;
  // No user or password was set, so the JSON has neither key and can be printed on the next line.
  s.settings = settings_json(s);
  printf("settings: %s\n", s.settings.c_str());

  // Does the same as call_handler, including the case of a full buffer, but returns the code and a
  // text instead of throwing. A failed step can then be recorded while the demo goes on with the
  // next one.
  auto op = [&](auto f) -> std::pair<int, std::string> {
    std::vector<char> out(65536);
    int rc = f(out.data(), int32_t(out.size()));
    if (rc == QNRCH_E_BUFFER && *L.result_json()) return {0, L.result_json()};
    if (rc != 0) return {rc, lib_message(rc, out.data())};
    return {0, out.data()};
  };

  d.title("validate the source");
  auto [vrc, vj] = op([&](char *out, int32_t cap) {
    return L.h->validate(nullptr, s.settings.c_str(), out, cap);
  });
  if (vrc != 0)
    d.failed(exit_for(vrc), vj);
  else
    printf("  %s\n", vj.c_str());

  // Filled from the listing of /Music when an entry shows the decoded name. The entry's "path" is
  // kept instead of being built from the name, because the path form carries the server's raw
  // bytes.
  std::string gbk_path;
  for (const char *folder : {"/", "/Music"}) {
    d.title(std::string("list ") + folder);
    auto [rc, j] = op([&](char *out, int32_t cap) {
      return L.h->list(nullptr, s.settings.c_str(), folder, out, cap);
    });
    if (rc != 0) {
      d.failed(exit_for(rc), j);
      continue;
    }
    value v = parse_answer(j);
    const value *items = v.get("items");
    if (!items || items->kind != value::arr_v) {
      d.failed(k_exit_tool, "no items in " + j);
      continue;
    }
    print_items(*items, folder);
    for (const auto &it : items->a)
      if (it.str("name") == "\xE4\xB8\xAD\xE6\x96\x87\xE6\xAD\x8C.mp3")
        gbk_path = it.str("path");
  }

  d.title("stream URL of a file with a GBK name");
  if (gbk_path.empty()) {
    d.failed(k_exit_mismatch,
             "the GBK-named file was not listed as 中文歌.mp3");
  } else {
    std::string entry = "{\"path\":";
    mini_json::write_string(&entry, gbk_path);
    entry += "}";
    auto [rc, j] = op([&](char *out, int32_t cap) {
      return L.h->stream_url(nullptr, s.settings.c_str(), entry.c_str(), out,
                             cap);
    });
    if (rc != 0)
      d.failed(exit_for(rc), j);
    else
      printf("  %s\n", j.c_str());
  }

  d.title(std::string("ranged reads of ") + k_demo_file);
  int rc = L.connect(k_sim_host, 21, nullptr, nullptr, 0);
  // Stays empty if the connection fails, which makes the last step fail too; the exit status still
  // comes from the connection error.
  std::string session;
  if (rc != 0) {
    d.failed(exit_for(rc), lib_message(rc, nullptr));
  } else {
    int h = L.open(k_demo_file);
    if (h < 0) {
      d.failed(exit_for(h), lib_message(h, nullptr));
    } else {
      // The reads below take the start, a part from the middle and the last 4096 bytes, which
      // begin at 28734112 - 4096 = 28730016. They stop at the first one that fails.
      int64_t size = L.size(h);
      printf("  opened as handle %d, size %lld (%s)\n", h, (long long)size,
             human_size(size).c_str());
      // A player's pattern: the start, a seek into the middle, the end.
      if (demo_read(&d, h, 0, 300000) && demo_read(&d, h, 12000000, 500000))
        demo_read(&d, h, size - 4096, 4096);
      L.close(h);
    }
    // Has to be taken before the disconnect at the end. It is also fetched when opening the file
    // failed, since the session exists either way.
    session = L.session_json();
  }

  d.title("session");
  if (session.empty())
    d.failed(k_exit_tool, "no session to show");
  else
    printf("  %s\n", session.c_str());
  L.disconnect();

  printf("\n%s\n",
         d.status == 0 ? "demo: every step worked" : "demo: some steps FAILED");
  return d.status;
}

// ---- commands and help ----

struct command {
  // One row drives everything about a command: the name is matched, the argument limits and option
  // mask are checked in run, and the two texts are printed as help. The limits do not count a
  // server URL.
  const char *name;
  int min_pos, max_pos;
  unsigned options;  // option groups it takes
  int (*run)(const opts &);
  const char *synopsis;
  const char *help;
};

const command k_commands[] = {
    {"validate", 0, 0, o_server | o_human, cmd_validate, "validate [SERVER]",
     "Logs in and checks that the root folder lists entries, as a host does\n"
     "before it saves a source. Prints "
     "{\"RuntimeType\":\"FTP\",\"ID\":...}.\n"},
    {"ls", 0, 1, o_server | o_human, cmd_ls, "ls [SERVER] [FOLDER]",
     "Lists a folder as the host sees it: {\"items\":[...]}, hidden entries\n"
     "left out. FOLDER is an item's \"path\" (as printed), relative to the\n"
     "root unless it starts with /; the root when omitted. --human prints a\n"
     "table.\n"},
    {"url", 0, 1, o_server | o_human, cmd_url, "url [SERVER] PATH",
     "Prints the stream URL a player gets for a file, with its size:\n"
     "{\"url\":...,\"size\":N,\"range\":\"rest\"}. The URL never carries the\n"
     "password.\n"},
    {"get", 0, 1, o_server | o_human | o_get, cmd_get,
     "get [SERVER] PATH [-o FILE] [--range FROM-TO]",
     "Downloads a file, or a byte range of it, through qnftpc_connect,\n"
     "qnftpc_open and qnftpc_read_at, the way a player reads.\n"
     "  -o FILE         where to write (- for stdout); default: the file's\n"
     "                  own name in the current folder\n"
     "  --range R       FROM-TO (offsets from 0, TO included), FROM- (to the\n"
     "                  end) or -N (the last N bytes)\n"
     "A progress bar (bytes, rate, time left) goes to stderr when it is a\n"
     "terminal. Prints {\"path\",\"size\",\"from\",\"bytes\",\"output\"}.\n"},
    {"cat", 0, 1, o_server | o_range, cmd_cat, "cat [SERVER] PATH [--range R]",
     "Writes a file, or a range of it (see get), to stdout.\n"},
    {"session", 0, 0, o_server | o_human, cmd_session, "session [SERVER]",
     "Logs in through qnftpc_connect and prints qnftpc_session_json: peer,\n"
     "SYST answer, features, TLS state. Never contains the password.\n"},
    {"parse-line", 1, 1, o_human | o_dialect, cmd_parse_line,
     "parse-line LINE [--dialect D]",
     "Parses one listing line, without a server. D: 0 none (detect), 1 unix,\n"
     "2 dos, 3 eplf, 4 mlsd, or the name. Prints the entry with its\n"
     "\"dialect\", or {\"skip\":true} for a line without an entry. A line\n"
     "starting with \"--\" goes after a -- argument.\n"},
    {"parse-listing", 1, 1, o_human | o_dialect, cmd_parse_listing,
     "parse-listing FILE [--dialect D]",
     "Parses a whole listing body from FILE (- for stdin), without a server:\n"
     "{\"dialect\":...,\"rejected\":N,\"items\":[...]}, hidden entries "
     "marked.\n"},
    {"pasv", 1, 2, o_human, cmd_pasv, "pasv REPLY [CONTROL_IP]",
     "Interprets a 227 or 229 reply seen on a control connection to\n"
     "CONTROL_IP: {\"host\",\"port\",\"pasv_ip\",\"nat_fixed\"}. Shows where "
     "the\n"
     "library would connect, including its rule for private PASV addresses.\n"},
    {"decode-name", 1, 1, o_human | o_text, cmd_decode_name,
     "decode-name 0xHEX | TEXT [--text]",
     "Shows how a raw file name is displayed: UTF-8 kept, GBK decoded,\n"
     "anything else repaired. 0x followed by hex digits (blanks or colons\n"
     "between bytes allowed) gives the raw bytes, e.g. 0xC4E3BAC3; anything\n"
     "else, or any argument with --text, is taken as the bytes themselves.\n"},
    {"demo", 0, 0, 0, cmd_demo, "demo",
     "Runs against the built-in simulated server: validates, lists the demo\n"
     "tree, prints a stream URL, reads file ranges and checks every byte\n"
     "against qnftpc_fake_expect, prints the session. Exit status 0 only\n"
     "when every step worked. This is what 'make demo' runs.\n"},
    {"version", 0, 0, 0, cmd_version, "version",
     "Prints the library's version, runtime type, capability word and path.\n"},
    {"help", 0, 1, 0, cmd_help, "help [COMMAND]",
     "Prints the overview, or one command's help.\n"},
};

const command *find_command(const std::string &name) {
  for (const auto &c : k_commands)
    if (name == c.name) return &c;
  return nullptr;
}

void print_command_help(const command &c) {
  printf("usage: qnftpc %s\n\n%s\n", c.synopsis, c.help);
  if (c.options & o_server)
    printf("SERVER is an ftp:// URL or the flags below.\n%s\n", k_server_help);
  if (c.options & o_human)
    printf(
        "  --human         readable output instead of the library's JSON\n\n");
  printf("%s\n%s", k_common_help, k_exit_help);
}

void print_overview() {
  printf(
      "qnftpc: look at an FTP source the way a media host does, through the\n"
      "FTP file-client library loaded with dlopen.\n\nCommands:\n");
  for (const auto &c : k_commands) printf("  qnftpc %s\n", c.synopsis);
  printf(
      "\nEach prints the library's JSON as the library wrote it, or a\n"
      "readable form with --human. 'qnftpc help COMMAND' or\n"
      "'qnftpc COMMAND --help' explains one command.\n\n%s\n%s\n%s",
      k_server_help, k_common_help, k_exit_help);
}

int cmd_help(const opts &o) {
  if (o.pos.empty()) {
    print_overview();
    return 0;
  }
  const command *c = find_command(o.pos[0]);
  if (!c) usage_fail("no command \"" + o.pos[0] + "\" (try 'qnftpc help')");
  print_command_help(*c);
  return 0;
}

// Options with a value accept "--opt VALUE" and "--opt=VALUE".
opts parse_args(int argc, char **argv) {
  opts o;
  bool only_args = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // A lone "-" does not count as an option, so it can name stdin as an argument. Other words
    // with one dash, apart from -o and -h, are arguments as well.
    bool is_opt =
        !only_args && (a.rfind("--", 0) == 0 || a == "-o" || a == "-h");
    if (!is_opt) {
      // The first word that is not an option is the command, wherever it stands; the later ones
      // are its arguments.
      if (o.cmd.empty())
        o.cmd = a;
      else
        o.pos.push_back(a);
      continue;
    }
    if (a == "--") {
      only_args = true;
      continue;
    }
    std::string name = a, val;
    bool has_val = false;
    size_t eq = a.find('=');
    // Splits at the first "=", so a value may contain more of them. Only long options are split
    // this way.
    if (eq != std::string::npos && a.rfind("--", 0) == 0) {
      name = a.substr(0, eq);
      val = a.substr(eq + 1);
      has_val = true;
    }
    // Stops before the value is looked at, so the password does not appear in the message.
    if (name == "--password" || name == "--pass") {
      usage_fail(
          "there is no password flag (it would stay in the shell history and "
          "show in ps): use --password-file FILE or QNFTPC_PASSWORD");
    }
    // The next word is taken whatever it looks like, which is why "--range -4096" works although
    // the value starts with a dash. Advancing i keeps the main loop from reading that word again.
    auto value_of = [&]() -> std::string {
      if (has_val) return val;
      if (i + 1 >= argc) usage_fail(name + " needs a value");
      return argv[++i];
    };
    auto group = [&](unsigned g) { o.given.emplace_back(g, name); };
    auto flag = [&](bool *f) {
      if (has_val) usage_fail(name + " takes no value");
      *f = true;
    };
    if (name == "--help" || name == "-h")
      flag(&o.help);
    else if (name == "--human") {
      flag(&o.human);
      group(o_human);
    } else if (name == "--trace")
      flag(&o.trace);
    else if (name == "--text") {
      flag(&o.text);
      group(o_text);
    } else if (name == "--tls") {
      flag(&o.tls);
      group(o_server);
    } else if (name == "--lib")
      o.lib = value_of();
    else if (name == "--host") {
      o.host = value_of();
      o.has_host = true;
      group(o_server);
      if (o.host.empty()) usage_fail("--host is empty");
    } else if (name == "--port") {
      std::string p = value_of();
      int64_t n;
      // The upper limit keeps the value well inside an int for the cast below.
      if (!take_number(p, &n) || n > 99999)
        usage_fail("--port \"" + p + "\" is not a number");
      o.port = int(n);
      o.has_port = true;
      group(o_server);
    } else if (name == "--user") {
      o.user = value_of();
      o.has_user = true;
      group(o_server);
    } else if (name == "--path") {
      o.path = value_of();
      o.has_path = true;
      group(o_server);
    } else if (name == "--password-file") {
      o.password_file = value_of();
      group(o_server);
      if (o.password_file.empty()) usage_fail("--password-file is empty");
    } else if (name == "--settings") {
      o.settings = value_of();
      group(o_server);
      // Later code takes an empty string to mean that the option was not given. An empty value,
      // for example from an unset shell variable, would otherwise quietly select another source.
      if (o.settings.empty()) usage_fail("--settings is empty");
    } else if (name == "--output" || name == "-o") {
      o.output = value_of();
      group(o_get);
      if (o.output.empty()) usage_fail("-o is empty");
    } else if (name == "--range") {
      o.range = value_of();
      group(o_range);
    } else if (name == "--dialect") {
      o.dialect = value_of();
      group(o_dialect);
    } else {
      usage_fail("unknown option " + name + " (try 'qnftpc help')");
    }
  }
  return o;
}

int run(int argc, char **argv) {
  opts o = parse_args(argc, argv);
  if (o.cmd.empty()) {
    // Help without a command prints the overview and succeeds; no arguments at all is a usage
    // error with status 2.
    if (o.help) {
      print_overview();
      return 0;
    }
    usage_fail("usage: qnftpc COMMAND [ARGS] (try 'qnftpc help')");
  }
  const command *c = find_command(o.cmd);
  if (!c) usage_fail("no command \"" + o.cmd + "\" (try 'qnftpc help')");
  // Comes before the checks on options and arguments, so "--help" works on an otherwise incomplete
  // command line and needs no library.
  if (o.help) {
    print_command_help(*c);
    return 0;
  }
  unsigned allowed =
      c->options | ((c->options & o_get) ? unsigned(o_range) : 0u);
  // For cat the mask is o_server | o_range = 33, so --range (32) passes and -o (4) is refused. get
  // has no o_range bit in its table row and receives it above through o_get.
  for (const auto &g : o.given)
    if (g.first & ~allowed)
      usage_fail("'" + o.cmd + "' takes no " + g.second +
                 " (see 'qnftpc help " + o.cmd + "')");
  if (c->options & o_server) {
    // The server URL may stand anywhere among the arguments.
    std::vector<std::string> rest;
    for (auto &p : o.pos) {
      if (starts_with_nocase(p, "ftp://") && o.url.empty())
        o.url = p;
      else
        rest.push_back(p);
    }
    o.pos = rest;
  }
  if (int(o.pos.size()) < c->min_pos || int(o.pos.size()) > c->max_pos)
    usage_fail(std::string("usage: qnftpc ") + c->synopsis);
  // The help command ends here, before a library is loaded, so it works where none is installed.
  if (c->run == cmd_help) return cmd_help(o);
  // The trace switch is read once, when the library first needs it.
  if (o.trace) setenv("QNFTPC_TRACE", "1", 1);
  load_library(o.lib);
  return c->run(o);
}

}  // namespace

int main(int argc, char **argv) {
  try {
    int rc = run(argc, argv);
    // Output may still sit in the buffer, and only this flush shows whether it could be written. A
    // full disk then yields status 1 even if the command itself succeeded.
    if (fflush(stdout) != 0) {
      fprintf(stderr, "qnftpc: cannot write stdout: %s\n", strerror(errno));
      return k_exit_tool;
    }
    return rc;
  } catch (const failure &f) {
    // Brings out what was already printed before the message, so that the two appear in order when
    // both streams go to the same place.
    fflush(stdout);
    fprintf(stderr, "qnftpc: %s\n", f.msg.c_str());
    return f.status;
  } catch (const std::exception &e) {
    fprintf(stderr, "qnftpc: %s\n", e.what());
    return k_exit_tool;
  }
}
