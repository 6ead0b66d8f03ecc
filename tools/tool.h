// tool.h: what the parts of the qnftpc command-line tool share.
//
// The tool loads liblumetra-quenlo-ftp-file-client.so with dlopen, exactly
// as a host would: it takes the handler record from qnrch_get and resolves
// every flat export it calls with dlsym, so what it shows is what a host
// gets. The library's pure rules the tool needs before it calls it (path
// escaping, the settings parser) are the library's own code, linked in from
// its objects rather than copied. It is not library code: exceptions and
// the standard containers are fine here.
//
//   tool_cli.cc       option and command tables, parsing, help, man page,
//                     bash completion, main
//   tool_lib.cc       loading the library and the TLS companion
//   tool_source.cc    where the server and the password come from
//   tool_output.cc    text helpers, JSON answers, tables
//   tool_progress.cc  the progress line of get
//   tool_get.cc       get and cat: .part files, resume, ranges
//   tool_commands.cc  the other commands, and what a failure means
#ifndef QNFTPC_TOOL_H
#define QNFTPC_TOOL_H

#include <yyjson.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qnftpc.h"
#include "qnftpc_tls.h"
#include "qnrch.h"

namespace tool {

// ---- exit statuses ----
// 0 success; 1 the tool itself failed; 2 bad command line; 3 bytes read do
// not match what they must be; 10 + N for a library result code -N.
constexpr int k_exit_tool = 1;
constexpr int k_exit_usage = 2;
constexpr int k_exit_mismatch = 3;

inline int exit_for(int rc) {
  return rc <= -1 && rc >= -10 ? 10 - rc : k_exit_tool;
}

// Thrown to end the command with a message on stderr and an exit status.
struct failure {
  int status;
  std::string msg;
};

[[noreturn]] void usage_fail(const std::string &m);
// Overwrites a secret before its memory goes back to the allocator.
void wipe(std::string *s);

// ---- the command line ----

// Option groups: a command names the groups it takes.
enum : unsigned {
  g_common = 1,      // every command
  g_server = 2,      // server, password and TLS options
  g_human = 4,       // --human
  g_get = 8,         // -o, --force, -c
  g_range = 16,      // --range
  g_dialect = 32,    // --dialect
  g_text = 64,       // --text
  g_progress = 128,  // --no-progress
  g_tls = 256,       // --tls-lib, --ca-file, --pin-sha256, --insecure
};

struct opts {
  std::string cmd;
  std::vector<std::string> pos;
  std::string url;  // the ftp:// argument, when given
  std::string lib, host, user, path, password_file, settings, output, range,
      dialect, tls_lib, ca_file, pin;
  int port = 0;
  int connect_ms = -1, io_ms = -1;  // -1: the library's default
  bool has_host = false, has_port = false, has_user = false, has_path = false;
  bool human = false, tls = false, trace = false, help = false, text = false;
  bool quiet = false, no_progress = false, force = false, resume = false;
  bool netrc = false, simulated = false, insecure = false, version = false;
  std::string prog = "qnftpc";    // argv[0], for the commands it prints
  std::vector<std::string> argv;  // as given, for the resume hint
};

// ---- the library, loaded the way a host loads it ----

// Every flat export the tool calls. The types come from the public header,
// so a signature change there is a compile error here.
// clang-format off
#define QNFTPC_TOOL_EXPORTS(X)                                              \
  X(version) X(runtime_type) X(caps) X(result_json) X(last_error)           \
  X(connect) X(disconnect) X(session_json) X(open) X(size) X(read_at)       \
  X(list) X(item_json)                                                      \
  X(close) X(parse_list_line) X(parse_listing) X(pasv_target)               \
  X(decode_name) X(use_fake) X(fake_reset) X(fake_add) X(fake_set)          \
  X(fake_expect) X(set_limits) X(set_transport) X(use_sockets)
#define QNFTPC_TOOL_TLS_EXPORTS(X)                                          \
  X(new_, new) X(free, free) X(last_failure, last_failure)                  \
  X(probe, probe) X(version, version)
// clang-format on

struct api_t {
  void *dl = nullptr;
  std::string path;
  const qnrch_handler *h = nullptr;
#define QNFTPC_TOOL_FIELD(n) decltype(&::qnftpc_##n) n = nullptr;
  QNFTPC_TOOL_EXPORTS(QNFTPC_TOOL_FIELD)
#undef QNFTPC_TOOL_FIELD
};
extern api_t L;

// The TLS companion, once loaded.
struct tls_api_t {
  void *dl = nullptr;
  std::string path;
  qnftpc_transport *t = nullptr;  // installed in the core library
#define QNFTPC_TOOL_TLS_FIELD(f, n) decltype(&::qnftpc_tls_##n) f = nullptr;
  QNFTPC_TOOL_TLS_EXPORTS(QNFTPC_TOOL_TLS_FIELD)
#undef QNFTPC_TOOL_TLS_FIELD
};
extern tls_api_t T;

void load_library(const std::string &cli_path);
// Loads the companion from --tls-lib or beside the core library.
void load_tls(const opts &o);
// The options record for the companion, from --ca-file, --pin-sha256 and
// --insecure; its texts point into o.
qnftpc_tls_options tls_options(const opts &o);
// Installs a TLS transport for --tls; undone by unload_tls.
void install_tls(const opts &o);
void unload_tls();
void apply_limits(const opts &o);
// --connect-timeout and --timeout in ms (-1: not given), and the library's
// documented default I/O time-out.
extern int32_t g_connect_ms, g_io_ms;
constexpr int32_t k_default_io_ms = 30000;

// The library's message for a failed call on this thread.
std::string lib_message(int rc, const char *out);
[[noreturn]] void lib_fail(int rc, const char *out = nullptr);

// ---- the source ----

// The built-in simulated server's address; it accepts a control connection
// for any host, but reaches data connections only at this one.
extern const char k_sim_host[];

struct source {
  bool simulated = false;
  std::string host;
  int port = 21;
  std::string user;  // empty: anonymous
  std::string pass;
  bool has_pass = false;
  std::string pass_from;  // where the password came from, for messages
  bool tls = false;
  std::string root = "/";
  std::string file;      // the URL's path when it names the file
  std::string settings;  // the JSON handed to the handler operations
  source() = default;
  source(const source &) = delete;
  source &operator=(const source &) = delete;
  ~source() {
    wipe(&pass);
    wipe(&settings);
  }
};

// Splits argv's server argument off the positional ones and refuses a
// server argument that is not an ftp:// URL.
void take_server_argument(opts *o, bool takes_server);
// Fills s from the command line; flat: s's fields are also needed (the flat
// session API), not only its settings JSON.
void resolve_source(const opts &o, source *s, bool flat);
// Who logs in where, with the password from where: said when the server
// refuses the login.
std::string login_description(const source &s);
extern std::string g_login;
// "host:port" of the server the command talks to, as the library writes
// it in its messages.
extern std::string g_address;

// Opens the flat session API's session to s; the library's result code
// (its message kept in g_connect_error). The session stays pooled, so a
// handler operation on the same source afterwards uses it.
int connect_source(const source &s);
extern std::string g_connect_error;
// The same, ending the command with the library's message (saying what
// timed out) when it fails.
void connect_or_fail(const source &s);
// "host:port", "[v6]:port".
std::string host_port(const std::string &host, int port);
// The host and port of the ftp:// argument (--host and --port win), for a
// command that needs only the address.
void url_address(const opts &o, std::string *host, int *port);
std::string settings_json(const source &s);
// asked: --simulated was given, rather than no server at all; quiet: the
// caller tells the user itself.
void setup_simulated(bool quiet, bool asked);
// A PATH or FOLDER argument in the library's path form; one with a ".."
// segment becomes absolute, resolved against root.
std::string path_arg(const std::string &a, const std::string &root);
// A PATH argument of get, cat or url: relative to the root, or the URL's
// own path when none is given.
std::string file_path(const opts &o, source *s);

// ---- output ----

struct json_doc {  // owns a parsed yyjson document
  yyjson_doc *d = nullptr;
  json_doc() = default;
  json_doc(const json_doc &) = delete;
  json_doc &operator=(const json_doc &) = delete;
  ~json_doc() { yyjson_doc_free(d); }
  yyjson_val *root() const { return yyjson_doc_get_root(d); }
};

// A JSON object the tool answers with, built with yyjson_mut.
struct json_out {
  yyjson_mut_doc *m;
  yyjson_mut_val *root;
  json_out();
  json_out(const json_out &) = delete;
  json_out &operator=(const json_out &) = delete;
  ~json_out();
  // The text, one line. Names from a server or a local folder may hold
  // bytes that are not UTF-8: they are written as they are.
  std::string text() const;
};

// The item object {"path":...} the stream-URL operation takes.
std::string entry_json(const std::string &path);

// Parses an answer of the library; a text that is not JSON is the tool's
// failure.
void parse_answer(const std::string &json, json_doc *doc);
// Without --human, prints the library's answer as it is and returns false;
// with it, parses the answer into d for a readable form and returns true.
bool human_view(const opts &o, const std::string &j, json_doc *d);
std::string jstr(yyjson_val *obj, const char *key);
int64_t jnum(yyjson_val *obj, const char *key, int64_t dflt);
bool jflag(yyjson_val *obj, const char *key);

bool starts_with_nocase(std::string_view s, std::string_view p);
bool equal_nocase(std::string_view a, std::string_view b);
// The reply code the library's message gives for verb ("CWD: 550 No such
// directory" gives 550), 0 when it names none.
int reply_code_in(std::string_view msg, std::string_view verb);
int hex_digit(char c);
// The number in s, all decimal digits and at most max_digits of them;
// -1 for anything else.
int64_t decimal(std::string_view s, size_t max_digits);
size_t utf8_seq(std::string_view s, size_t i);
size_t columns(std::string_view s);
// A name or a server's text as the tool prints it: control characters,
// bidi controls, invisible characters and bytes that are not UTF-8
// written out (\x1b, \u009b, \u202e), so that none reaches a terminal.
std::string visible(std::string_view s);
// The same for a message of several lines: its line breaks stay.
std::string visible_lines(std::string_view s);
// JSON for a terminal: those characters as \u escapes, which a JSON
// reader takes as the same string.
std::string terminal_json(std::string_view j);
bool stdout_is_terminal();
// A JSON answer on stdout: as it is, or through terminal_json when stdout
// is a terminal.
void print_json(const std::string &j);
std::string pad(const std::string &s, size_t w);
std::string human_size(int64_t n);
std::string human_duration(double secs);
std::string utc_time(int64_t t);
std::string path_escape(std::string_view raw);
std::string path_unescape(std::string_view p);
// An escaped path for a message: each name as the listing shows it.
std::string display_path(const std::string &escaped);
std::string read_file(const std::string &name, const char *what);
std::string shell_quote(const std::string &s);
void print_line(const std::string &s);
void print_members(yyjson_val *obj);
void print_items(yyjson_val *items, const std::string &where);
int print_object(const opts &o, const std::string &j);
// With stderr on a terminal, every text written through the stderr stream
// (the library's --trace lines too: the library writes to the same
// stream) reaches it through visible_lines. glibc lets a program replace
// stderr; the library, loaded later, reads the same variable.
void guard_stderr();
// The tool's own control bytes for the terminal (the progress line's
// carriage return and erase), past that guard, in order with it.
void write_err(std::string_view own);
// A notice on stderr, unless --quiet.
void note(const opts &o, const std::string &m);

// ---- progress ----

class progress {
 public:
  // name: what is shown; total: bytes expected, -1 when unknown; base:
  // bytes already there (a resumed download).
  progress(bool on, const std::string &name, int64_t total, int64_t base);
  void update(int64_t done);
  // Ends the line: a summary when complete, else just a line break.
  void finish(int64_t done, bool complete);
  // The progress line for width columns (tests call it through the tool).
  static std::string line(const std::string &name, int64_t done, int64_t total,
                          double rate, size_t width);

 private:
  bool on_;
  std::string name_;
  int64_t total_, base_;
  double start_, last_;
  bool drawn_ = false;
};
bool progress_wanted(const opts &o, bool data_on_terminal);

// ---- commands ----

int cmd_validate(const opts &o);
int cmd_ls(const opts &o);
int cmd_url(const opts &o);
int cmd_get(const opts &o);
int cmd_cat(const opts &o);
int cmd_session(const opts &o);
int cmd_cert(const opts &o);
int cmd_parse_line(const opts &o);
int cmd_parse_listing(const opts &o);
int cmd_pasv(const opts &o);
int cmd_decode_name(const opts &o);
int cmd_demo(const opts &o);
int cmd_version(const opts &o);
int cmd_help(const opts &o);

// The path of the one entry of path's folder shown by the name path ends
// in (a name that is not UTF-8 on the server is shown decoded or repaired),
// "" when there is none; several are refused, naming the way out.
// *listed, when given, says whether path itself is an entry's "path";
// shown, when given, is the name looked for instead of path's last one.
std::string path_by_shown_name(const source &s, const std::string &path,
                               bool want_folder, bool *listed = nullptr,
                               const std::string *shown = nullptr);
// A PATH or FOLDER word as typed, whose last name holds an escape
// character, reads two ways: as the "path" a JSON listing gives (path, its
// absolute path form: the character stands for a byte) and as the name the
// listing shows (it is that character). The path to use when one reading
// names an entry of the folder; both, naming two, are refused rather than
// one picked.
std::string path_of_word(const source &s, const std::string &path,
                         const std::string &word, bool want_folder);

// After a "not found" answer for path, says what the path is, asking the
// server only now; want_folder: the command needed a folder.
[[noreturn]] void explain_not_found(const source &s, const std::string &path,
                                    bool want_folder, int rc,
                                    const std::string &lib_msg);

}  // namespace tool

#endif  // QNFTPC_TOOL_H
