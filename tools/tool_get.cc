// tool_get.cc: get and cat, through the flat session API as a player reads.
//
// get never loses a file: it writes NAME.part beside the target and renames
// it over the target only when the download is complete and as long as the
// server said. An existing target is kept unless --force; an interrupted or
// failed download keeps NAME.part, and -c resumes it with a ranged read from
// its length.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "tool.h"

namespace tool {

namespace {

struct range_t {
  int64_t from = 0;
  int64_t to = -1;    // inclusive; -1: to the end
  int64_t last = -1;  // "-N": the last N bytes
};

bool take_number(std::string_view s, int64_t *out) {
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

// The open file of one get, closed and disconnected on every path.
struct remote_file {
  int h = 0;
  bool connected = false;
  void connect(const source &s) {
    int rc = connect_source(s);
    if (rc != 0) lib_fail(rc);
    connected = true;
  }
  ~remote_file() {
    if (h > 0) L.close(h);
    if (connected) L.disconnect();
  }
};

// What a signal prints before it ends the tool: made before the transfer,
// because the handler may only call async-signal-safe functions.
char g_signal_msg[8192];
volatile sig_atomic_t g_signal_len = 0;

void say_and_die(int sig) {
  if (g_signal_len > 0)
    (void)!write(STDERR_FILENO, g_signal_msg, size_t(g_signal_len));
  signal(sig, SIG_DFL);
  raise(sig);
}

constexpr int k_signals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_before[3];
bool g_caught[3];

// A signal the shell ignores (SIGINT for a job started with & in a
// script, SIGHUP under nohup) stays ignored.
void on_signals(const std::string &msg) {
  size_t n = std::min(msg.size(), sizeof g_signal_msg);
  msg.copy(g_signal_msg, n);
  g_signal_len = sig_atomic_t(n);
  for (int i = 0; i < 3; i++) {
    g_caught[i] = sigaction(k_signals[i], nullptr, &g_before[i]) == 0 &&
                  g_before[i].sa_handler != SIG_IGN;
    if (g_caught[i]) signal(k_signals[i], say_and_die);
  }
}

void off_signals() {
  for (int i = 0; i < 3; i++)
    if (g_caught[i]) sigaction(k_signals[i], &g_before[i], nullptr);
  g_signal_len = 0;
}

// The command line that resumes this download: the same one, with -c.
std::string resume_command(const opts &o) {
  std::string c = "qnftpc";
  bool has_c = false;
  for (const auto &a : o.argv) {
    if (a == "--force") continue;  // -c keeps what is there
    if (a == "-c" || a == "--continue") has_c = true;
    c += " " + shell_quote(a);
  }
  return has_c ? c : c + " -c";
}

struct fd_guard {
  int fd = -1;
  ~fd_guard() {
    if (fd >= 0) ::close(fd);
  }
};

bool write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

std::string base_name(const std::string &path) {
  std::string raw = path_unescape(path);
  size_t slash = raw.find_last_of('/');
  return slash == std::string::npos ? raw : raw.substr(slash + 1);
}

// Where get writes: the target, the .part beside it, and what is there.
struct target_t {
  std::string name;          // "" for standard output
  std::string part;          // "" when written directly (a device, a pipe)
  bool exists = false;       // a regular file by that name is there
  int64_t have = 0;          // bytes to resume from (-c)
  bool from_target = false;  // -c resumes the target itself
};

target_t choose_target(const opts &o, const std::string &path, bool to_stdout) {
  target_t t;
  if (to_stdout || o.output == "-") {
    if (o.resume) usage_fail("-c cannot resume standard output");
    return t;
  }
  t.name = o.output.empty() ? base_name(path) : o.output;
  if (t.name.empty() || t.name == "." || t.name == "..")
    usage_fail("no file name in " + path + ": give -o FILE");
  struct stat st;
  if (stat(t.name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::string b = base_name(path);
    if (b.empty()) usage_fail(t.name + " is a folder: give -o FILE");
    t.name += (t.name.back() == '/' ? "" : "/") + b;
  }
  if (stat(t.name.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) usage_fail(t.name + " is a folder");
    if (!S_ISREG(st.st_mode)) {
      // -o /dev/null or a named pipe: written as it is, nothing to rename.
      if (o.resume) usage_fail("-c cannot resume " + t.name + ", not a file");
      return t;
    }
    t.exists = true;
    if (!o.force && !o.resume)
      usage_fail(t.name +
                 " already exists: --force replaces it (once the new copy "
                 "is complete), -c resumes it if it is a partial download");
  }
  t.part = t.name + ".part";
  if (o.resume) {
    struct stat ps;
    if (stat(t.part.c_str(), &ps) == 0 && S_ISREG(ps.st_mode)) {
      t.have = ps.st_size;
    } else if (t.exists) {
      t.have = st.st_size;  // the target itself, as stat'ed above
      t.from_target = true;
    }
  }
  return t;
}

}  // namespace

static int run_get(const opts &o, bool to_stdout) {
  // What the command line alone can refuse is refused before anything
  // starts.
  if (o.resume && !o.range.empty())
    usage_fail("-c and --range together: -c continues the whole file");
  if (o.resume && (to_stdout || o.output == "-"))
    usage_fail("-c cannot resume standard output");
  range_t r = o.range.empty() ? range_t{} : parse_range(o.range);
  if (o.pos.empty() && o.url.empty())
    usage_fail("'" + o.cmd + "' needs a PATH (or a URL that ends in the file)");
  source s;
  resolve_source(o, &s, true);
  std::string path = file_path(o, &s);
  target_t t = choose_target(o, path, to_stdout);

  remote_file rf;
  rf.connect(s);
  rf.h = L.open(path.c_str());
  if (rf.h < 0) {
    int e = rf.h;
    rf.h = 0;
    std::string m = lib_message(e, nullptr);
    if (e == QNRCH_E_NOTFOUND) {
      L.disconnect();
      rf.connected = false;
      explain_not_found(s, path, false, e, m);
    }
    throw failure{exit_for(e), m};
  }
  int64_t size = L.size(rf.h);
  int64_t from = r.from, end = -1;  // end exclusive, -1 unknown
  if (r.last > 0) {
    if (size < 0)
      usage_fail(
          "--range -N needs the file's size, which the server does not give");
    from = std::max<int64_t>(0, size - r.last);
    end = size;
  } else {
    end = r.to >= 0 ? r.to + 1 : size;
    if (size >= 0 && end > size) end = size;
  }
  if (size >= 0 && from > 0 && from >= size)
    usage_fail("--range starts at " + std::to_string(from) +
               ", past the end of " + path + " (size " + std::to_string(size) +
               ")");
  std::string local = t.from_target ? t.name : t.part;
  if (o.resume && size >= 0 && t.have > size)
    throw failure{k_exit_mismatch, local + " has " + std::to_string(t.have) +
                                       " bytes, more than the " +
                                       std::to_string(size) + " of " + path +
                                       ": it is not a partial copy of it"};
  if (o.resume) from = t.have;

  // The local side: standard output, the file as it is, or NAME.part.
  fd_guard out;
  bool had_part = false;
  if (t.name.empty()) {
    out.fd = STDOUT_FILENO;
  } else if (t.part.empty()) {
    out.fd = ::open(t.name.c_str(), O_WRONLY | O_CLOEXEC);
  } else {
    struct stat st;
    had_part = stat(t.part.c_str(), &st) == 0;
    if (t.from_target && rename(t.name.c_str(), t.part.c_str()) != 0)
      throw failure{k_exit_tool, "cannot rename " + t.name + " to " + t.part +
                                     ": " + strerror(errno)};
    if (t.from_target) had_part = true;
    int flags =
        O_WRONLY | O_CREAT | O_CLOEXEC | (o.resume ? O_APPEND : O_TRUNC);
    out.fd = ::open(t.part.c_str(), flags, 0644);
  }
  std::string shown = t.name.empty() ? "standard output" : t.name;
  if (out.fd < 0)
    throw failure{k_exit_tool, "cannot write " +
                                   (t.part.empty() ? shown : t.part) + ": " +
                                   strerror(errno)};
  std::string keep_hint;
  if (!t.part.empty()) {
    keep_hint =
        "the partial download stays in " + t.part +
        (t.exists && !t.from_target ? " (" + t.name + " is untouched)" : "") +
        "; resume it with: " + resume_command(o);
    on_signals("\nqnftpc: interrupted: " + keep_hint + "\n");
  }

  bool data_on_tty = t.name.empty() && isatty(STDOUT_FILENO) == 1;
  progress bar(progress_wanted(o, data_on_tty), base_name(path),
               end >= 0 ? end - (o.resume ? 0 : from) : -1,
               o.resume ? from : 0);
  auto done_of = [&](int64_t p) { return o.resume ? p : p - from; };
  // Keeps the .part when it holds bytes worth resuming, else removes it.
  auto fail_keeping = [&](int status, const std::string &why, int64_t pos) {
    bar.finish(done_of(pos), false);
    off_signals();
    if (t.part.empty()) throw failure{status, why};
    if (pos == from && !had_part) {
      unlink(t.part.c_str());
      throw failure{status, why};
    }
    throw failure{status, why + "\nqnftpc: " + keep_hint};
  };

  std::vector<char> buf(1 << 18);
  int64_t pos = from;
  if (!(end >= 0 && pos >= end)) {
    while (end < 0 || pos < end) {
      int32_t want = int32_t(buf.size());
      if (end >= 0 && end - pos < want) want = int32_t(end - pos);
      int n = L.read_at(rf.h, pos, buf.data(), want);
      if (n < 0) fail_keeping(exit_for(n), lib_message(n, nullptr), pos);
      if (n == 0) break;
      if (!write_all(out.fd, buf.data(), size_t(n)))
        fail_keeping(k_exit_tool,
                     "cannot write " + (t.part.empty() ? shown : t.part) +
                         ": " + strerror(errno),
                     pos);
      pos += n;
      bar.update(done_of(pos));
    }
  }
  if (end >= 0 && pos < end)
    fail_keeping(k_exit_mismatch,
                 "the transfer of " + path + " ended after " +
                     std::to_string(pos - from) + " of " +
                     std::to_string(end - from) + " bytes",
                 pos);
  if (!t.part.empty()) {
    if (fsync(out.fd) != 0 || ::close(out.fd) != 0) {
      out.fd = -1;
      fail_keeping(k_exit_tool,
                   "cannot write " + t.part + ": " + strerror(errno), pos);
    }
    out.fd = -1;
    if (rename(t.part.c_str(), t.name.c_str()) != 0)
      fail_keeping(
          k_exit_tool,
          "cannot rename " + t.part + " to " + t.name + ": " + strerror(errno),
          pos);
  }
  off_signals();
  bar.finish(done_of(pos), true);
  if (t.name.empty()) return 0;
  if (o.human) {
    print_line(
        "saved " + std::to_string(pos - from) + " bytes (" +
        human_size(pos - from) + ") of " + path + " to " + t.name +
        (o.resume && from > 0 ? ", resumed at " + std::to_string(from) : ""));
    if (o.range.size())
      print_line("bytes " + std::to_string(from) + "-" +
                 std::to_string(pos - 1) + " of " + std::to_string(size));
    return 0;
  }
  std::string j = "{\"path\":";
  json_string(&j, path);
  j += ",\"size\":" + std::to_string(size) +
       ",\"from\":" + std::to_string(from) +
       ",\"bytes\":" + std::to_string(pos - from) + ",\"output\":";
  json_string(&j, t.name);
  j += "}";
  print_line(j);
  return 0;
}

int cmd_get(const opts &o) { return run_get(o, false); }
int cmd_cat(const opts &o) { return run_get(o, true); }

}  // namespace tool
