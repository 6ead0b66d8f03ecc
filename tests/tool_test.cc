// The command-line tool as its users run it: a separate process that loads
// the library with dlopen. Each test starts the tool, captures its stdout,
// stderr and exit status, and checks them against the simulated server and
// against vsftpd on loopback.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <yyjson.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qnftpc.h"
#include "qnftpc_internal.h"
#include "real_servers.h"
#include "stall_server.h"

extern char **environ;

namespace {

// The simulated server's own account: the tool's demo tree keeps it.
const char k_fake_user[] = "fakeuser";
const char k_fake_pass[] = "mock-gatecode-9";

struct run_opts {
  std::vector<std::pair<std::string, std::string>> env;
  // Put stderr and the controlling terminal on a pseudo-terminal; what the
  // tool writes there comes back in err.
  bool tty = false;
  // Typed on the terminal once "Password for" has appeared on it.
  std::string typed;
  // interrupt_sig goes to the tool once this file has bytes in it, as when
  // a person presses Ctrl-C in the middle of a download.
  std::string interrupt_at;
  int interrupt_sig = SIGINT;
  // A signal the tool starts with ignored, as a shell does for a job
  // started with & in a script (0: none).
  int ignored_sig = 0;
  // Called instead of the signal, when set (the server going away, say).
  std::function<void()> at_interrupt;
  // The terminal's width, when tty is set (0: the pseudo-terminal's own).
  int cols = 0;
  // The tool's working folder (default: the tests' temporary folder).
  std::string cwd;
  // With tty: standard output on the terminal too (it comes back in err).
  bool out_on_tty = false;
};

struct run_result {
  int status = -1;  // exit status, or -1 when the tool did not exit
  int signal = 0;   // the signal that ended it
  std::string out, err;
};

std::string tmp_dir() {
  static std::string d = [] {
    char t[] = "/tmp/qnftpc_tool_XXXXXX";
    const char *p = mkdtemp(t);
    return std::string(p ? p : "/tmp");
  }();
  return d;
}

// The tool's files (outputs, settings, passwords) go away with the run.
class tmp_cleanup : public ::testing::Environment {
 public:
  void TearDown() override { qnftpc_test::remove_tree(tmp_dir()); }
};
const ::testing::Environment *const g_cleanup =
    ::testing::AddGlobalTestEnvironment(new tmp_cleanup);

std::string slurp(const std::string &path) {
  return qnftpc_test::read_file(path);
}

// Runs the tool with args. The child gets a session of its own, so it has
// no controlling terminal unless o.tty gives it one: a password prompt can
// never wait on the terminal running the tests.
run_result run_tool(const std::vector<std::string> &args,
                    const run_opts &o = {}) {
  run_result r;
  int out_p[2], err_p[2] = {-1, -1};
  if (pipe2(out_p, O_CLOEXEC) != 0) return r;
  int master = -1;
  std::string slave_name;
  if (o.tty) {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return r;
    slave_name = ptsname(master);
    if (o.cols > 0) {
      struct winsize ws = {};
      ws.ws_row = 24;
      ws.ws_col = static_cast<unsigned short>(o.cols);
      ioctl(master, TIOCSWINSZ, &ws);
    }
  } else if (pipe2(err_p, O_CLOEXEC) != 0) {
    return r;
  }
  std::vector<std::string> env_s;
  for (char **e = environ; *e; e++) {
    std::string v = *e;
    bool overridden = false;
    for (const auto &kv : o.env)
      overridden = overridden || v.rfind(kv.first + "=", 0) == 0;
    if (overridden || v.rfind("QNFTPC_PASSWORD=", 0) == 0 ||
        v.rfind("QNFTPC_TRACE=", 0) == 0 || v.rfind("QNFTPC_LIB=", 0) == 0 ||
        v.rfind("COLUMNS=", 0) == 0)
      continue;
    env_s.push_back(v);
  }
  for (const auto &kv : o.env) env_s.push_back(kv.first + "=" + kv.second);
  std::vector<char *> envp, argv;
  for (auto &v : env_s) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string tool = QNFTPC_TOOL_PATH;
  argv.push_back(tool.data());
  std::vector<std::string> a = args;
  for (auto &v : a) argv.push_back(v.data());
  argv.push_back(nullptr);

  std::string cwd = o.cwd.empty() ? tmp_dir() : o.cwd;  // made here, not
                                                        // in every child
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out_p[1], 1);
    if (o.tty) {
      int s = open(slave_name.c_str(), O_RDWR);  // becomes the terminal
      dup2(s, 2);
      if (o.out_on_tty) dup2(s, 1);
    } else {
      dup2(err_p[1], 2);
    }
    if (o.ignored_sig != 0) signal(o.ignored_sig, SIG_IGN);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out_p[1]);
  if (!o.tty) close(err_p[1]);
  int err_fd = o.tty ? master : err_p[0];
  bool typed = o.typed.empty();
  // A tool that hangs fails the test instead of the whole run.
  int idle_rounds = 0;
  bool interrupted = o.interrupt_at.empty();
  const int k_round_ms = interrupted ? 1000 : 20;
  for (bool out_open = true, err_open = true; out_open || err_open;) {
    struct pollfd p[2] = {{out_open ? out_p[0] : -1, POLLIN, 0},
                          {err_open ? err_fd : -1, POLLIN, 0}};
    int n = poll(p, 2, k_round_ms);
    struct stat st;
    if (!interrupted && stat(o.interrupt_at.c_str(), &st) == 0 &&
        st.st_size > 0) {
      if (o.at_interrupt) {
        o.at_interrupt();
        interrupted = true;
      } else {
        interrupted = kill(pid, o.interrupt_sig) == 0;
      }
    }
    if (n == 0) {
      if (++idle_rounds >= 120 * 1000 / k_round_ms) {
        kill(pid, SIGKILL);
        break;
      }
      // A terminal whose child has exited reads as hung up.
      if (o.tty && !out_open && waitpid(pid, &r.status, WNOHANG) == pid) {
        r.status = WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
        pid = -1;
        break;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    char buf[65536];
    for (int k = 0; k < 2; k++) {
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = read(p[k].fd, buf, sizeof buf);
      if (got <= 0) {
        (k == 0 ? out_open : err_open) = false;
        continue;
      }
      (k == 0 ? r.out : r.err).append(buf, size_t(got));
    }
    if (!typed && r.err.find("Password for") != std::string::npos) {
      std::string line = o.typed + "\n";
      typed = write(master, line.data(), line.size()) == ssize_t(line.size());
    }
  }
  close(out_p[0]);
  close(err_fd);
  if (pid > 0) {
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
  }
  return r;
}

std::string where(const run_result &r) {
  return "status " + std::to_string(r.status) + "\nstdout: " + r.out +
         "\nstderr: " + r.err;
}

// The bytes the simulated server holds for a file of the demo tree. Its
// contents are a function of the path and the offset alone, so this process
// can compute them with its own copy of the server.
std::string expected_bytes(const char *path, int64_t off, int32_t len) {
  qnftpc_fake_reset();
  EXPECT_EQ(0, qnftpc_fake_add(path, 0, off + len, 0, nullptr));
  std::string b(size_t(len), '\0');
  int32_t n = qnftpc_fake_expect(path, off, b.data(), len);
  EXPECT_EQ(len, n);
  qnftpc_fake_reset();
  return b;
}

// Private, as the tool wants a file that may hold a password.
std::string write_tmp(const std::string &name, const std::string &bytes) {
  std::string p = tmp_dir() + "/" + name;
  EXPECT_TRUE(qnftpc_test::write_file(p, bytes));
  EXPECT_EQ(0, chmod(p.c_str(), 0600));
  return p;
}

bool exists(const std::string &p) { return access(p.c_str(), F_OK) == 0; }

std::string label(const std::vector<std::string> &args) {
  std::string l;
  for (const auto &a : args) l += "[" + a + "] ";
  return l;
}

// A JSON string as yyjson writes it (these tests' texts need no escapes
// but the quotes).
std::string json_text(const std::string &s) { return "\"" + s + "\""; }

// The items of an ls answer, found by the raw bytes of their name.
struct json_listing {
  std::string text;
  explicit json_listing(std::string t) : text(std::move(t)) {}
  std::string path_of_raw(const std::string &raw) const {
    size_t at = 0;
    while ((at = text.find("\"path\":\"", at)) != std::string::npos) {
      at += 8;
      std::string p = text.substr(at, text.find('"', at) - at);
      char msg[128];
      char *r = qnftpc_path_unescape(p.c_str(), msg, sizeof msg);
      std::string back = r ? r : "";
      free(r);
      if (back == "/" + raw) return p;
    }
    return "";
  }
};

// Code points, which is columns for the texts these tests show.
size_t columns(const std::string &s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// ---- the simulated server ----

TEST(ToolSimulated, ListsTheDemoTreeAndSaysItIsSimulated) {
  run_result r = run_tool({"ls"});
  ASSERT_EQ(0, r.status) << where(r);
  EXPECT_EQ(0u, r.out.rfind("{\"items\":[", 0)) << r.out;
  EXPECT_EQ("]}\n", r.out.substr(r.out.size() - 3));
  EXPECT_NE(std::string::npos,
            r.err.find("no server given: using the built-in simulated server"));
  EXPECT_NE(
      std::string::npos,
      r.out.find("\"name\":\"Music\",\"path\":\"/Music\",\"folder\":true"));
  EXPECT_NE(std::string::npos,
            r.out.find("\"kind\":\"link\",\"size\":8123456"));  // the symlink
  EXPECT_EQ(std::string::npos, r.out.find(".welcome"));         // hidden entry

  r = run_tool({"ls", "--simulated", "Music", "--human"});
  ASSERT_EQ(0, r.status) << where(r);
  EXPECT_NE(std::string::npos,
            r.err.find("qnftpc: using the built-in simulated server"));
  // The GBK name is shown decoded; the table names what it lists.
  EXPECT_NE(std::string::npos,
            r.out.find("\xE4\xB8\xAD\xE6\x96\x87\xE6\xAD\x8C.mp3"));
  EXPECT_NE(std::string::npos, r.out.find("The Quiet Harbour/"));
  EXPECT_NE(std::string::npos, r.out.find("3 items in Music"));

  // ".." is resolved as in a URL, not refused in the library's words;
  // above the server's / it is refused.
  r = run_tool({"ls", "--simulated", "Music/The Quiet Harbour/..", "--human"});
  ASSERT_EQ(0, r.status) << where(r);
  EXPECT_NE(std::string::npos, r.out.find("3 items in /Music")) << r.out;
  r = run_tool({"ls", "--simulated", "Music/../.."});
  EXPECT_EQ(2, r.status) << where(r);
  EXPECT_NE(std::string::npos, r.err.find("goes above the server's /"))
      << r.err;
  EXPECT_EQ(std::string::npos, r.err.find("folder_id")) << r.err;

  // -q hides no notice of the simulated server, and it takes no missing
  // server for it: a script would report the demo tree as its source.
  for (const char *cmd : {"ls", "validate"}) {
    SCOPED_TRACE(cmd);
    r = run_tool({cmd, "-q"});
    EXPECT_EQ(2, r.status) << where(r);
    EXPECT_NE(std::string::npos, r.err.find("no server given")) << r.err;
    EXPECT_EQ("", r.out);
    r = run_tool({cmd, "-q", ""});
    EXPECT_EQ(2, r.status) << where(r);
    EXPECT_EQ("", r.out);
    r = run_tool({cmd, "-q", "--simulated"});
    EXPECT_EQ(0, r.status) << where(r);
    EXPECT_NE(std::string::npos,
              r.err.find("qnftpc: using the built-in simulated server"));
  }
}

TEST(ToolSimulated, SubcommandsPrintTheLibrarysAnswerAndTheirStatus) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char *out;  // expected in stdout ("" for none)
    const char *err;  // expected in stderr ("" for none)
  } k_cases[] = {
      {{"validate"}, 0, "{\"RuntimeType\":\"FTP\",\"ID\":\"", ""},
      {{"url", "--simulated", "/Music/Road Songs.mp3"},
       0,
       "{\"url\":\"ftp://192.0.2.21:21/%2FMusic/"
       "Road%20Songs.mp3\",\"size\":8123456,"
       "\"range\":\"rest\"}\n",
       ""},
      // A relative PATH is under the root.
      {{"url", "--simulated", "Music/Road Songs.mp3", "--human"},
       0,
       "size   8123456 (7.7 MiB)",
       ""},
      // A raw GBK name from the shell is the same file as its listed path.
      {{"url", "--simulated", "/Music/\xD6\xD0\xCE\xC4\xB8\xE8.mp3"},
       0,
       "/%2FMusic/%D6%D0%CE%C4%B8%E8.mp3\",\"size\":5309440",
       ""},
      {{"url", "--simulated", "/nope.mp3"}, 12, "", "qnftpc: "},
      // Quotes and backslashes reach the library as the same text, not as
      // broken settings JSON (which would be 18).
      {{"ls", "--simulated", "--path", "/Mu\"s\\ic"}, 12, "", ""},
      {{"url", "--simulated", "/Mu\"s\\ic.mp3"}, 12, "", ""},
      {{"session"}, 0, "{\"connected\":true,\"host\":\"192.0.2.21\"", ""},
      // TLS on offer from the simulated server: the session shows it.
      {{"session", "--tls"}, 0, "\"tls\":true", ""},
      {{"parse-line", "-rw-r--r-- 1 u g 10 Jan 1 2020 a b"},
       0,
       "\"name\":\"a b\",\"folder\":false,\"kind\":\"file\",\"size\":10",
       ""},
      {{"parse-line", "--", "-rw-r--r--"}, 15, "", ""},
      {{"parse-line", "--dialect", "dos", "01-02-20  10:00AM       10 a.txt"},
       0,
       "\"dialect\":\"dos\"}",
       ""},
      {{"parse-line", ""}, 0, "{\"skip\":true}\n", ""},
      {{"parse-line", "hello"},
       15,
       "",
       "qnftpc: no listing dialect accepts this line\n"},
      {{"pasv", "229 Extended Passive Mode (|||50000|)", "192.0.2.21"},
       0,
       "{\"host\":\"192.0.2.21\",\"port\":50000,\"pasv_ip\":\"\",\"nat_fixed\":"
       "false}\n",
       ""},
      {{"pasv", "500 no"}, 15, "", "no passive address in the reply"},
      {{"decode-name", "0xC4E3BAC3"}, 0, "\xE4\xBD\xA0\xE5\xA5\xBD\n", ""},
      {{"decode-name", "--text", "0xC4"}, 0, "0xC4\n", ""},
      {{"version"},
       0,
       "{\"version\":\"1.0.0\",\"runtime_type\":\"FTP\",\"caps\":35,",
       ""},
      {{"--version"}, 0, "qnftpc 1.0.0\nlibrary 1.0.0 (", ""},
      {{"--lib", "/nonexistent/lib.so", "version"},
       1,
       "",
       "cannot load the library"},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(label(c.args));
    run_result r = run_tool(c.args);
    EXPECT_EQ(c.status, r.status) << where(r);
    if (*c.out) {
      EXPECT_NE(std::string::npos, r.out.find(c.out)) << r.out;
    }
    if (c.status != 0) {
      EXPECT_EQ("", r.out);  // stdout stays clean for pipes
    }
    if (*c.err) {
      EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.err;
    }
  }
}

// Every form the tool cannot mean is a usage error that names what was
// wrong, before anything goes on the wire.
TEST(ToolSimulated, RefusedArgumentFormsAreUsageErrorsNamingThem) {
  const struct {
    std::vector<std::string> args;
    const char *named;  // the message names this
  } k_cases[] = {
      {{}, "usage"},
      {{"frobnicate"}, "no command \"frobnicate\""},
      {{"ls", "-l", "ftp://127.0.0.1:1/"}, "unknown option -l"},
      {{"get", "-v", "/x"}, "unknown option -v"},
      {{"ls", "--color"}, "unknown option --color"},
      {{"ls", "-"}, "no server given for \"-\""},
      {{"ls", "sftp://h/x"}, "sftp is SSH file transfer, not FTP"},
      {{"ls", "SFTP://h/x"}, "not FTP"},
      {{"ls", "ftps://h/x"}, "ftp://h/x with --tls"},
      {{"ls", "http://h/x"}, "http:// is not FTP"},
      {{"ls", "ftp:/h/x"},
       "\"ftp:/h/x\" is not an ftp:// URL: write ftp://h/x"},
      {{"ls", "127.0.0.1:23233"}, "write ftp://127.0.0.1:23233/"},
      {{"ls", "bob@nas:2121"}, "write ftp://bob@nas:2121/"},
      {{"ls", "nas"}, "no server given for \"nas\""},
      {{"ls", "Music"}, "--simulated"},
      {{"get", "/Music/Road Songs.mp3"}, "no server given"},
      {{"ls", "--port", "2121"}, "--port without a server"},
      {{"ls", "--user", "bob"}, "--user without a server"},
      {{"ls", "--port", "70000", "--simulated"}, "--port \"70000\""},
      {{"ls", "ftp://h:0/"}, "the URL's port \"0\""},
      {{"ls", "ftp://"}, "has no host"},
      {{"ls", "ftp://h/", "--simulated"}, "--simulated names the server"},
      {{"ls", "--simulated", "--timeout", "soon"}, "--timeout \"soon\""},
      {{"ls", "--simulated", "--timeout", "0"},
       "--timeout 0: give at least 0.001 seconds"},
      {{"ls", "--simulated", "--connect-timeout"}, "--connect-timeout needs"},
      {{"ls", "--simulated", "--human=yes"}, "--human takes no value"},
      {{"get", "--simulated", "/x", "--range", "9-3"}, "--range \"9-3\""},
      {{"get", "--simulated", "/x", "-c", "--range", "0-9"}, "-c and --range"},
      {{"get", "--simulated", "/x", "-c", "-o", "-"}, "-c cannot resume"},
      {{"get", "--simulated"}, "needs a PATH"},
      {{"parse-line", "a", "--range", "1-2"}, "takes no --range"},
      {{"cat", "--simulated", "/x", "--force"}, "takes no --force"},
      {{"ls", "ftp://h/", "--pin-sha256", "SHA256:00"}, "go with --tls"},
      {{"cert"}, "ftp://HOST[:PORT]"},
      {{"help", "nothing"}, "no command or topic \"nothing\""},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(label(c.args));
    run_result r = run_tool(c.args);
    EXPECT_EQ(2, r.status) << where(r);
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos, r.err.find(c.named)) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("simulated server (a small"))
        << "a refused command must not have started: " << r.err;
  }
}

TEST(ToolSimulated, HelpIsShortPerCommandWithSharedTopics) {
  run_result all = run_tool({"help"});
  ASSERT_EQ(0, all.status);
  EXPECT_EQ(all.out, run_tool({"-h"}).out);
  EXPECT_EQ(all.out, run_tool({"--help"}).out);
  std::vector<std::string> texts = {all.out};
  for (const char *cmd :
       {"ls", "get", "cat", "url", "validate", "session", "cert", "parse-line",
        "parse-listing", "pasv", "decode-name", "demo", "version", "help"}) {
    SCOPED_TRACE(cmd);
    EXPECT_NE(std::string::npos, all.out.find(std::string("  ") + cmd + " "));
    run_result a = run_tool({"help", cmd});
    run_result b = run_tool({cmd, "--help"});
    EXPECT_EQ(0, a.status);
    EXPECT_EQ(0, b.status);
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(0u, a.out.find(std::string("usage: qnftpc ") + cmd)) << a.out;
    EXPECT_LT(std::count(a.out.begin(), a.out.end(), '\n'), 20) << a.out;
    EXPECT_NE(std::string::npos, a.out.find("Examples:\n  qnftpc ")) << a.out;
    EXPECT_NE(std::string::npos,
              a.out.find("qnftpc help servers | passwords | exit-codes"));
    texts.push_back(a.out);
  }
  const struct {
    const char *topic, *says;
  } k_topics[] = {
      {"servers", "ftps:// (implicit\nTLS) is not offered"},
      {"passwords", "  3. ~/.netrc with --netrc"},
      {"exit-codes", "  18  bad settings"},
  };
  for (const auto &t : k_topics) {
    run_result r = run_tool({"help", t.topic});
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.out.find(t.says)) << r.out;
    texts.push_back(r.out);
  }
  // User help speaks of what the user does, not of the library's insides.
  for (const auto &t : texts) {
    EXPECT_EQ(std::string::npos, t.find("qnftpc_")) << t;
    EXPECT_EQ(std::string::npos, t.find("QNRCH_")) << t;
    for (size_t b = 0, e; b < t.size(); b = e + 1) {
      e = t.find('\n', b);
      if (e == std::string::npos) e = t.size();
      EXPECT_LE(columns(t.substr(b, e - b)), 79u) << t.substr(b, e - b);
    }
  }
}

// The man page and the completion are made by the build from the tables
// the help comes from: every command and option shows in both.
TEST(ToolSimulated, ManPageAndCompletionCoverEveryCommandAndOption) {
  std::string man = slurp(QNFTPC_MANPAGE_PATH);
  std::string bash = slurp(QNFTPC_COMPLETION_PATH);
  ASSERT_NE("", man);
  ASSERT_NE("", bash);
  run_result all = run_tool({"help"});
  std::vector<std::string> words;
  for (const char *cmd :
       {"ls", "get", "cat", "url", "validate", "session", "cert", "parse-line",
        "parse-listing", "pasv", "decode-name", "demo", "version"})
    words.push_back(cmd);
  // Every option the help shows anywhere.
  std::string help_all = all.out;
  for (const auto &w : std::vector<std::string>(words))
    help_all += run_tool({"help", w}).out;
  for (size_t i = help_all.find("  -"); i != std::string::npos;
       i = help_all.find("  -", i + 1)) {
    size_t e = help_all.find_first_of(" ,\n", i + 2);
    std::string opt = help_all.substr(i + 2, e - i - 2);
    if (opt.rfind("--", 0) == 0 || opt.size() == 2) words.push_back(opt);
  }
  ASSERT_GT(words.size(), 30u);
  for (const auto &w : words) {
    SCOPED_TRACE(w);
    std::string roff;
    for (char c : w) roff += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_NE(std::string::npos, man.find(roff));
    EXPECT_NE(std::string::npos, bash.find(" " + w + " ")) << w;
  }
  // man renders it; bash completes from it.
  std::string cmd =
      "MANWIDTH=80 man -l " + std::string(QNFTPC_MANPAGE_PATH) + " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(nullptr, p);
  std::string shown;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) shown.append(buf, n);
  EXPECT_EQ(0, pclose(p)) << shown;
  EXPECT_NE(std::string::npos, shown.find("qnftpc get [SERVER] PATH"));
  EXPECT_NE(std::string::npos, shown.find("EXIT STATUS"));
  const struct {
    const char *words, *want;
  } k_complete[] = {
      {"qnftpc get --fo", "--force"},
      {"qnftpc ls --ne", "--netrc"},
      {"qnftpc he", "help"},
      {"qnftpc help pass", "passwords"},
      {"qnftpc parse-line --dialect e", "eplf"},
  };
  for (const auto &c : k_complete) {
    SCOPED_TRACE(c.words);
    std::string script = "source " + std::string(QNFTPC_COMPLETION_PATH) +
                         "; COMP_WORDS=(" + c.words +
                         "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _qnftpc; "
                         "echo \"${COMPREPLY[*]}\"";
    std::string q = "bash -c '" + script + "' 2>&1";
    FILE *b = popen(q.c_str(), "r");
    ASSERT_NE(nullptr, b);
    std::string got;
    while ((n = fread(buf, 1, sizeof buf, b)) > 0) got.append(buf, n);
    pclose(b);
    EXPECT_EQ(std::string(c.want) + "\n", got);
  }
  // A file name with a blank is one candidate, not two.
  std::string dir = tmp_dir() + "/completion";
  mkdir(dir.c_str(), 0755);
  ASSERT_TRUE(qnftpc_test::write_file(dir + "/two words.txt", "x"));
  std::string q = "cd " + dir + " && bash -c 'source " +
                  std::string(QNFTPC_COMPLETION_PATH) +
                  "; COMP_WORDS=(qnftpc parse-listing tw); COMP_CWORD=2; "
                  "_qnftpc; printf \"[%s]\" \"${COMPREPLY[@]}\"' 2>&1";
  FILE *b = popen(q.c_str(), "r");
  ASSERT_NE(nullptr, b);
  std::string got;
  while ((n = fread(buf, 1, sizeof buf, b)) > 0) got.append(buf, n);
  pclose(b);
  EXPECT_EQ("[two words.txt]", got);
}

TEST(ToolSimulated, ParseListingReadsAFileAndMarksHiddenEntries) {
  std::string f = write_tmp("listing.txt",
                            "-rw-r--r-- 1 u g 10 Jan 1 2020 a\r\n"
                            "-rw-r--r-- 1 u g 3 Jan 1 2020 .profile\r\n"
                            "not a listing line\r\n");
  run_result r = run_tool({"parse-listing", f});
  ASSERT_EQ(0, r.status) << where(r);
  EXPECT_EQ(
      0u,
      r.out.find(
          "{\"dialect\":\"unix\",\"rejected\":1,\"items\":[{\"name\":\"a\""));
  EXPECT_NE(std::string::npos, r.out.find("\"hidden\":true}]}"));
  r = run_tool({"parse-listing", "--human", f});
  ASSERT_EQ(0, r.status) << where(r);
  EXPECT_NE(std::string::npos, r.out.find(".profile  (hidden)"));

  std::string bad = write_tmp("bad_listing.txt", "hello\nworld\n");
  r = run_tool({"parse-listing", bad});
  EXPECT_EQ(15, r.status);
  EXPECT_NE(std::string::npos, r.err.find("(2 lines rejected)")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("bare names (as curl --list-only"))
      << r.err;

  // The table: folders first, then by name; a blank at either end shows.
  std::string order =
      write_tmp("order.txt",
                "-rw-r--r-- 1 u g 5 Jan 01  2024 zeta.txt\r\n"
                "-rw-r--r-- 1 u g 5 Jan 01  2024  lead.txt\r\n"
                "drwxr-xr-x 2 u g 4096 Jan 01  2024 beta\r\n"
                "-rw-r--r-- 1 u g 5 Jan 01  2024 trail.txt \r\n"
                "-rw-r--r-- 1 u g 5 Jan 01  2024 alpha.txt\r\n");
  r = run_tool({"parse-listing", "--human", order});
  ASSERT_EQ(0, r.status) << where(r);
  size_t at = 0;
  for (const char *name :
       {"beta/", "' lead.txt'", "alpha.txt", "'trail.txt '", "zeta.txt"}) {
    SCOPED_TRACE(name);
    size_t next = r.out.find(std::string("  ") + name + "\n", at);
    ASSERT_NE(std::string::npos, next) << r.out;
    at = next;
  }
  EXPECT_EQ(2, run_tool({"parse-listing", tmp_dir() + "/absent.txt"}).status);
}

// Names come from the server: in a table they must not reach the terminal
// as escape sequences (colours, titles, a cleared screen).
TEST(ToolSimulated, HumanOutputShowsControlCharactersVisibly) {
  std::string f = write_tmp("evil_listing.txt",
                            "-rw-r--r-- 1 u g 10 Jan 1 2020 a\x1b[2Jb\r\n"
                            "lrwxrwxrwx 1 u g 4 Jan 1 2020 l -> "
                            "\x1b]0;t\x07\r\n"
                            "-rw-r--r-- 1 u g 10 Jan 1 2020 c\xc2\x9b"
                            "1m\r\n");
  run_result r = run_tool({"parse-listing", "--human", f});
  ASSERT_EQ(0, r.status) << where(r);
  EXPECT_EQ(std::string::npos, r.out.find('\x1b')) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find('\x07')) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("\xc2\x9b")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("a\\x1b[2Jb")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("l -> \\x1b]0;t\\x07")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("c\\u009b1m")) << r.out;
  // The JSON stays exactly as the library wrote it.
  r = run_tool({"parse-listing", f});
  ASSERT_EQ(0, r.status) << where(r);
  EXPECT_NE(std::string::npos, r.out.find("a\\u001b[2Jb")) << r.out;

  r = run_tool(
      {"parse-line", "--human", "-rw-r--r-- 1 u g 10 Jan 1 2020 \x1b[5m"});
  ASSERT_EQ(0, r.status) << where(r);
  EXPECT_EQ(std::string::npos, r.out.find('\x1b')) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\\x1b[5m")) << r.out;
}

TEST(ToolSimulated, GetRangeMatchesTheFilesBytes) {
  const char *k_file = "/Music/The Quiet Harbour/cover.jpg";  // 412331 bytes
  const int64_t k_size = 412331;
  const struct {
    const char *range;
    int64_t from, len;
  } k_cases[] = {
      {"1000-1999", 1000, 1000},
      {"0-0", 0, 1},
      {"400000-", 400000, k_size - 400000},        // to the end
      {"-100", k_size - 100, 100},                 // the last bytes
      {"412000-999999", 412000, k_size - 412000},  // TO past the end
      {"", 0, k_size},                             // the whole file
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.range);
    std::string out = tmp_dir() + "/range.bin";
    unlink(out.c_str());
    std::vector<std::string> args = {"get", "--simulated", k_file, "-o", out};
    if (*c.range) args.insert(args.end(), {"--range", c.range});
    run_result r = run_tool(args);
    ASSERT_EQ(0, r.status) << where(r);
    EXPECT_EQ(expected_bytes(k_file, c.from, int32_t(c.len)), slurp(out));
    EXPECT_FALSE(exists(out + ".part"));
    EXPECT_NE(std::string::npos,
              r.out.find("\"from\":" + std::to_string(c.from) +
                         ",\"bytes\":" + std::to_string(c.len)))
        << r.out;
  }
  // Through the symbolic link, to stdout: the target's bytes; -o - too.
  for (const auto &args : std::vector<std::vector<std::string>>{
           {"cat", "--simulated", "/Latest.mp3", "--range", "5000-5999"},
           {"get", "--simulated", "/Latest.mp3", "--range", "5000-5999", "-o",
            "-"}}) {
    SCOPED_TRACE(label(args));
    run_result r = run_tool(args);
    ASSERT_EQ(0, r.status) << where(r);
    EXPECT_EQ(expected_bytes("/Music/Road Songs.mp3", 5000, 1000), r.out);
  }
}

// An existing file is never replaced by accident, and a refused or failed
// get leaves nothing behind that was not there before.
TEST(ToolSimulated, GetKeepsExistingFilesUnlessForced) {
  const char *k_file = "/Photos/IMG_0001.jpg";
  std::string dir = tmp_dir() + "/keep";
  mkdir(dir.c_str(), 0755);
  run_opts here;
  here.cwd = dir;
  std::string saved = dir + "/IMG_0001.jpg";
  unlink(saved.c_str());
  run_result r = run_tool(
      {"get", "--simulated", k_file, "--range", "0-99", "--human"}, here);
  ASSERT_EQ(0, r.status) << where(r);
  EXPECT_EQ(expected_bytes(k_file, 0, 100), slurp(saved));
  EXPECT_NE(std::string::npos, r.out.find("saved 100 bytes")) << r.out;

  // The same again, a range onto it, and a whole file: all refused.
  const std::vector<std::vector<std::string>> k_refused = {
      {"get", "--simulated", k_file},
      {"get", "--simulated", k_file, "--range", "5-"},
      {"get", "--simulated", k_file, "-o", saved},
      {"get", "--simulated", k_file, "-o", dir},  // a folder: the name in it
  };
  for (const auto &args : k_refused) {
    SCOPED_TRACE(label(args));
    r = run_tool(args, here);
    EXPECT_EQ(2, r.status) << where(r);
    EXPECT_NE(std::string::npos, r.err.find("already exists: --force"))
        << r.err;
    EXPECT_EQ(expected_bytes(k_file, 0, 100), slurp(saved));
    EXPECT_FALSE(exists(saved + ".part"));
  }
  r = run_tool({"get", "--simulated", k_file, "--range", "100-199", "--force"},
               here);
  ASSERT_EQ(0, r.status) << where(r);
  EXPECT_EQ(expected_bytes(k_file, 100, 100), slurp(saved));

  // Not found: no file and no .part appear.
  std::string out = dir + "/missing.bin";
  r = run_tool({"get", "--simulated", "/Photos/none.jpg", "-o", out}, here);
  EXPECT_EQ(12, r.status) << where(r);
  EXPECT_FALSE(exists(out));
  EXPECT_FALSE(exists(out + ".part"));
  r = run_tool({"get", "--simulated", k_file, "--range", "9999999-", "-o", out},
               here);
  EXPECT_EQ(2, r.status) << where(r);
  EXPECT_NE(std::string::npos, r.err.find("past the end")) << r.err;
  EXPECT_FALSE(exists(out));
  EXPECT_FALSE(exists(out + ".part"));
  // A device is written as it is: nothing to rename, nothing refused.
  r = run_tool({"get", "--simulated", k_file, "-o", "/dev/null"}, here);
  EXPECT_EQ(0, r.status) << where(r);
  EXPECT_FALSE(exists("/dev/null.part"));
}

// Where get cannot save, it says what is missing; cat sends no binary data
// to a terminal unless asked to with get -o -.
TEST(ToolSimulated, GetAndCatSayWhatStopsThem) {
  const char *k_file = "/Photos/IMG_0002.jpg";
  std::string missing = tmp_dir() + "/no_such_folder";
  const struct {
    std::vector<std::string> args;
    const char *says;
  } k_cases[] = {
      {{"get", "--simulated", k_file, "-o", missing + "/"},
       "no folder /"},  // -o FOLDER/ that is not there
      {{"get", "--simulated", k_file, "-o", missing + "/x.jpg"}, "to save "},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(label(c.args));
    run_result r = run_tool(c.args);
    EXPECT_EQ(2, r.status) << where(r);
    EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(missing)) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find(".part")) << r.err;
    EXPECT_FALSE(exists(missing));
  }
  run_opts o;
  o.tty = true;
  o.out_on_tty = true;
  run_result r =
      run_tool({"cat", "--simulated", k_file, "--range", "0-999"}, o);
  EXPECT_EQ(2, r.status) << where(r);
  EXPECT_NE(std::string::npos, r.err.find("holds binary data: not written"))
      << r.err;
  EXPECT_LT(r.err.size(), 1000u);  // none of the bytes
  r = run_tool({"get", "--simulated", k_file, "--range", "0-999", "-o", "-"},
               o);
  EXPECT_EQ(0, r.status) << where(r);
  EXPECT_GT(r.err.size(), 1000u);
}

// Ctrl-C, a kill or a hang-up in the middle of a download replacing a file:
// the old file stays, the bytes so far stay in .part, and the tool says
// how to resume.
TEST(ToolSimulated, InterruptedGetKeepsTheOldFileAndThePart) {
  const char *k_movie = "/Movies/Summer Trip (2019).mkv";  // 1.4 GB
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    std::string out = tmp_dir() + "/keep.mkv";
    std::string part = out + ".part";
    unlink(part.c_str());
    ASSERT_TRUE(qnftpc_test::write_file(out, "the old file\n"));
    run_opts o;
    o.interrupt_at = part;
    o.interrupt_sig = sig;
    run_result r =
        run_tool({"get", "--simulated", k_movie, "-o", out, "--force"}, o);
    EXPECT_EQ(sig, r.signal) << where(r);
    EXPECT_EQ("the old file\n", slurp(out));
    std::string got = slurp(part);
    ASSERT_GT(got.size(), 0u);
    size_t check = std::min<size_t>(got.size(), 1 << 20);
    EXPECT_TRUE(expected_bytes(k_movie, 0, int32_t(check)) ==
                got.substr(0, check));
    // The command as it was run, the tool's own path first, with -c: the
    // --force stays, as the old file is still to be replaced.
    EXPECT_NE(std::string::npos,
              r.err.find("interrupted: the partial download stays in " + part +
                         " (" + out + " is untouched); resume it with: " +
                         QNFTPC_TOOL_PATH + " get --simulated"))
        << r.err;
    EXPECT_NE(std::string::npos, r.err.find(" --force -c\n")) << r.err;
  }
}

// A signal the tool was started with ignored stays ignored: the download
// goes on to the end.
TEST(ToolSimulated, IgnoredSignalStaysIgnored) {
  std::string out = tmp_dir() + "/ignored.mkv";
  unlink(out.c_str());
  run_opts o;
  o.interrupt_at = out + ".part";
  o.ignored_sig = SIGINT;
  run_result r =
      run_tool({"get", "--simulated", "/Movies/Summer Trip (2019).mkv",
                "--range", "0-40000000", "-o", out},
               o);
  ASSERT_EQ(0, r.status) << where(r);
  struct stat st;
  ASSERT_EQ(0, stat(out.c_str(), &st));
  EXPECT_EQ(40000001, st.st_size);
  EXPECT_FALSE(exists(out + ".part"));
}

// -c continues a .part, or a partial file of the target's name, with a
// ranged read from its length: the result is byte for byte the file.
TEST(ToolSimulated, ContinueProducesTheSameBytes) {
  const char *k_file = "/Music/The Quiet Harbour/cover.jpg";  // 412331 bytes
  const int32_t k_size = 412331;
  const std::string whole = expected_bytes(k_file, 0, k_size);
  const struct {
    const char *what;
    size_t part;    // bytes in NAME.part, npos: no .part
    size_t target;  // bytes in NAME, npos: no NAME
    int status;
    int64_t from;
  } k_cases[] = {
      {"part", 100000, std::string::npos, 0, 100000},
      {"empty part", 0, std::string::npos, 0, 0},
      {"part complete", size_t(k_size), std::string::npos, 0, k_size},
      {"partial target", std::string::npos, 4096, 0, 4096},
      // -c replaces no file without --force, even with a .part to go on.
      {"part beside an old target", 1, 9, 2, -1},
      {"nothing yet", std::string::npos, std::string::npos, 0, 0},
      {"part too long", size_t(k_size) + 1, std::string::npos, 3, -1},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.what);
    std::string out = tmp_dir() + "/resumed.jpg";
    unlink(out.c_str());
    unlink((out + ".part").c_str());
    std::string part_bytes =
        c.part == std::string::npos
            ? ""
            : (c.part > whole.size() ? whole + "x" : whole.substr(0, c.part));
    if (c.part != std::string::npos) {
      ASSERT_TRUE(qnftpc_test::write_file(out + ".part", part_bytes));
    }
    if (c.target != std::string::npos) {
      ASSERT_TRUE(qnftpc_test::write_file(out, whole.substr(0, c.target)));
    }
    run_result r = run_tool({"get", "--simulated", k_file, "-o", out, "-c"});
    ASSERT_EQ(c.status, r.status) << where(r);
    if (c.status != 0) {
      EXPECT_NE(std::string::npos,
                r.err.find(c.status == 2 ? "already exists: -c would replace"
                                         : "more than the 412331"))
          << r.err;
      EXPECT_EQ(part_bytes, slurp(out + ".part"));  // left as it was
      if (c.target != std::string::npos) {
        EXPECT_EQ(whole.substr(0, c.target), slurp(out));
      }
      continue;
    }
    EXPECT_TRUE(whole == slurp(out)) << slurp(out).size();
    EXPECT_FALSE(exists(out + ".part"));
    EXPECT_NE(std::string::npos,
              r.out.find("\"from\":" + std::to_string(c.from) + ","))
        << r.out;
  }
}

// -c appends only to bytes shown to continue the server's file: what is
// recorded beside the .part (path, size, modification time) must still be
// the server's, and the last bytes before the offset must be its bytes
// there. Anything else is refused with everything kept as it was, and the
// message says how to start over.
TEST(ToolSimulated, ContinueRefusesWhatDoesNotContinueTheFile) {
  const char *k_file = "/Music/The Quiet Harbour/cover.jpg";  // 412331 bytes
  const int32_t k_size = 412331;
  const std::string whole = expected_bytes(k_file, 0, k_size);
  std::string out = tmp_dir() + "/refused.jpg";
  std::string part = out + ".part", info = part + ".info";
  // A real record, as an interrupted get leaves it.
  std::string rec;
  {
    unlink(out.c_str());
    unlink(part.c_str());
    unlink(info.c_str());
    run_opts o;
    o.interrupt_at = part;
    run_result r = run_tool(
        {"get", "--simulated", "/Movies/Summer Trip (2019).mkv", "-o", out}, o);
    ASSERT_EQ(SIGINT, r.signal) << where(r);
    rec = slurp(info);
    ASSERT_NE(std::string::npos, rec.find("\"size\":1468006400")) << rec;
  }
  auto retarget = [&](const std::string &key, const std::string &value) {
    // The movie's record, pointed at the cover: only key differs.
    std::string r = rec;
    auto set = [&](const std::string &k, const std::string &v) {
      size_t at = r.find("\"" + k + "\":");
      size_t from = at + k.size() + 3;
      size_t to = r.find_first_of(",}", from);
      r.replace(from, to - from, v);
    };
    set("path", "\"/Music/The Quiet Harbour/cover.jpg\"");
    set("size", std::to_string(k_size));
    set("mtime_unix", "1708992000");  // as the simulated listing shows it
    if (!key.empty()) set(key, value);
    return r;
  };
  std::string flipped = whole.substr(0, 200000);
  flipped[199999] = char(flipped[199999] ^ 1);
  const std::string npos = "\x01";  // no such file
  const struct {
    const char *what;
    std::string target, part, info;
    std::vector<std::string> extra;
    const char *says;
  } k_cases[] = {
      {"an unrelated file of the name",
       "notes\n",
       npos,
       npos,
       {},
       "its last 6 bytes (before offset 6) are not the server's bytes there"},
      {"an empty file of the name", "", npos, npos, {}, "is empty"},
      {"a .part whose last byte differs",
       npos,
       flipped,
       npos,
       {},
       "its last 65536 bytes (before offset 200000) are not the server's"},
      {"a record of another size",
       npos,
       whole.substr(0, 5000),
       retarget("size", "412332"),
       {},
       "the size was 412332 bytes, now 412331"},
      {"a record of another time",
       npos,
       whole.substr(0, 5000),
       retarget("mtime_unix", "1708992060"),
       {},
       "the modification time was 2024-02-27 00:01:00 UTC, now 2024-02-27 "
       "00:00:00 UTC"},
      {"a record of another file",
       npos,
       whole.substr(0, 5000),
       retarget("path", "\"/Music/Road Songs.mp3\""),
       {},
       "it was started from /Music/Road Songs.mp3"},
      {"a record of a --range download",
       npos,
       whole.substr(0, 5000),
       retarget("from", "1000"),
       {},
       "it holds a --range download"},
      {"a record that cannot be read",
       npos,
       whole.substr(0, 5000),
       "{\"size\":",
       {},
       ".info cannot be read"},
      {"the partial beside a file, with --force too",
       "old",
       flipped,
       npos,
       {"--force"},
       "are not the server's bytes there"},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.what);
    for (const auto &[f, bytes] :
         {std::pair{out, c.target}, std::pair{part, c.part},
          std::pair{info, c.info}}) {
      unlink(f.c_str());
      if (bytes != npos) {
        ASSERT_TRUE(qnftpc_test::write_file(f, bytes));
      }
    }
    std::vector<std::string> args = {"get", "--simulated", k_file,
                                     "-o",  out,           "-c"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    run_result r = run_tool(args);
    EXPECT_EQ(3, r.status) << where(r);
    EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
    EXPECT_NE(std::string::npos,
              r.err.find(std::string("To start over: ") + QNFTPC_TOOL_PATH +
                         " get --simulated"))
        << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("-c --force")) << r.err;
    for (const auto &[f, bytes] :
         {std::pair{out, c.target}, std::pair{part, c.part},
          std::pair{info, c.info}}) {
      if (bytes == npos) {
        EXPECT_FALSE(exists(f)) << f;
      } else {
        EXPECT_TRUE(bytes == slurp(f)) << f;
      }
    }
  }

  // The same record with the server's own values resumes; the record goes
  // with the .part once the file is complete, and the file has the
  // server's modification time.
  for (const char *f : {out.c_str(), part.c_str(), info.c_str()}) unlink(f);
  ASSERT_TRUE(qnftpc_test::write_file(part, whole.substr(0, 5000)));
  ASSERT_TRUE(qnftpc_test::write_file(info, retarget("", "")));
  // However the path is spelt.
  run_result r =
      run_tool({"get", "--simulated", "/Music//The Quiet Harbour/./cover.jpg",
                "-o", out, "-c"});
  ASSERT_EQ(0, r.status) << where(r);
  EXPECT_TRUE(whole == slurp(out));
  EXPECT_FALSE(exists(part));
  EXPECT_FALSE(exists(info));
  struct stat st;
  ASSERT_EQ(0, stat(out.c_str(), &st));
  EXPECT_EQ(1708992000, st.st_mtime);
  EXPECT_NE(std::string::npos, r.out.find("\"mtime_unix\":1708992000"));
  // A complete file of the name is not replaced: nothing to do.
  r = run_tool({"get", "--simulated", k_file, "-o", out, "-c"});
  ASSERT_EQ(0, r.status) << where(r);
  EXPECT_NE(std::string::npos, r.err.find("is already complete")) << r.err;
  EXPECT_FALSE(exists(part));
  // A .part left by an earlier get is neither truncated nor resumed without
  // being asked; --force starts over.
  unlink(out.c_str());
  ASSERT_TRUE(qnftpc_test::write_file(part, "left over"));
  r = run_tool(
      {"get", "--simulated", k_file, "-o", tmp_dir() + "/refused.jpg"});
  EXPECT_EQ(2, r.status) << where(r);
  EXPECT_NE(std::string::npos,
            r.err.find("refused.jpg.part is there, from an earlier download: "
                       "-c resumes it"))
      << r.err;
  EXPECT_EQ("left over", slurp(part));
  r = run_tool({"get", "--simulated", k_file, "-o", out, "--force"});
  ASSERT_EQ(0, r.status) << where(r);
  EXPECT_TRUE(whole == slurp(out));
  EXPECT_FALSE(exists(part));
  // An empty .part without a record (a get stopped before its first byte)
  // holds nothing to keep.
  unlink(out.c_str());
  ASSERT_TRUE(qnftpc_test::write_file(part, ""));
  r = run_tool({"get", "--simulated", k_file, "-o", out});
  ASSERT_EQ(0, r.status) << where(r);
  EXPECT_TRUE(whole == slurp(out));
  // A range that does not fit with -c is not suggested with it.
  r = run_tool({"get", "--simulated", k_file, "-o", out, "--range", "0-9"});
  EXPECT_EQ(2, r.status) << where(r);
  EXPECT_EQ(std::string::npos, r.err.find("-c")) << r.err;
  unlink(part.c_str());
}

// A failure says what the path is, then the library's message as it is.
TEST(ToolSimulated, NotFoundSaysWhatThePathIs) {
  const struct {
    std::vector<std::string> args;
    const char *says;
  } k_cases[] = {
      {{"ls", "/Movies/Summer Trip (2019).srt"},
       "qnftpc: /Movies/Summer Trip (2019).srt is a file, not a folder (use "
       "get or cat) \xE2\x80\x94 CWD: 550 "},
      {{"ls", "Music/Road Songs.mp3"}, "is a file, not a folder"},
      {{"ls", "/Latest.mp3"}, "is a file, not a folder"},  // link to a file
      {{"get", "/Music"},
       "qnftpc: /Music is a folder, not a file (use ls) \xE2\x80\x94 SIZE: "
       "550 "},
      {{"cat", "/Music/The Quiet Harbour"}, "is a folder, not a file"},
      {{"url", "/Photos"}, "is a folder, not a file"},
      {{"get", "/Music/*.mp3"},
       "/Music/*.mp3 names no file: * and ? are not expanded"},
      {{"get", "/Photos/IMG_000?.jpg"}, "are not expanded"},
      {{"get", "/Music/Gone.mp3"},
       "no file /Music/Gone.mp3 (nothing by that name is listed in /Music"},
      {{"ls", "/Old.mp3"}, "a link that points nowhere is not listed"},
      {{"ls", "/nope/deeper"},
       "no folder /nope, so no /nope/deeper \xE2\x80\x94 CWD: 550"},
      {{"get", "/nope/a.mp3"}, "no folder /nope, so no /nope/a.mp3"},
      // Raw GBK bytes in the word: named as the listing would show them.
      {{"get", "/Music/\xD6\xD0\xCE\xC4.mp3"},
       "no file /Music/\xE4\xB8\xAD\xE6\x96\x87.mp3 (nothing by that"},
      // With the server named, a word with @ or :digits is a path.
      {{"get", "me@home.mp3"}, "no file /me@home.mp3"},
      {{"ls", "notes:2024"}, "no folder /notes:2024"},
  };
  for (const auto &c : k_cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin() + 1, "--simulated");
    SCOPED_TRACE(label(args));
    run_result r = run_tool(args);
    EXPECT_EQ(12, r.status) << where(r);
    EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
  }
}

TEST(ToolSimulated, WrongPasswordIsAnAuthFailureAndNeverShown) {
  const char *k_wrong = "Wrong-Secret-4417";
  run_opts o;
  o.env = {{"QNFTPC_PASSWORD", k_wrong}};
  run_result r = run_tool({"ls", "--simulated", "--user", k_fake_user}, o);
  EXPECT_EQ(11, r.status) << where(r);
  EXPECT_EQ("", r.out);
  EXPECT_NE(std::string::npos, r.err.find("530")) << r.err;
  EXPECT_NE(std::string::npos,
            r.err.find("the refused login: fakeuser on the simulated server, "
                       "the password from $QNFTPC_PASSWORD"))
      << r.err;
  EXPECT_EQ(std::string::npos, r.err.find(k_wrong));

  // A user and password with JSON's special characters still make valid
  // settings: the login itself is what fails.
  o.env = {{"QNFTPC_PASSWORD", "p\"w\\x"}};
  r = run_tool({"validate", "--simulated", "--user", "we\"ird\\name"}, o);
  EXPECT_EQ(11, r.status) << where(r);

  // The right one, from a file whose line ends in CR LF.
  std::string pf =
      write_tmp("pass.txt", std::string(k_fake_pass) + "\r\nignored\n");
  r = run_tool(
      {"session", "--simulated", "--user", k_fake_user, "--password-file", pf});
  ASSERT_EQ(0, r.status) << where(r);
  EXPECT_NE(std::string::npos, r.out.find("\"user\":\"fakeuser\""));
}

// Each source wins over every later one: the winner alone holds the right
// password, so a login that works proves which one was taken.
TEST(ToolSimulated, PasswordSourcesAreTakenInTheirOrder) {
  const std::string right = k_fake_pass, wrong = "Not-This-One-3";
  std::string home = tmp_dir() + "/home_order";
  mkdir(home.c_str(), 0700);
  std::string netrc = home + "/.netrc";
  const struct {
    const char *what;
    const char *file;   // --password-file contents, nullptr: none
    const char *netrc;  // ~/.netrc password, nullptr: no .netrc entry
    bool use_netrc;     // --netrc given
    const char *env;    // QNFTPC_PASSWORD, nullptr: unset
    int status;
  } k_cases[] = {
      {"file over netrc and env", "R", "W", true, "W", 0},
      {"a wrong file is not retried", "W", "R", true, "R", 11},
      {"netrc over env", nullptr, "R", true, "W", 0},
      {"a wrong netrc is not retried", nullptr, "W", true, "R", 11},
      {"netrc only with --netrc", nullptr, "W", false, "R", 0},
      {"no netrc entry: env", nullptr, nullptr, true, "R", 0},
      {"env alone", nullptr, nullptr, false, "R", 0},
      {"nothing: no prompt without a terminal", nullptr, nullptr, false,
       nullptr, 2},
  };
  auto pick = [&](const char *c) { return *c == 'R' ? right : wrong; };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.what);
    unlink(netrc.c_str());
    if (c.netrc) {
      ASSERT_TRUE(qnftpc_test::write_file(
          netrc,
          "machine other.example login x password y\n"
          "machine 192.0.2.21 login fakeuser password " +
              pick(c.netrc) + "\n"));
      chmod(netrc.c_str(), 0600);
    }
    std::vector<std::string> args = {"session", "--simulated", "--user",
                                     k_fake_user};
    if (c.file)
      args.insert(args.end(), {"--password-file",
                               write_tmp("order_pw.txt", pick(c.file) + "\n")});
    if (c.use_netrc) args.push_back("--netrc");
    run_opts o;
    o.env = {{"HOME", home}};
    if (c.env) o.env.push_back({"QNFTPC_PASSWORD", pick(c.env)});
    run_result r = run_tool(args, o);
    EXPECT_EQ(c.status, r.status) << where(r);
    EXPECT_EQ(std::string::npos, r.err.find(right));
    EXPECT_EQ(std::string::npos, r.err.find(wrong));
  }
}

TEST(ToolSimulated, EmptyPasswordFileIsRefusedUnlessAnonymous) {
  std::string empty = write_tmp("empty_pw.txt", "");
  run_result r = run_tool({"session", "--simulated", "--user", k_fake_user,
                           "--password-file", empty});
  EXPECT_EQ(2, r.status) << where(r);
  EXPECT_NE(std::string::npos,
            r.err.find("password file " + empty + " is empty"))
      << r.err;
  r = run_tool({"session", "--simulated", "--password-file", empty});
  EXPECT_EQ(0, r.status) << where(r);
  EXPECT_NE(std::string::npos, r.out.find("\"user\":\"anonymous\"")) << r.out;
}

// ~/.netrc holds passwords: one that other users may read is refused, as
// ftp(1) refuses it; a private one gives the login and the password.
TEST(ToolSimulated, NetrcMustBePrivateAndGivesLoginAndPassword) {
  std::string home = tmp_dir() + "/home_netrc";
  mkdir(home.c_str(), 0700);
  std::string netrc = home + "/.netrc";
  ASSERT_TRUE(qnftpc_test::write_file(
      netrc,
      "# a comment is a token too, but no keyword\n"
      "machine 192.0.2.21\n  login fakeuser\n  password \"" +
          std::string(k_fake_pass) +
          "\"\nmacdef init\ncd /pub\n\ndefault login anonymous "
          "password guest\n"));
  run_opts o;
  o.env = {{"HOME", home}};
  const struct {
    mode_t mode;
    int status;
  } k_modes[] = {
      {0644, 2}, {0640, 2}, {0604, 2}, {0620, 2}, {0600, 0}, {0400, 0},
  };
  for (const auto &m : k_modes) {
    SCOPED_TRACE(m.mode);
    chmod(netrc.c_str(), m.mode);
    run_result r = run_tool({"session", "--simulated", "--netrc"}, o);
    ASSERT_EQ(m.status, r.status) << where(r);
    if (m.status == 2) {
      EXPECT_NE(std::string::npos, r.err.find("chmod 600 " + netrc)) << r.err;
    } else {
      // The login came from .netrc as well.
      EXPECT_NE(std::string::npos, r.out.find("\"user\":\"fakeuser\""))
          << r.out;
    }
  }
  // Without --netrc the file is not read at all, whatever its mode.
  chmod(netrc.c_str(), 0644);
  EXPECT_EQ(0, run_tool({"session", "--simulated"}, o).status);
  // --netrc with no entry for the server is no anonymous login.
  ASSERT_TRUE(qnftpc_test::write_file(
      netrc, "machine elsewhere.example login bob password secret-9\n"));
  chmod(netrc.c_str(), 0600);
  run_result r = run_tool({"session", "--simulated", "--netrc"}, o);
  EXPECT_EQ(2, r.status) << where(r);
  EXPECT_NE(std::string::npos,
            r.err.find("--netrc: ~/.netrc has no entry for 192.0.2.21"))
      << r.err;
  EXPECT_EQ("", r.out);
}

// Every file that holds a password must be private, as ~/.netrc must.
TEST(ToolSimulated, FilesHoldingAPasswordMustBePrivate) {
  std::string pf = write_tmp("mode_pass.txt", std::string(k_fake_pass) + "\n");
  // Nothing listens on port 1: a file that passes reaches the connection.
  std::string with =
      write_tmp("mode_with.json",
                "{\"HostName\":\"127.0.0.1\",\"ServerPort\":\"1\",\"UserName\":"
                "\"u\",\"Password\":\"secret-7\"}");
  std::string without = write_tmp(
      "mode_without.json", "{\"HostName\":\"127.0.0.1\",\"ServerPort\":\"1\"}");
  const struct {
    std::string file;
    mode_t mode;
    std::vector<std::string> args;
    int status;
  } k_cases[] = {
      {pf,
       0644,
       {"session", "--simulated", "--user", k_fake_user, "--password-file", pf},
       2},
      {pf,
       0640,
       {"session", "--simulated", "--user", k_fake_user, "--password-file", pf},
       2},
      {pf,
       0600,
       {"session", "--simulated", "--user", k_fake_user, "--password-file", pf},
       0},
      {with, 0644, {"validate", "--settings", with}, 2},
      {with, 0600, {"validate", "--settings", with}, 14},
      {without, 0644, {"validate", "--settings", without}, 14},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(label(c.args) + std::to_string(c.mode));
    ASSERT_EQ(0, chmod(c.file.c_str(), c.mode));
    run_result r = run_tool(c.args);
    EXPECT_EQ(c.status, r.status) << where(r);
    if (c.status == 2) {
      EXPECT_NE(std::string::npos, r.err.find("chmod 600 " + c.file)) << r.err;
    }
  }
}

TEST(ToolSimulated, PasswordNeverPrintedOrTraced) {
  std::string pf = write_tmp("pass2.txt", std::string(k_fake_pass) + "\n");
  const std::vector<std::vector<std::string>> k_runs = {
      {"validate"},
      {"ls", "--human"},
      {"url", "/Music/Road Songs.mp3"},
      {"cat", "/Music/Road Songs.mp3", "--range", "0-9"},
      {"session"},
      {"url", "/nope"},
  };
  for (const auto &args : k_runs) {
    for (bool via_file : {false, true}) {
      std::vector<std::string> a = args;
      a.insert(a.end(), {"--simulated", "--user", k_fake_user, "--trace"});
      run_opts o;
      if (via_file)
        a.insert(a.end(), {"--password-file", pf});
      else
        o.env = {{"QNFTPC_PASSWORD", k_fake_pass}};
      SCOPED_TRACE(a[0] + (via_file ? " (file)" : " (env)"));
      run_result r = run_tool(a, o);
      bool missing = args.size() > 1 && args[1] == "/nope";
      EXPECT_EQ(missing ? 12 : 0, r.status) << where(r);
      EXPECT_NE(std::string::npos, r.err.find("PASS ***")) << r.err;  // traced
      EXPECT_EQ(std::string::npos, r.out.find(k_fake_pass));
      EXPECT_EQ(std::string::npos, r.err.find(k_fake_pass));
    }
  }
  // A password on the command line is refused without repeating it.
  for (const auto &args : std::vector<std::vector<std::string>>{
           {"ls", "--password", "Cmdline-Secret-1"},
           {"ls", "--password=Cmdline-Secret-1"},
           {"ls", "-p", "Cmdline-Secret-1"},
           {"ls", "ftp://bob:Cmdline-Secret-1@127.0.0.1:1/"}}) {
    run_result r = run_tool(args);
    EXPECT_EQ(2, r.status) << where(r);
    EXPECT_EQ(std::string::npos, r.err.find("Cmdline-Secret-1")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("--password-file")) << r.err;
  }
}

TEST(ToolSimulated, PromptsOnTheTerminalWithoutEcho) {
  run_opts o;
  o.tty = true;
  o.typed = k_fake_pass;
  run_result r = run_tool({"session", "--simulated", "--user", k_fake_user}, o);
  ASSERT_EQ(0, r.status) << where(r);
  EXPECT_NE(std::string::npos, r.err.find("Password for fakeuser@")) << r.err;
  EXPECT_EQ(std::string::npos, r.err.find(k_fake_pass)) << r.err;  // no echo
  EXPECT_NE(std::string::npos, r.out.find("\"connected\":true"));

  // Without a terminal there is nobody to ask.
  r = run_tool({"ls", "--simulated", "--user", k_fake_user});
  EXPECT_EQ(2, r.status) << where(r);
  EXPECT_NE(std::string::npos, r.err.find("no password")) << r.err;
}

// The progress line never reaches the terminal's last column, so it never
// wraps: the least useful fields go first, then the name shrinks around an
// ellipsis, keeping its extension.
TEST(ToolProgress, LineDropsFieldsAndShortensTheNameToFit) {
  const std::string k_name = "Summer Trip (2019).mkv";
  const struct {
    size_t width;
    int64_t done, total;
    const char *rate;
    std::vector<const char *> has, lacks;
  } k_cases[] = {
      {200,
       12582912,
       40000001,
       "314572800",
       {"Summer Trip (2019).mkv  12.0 MiB / 38.1 MiB   31%", "300.0 MiB/s",
        "0:00 left"},
       {"\xE2\x80\xA6"}},
      {40,
       12582912,
       40000001,
       "314572800",
       {"\xE2\x80\xA6", ".mkv", "12.0 MiB", "31%", "MiB/s"},
       {" left", " / "}},
      {24,
       12582912,
       40000001,
       "314572800",
       {"12.0 MiB", ".mkv"},
       {"MiB/s", "%"}},
      {80,
       12582912,
       -1,
       "314572800",
       {k_name.c_str(), "300.0 MiB/s"},
       {"%", " left", " / "}},
      {8, 12582912, 40000001, "0", {}, {"Summer"}},
      {1, 12582912, 40000001, "0", {}, {"MiB"}},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.width);
    run_result r =
        run_tool({"__progress-line", k_name, std::to_string(c.done),
                  std::to_string(c.total), c.rate, std::to_string(c.width)});
    ASSERT_EQ(0, r.status) << where(r);
    ASSERT_FALSE(r.out.empty());
    std::string l = r.out.substr(0, r.out.size() - 1);
    EXPECT_LT(columns(l), std::max<size_t>(c.width, 1)) << "[" << l << "]";
    for (const char *h : c.has)
      EXPECT_NE(std::string::npos, l.find(h)) << h << " in [" << l << "]";
    for (const char *n : c.lacks)
      EXPECT_EQ(std::string::npos, l.find(n)) << n << " in [" << l << "]";
  }
}

// A real download redraws the line in place, never wider than the terminal,
// and a summary ends it. Nothing of it shows when stderr is no terminal or it
// is turned off. (How many lines get drawn depends on the speed.)
TEST(ToolSimulated, ProgressLineFitsTheTerminal) {
  const char *k_file = "/Movies/Summer Trip (2019).mkv";
  const char *k_range = "0-40000000";  // 38.1 MiB
  std::string out = tmp_dir() + "/progress.mkv";
  for (int cols : {40, 200}) {
    SCOPED_TRACE(cols);
    unlink(out.c_str());
    run_opts o;
    o.tty = true;
    o.cols = cols;
    run_result r = run_tool(
        {"get", "--simulated", k_file, "--range", k_range, "-o", out}, o);
    ASSERT_EQ(0, r.status) << where(r);
    std::string clean;  // without the erase-to-end-of-line sequences
    for (size_t i = 0; i < r.err.size(); i++) {
      if (r.err.compare(i, 3, "\033[K") == 0) {
        i += 2;
        continue;
      }
      clean.push_back(r.err[i]);
    }
    size_t drawn = 0;
    std::string last;
    for (size_t b = 0, e; b < clean.size(); b = e + 1) {
      e = clean.find_first_of("\r\n", b);
      if (e == std::string::npos) e = clean.size();
      std::string seg = clean.substr(b, e - b);
      if (seg.empty() || seg.rfind("qnftpc: ", 0) == 0) continue;
      EXPECT_LT(columns(seg), size_t(cols)) << "[" << seg << "]";
      drawn++;
      last = seg;
    }
    EXPECT_GE(drawn, 2u) << clean;  // at least one update and the summary
    EXPECT_NE(std::string::npos, last.find(" average")) << last;
    EXPECT_NE(std::string::npos, last.find("38.1 MiB")) << last;
    EXPECT_NE(std::string::npos, clean.find("\r")) << clean;  // in place
  }
  const std::vector<std::vector<std::string>> k_silent = {
      {"--no-progress"}, {"-q"}, {"--quiet"}};
  for (const auto &extra : k_silent) {
    SCOPED_TRACE(extra[0]);
    unlink(out.c_str());
    run_opts o;
    o.tty = true;
    std::vector<std::string> args = {"get",   "--simulated", k_file, "--range",
                                     k_range, "-o",          out};
    args.insert(args.end(), extra.begin(), extra.end());
    run_result r = run_tool(args, o);
    ASSERT_EQ(0, r.status) << where(r);
    EXPECT_EQ(std::string::npos, r.err.find("MiB")) << r.err;
  }
  unlink(out.c_str());
  run_result r =
      run_tool({"get", "--simulated", k_file, "--range", k_range, "-o", out});
  ASSERT_EQ(0, r.status) << where(r);  // stderr is a pipe
  EXPECT_EQ(std::string::npos, r.err.find("MiB")) << r.err;
  EXPECT_TRUE(expected_bytes(k_file, 0, 40000001) == slurp(out));
}

TEST(ToolSimulated, BadSettingsFileShowsTheLibrarysVerdict) {
  const struct {
    const char *json;
    const char *message;
  } k_cases[] = {
      {"{", "settings are not a JSON object"},
      {"{\"HostName\":\"\"}", "HostName is empty"},
      {"{\"HostName\":\"127.0.0.1\",\"ServerPort\":\"65535\"}",
       "ServerPort \"65535\" is not 1..65534"},
      {"{\"HostName\":\"127.0.0.1\",\"FtpEncryption\":\"implicit\"}",
       "FtpEncryption must be"},
  };
  std::string f = tmp_dir() + "/settings.json";
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.json);
    ASSERT_TRUE(qnftpc_test::write_file(f, c.json));
    // The handler operations and the flat session API give the same answer.
    for (const char *cmd : {"ls", "validate", "session"}) {
      run_result r = run_tool({cmd, "--settings", f});
      EXPECT_EQ(18, r.status) << cmd << ": " << where(r);
      EXPECT_NE(std::string::npos, r.err.find(c.message))
          << cmd << ": " << r.err;
    }
    run_result r = run_tool({"get", "/x", "--settings", f});
    EXPECT_EQ(18, r.status) << where(r);
  }
  EXPECT_EQ(2,
            run_tool({"ls", "--settings", tmp_dir() + "/absent.json"}).status);
  EXPECT_EQ(2, run_tool({"ls", "--settings", f, "--host", "h"}).status);
}

// Names a path could confuse, in one folder: a backslash beside the folder
// a separator would make of it, and a name holding U+EF81 beside one
// holding the byte 0x81 that U+EF81 stands for in a path.
struct odd_name {
  std::string raw;    // in the folder
  std::string shown;  // as ls shows it
  // Fetched by the "path" ls gives, and by the name it shows; false: that
  // word names two files and is refused rather than one of them picked.
  bool by_path, by_shown;
};
const odd_name k_odd_names[] = {
    {"a\\b.txt", "a\\b.txt", true, true},
    {"a/b.txt", "a/b.txt", true, true},
    {"AC\\DC.flac", "AC\\DC.flac", true, true},
    // The raw name's path is the other's shown name.
    {"x\x81.txt", "x\xEF\xBF\xBD.txt", false, true},
    {"x\xEE\xBE\x81.txt", "x\xEE\xBE\x81.txt", true, false},
};

// get fetches every odd name of folder (on the server that server names to
// run) by the path ls gives and by the name it shows, each time the file's
// own bytes (bytes(raw name, length)), or refuses a word naming two files.
void odd_names_open_their_own_files(
    const std::string &folder, const std::vector<std::string> &server,
    const std::function<run_result(const std::vector<std::string> &)> &run,
    const std::function<std::string(const std::string &, size_t)> &bytes) {
  auto with = [&](const char *cmd, std::vector<std::string> rest) {
    std::vector<std::string> a = {cmd};
    a.insert(a.end(), server.begin(), server.end());
    a.insert(a.end(), rest.begin(), rest.end());
    return a;
  };
  const std::string out = tmp_dir() + "/odd_name.bin";
  for (const odd_name &c : k_odd_names) {
    SCOPED_TRACE(testing::PrintToString(c.raw));
    const size_t slash = c.raw.rfind('/');
    const std::string parent =
        folder +
        (slash == std::string::npos ? "" : "/" + c.raw.substr(0, slash));
    const std::string base = c.raw.substr(slash + 1);
    run_result l = run(with("ls", {parent}));
    ASSERT_EQ(0, l.status) << where(l);
    const std::string path =
        json_listing(l.out).path_of_raw(parent.substr(1) + "/" + base);
    ASSERT_FALSE(path.empty()) << l.out;
    run_result h = run(with("ls", {parent, "--human"}));
    EXPECT_NE(std::string::npos,
              h.out.find(c.shown.substr(c.shown.rfind('/') + 1)))
        << h.out;
    for (const auto &[word, opens] :
         {std::pair{path, c.by_path},
          std::pair{folder + "/" + c.shown, c.by_shown}}) {
      SCOPED_TRACE(testing::PrintToString(word));
      unlink(out.c_str());
      run_result r = run(with("get", {word, "-o", out}));
      if (opens) {
        ASSERT_EQ(0, r.status) << where(r);
        std::string got = slurp(out);
        EXPECT_FALSE(got.empty());
        EXPECT_TRUE(got == bytes(c.raw, got.size())) << "another file's bytes";
      } else {
        EXPECT_EQ(12, r.status) << where(r);
        EXPECT_NE(std::string::npos, r.err.find("names two files")) << r.err;
        EXPECT_FALSE(exists(out));
      }
    }
  }
}

TEST(ToolSimulated, EveryOddNameOpensItsOwnFile) {
  odd_names_open_their_own_files(
      "/Odd names", {"--simulated"},
      [](const std::vector<std::string> &a) { return run_tool(a); },
      [](const std::string &raw, size_t n) {
        return expected_bytes(("/Odd names/" + raw).c_str(), 0, int32_t(n));
      });
}

TEST(ToolSimulated, DemoRunsEveryStep) {
  run_result r = run_tool({"demo"});
  ASSERT_EQ(0, r.status) << where(r);
  for (const char *s :
       {"[1/6] validate", "[2/6] list /", "Movies/",
        "Latest.mp3 -> Music/Road Songs.mp3", "%2FMusic/%D6%D0%CE%C4%B8%E8.mp3",
        "identical to the server's file", "{\"connected\":true",
        "demo: every step worked"})
    EXPECT_NE(std::string::npos, r.out.find(s)) << s << "\n" << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("FAILED"));
}

// ---- a server that accepts and never answers ----

// A listener on loopback whose connections the kernel completes but
// nobody serves: the greeting never comes.
struct silent_listener {
  int fd = -1;
  int port = 0;
  silent_listener() {
    fd = qnftpc_test::listen_loopback(&port, INADDR_LOOPBACK, 8, SOCK_NONBLOCK);
    if (fd < 0) port = 0;
  }
  ~silent_listener() {
    if (fd >= 0) close(fd);
  }
  // Whether anyone connected since the last call.
  bool connected() {
    int c = accept(fd, nullptr, nullptr);
    if (c < 0) return false;
    close(c);
    while ((c = accept(fd, nullptr, nullptr)) >= 0) close(c);
    return true;
  }
};

TEST(ToolSilentServer, TimeoutOptionsReachTheLibrary) {
  silent_listener l;
  ASSERT_GT(l.port, 0);
  std::string url = "ftp://127.0.0.1:" + std::to_string(l.port) + "/";
  // The default would wait 30 s for the greeting; the option makes it 0.3.
  for (const auto &args : std::vector<std::vector<std::string>>{
           {"ls", url, "--timeout", "0.3"},
           {"get", url, "x.bin", "--timeout=0.3"},
           {"validate", url, "--timeout", "1", "--connect-timeout", "2"}}) {
    SCOPED_TRACE(label(args));
    run_result r = run_tool(args);
    EXPECT_EQ(14, r.status) << where(r);
    EXPECT_TRUE(l.connected());
  }
  // --connect-timeout alone covers the wait for the greeting too, and the
  // message says what was waited for, and where.
  for (const char *cmd : {"ls", "get", "validate", "session"}) {
    SCOPED_TRACE(cmd);
    std::vector<std::string> args = {cmd, url, "--connect-timeout", "0.4"};
    if (std::string(cmd) == "get") args.push_back("x.bin");
    run_result r = run_tool(args);
    EXPECT_EQ(14, r.status) << where(r);
    EXPECT_NE(std::string::npos,
              r.err.find("no answer within 0.4 s while connecting and "
                         "logging in to 127.0.0.1:" +
                         std::to_string(l.port) +
                         " \xE2\x80\x94 timed out waiting for the server"))
        << r.err;
  }
}

// An IPv6 address is written with its brackets wherever a port follows.
// A URL may name one without them, as HostName may, and then gives no port.
TEST(ToolSilentServer, Ipv6AddressesKeepTheirBrackets) {
  for (const auto &args : std::vector<std::vector<std::string>>{
           {"ls", "ftp://[::1]:1/"},
           {"get", "ftp://[::1]:1/x.bin"},
           {"ls", "--host", "::1", "--port", "1"},
           {"ls", "ftp://::1/", "--port", "1"},
           {"get", "ftp://::1/x.bin", "--port", "1"}}) {
    SCOPED_TRACE(label(args));
    run_result r = run_tool(args);
    EXPECT_EQ(14, r.status) << where(r);
    EXPECT_NE(std::string::npos, r.err.find("[::1]:1")) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find(" ::1:1")) << r.err;
  }
}

// Without the TLS companion there is no TLS: a clear error before any
// connection, so no password can go out in the clear.
TEST(ToolSilentServer, TlsWithoutTheCompanionFailsBeforeConnecting) {
  silent_listener l;
  ASSERT_GT(l.port, 0);
  std::string url = "ftp://bob@127.0.0.1:" + std::to_string(l.port) + "/";
  std::string pf = write_tmp("tls_pw.txt", "Tls-Secret-88\n");
  std::vector<std::vector<std::string>> runs = {
      {"ls", url, "--tls", "--tls-lib", "/nonexistent/libqnftpc-tls.so",
       "--password-file", pf},
      {"cert", url, "--tls-lib", "/nonexistent/libqnftpc-tls.so"},
  };
#ifndef QNFTPC_TLS_LIB_PATH
  // Beside the core library, where it is looked for by default.
  runs.push_back({"get", url, "a.bin", "--tls", "--password-file", pf});
#endif
  for (const auto &args : runs) {
    SCOPED_TRACE(label(args));
    run_result r = run_tool(args);
    EXPECT_EQ(1, r.status) << where(r);
    EXPECT_NE(std::string::npos, r.err.find("TLS companion library")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("--tls-lib")) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("Tls-Secret-88"));
    EXPECT_FALSE(l.connected());
  }
}

// ---- a stand-in TLS companion ----

// One FTP conversation on loopback, scripted: a greeting, "234" for AUTH
// TLS and "500" for anything else; it keeps every line it received.
struct scripted_server {
  silent_listener l;
  std::thread t;
  std::string lines;
  void start() {
    t = std::thread([this] {
      struct pollfd p = {l.fd, POLLIN, 0};
      if (poll(&p, 1, 20000) != 1) return;
      int c = accept(l.fd, nullptr, nullptr);
      if (c < 0) return;
      auto say = [&](const char *m) {
        (void)!send(c, m, strlen(m), MSG_NOSIGNAL);
      };
      say("220 scripted\r\n");
      std::string in;
      char buf[1024];
      for (;;) {
        struct pollfd q = {c, POLLIN, 0};
        if (poll(&q, 1, 20000) != 1) break;
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, size_t(n));
        for (size_t e; (e = in.find("\r\n")) != std::string::npos;) {
          std::string line = in.substr(0, e);
          in.erase(0, e + 2);
          lines += line + "\n";
          say(line == "AUTH TLS" ? "234 go ahead\r\n" : "500 no\r\n");
        }
      }
      close(c);
    });
  }
  ~scripted_server() {
    if (t.joinable()) t.join();
  }
};

TEST(ToolFakeTls, TlsLoadsTheCompanionAndSendsNoPasswordWhenItFails) {
  std::string pf = write_tmp("fake_tls_pw.txt", "Fake-Tls-Secret-5\n");
  const struct {
    std::vector<std::string> extra;
    const char *says;
  } k_cases[] = {
      {{},
       "TLS handshake on the control connection: the fake companion has "
       "no TLS (sni \""},
      {{"--insecure"}, ", insecure)"},
      {{"--pin-sha256", "SHA256:" + std::string(64, 'a')}, "no TLS"},
  };
  for (const auto &c : k_cases) {
    scripted_server srv;
    ASSERT_GT(srv.l.port, 0);
    srv.start();
    std::vector<std::string> args = {
        "ls",
        "ftp://bob@127.0.0.1:" + std::to_string(srv.l.port) + "/",
        "--tls",
        "--tls-lib",
        QNFTPC_FAKE_TLS_LIB_PATH,
        "--password-file",
        pf};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    SCOPED_TRACE(label(args));
    run_result r = run_tool(args);
    srv.t.join();
    EXPECT_NE(0, r.status) << where(r);
    EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
    EXPECT_EQ("AUTH TLS\n", srv.lines);  // no USER, no PASS
    bool insecure = !c.extra.empty() && c.extra[0] == "--insecure";
    EXPECT_EQ(insecure, r.err.find("NOT checked") != std::string::npos)
        << r.err;
  }
  run_result r = run_tool({"ls", "ftp://127.0.0.1:1/", "--tls", "--tls-lib",
                           QNFTPC_FAKE_TLS_LIB_PATH, "--ca-file",
                           tmp_dir() + "/absent-ca.pem"});
  EXPECT_EQ(18, r.status) << where(r);
  EXPECT_NE(std::string::npos, r.err.find("--tls: cannot read the CA file"))
      << r.err;
}

TEST(ToolFakeTls, CertPrintsTheCertificateAndHowToPinIt) {
  const std::string pin =
      "SHA256:00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  run_result r = run_tool(
      {"cert", "ftp://127.0.0.1:2121", "--tls-lib", QNFTPC_FAKE_TLS_LIB_PATH});
  ASSERT_EQ(0, r.status) << where(r);
  EXPECT_EQ(0u, r.out.find("{\"subject\":\"CN=fake\",")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\"verified\":false")) << r.out;
  EXPECT_NE(std::string::npos, r.err.find("--pin-sha256 " + pin)) << r.err;

  r = run_tool({"cert", "ftp://127.0.0.1:2121", "--human", "--tls-lib",
                QNFTPC_FAKE_TLS_LIB_PATH, "--pin-sha256", pin});
  ASSERT_EQ(0, r.status) << where(r);
  EXPECT_NE(std::string::npos,
            r.out.find("names         127.0.0.1, fake.example"))
      << r.out;
  EXPECT_NE(std::string::npos, r.out.find("verified      yes")) << r.out;
  EXPECT_EQ("", r.err);

  r = run_tool(
      {"cert", "ftp://127.0.0.1:1", "--tls-lib", QNFTPC_FAKE_TLS_LIB_PATH});
  EXPECT_EQ(14, r.status) << where(r);
  EXPECT_NE(std::string::npos, r.err.find("cannot connect to 127.0.0.1:1"));
  EXPECT_EQ("", r.out);
}

// ---- vsftpd on loopback ----

class ToolVsftpd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fx_ = new qnftpc_test::std_fixture;
    srv_ = new qnftpc_test::ftpd_server;
    err_ = qnftpc_test::make_std_fixture(fx_);
    if (err_.empty()) err_ = srv_->start(qnftpc_test::ftpd::vsftpd, fx_->dir);
  }
  static void TearDownTestSuite() {
    delete srv_;
    if (fx_) qnftpc_test::remove_tree(fx_->dir);
    delete fx_;
    srv_ = nullptr;
    fx_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ("", err_);
    pass_file_ = write_tmp("vsftpd_pass.txt", qnftpc_test::k_real_pass);
  }
  std::string url(const std::string &path = "") const {
    return "ftp://" + std::string(qnftpc_test::k_real_user) +
           "@127.0.0.1:" + std::to_string(srv_->port()) + path;
  }
  run_result tool(std::vector<std::string> args, const run_opts &o = {}) const {
    args.insert(args.end(), {"--password-file", pass_file_});
    run_result r = run_tool(args, o);
    EXPECT_EQ(std::string::npos, r.out.find(qnftpc_test::k_real_pass));
    EXPECT_EQ(std::string::npos, r.err.find(qnftpc_test::k_real_pass));
    EXPECT_EQ(std::string::npos, r.err.find("simulated"));
    return r;
  }

  static qnftpc_test::std_fixture *fx_;
  static qnftpc_test::ftpd_server *srv_;
  static std::string err_;
  std::string pass_file_;
};

qnftpc_test::std_fixture *ToolVsftpd::fx_ = nullptr;
qnftpc_test::ftpd_server *ToolVsftpd::srv_ = nullptr;
std::string ToolVsftpd::err_;

TEST_F(ToolVsftpd, ListsValidatesAndShowsTheSession) {
  run_result r = tool({"ls", url()});
  ASSERT_EQ(0, r.status) << where(r);
  EXPECT_NE(
      std::string::npos,
      r.out.find(
          "\"name\":\"small.bin\",\"path\":\"/small.bin\",\"folder\":false,"
          "\"kind\":\"file\",\"size\":4099"))
      << r.out;
  EXPECT_EQ(std::string::npos, r.out.find(".hidden"));

  r = tool({"ls", url("/sub"), "--human"});
  ASSERT_EQ(0, r.status) << where(r);
  EXPECT_NE(std::string::npos, r.out.find("inner.bin")) << r.out;

  r = tool({"validate", url()});
  EXPECT_EQ(0, r.status) << where(r);
  r = tool({"session", "--host", "127.0.0.1", "--port",
            std::to_string(srv_->port()), "--user", qnftpc_test::k_real_user});
  ASSERT_EQ(0, r.status) << where(r);
  EXPECT_NE(std::string::npos,
            r.out.find("\"connected\":true,\"host\":\"127.0.0.1\""));
  EXPECT_NE(std::string::npos, r.out.find("\"peer\":\"127.0.0.1\""));
}

TEST_F(ToolVsftpd, GetRangeMatchesTheFileOnDisk) {
  std::string disk = slurp(fx_->dir + "/" + qnftpc_test::k_fx_big);
  ASSERT_EQ(size_t(qnftpc_test::k_fx_big_size), disk.size());
  const struct {
    const char *range;
    size_t from, len;
  } k_cases[] = {
      {"1000000-1065535", 1000000, 65536},
      {"-100", disk.size() - 100, 100},
      {"0-", 0, disk.size()},  // the whole 12 MiB, in many reads
  };
  std::string out = tmp_dir() + "/big_range.bin";
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.range);
    run_result r = tool(
        {"get", url(), "big.bin", "--range", c.range, "-o", out, "--force"});
    ASSERT_EQ(0, r.status) << where(r);
    EXPECT_TRUE(disk.substr(c.from, c.len) == slurp(out));
  }
  // The URL itself names the file, percent-escapes and all.
  run_result r = tool({"cat", url("/%2Fwith%20space.txt")});
  ASSERT_EQ(0, r.status) << where(r);
  EXPECT_EQ(slurp(fx_->dir + "/" + qnftpc_test::k_fx_spaced), r.out);
}

// A download stopped part way (here: a .part cut at an odd length) ends
// byte for byte the file on the server.
TEST_F(ToolVsftpd, ContinueEndsWithTheServersFile) {
  std::string disk = slurp(fx_->dir + "/" + qnftpc_test::k_fx_big);
  std::string out = tmp_dir() + "/vs_resumed.bin";
  for (size_t cut : {size_t(0), size_t(1), size_t(5000001), disk.size()}) {
    SCOPED_TRACE(cut);
    unlink(out.c_str());
    ASSERT_TRUE(qnftpc_test::write_file(out + ".part", disk.substr(0, cut)));
    run_result r = tool({"get", url("/big.bin"), "-o", out, "--continue"});
    ASSERT_EQ(0, r.status) << where(r);
    EXPECT_EQ(-1, qnftpc_test::first_diff(disk, slurp(out)));
    EXPECT_FALSE(exists(out + ".part"));
  }
}

// vsftpd sending at most 4 MB/s, so that a download can be caught in the
// middle. The launcher starts a wrapper that adds the limit to the
// configuration it wrote.
std::string start_slow_vsftpd(qnftpc_test::ftpd_server *srv,
                              const std::string &served) {
  std::string wrapper = tmp_dir() + "/vsftpd-slow";
  if (!qnftpc_test::write_file(wrapper,
                               "#!/bin/sh\nprintf 'local_max_rate=4000000\\n' "
                               ">> \"$1\"\nexec /usr/sbin/vsftpd \"$@\"\n") ||
      chmod(wrapper.c_str(), 0755) != 0)
    return "cannot write " + wrapper;
  qnftpc_test::ftpd_options o;
  o.binary = wrapper;
  return srv->start(qnftpc_test::ftpd::vsftpd, served, o);
}

// The server going away in the middle of a download: the retries fail,
// the bytes so far stay in .part, and -c against the server, back on
// another port, ends with its file byte for byte.
TEST_F(ToolVsftpd, ServerGoneMidDownloadKeepsThePartForContinue) {
  qnftpc_test::ftpd_server slow;
  ASSERT_EQ("", start_slow_vsftpd(&slow, fx_->dir));
  std::string disk = slurp(fx_->dir + "/" + qnftpc_test::k_fx_big);
  std::string out = tmp_dir() + "/gone.bin";
  std::string part = out + ".part";
  unlink(out.c_str());
  unlink(part.c_str());
  auto url_of = [&](int port) {
    return "ftp://" + std::string(qnftpc_test::k_real_user) +
           "@127.0.0.1:" + std::to_string(port) + "/big.bin";
  };
  run_opts o;
  o.interrupt_at = part;
  o.at_interrupt = [&] {
    // At once and for good: the listener first, so that no retry gets in,
    // then the session that is sending.
    std::vector<pid_t> sessions = slow.connections();
    kill(slow.pid(), SIGKILL);
    for (pid_t p : sessions) kill(p, SIGKILL);
    slow.stop();
  };
  run_result r = tool({"get", url_of(slow.port()), "-o", out}, o);
  EXPECT_EQ(14, r.status) << where(r);
  EXPECT_FALSE(exists(out));
  std::string got = slurp(part);
  ASSERT_GT(got.size(), 0u);
  ASSERT_LT(got.size(), disk.size());
  EXPECT_TRUE(disk.substr(0, got.size()) == got);
  EXPECT_NE(std::string::npos,
            r.err.find("qnftpc: the partial download stays in " + part +
                       "; resume it with: " + QNFTPC_TOOL_PATH + " get ftp://"))
      << r.err;

  ASSERT_EQ("", start_slow_vsftpd(&slow, fx_->dir));
  r = tool({"get", url_of(slow.port()), "-o", out, "-c"});
  ASSERT_EQ(0, r.status) << where(r);
  EXPECT_EQ(-1, qnftpc_test::first_diff(disk, slurp(out)));
  EXPECT_NE(std::string::npos,
            r.out.find("\"from\":" + std::to_string(got.size()) + ","))
      << r.out;
  EXPECT_FALSE(exists(part));
}

// Bytes that differ from every other call's: the replaced file of a
// resume test shares nothing with the one the .part was started from.
std::string varied(size_t n, uint32_t seed) {
  std::string b(n, '\0');
  for (size_t i = 0; i < n; i++) {
    seed = seed * 1103515245u + 12345u;
    b[i] = char(seed >> 16);
  }
  return b;
}

bool set_mtime(const std::string &f, int64_t t) {
  struct timespec ts[2] = {{time_t(t), 0}, {time_t(t), 0}};
  return utimensat(AT_FDCWD, f.c_str(), ts, 0) == 0;
}

// A download stopped part way, then the server's file replaced: -c must
// refuse however the new file compares with the partial, and keep the
// .part as it was; starting over then gives the new file.
TEST_F(ToolVsftpd, ContinueAfterTheServersFileChangedIsRefused) {
  qnftpc_test::ftpd_server slow;
  ASSERT_EQ("", start_slow_vsftpd(&slow, fx_->dir));
  const std::string served = fx_->dir + "/changing.bin";
  const std::string old_bytes = varied(8 << 20, 1);
  const std::string u = "ftp://" + std::string(qnftpc_test::k_real_user) +
                        "@127.0.0.1:" + std::to_string(slow.port()) +
                        "/changing.bin";
  std::string out = tmp_dir() + "/changing.bin";
  std::string part = out + ".part";
  const struct {
    const char *what;
    int64_t delta;  // the new size against the partial's, or the old size
    bool against_old;
    const char *says;
  } k_cases[] = {
      {"replaced by a larger file", 1 << 20, true, "the size was 8388608"},
      {"replaced by one of the same size", 0, true,
       "are not the server's bytes there"},
      {"replaced by a smaller one, above the partial", 1000, false,
       "the size was 8388608"},
      {"replaced by one as long as the partial", 0, false,
       "the size was 8388608"},
  };
  uint32_t seed = 2;
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(qnftpc_test::write_file(served, old_bytes));
    ASSERT_TRUE(set_mtime(served, fx_->mtime));
    unlink(out.c_str());
    unlink(part.c_str());
    unlink((part + ".info").c_str());
    run_opts o;
    o.interrupt_at = part;
    run_result r = tool({"get", u, "-o", out}, o);
    ASSERT_EQ(SIGINT, r.signal) << where(r);
    std::string got = slurp(part), rec = slurp(part + ".info");
    ASSERT_GT(got.size(), 0u);
    ASSERT_LT(got.size(), old_bytes.size());

    size_t n = c.against_old ? size_t(int64_t(old_bytes.size()) + c.delta)
                             : size_t(int64_t(got.size()) + c.delta);
    std::string fresh = varied(n, seed++);
    ASSERT_TRUE(qnftpc_test::write_file(served, fresh));
    ASSERT_TRUE(set_mtime(served, fx_->mtime + 86400 * 40));
    r = tool({"get", u, "-o", out, "-c"});
    EXPECT_EQ(3, r.status) << where(r);
    EXPECT_NE(std::string::npos,
              r.err.find(part + " does not continue /changing.bin on the "
                                "server: "))
        << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("the modification time was"))
        << r.err;
    EXPECT_FALSE(exists(out));
    EXPECT_TRUE(got == slurp(part));
    EXPECT_EQ(rec, slurp(part + ".info"));
    if (&c == &k_cases[0]) {  // the command it gives starts over
      size_t at = r.err.find("To start over: ");
      ASSERT_NE(std::string::npos, at);
      std::string cmd = r.err.substr(at + 15);
      cmd = cmd.substr(0, cmd.find('\n'));
      EXPECT_NE(std::string::npos, cmd.find(" --force")) << cmd;
      EXPECT_EQ(std::string::npos, cmd.find(" -c")) << cmd;
      r = tool({"get", u, "-o", out, "--force"});
      ASSERT_EQ(0, r.status) << where(r);
      EXPECT_EQ(-1, qnftpc_test::first_diff(fresh, slurp(out)));
      EXPECT_FALSE(exists(part));
      EXPECT_FALSE(exists(part + ".info"));
    }
  }
  unlink(served.c_str());
}

// Two gets of one target at once: the second refuses at once, naming the
// first, and leaves its .part alone; the first ends with the server's file.
TEST_F(ToolVsftpd, OneGetAtATimePerTarget) {
  qnftpc_test::ftpd_server slow;
  ASSERT_EQ("", start_slow_vsftpd(&slow, fx_->dir));
  std::string disk = slurp(fx_->dir + "/" + qnftpc_test::k_fx_big);
  const std::string u = "ftp://" + std::string(qnftpc_test::k_real_user) +
                        "@127.0.0.1:" + std::to_string(slow.port()) +
                        "/big.bin";
  std::string out = tmp_dir() + "/twice.bin";
  std::string part = out + ".part";
  unlink(out.c_str());
  unlink(part.c_str());
  std::vector<run_result> second;
  run_opts o;
  o.interrupt_at = part;
  o.at_interrupt = [&] {
    for (const char *flag : {"", "-c", "--force"}) {
      std::vector<std::string> args = {"get", u, "-o", out};
      if (*flag) args.push_back(flag);
      second.push_back(tool(args));
    }
  };
  run_result r = tool({"get", u, "-o", out}, o);
  ASSERT_EQ(0, r.status) << where(r);
  EXPECT_EQ(-1, qnftpc_test::first_diff(disk, slurp(out)));
  EXPECT_FALSE(exists(part));
  ASSERT_EQ(3u, second.size());
  for (const auto &s2 : second) {
    EXPECT_EQ(2, s2.status) << where(s2);
    EXPECT_NE(std::string::npos,
              s2.err.find(part + " is being written by pid "))
        << s2.err;
    EXPECT_NE(std::string::npos, s2.err.find("qnftpc get ftp://")) << s2.err;
  }
}

TEST_F(ToolVsftpd, EveryOddNameOpensItsOwnFile) {
  const std::string dir = fx_->dir + "/odd";
  struct gone_at_end {
    std::string d;
    ~gone_at_end() { qnftpc_test::remove_tree(d); }
  } gone{dir};
  ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
  ASSERT_EQ(0, mkdir((dir + "/a").c_str(), 0755));
  for (const odd_name &c : k_odd_names)
    ASSERT_TRUE(
        qnftpc_test::write_file(dir + "/" + c.raw, "bytes of " + c.raw));
  odd_names_open_their_own_files(
      "/odd", {url()},
      [this](const std::vector<std::string> &a) { return tool(a); },
      [&](const std::string &raw, size_t) { return "bytes of " + raw; });
}

// Names that are not UTF-8 on the server: each is fetched by the name
// the table shows, by the "path" the listing gives, and through the URL
// the tool prints; the URL and the path the tool builds for a raw name are
// the library's own (an invalid byte beside U+EF81 once named another file).
TEST_F(ToolVsftpd, NamesThatAreNotUtf8AreFetchedByWhatIsShown) {
  const struct {
    const char *what;
    std::string raw;    // the name on disk
    std::string shown;  // as the table shows it
    const char *note;
    const char *url_path;  // percent-escaped raw bytes
  } k_cases[] = {
      {"GBK", "\xC4\xE3\xBA\xC3.txt", "\xE4\xBD\xA0\xE5\xA5\xBD.txt",
       "(GBK on the server)", "/%C4%E3%BA%C3.txt"},
      {"Latin-1", "caf\xE9.txt", "caf\xEF\xBF\xBD.txt",
       "(not UTF-8 on the server, shown repaired)", "/caf%E9.txt"},
      {"an invalid byte and U+EF81", "drift\xFF\xEE\xBE\x81.bin", "", nullptr,
       "/drift%FF%EE%BE%81.bin"},
  };
  for (const auto &c : k_cases) {
    ASSERT_TRUE(qnftpc_test::write_file(fx_->dir + "/" + c.raw,
                                        std::string("bytes of ") + c.what));
  }
  run_result human = tool({"ls", url(), "--human"});
  ASSERT_EQ(0, human.status) << where(human);
  json_listing listing(tool({"ls", url()}).out);
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.what);
    const std::string body = std::string("bytes of ") + c.what;
    std::string path = listing.path_of_raw(c.raw);
    ASSERT_FALSE(path.empty()) << listing.text;
    std::vector<std::string> ways = {path, url(c.url_path)};
    if (!c.shown.empty()) {
      EXPECT_NE(std::string::npos, human.out.find(c.shown + "  " + c.note))
          << human.out;
      ways.push_back("/" + c.shown);
    }
    for (const auto &w : ways) {
      SCOPED_TRACE(w);
      bool is_url = w.rfind("ftp://", 0) == 0;
      std::vector<std::string> args = {"cat", is_url ? w : url()};
      if (!is_url) args.push_back(w);
      run_result r = tool(args);
      ASSERT_EQ(0, r.status) << where(r);
      EXPECT_EQ(body, r.out);
      // The URL the tool prints names the same file again.
      args[0] = "url";
      r = tool(args);
      ASSERT_EQ(0, r.status) << where(r);
      std::string printed = r.out.substr(r.out.find("ftp://"));
      printed = printed.substr(0, printed.find('"'));
      r = tool({"cat", printed});
      ASSERT_EQ(0, r.status) << where(r);
      EXPECT_EQ(body, r.out);
    }
    // get saves it under the server's own bytes, and says its path as
    // the listing gives it.
    std::string dir = tmp_dir() + "/not_utf8";
    mkdir(dir.c_str(), 0755);
    unlink((dir + "/" + c.raw).c_str());
    run_result r = tool({"get", url(c.url_path), "-o", dir + "/"});
    ASSERT_EQ(0, r.status) << where(r);
    EXPECT_EQ(body, slurp(dir + "/" + c.raw));
    EXPECT_NE(std::string::npos, r.out.find(json_text(path))) << r.out;
  }
  for (const auto &c : k_cases) unlink((fx_->dir + "/" + c.raw).c_str());
}

// validate on an empty root says that it is empty, not that it is not
// there; text goes to a terminal as it is.
TEST_F(ToolVsftpd, EmptyRootAndTextOnATerminal) {
  std::string empty = fx_->dir + "/empty_dir";
  mkdir(empty.c_str(), 0755);
  run_result r = tool({"validate", url("/empty_dir")});
  EXPECT_EQ(12, r.status) << where(r);
  EXPECT_NE(std::string::npos,
            r.err.find("the root folder /empty_dir is there but empty"))
      << r.err;
  rmdir(empty.c_str());
  r = tool({"validate", url("/empty_dir")});
  EXPECT_EQ(12, r.status) << where(r);
  EXPECT_EQ(std::string::npos, r.err.find("is there but empty")) << r.err;

  run_opts o;
  o.tty = true;
  o.out_on_tty = true;
  r = tool({"cat", url("/%2Fwith%20space.txt")}, o);
  EXPECT_EQ(0, r.status) << where(r);
  std::string text = slurp(fx_->dir + "/" + qnftpc_test::k_fx_spaced);
  std::string shown = r.err;
  shown.erase(std::remove(shown.begin(), shown.end(), '\r'), shown.end());
  std::string want = text;
  want.erase(std::remove(want.begin(), want.end(), '\r'), want.end());
  EXPECT_NE(std::string::npos, shown.find(want)) << r.err;
}

TEST_F(ToolVsftpd, FailuresSayWhatThePathIs) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char *says;
  } k_cases[] = {
      {{"get", "no-such.bin", "-o", tmp_dir() + "/x.bin"},
       12,
       "no file /no-such.bin (nothing by that name is listed in /"},
      {{"url", "/sub"}, 12, "/sub is a folder, not a file (use ls)"},
      {{"get", "/link_dir"}, 12, "/link_dir is a folder, not a file"},
      {{"ls", "/small.bin"},
       12,
       "/small.bin is a file, not a folder (use get or cat) \xE2\x80\x94 CWD: "
       "550 "},
      {{"ls", "/.hidden"}, 12, "/.hidden is a file, not a folder"},
      {{"ls", "/dangling"}, 12, "a link that points nowhere"},
      {{"cat", "/*.bin"}, 12, "* and ? are not expanded"},
  };
  for (const auto &c : k_cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin() + 1, url());
    SCOPED_TRACE(label(args));
    run_result r = tool(args);
    EXPECT_EQ(c.status, r.status) << where(r);
    EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
  }

  std::string wrong = write_tmp("vsftpd_wrong.txt", "Not-The-Password-9\n");
  run_result r = run_tool({"ls", url(), "--password-file", wrong});
  EXPECT_EQ(11, r.status) << where(r);
  EXPECT_EQ(std::string::npos, r.err.find("Not-The-Password-9"));
}

TEST_F(ToolVsftpd, SettingsFileIsPassedAsItIs) {
  std::string json =
      "{\"HostName\":\"ftp://127.0.0.1:" + std::to_string(srv_->port()) +
      "/sub\",\"UserName\":\"" + qnftpc_test::k_real_user +
      "\",\"Password\":\"" + qnftpc_test::k_real_pass +
      "\",\"ID\":\"source-1\"}";
  std::string f = write_tmp("vsftpd_settings.json", json);
  run_result r = run_tool({"validate", "--settings", f});
  ASSERT_EQ(0, r.status) << where(r);
  EXPECT_EQ("{\"RuntimeType\":\"FTP\"}\n", r.out);  // the settings carry an ID
  r = run_tool({"ls", "--settings", f});
  ASSERT_EQ(0, r.status) << where(r);
  EXPECT_NE(std::string::npos, r.out.find("\"path\":\"/sub/inner.bin\""));
  // The flat session API takes the same settings apart: root /sub.
  r = run_tool({"cat", "inner.bin", "--settings", f});
  ASSERT_EQ(0, r.status) << where(r);
  EXPECT_TRUE(slurp(fx_->dir + "/" + qnftpc_test::k_fx_inner) == r.out);
  EXPECT_EQ(std::string::npos, r.err.find(qnftpc_test::k_real_pass));
}

// The flat session API (cat) reaches the server the handler operations
// (ls) reach, however the settings spell it: the tool takes them apart
// with the library's own parser.
TEST_F(ToolVsftpd, SettingsAreReadByTheLibrarysRules) {
  const std::string port = std::to_string(srv_->port());
  const std::string user =
      std::string(",\"UserName\":\"") + qnftpc_test::k_real_user + "\"";
  const std::string k_cases[] = {
      "{\"HostName\":\"127.0.0.1\",\"ServerPort\":\" " + port + " \"" + user +
          ",\"Path\":\"/sub\"}",
      "{\"HostName\":\"  FTP://127.0.0.1:" + port + "//sub/./  \"" + user + "}",
      "{\"hostname\":\"127.0.0.1\",\"serverport\":" + port + user +
          ",\"path\":\"sub/\"}",
  };
  for (const auto &json : k_cases) {
    SCOPED_TRACE(json);
    std::string f = write_tmp("vs_rules.json", json);
    run_result r = tool({"ls", "--settings", f});
    ASSERT_EQ(0, r.status) << where(r);
    EXPECT_NE(std::string::npos, r.out.find("\"path\":\"/sub/inner.bin\""));
    r = tool({"cat", "inner.bin", "--settings", f});
    ASSERT_EQ(0, r.status) << where(r);
    EXPECT_TRUE(slurp(fx_->dir + "/" + qnftpc_test::k_fx_inner) == r.out);
  }
}

// A settings file takes its place in the password order: a --password-file
// wins over its Password, and without one the later sources still count.
TEST_F(ToolVsftpd, SettingsFileTakesPartInThePasswordOrder) {
  auto settings = [&](const char *pass_member) {
    return write_tmp("vs_order.json",
                     "{\"HostName\":\"127.0.0.1\",\"ServerPort\":" +
                         std::to_string(srv_->port()) + ",\"username\":\"" +
                         qnftpc_test::k_real_user + "\"" + pass_member + "}");
  };
  const std::string right = qnftpc_test::k_real_pass;
  const std::string pass_right = ",\"Password\":\"" + right + "\"";
  const std::string pass_wrong = ",\"PASSWORD\":\"Wrong-In-Settings-1\"";
  std::string wrong_file = write_tmp("vs_wrong_pw.txt", "Wrong-In-File-2\n");
  std::string right_file = write_tmp("vs_right_pw.txt", right + "\n");
  const struct {
    const char *what;
    std::string member;
    std::string file;
    const char *env;
    int status;
  } k_cases[] = {
      {"no Password: the environment", "", "", qnftpc_test::k_real_pass, 0},
      {"Password over the environment", pass_right, "", "Wrong-In-Env-3", 0},
      {"a file over the Password", pass_wrong, right_file, nullptr, 0},
      {"a wrong file over a right Password", pass_right, wrong_file, nullptr,
       11},
      {"no source at all", "", "", nullptr, 2},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"ls", "--settings",
                                     settings(c.member.c_str())};
    if (!c.file.empty()) args.insert(args.end(), {"--password-file", c.file});
    run_opts o;
    if (c.env) o.env = {{"QNFTPC_PASSWORD", c.env}};
    run_result r = run_tool(args, o);
    EXPECT_EQ(c.status, r.status) << where(r);
    EXPECT_EQ(std::string::npos, r.err.find(right));
  }
}

TEST_F(ToolVsftpd, NetrcNamesTheServerByItsHost) {
  std::string home = tmp_dir() + "/home_vsftpd";
  mkdir(home.c_str(), 0700);
  std::string netrc = home + "/.netrc";
  ASSERT_TRUE(qnftpc_test::write_file(
      netrc, "machine 127.0.0.1 login " +
                 std::string(qnftpc_test::k_real_user) + " password " +
                 qnftpc_test::k_real_pass + "\n"));
  chmod(netrc.c_str(), 0600);
  run_opts o;
  o.env = {{"HOME", home}};
  // Neither the URL nor a flag names the user: .netrc does.
  std::string bare = "ftp://127.0.0.1:" + std::to_string(srv_->port()) + "/";
  run_result r = run_tool({"ls", bare, "--netrc"}, o);
  ASSERT_EQ(0, r.status) << where(r);
  EXPECT_NE(std::string::npos, r.out.find("\"name\":\"small.bin\""));
  r = run_tool({"cat", url("/sub/inner.bin"), "--netrc"}, o);
  ASSERT_EQ(0, r.status) << where(r);
  EXPECT_TRUE(slurp(fx_->dir + "/" + qnftpc_test::k_fx_inner) == r.out);
}

TEST_F(ToolVsftpd, TlsIsRefusedByTheSocketTransportBeforeThePassword) {
  // The flat settings path: FtpEncryption explicit without --tls reaches
  // the socket transport, which has no TLS.
  std::string f = write_tmp(
      "vs_tls.json", "{\"HostName\":\"127.0.0.1\",\"ServerPort\":" +
                         std::to_string(srv_->port()) + ",\"UserName\":\"" +
                         qnftpc_test::k_real_user +
                         "\",\"FtpEncryption\":\"explicit\"}");
  run_result r = tool({"ls", "--settings", f, "--trace"});
  EXPECT_EQ(16, r.status) << where(r);
  EXPECT_EQ(std::string::npos, r.err.find("PASS")) << r.err;
}

// Runs a shell command; its output, or "" when it failed.
std::string shell(const std::string &cmd, bool *ok) {
  FILE *p = popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  if (!p) {
    *ok = false;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *ok = pclose(p) == 0;
  return out;
}

// ---- a hostile server ----
//
// The stall server with a script: replies, sizes and listings of the
// test's own, on loopback, as a server that wants to take over the user's
// terminal (or just misbehaves) sends them.

using qnftpc_test::stall_server;

// A script and the server's own options (its file, a stall).
struct scene {
  stall_server::script script;
  stall_server::options opts;
};

struct hostile_server {
  stall_server srv;
  bool ok;
  explicit hostile_server(const scene &s) : ok(srv.start(s.opts, s.script)) {}
  std::string url(const std::string &path = "/") const {
    return "ftp://127.0.0.1:" + std::to_string(srv.port()) + path;
  }
};

scene scripted(std::map<std::string, std::vector<std::string>> replies,
               std::vector<std::string> listings = {},
               std::string content = "") {
  scene s;
  s.script.replies = std::move(replies);
  s.script.listings = std::move(listings);
  s.opts.content = std::move(content);
  return s;
}

// What a terminal would take for a command in bytes the tool wrote to it,
// "" when there is none: C0 but line ends and the progress line's own
// carriage return and erase (ESC [ K), DEL, the C1 controls (in UTF-8 or
// as lone bytes), bidi embeddings, overrides and isolates.
std::string terminal_fault(const std::string &bytes) {
  std::string s = bytes;
  for (size_t at; (at = s.find("\x1b[K")) != std::string::npos;) s.erase(at, 3);
  for (size_t i = 0; i < s.size();) {  // one sequence or byte a pass
    unsigned c = static_cast<unsigned char>(s[i]);
    size_t n = 1;
    uint32_t cp = c;
    if (c >= 0x80) {
      n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
      bool ok = n > 0 && i + n <= s.size();
      cp = ok ? c & (0xFF >> (n + 1)) : c;
      for (size_t k = 1; ok && k < n; k++) {
        unsigned b = static_cast<unsigned char>(s[i + k]);
        ok = (b & 0xC0) == 0x80;
        cp = (cp << 6) | (b & 0x3F);
      }
      if (!ok) {  // a byte that starts no character
        n = 1;
        cp = c;
      }
    }
    std::string what;
    if ((cp < 0x20 && cp != '\n' && cp != '\r') || cp == 0x7F)
      what = "C0 or DEL";
    else if (cp >= 0x80 && cp <= 0x9F)
      what = n == 1 ? "a lone C1 byte" : "C1";
    else if ((cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069))
      what = "a bidi control";
    if (!what.empty())
      return what + " at byte " + std::to_string(i) + ": ..." +
             s.substr(i > 40 ? i - 40 : 0, 80);
    i += n;
  }
  return "";
}

// A name a hostile listing or URL hands over: a title change (OSC ... BEL),
// a CSI in C1, a right-to-left override and a zero-width space.
const char k_evil_name[] =
    "e\x1b]0;T\x07v\xc2\x9b"
    "2J\xe2\x80\xae"
    "il\xe2\x80\x8b.bin";
const char k_evil_url_name[] =
    "e%1B%5D0%3BT%07v%C2%9B2J%E2%80%AEil%E2%80%8B.bin";

const char k_evil_listing[] =
    "-rw-r--r-- 1 u g 10 Jan 01 2020 a\xc2\x9b"
    "2Jb.txt\r\n"
    "-rw-r--r-- 1 u g 10 Jan 01 2020 c\xe2\x80\xae"
    "txt.exe\r\n"
    "-rw-r--r-- 1 u g 10 Jan 01 2020 d\x7f\xe2\x80\x8b"
    "e.txt\r\n";

std::string fresh_dir(const std::string &tag) {
  std::string d = tmp_dir() + "/" + tag;
  qnftpc_test::remove_tree(d);
  EXPECT_EQ(0, mkdir(d.c_str(), 0755));
  return d;
}

// Every text the tool prints from a hostile server (errors, refusals,
// greetings, the trace, listings, names in progress, summary, refusals and
// hints) reaches a terminal without its control characters: the library
// blanks them in server text, the tool writes them out in names.
TEST(ToolHostileServer, ServerTextNeverReachesTheTerminal) {
  const std::string k_c1 =
      "\xc2\x9b"
      "2J\xc2\x9bH\xc2\x9d"
      "0;TITLE\xc2\x9c";
  const struct {
    const char *what;
    scene srv;
    std::vector<std::string> args;
    int status;
    // Server text arrives with its controls blanked by the library, as
    // here; names (NULL) arrive exact and the tool writes them out.
    const char *blanked = "2J H 0;TITLE";
  } k_cases[] = {
      {"550 to RETR, then a made-up answer",
       scripted(
           {{"RETR",
             {"550 gone" + k_c1 + "{\"path\":\"/x.mkv\",\"size\":1}\r\n"}}}),
       {"get", "/x.mkv"},
       12},
      {"the same for cat",
       scripted({{"RETR", {"550 gone" + k_c1 + "\r\n"}}}),
       {"cat", "/x.mkv"},
       12},
      {"550 to CWD for ls",
       scripted({{"CWD", {"550 no" + k_c1 + "\r\n"}}}),
       {"ls", "/Music"},
       12},
      {"550 to SIZE for url",
       scripted({{"SIZE", {"550 no" + k_c1 + "\r\n"}}}),
       {"url", "/x.mkv"},
       12},
      {"550 to CWD for validate",
       scripted({{"CWD", {"550 no" + k_c1 + "\r\n"}}}),
       {"validate"},
       12},
      {"530 to PASS",
       scripted({{"PASS", {"530 no" + k_c1 + "\r\n"}}}),
       {"ls"},
       11},
      {"421 greeting",
       scripted({{"greeting", {"421 busy" + k_c1 + "\r\n"}}}),
       {"session"},
       14},
      {"the trace and the session's JSON",
       scripted({{"SYST", {"215 UNIX" + k_c1 + "\r\n"}}}),
       {"session", "--trace"},
       0},
      {"a listing's names as JSON",
       scripted({}, {k_evil_listing}),
       {"ls"},
       0,
       nullptr},
      {"a listing's names in the table",
       scripted({}, {k_evil_listing}),
       {"ls", "--human"},
       0,
       nullptr},
      {"a name from a URL: progress, summary, saved",
       scene{},
       {"get", std::string("/") + k_evil_url_name, "--human"},
       0,
       nullptr},
      {"a name from a URL: get's JSON answer",
       scene{},
       {"get", std::string("/") + k_evil_url_name},
       0,
       nullptr},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.what);
    hostile_server h(c.srv);
    ASSERT_TRUE(h.ok);
    std::vector<std::string> args = c.args;
    if (args.size() > 1 && args[1][0] == '/') {
      args[1] = h.url(args[1]);
    } else {
      args.insert(args.begin() + 1, h.url());
    }
    run_opts ro;
    ro.tty = true;
    ro.out_on_tty = true;
    ro.cols = 100;
    ro.cwd = fresh_dir("hostile_tty");
    run_result r = run_tool(args, ro);
    EXPECT_EQ(c.status, r.status) << where(r);
    EXPECT_EQ("", terminal_fault(r.err)) << where(r);
    if (c.blanked)
      EXPECT_NE(std::string::npos, r.err.find(c.blanked)) << where(r);
    else
      EXPECT_NE(std::string::npos, r.err.find("\\u")) << where(r);
  }
}

// A listed name given back to get (as scripts do) and the files it makes:
// the refusal of an existing one and the hint that resumes a cut download
// show it written out, and the hint still names the same file.
TEST(ToolHostileServer, NamesInRefusalsAndHintsAreWrittenOut) {
  std::string dir = fresh_dir("hostile_names");
  run_opts ro;
  ro.tty = true;
  ro.cwd = dir;
  ASSERT_TRUE(qnftpc_test::write_file(dir + "/" + k_evil_name, "old"));
  {
    hostile_server h({});
    ASSERT_TRUE(h.ok);
    run_result r =
        run_tool({"get", h.url(std::string("/") + k_evil_url_name)}, ro);
    EXPECT_EQ(2, r.status) << where(r);
    EXPECT_NE(std::string::npos, r.err.find("already exists")) << r.err;
    EXPECT_EQ("", terminal_fault(r.err)) << where(r);
  }
  ASSERT_EQ(0, unlink((dir + "/" + k_evil_name).c_str()));
  // Ctrl-C in the middle: the message the signal prints was made before.
  scene cut;
  cut.opts.stall = stall_server::k_data;
  cut.opts.before = 300000;
  hostile_server h(cut);
  ASSERT_TRUE(h.ok);
  ro.interrupt_at = dir + "/" + k_evil_name + ".part";
  run_result r = run_tool({"get", h.url("/x.bin"), "-o", k_evil_name}, ro);
  EXPECT_EQ(SIGINT, r.signal) << where(r);
  EXPECT_EQ("", terminal_fault(r.err)) << where(r);
  EXPECT_TRUE(exists(dir + "/" + k_evil_name + ".part"));
  // The resume command quotes the name with $'...': shown safely, and a
  // shell given it names the very file.
  size_t at = r.err.find("resume it with: ");
  ASSERT_NE(std::string::npos, at) << r.err;
  std::string cmd = r.err.substr(at + 16);
  cmd = cmd.substr(0, cmd.find_first_of("\r\n"));
  EXPECT_NE(std::string::npos, cmd.find(" -o $'")) << cmd;
  std::string script =
      write_tmp("hint.sh", "set -- " + cmd + "\nprintf '%s' \"$5\"\n");
  bool ok = false;
  EXPECT_EQ(k_evil_name, shell("bash " + script, &ok));
  EXPECT_TRUE(ok);
}

// The names of items, parsed from an ls answer.
std::vector<std::string> item_names(const std::string &json) {
  std::vector<std::string> names;
  yyjson_doc *d = yyjson_read(json.data(), json.size(), 0);
  yyjson_val *items = yyjson_obj_get(yyjson_doc_get_root(d), "items");
  size_t i, n;
  yyjson_val *it;
  yyjson_arr_foreach(items, i, n, it) {
    yyjson_val *v = yyjson_obj_get(it, "name");
    names.emplace_back(yyjson_get_str(v), yyjson_get_len(v));
  }
  yyjson_doc_free(d);
  return names;
}

// Written to a pipe the JSON is the library's, byte for byte; on a terminal
// its C1, bidi and invisible characters are \u escapes, and it reads back
// as the same items.
TEST(ToolHostileServer, JsonOnATerminalIsEscapedAndReadsTheSame) {
  hostile_server h(scripted({}, {k_evil_listing}));
  ASSERT_TRUE(h.ok);
  run_result piped = run_tool({"ls", h.url()});
  ASSERT_EQ(0, piped.status) << where(piped);
  for (const char *raw : {"a\xc2\x9b"
                          "2Jb.txt",
                          "c\xe2\x80\xaetxt.exe",
                          "d\x7f\xe2\x80\x8b"
                          "e.txt"}) {
    SCOPED_TRACE(raw);
    EXPECT_NE(std::string::npos, piped.out.find(json_text(raw))) << piped.out;
  }
  run_opts ro;
  ro.tty = true;
  ro.out_on_tty = true;
  run_result tty = run_tool({"ls", h.url()}, ro);
  ASSERT_EQ(0, tty.status) << where(tty);
  EXPECT_EQ("", terminal_fault(tty.err)) << tty.err;
  std::string text = tty.err;  // the terminal ends lines with CR LF
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  EXPECT_NE(std::string::npos, text.find("\"a\\u009b2Jb.txt\"")) << text;
  EXPECT_NE(std::string::npos, text.find("\"c\\u202etxt.exe\"")) << text;
  EXPECT_NE(std::string::npos, text.find("\"d\\u007f\\u200be.txt\"")) << text;
  std::vector<std::string> want = item_names(piped.out);
  EXPECT_EQ(3u, want.size());
  EXPECT_EQ(want, item_names(text));
}

// get's answer is strict UTF-8, also for a local name that is not: the name
// repaired in "output" and its bytes in "output_hex".
TEST(ToolHostileServer, GetAnswerIsUtf8WhateverTheLocalName) {
  hostile_server h({});
  ASSERT_TRUE(h.ok);
  const struct {
    const char *url_name, *local, *output, *hex;  // hex nullptr: no member
  } k_cases[] = {
      {"%FFa.bin",
       "\xff"
       "a.bin",
       "\xEF\xBF\xBD"
       "a.bin",
       "ff612e62696e"},
      {"%C3%A9t%C3%A9.bin", "\xC3\xA9t\xC3\xA9.bin", "\xC3\xA9t\xC3\xA9.bin",
       nullptr},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.url_name);
    run_opts ro;
    ro.cwd = fresh_dir("utf8_answer");
    run_result r = run_tool({"get", h.url(std::string("/") + c.url_name)}, ro);
    ASSERT_EQ(0, r.status) << where(r);
    EXPECT_TRUE(exists(ro.cwd + "/" + c.local));
    yyjson_doc *d = yyjson_read(r.out.data(), r.out.size(), 0);  // strict
    ASSERT_NE(nullptr, d) << r.out;
    yyjson_val *root = yyjson_doc_get_root(d);
    EXPECT_STREQ(c.output, yyjson_get_str(yyjson_obj_get(root, "output")));
    yyjson_val *hex = yyjson_obj_get(root, "output_hex");
    EXPECT_EQ(c.hex != nullptr, hex != nullptr) << r.out;
    if (c.hex && hex) {
      EXPECT_STREQ(c.hex, yyjson_get_str(hex));
    }
    yyjson_doc_free(d);
  }
}

// A listing line for x.bin of the given size and date.
std::string x_line(int64_t size, const char *date) {
  return "-rw-r--r-- 1 u g " + std::to_string(size) + " " + date + " x.bin\r\n";
}

// get compares what it got with what the server declared: a file that
// sends more than its SIZE (a recording still being written) or whose size
// or time changed meanwhile is not saved as complete, whatever status the
// transfer ended with.
TEST(ToolHostileServer, GetRefusesAFileThatChangedWhileItWasRead) {
  const int64_t k_mib = 1 << 20;
  std::string content = varied(size_t(k_mib), 7);
  const struct {
    const char *what;
    scene srv;
    int status;
    const char *says;
    int64_t part_bytes;  // what NAME.part keeps (-1: none)
  } k_cases[] = {
      {"SIZE says 1000, RETR sends 1 MiB",
       scripted({{"SIZE", {"213 1000\r\n"}}}, {}, content), 3,
       "the server sent more than the 1000 bytes it declared", 1000},
      {"the size changes during the transfer",
       scripted({{"SIZE", {"213 1048576\r\n", "213 2097152\r\n"}}}, {},
                content),
       3, "1048576 bytes when it began, 2097152 now", k_mib},
      {"the time changes during the transfer",
       scripted({},
                {x_line(k_mib, "Jan 01 2020"), x_line(k_mib, "Feb 02 2021")},
                content),
       3, "changed during its transfer: 2020-01-01 00:00:00 UTC when it began",
       k_mib},
      {"nothing changes", scripted({}, {x_line(k_mib, "Jan 01 2020")}, content),
       0, "", -1},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.what);
    hostile_server h(c.srv);
    ASSERT_TRUE(h.ok);
    run_opts ro;
    ro.cwd = fresh_dir("changed");
    run_result r = run_tool({"get", h.url("/x.bin")}, ro);
    EXPECT_EQ(c.status, r.status) << where(r);
    EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(content, slurp(ro.cwd + "/x.bin"));
      EXPECT_FALSE(exists(ro.cwd + "/x.bin.part"));
      continue;
    }
    EXPECT_FALSE(exists(ro.cwd + "/x.bin"));
    EXPECT_EQ(content.substr(0, size_t(c.part_bytes)),
              slurp(ro.cwd + "/x.bin.part"));
    // Resuming cannot make it whole: -c refuses, and the way out is a new
    // download.
    EXPECT_NE(std::string::npos, r.err.find("--force")) << r.err;
    run_result again = run_tool({"get", h.url("/x.bin"), "-c"}, ro);
    EXPECT_EQ(3, again.status) << where(again);
    EXPECT_FALSE(exists(ro.cwd + "/x.bin"));
  }
}

// A declared size the target's folder cannot hold is refused before the
// first byte is asked for; --force tries anyway.
TEST(ToolHostileServer, GetRefusesASizeLargerThanTheFreeSpace) {
  // RETR refused at once: --force is seen to reach it, without the
  // library's retries of a file that ends early.
  hostile_server h(scripted(
      {{"SIZE", {"213 1000000000000000\r\n"}}, {"RETR", {"550 gone\r\n"}}}));
  ASSERT_TRUE(h.ok);
  run_opts ro;
  ro.cwd = fresh_dir("no_room");
  run_result r = run_tool({"get", h.url("/huge.bin")}, ro);
  EXPECT_EQ(1, r.status) << where(r);
  EXPECT_NE(std::string::npos,
            r.err.find("not enough free space for huge.bin: /huge.bin needs "
                       "1000000000000000 bytes"))
      << r.err;
  EXPECT_NE(std::string::npos, r.err.find("--force tries anyway")) << r.err;
  EXPECT_EQ(0, h.srv.retrs());
  for (const char *f : {"huge.bin", "huge.bin.part", "huge.bin.part.info"})
    EXPECT_FALSE(exists(ro.cwd + "/" + f)) << f;
  r = run_tool({"get", h.url("/huge.bin"), "--force"}, ro);
  EXPECT_EQ(12, r.status) << where(r);
  EXPECT_EQ(std::string::npos, r.err.find("free space")) << r.err;
  EXPECT_GT(h.srv.retrs(), 0);
}

// The files in dir whose names end in suffix.
std::vector<std::string> files_ending(const std::string &dir,
                                      const std::string &suffix) {
  std::vector<std::string> out;
  DIR *d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n.size() >= suffix.size() &&
        n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.push_back(n);
  }
  closedir(d);
  return out;
}

// A name too long to take ".part.info" (255 bytes on most file systems)
// still saves, through a shorter stand-in that -c finds again.
TEST(ToolHostileServer, NameTooLongForItsPartStillSavesAndResumes) {
  std::string name, url_name;
  for (int i = 0; i < 125; i++) {  // 254 bytes, in two-byte characters
    name += "\xC3\xA9";
    url_name += "%C3%A9";
  }
  name += ".bin";
  url_name += ".bin";
  std::string content = varied(1 << 20, 3);
  run_opts ro;
  ro.cwd = fresh_dir("long_name");
  {
    hostile_server h(scripted({}, {}, content));
    ASSERT_TRUE(h.ok);
    run_result r = run_tool({"get", h.url("/" + url_name)}, ro);
    ASSERT_EQ(0, r.status) << where(r);
    EXPECT_EQ(content, slurp(ro.cwd + "/" + name));
    EXPECT_TRUE(files_ending(ro.cwd, ".part").empty());
    ASSERT_EQ(0, unlink((ro.cwd + "/" + name).c_str()));
  }
  // A server whose first transfer stops after 100,000 bytes, and which
  // then says the file is gone: the .part keeps what came.
  scene cut = scripted({{"RETR", {"", "550 gone\r\n"}}}, {}, content);
  cut.opts.stall = stall_server::k_data;
  cut.opts.before = 100000;
  {
    hostile_server h(cut);
    ASSERT_TRUE(h.ok);
    run_result r =
        run_tool({"get", h.url("/" + url_name), "--timeout", "0.3"}, ro);
    EXPECT_EQ(12, r.status) << where(r);
  }
  std::vector<std::string> parts = files_ending(ro.cwd, ".part");
  ASSERT_EQ(1u, parts.size());
  EXPECT_LE(parts[0].size() + 5, 255u);
  EXPECT_EQ(0u, parts[0].find("\xC3\xA9\xC3\xA9")) << parts[0];
  EXPECT_TRUE(qnftpc_utf8_ok(parts[0].data(), parts[0].size())) << parts[0];
  EXPECT_TRUE(exists(ro.cwd + "/" + parts[0] + ".info"));
  hostile_server h(scripted({}, {}, content));
  ASSERT_TRUE(h.ok);
  run_result r = run_tool({"get", h.url("/" + url_name), "-c"}, ro);
  ASSERT_EQ(0, r.status) << where(r);
  EXPECT_EQ(content, slurp(ro.cwd + "/" + name));
  EXPECT_TRUE(files_ending(ro.cwd, ".part").empty());
  EXPECT_TRUE(files_ending(ro.cwd, ".info").empty());
}

// What the tool makes of a failure follows the reply the library names: a
// 100 or a 332 to PASS is no refused login, a 120 to CWD no missing folder;
// a 350 to CWD or SIZE, another command's code, shows the replies out of
// step, which the library takes for a network failure.
TEST(ToolHostileServer, LoginAndFolderFailuresSayWhatHappened) {
  std::string flood;
  for (int i = 0; i < 300; i++) flood += "100 wait\r\n";
  const struct {
    const char *verb, *reply;
    std::vector<std::string> args;
    int status;
    const char *says, *never;
  } k_cases[] = {
      {"PASS",
       "530 Login incorrect.\r\n",
       {"ls"},
       11,
       "the refused login: ",
       "not a refused"},
      {"PASS",
       flood.c_str(),
       {"ls"},
       11,  // the library's result stays; only the words change
       "not a refused login: a 100 reply is no "
       "answer to PASS",
       "the refused login"},
      {"PASS",
       "332 Need account for login.\r\n",
       {"session"},
       11,
       "wants an account (ACCT) after PASS",
       "the refused login"},
      {"CWD",
       "550 No such directory.\r\n",
       {"ls", "/Music"},
       12,
       "no folder",
       "no answer"},
      {"CWD",
       "120 Ready soon.\r\n",
       {"ls", "/Music"},
       12,
       "the server answered CWD for /Music with 120, which is no answer to "
       "CWD",
       "no folder"},
      {"SIZE",
       "120 Ready soon.\r\n",
       {"get", "/a.bin"},
       12,
       "answered SIZE for /a.bin with 120",
       "no file"},
      {"CWD",
       "350 Ready.\r\n",
       {"ls", "/Music"},
       14,
       "CWD: 350 Ready. (a reply out of step: no answer to CWD)",
       "no folder"},
      {"SIZE",
       "350 Ready.\r\n",
       {"get", "/a.bin"},
       14,
       "SIZE: 350 Ready. (a reply out of step: no answer to SIZE)",
       "no file"},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(std::string(c.verb) + " " + c.reply);
    hostile_server h(scripted({{c.verb, {c.reply}}}));
    ASSERT_TRUE(h.ok);
    std::vector<std::string> args = c.args;
    if (args.size() > 1)
      args[1] = h.url(args[1]);
    else
      args.push_back(h.url());
    run_opts ro;
    ro.cwd = fresh_dir("verdicts");
    run_result r = run_tool(args, ro);
    EXPECT_EQ(c.status, r.status) << where(r);
    EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find(c.never)) << r.err;
  }
}

// Lines the library could not take vanish from the items; ls says how
// many on stderr (not under -q), and nothing for a clean listing.
TEST(ToolHostileServer, LsSaysHowManyListingLinesItCouldNotTake) {
  static const char k_nul_line[] =
      "-rw-r--r-- 1 u g 10 Jan 01 2020 n\0l.txt\r\n";  // a zero byte
  std::string bad =
      "-rw-r--r-- 1 u g 10 Jan 01 2020 good.txt\r\n" +
      ("-rw-r--r-- 1 u g 10 Jan 01 2020 " + std::string(1100, 'l') + "\r\n") +
      std::string(k_nul_line, sizeof k_nul_line - 1) +
      "this is no listing line\r\n";
  const struct {
    std::string listing;
    std::vector<std::string> extra;
    const char *says;  // nullptr: no word about rejected lines
  } k_cases[] = {
      {bad, {}, "3 lines of the listing of / could not be read"},
      {bad, {"--human"}, "3 lines of the listing of / could not be read"},
      {bad, {"-q"}, nullptr},
      {"-rw-r--r-- 1 u g 10 Jan 01 2020 good.txt\r\n", {}, nullptr},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(label(c.extra));
    hostile_server h(scripted({}, {c.listing}));
    ASSERT_TRUE(h.ok);
    std::vector<std::string> args = {"ls", h.url()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    run_result r = run_tool(args);
    ASSERT_EQ(0, r.status) << where(r);
    EXPECT_NE(std::string::npos, r.out.find("good.txt")) << r.out;
    if (c.says) {
      EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
    } else {
      EXPECT_EQ(std::string::npos, r.err.find("could not be read")) << r.err;
    }
  }
}

// pasv --human says in words which address the reply advertised and where
// the data connection goes.
TEST(ToolSimulated, PasvSaysWhichAddressTheReplyAdvertised) {
  const struct {
    std::vector<std::string> args;
    const char *says;
  } k_cases[] = {
      {{"pasv", "229 Extended Passive Mode (|||50000|)", "192.0.2.21"},
       "the reply names a port only: the data connection goes to "
       "192.0.2.21:50000"},
      {{"pasv", "227 Entering Passive Mode (10,0,0,5,195,80)", "203.0.113.7"},
       "the reply advertises 10.0.0.5, which is not used: the data "
       "connection goes to 203.0.113.7:50000 (the control connection's "
       "peer)"},
      {{"pasv", "227 Entering Passive Mode (192,0,2,9,195,80)"},
       "the reply advertises 192.0.2.9"},
      // A public address is not dialled either.
      {{"pasv", "227 Entering Passive Mode (8,8,8,8,0,25)", "192.168.1.10"},
       "the reply advertises 8.8.8.8, which is not used: the data "
       "connection goes to 192.168.1.10:25 (the control connection's "
       "peer)"},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(label(c.args));
    std::vector<std::string> args = c.args;
    args.push_back("--human");
    run_result r = run_tool(args);
    ASSERT_EQ(0, r.status) << where(r);
    EXPECT_NE(std::string::npos, r.out.find(c.says)) << r.out;
  }
}

// ---- vsftpd with TLS, through the TLS companion ----
#ifdef QNFTPC_TLS_LIB_PATH

// vsftpd as real deployments run it with TLS: logins and data only over
// TLS, data connections resuming the control connection's session. The
// launcher starts a wrapper that adds these lines to its configuration.
class ToolVsftpdTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fx_ = new qnftpc_test::std_fixture;
    srv_ = new qnftpc_test::ftpd_server;
    err_ = qnftpc_test::make_std_fixture(fx_);
    if (!err_.empty()) return;
    dir_ = qnftpc_test::make_temp_dir("tool_tls");
    bool ok = false;
    std::string out = shell(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "
        "'/CN=qnftpc tool test' -addext 'subjectAltName=IP:127.0.0.1' "
        "-keyout " +
            dir_ + "/key.pem -out " + dir_ + "/cert.pem",
        &ok);
    if (!ok) {
      err_ = "openssl req: " + out;
      return;
    }
    out = shell(
        "openssl x509 -in " + dir_ + "/cert.pem -noout -fingerprint -sha256",
        &ok);
    size_t eq = out.find('=');
    if (!ok || eq == std::string::npos) {
      err_ = "openssl x509: " + out;
      return;
    }
    pin_ = out.substr(eq + 1, out.find_first_of("\r\n", eq) - eq - 1);
    std::string wrapper = dir_ + "/vsftpd-tls";
    std::string extra =
        "ssl_enable=YES\\nrsa_cert_file=" + dir_ + "/cert.pem\\n" +
        "rsa_private_key_file=" + dir_ + "/key.pem\\n" +
        "force_local_logins_ssl=YES\\nforce_local_data_ssl=YES\\n" +
        "require_ssl_reuse=YES\\nssl_ciphers=HIGH\\n";
    if (!qnftpc_test::write_file(
            wrapper, "#!/bin/sh\nprintf '" + extra +
                         "' >> \"$1\"\nexec /usr/sbin/vsftpd \"$@\"\n") ||
        chmod(wrapper.c_str(), 0755) != 0) {
      err_ = "cannot write " + wrapper;
      return;
    }
    qnftpc_test::ftpd_options o;
    o.binary = wrapper;
    err_ = srv_->start(qnftpc_test::ftpd::vsftpd, fx_->dir, o);
  }
  static void TearDownTestSuite() {
    delete srv_;
    if (fx_) qnftpc_test::remove_tree(fx_->dir);
    if (!dir_.empty()) qnftpc_test::remove_tree(dir_);
    delete fx_;
    srv_ = nullptr;
    fx_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ("", err_);
    pass_file_ = write_tmp("vsftpd_tls_pass.txt", qnftpc_test::k_real_pass);
  }
  std::string url(const std::string &path = "/") const {
    return "ftp://" + std::string(qnftpc_test::k_real_user) +
           "@127.0.0.1:" + std::to_string(srv_->port()) + path;
  }
  run_result tool(std::vector<std::string> args) const {
    args.insert(args.end(), {"--tls-lib", QNFTPC_TLS_LIB_PATH,
                             "--password-file", pass_file_, "--trace"});
    run_result r = run_tool(args);
    EXPECT_EQ(std::string::npos, r.out.find(qnftpc_test::k_real_pass));
    EXPECT_EQ(std::string::npos, r.err.find(qnftpc_test::k_real_pass));
    return r;
  }

  static qnftpc_test::std_fixture *fx_;
  static qnftpc_test::ftpd_server *srv_;
  static std::string err_, dir_, pin_;
  std::string pass_file_;
};

qnftpc_test::std_fixture *ToolVsftpdTls::fx_ = nullptr;
qnftpc_test::ftpd_server *ToolVsftpdTls::srv_ = nullptr;
std::string ToolVsftpdTls::err_, ToolVsftpdTls::dir_, ToolVsftpdTls::pin_;

TEST_F(ToolVsftpdTls, ListsAndReadsWithAPinnedCertificate) {
  run_result r = tool({"ls", url(), "--tls", "--pin-sha256", pin_});
  ASSERT_EQ(0, r.status) << where(r);
  EXPECT_NE(std::string::npos, r.out.find("\"name\":\"small.bin\"")) << r.out;
  EXPECT_NE(std::string::npos, r.err.find("AUTH TLS")) << r.err;
  r = tool(
      {"cat", url("/sub/inner.bin"), "--tls", "--ca-file", dir_ + "/cert.pem"});
  ASSERT_EQ(0, r.status) << where(r);
  EXPECT_TRUE(slurp(fx_->dir + "/" + qnftpc_test::k_fx_inner) == r.out);
  r = tool({"session", url(), "--tls", "--insecure"});
  ASSERT_EQ(0, r.status) << where(r);
  EXPECT_NE(std::string::npos, r.err.find("--insecure")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("tests only")) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("\"tls\":true")) << r.out;
  // A player given the URL must speak explicit TLS too.
  r = tool({"url", url("/small.bin"), "--tls", "--pin-sha256", pin_});
  ASSERT_EQ(0, r.status) << where(r);
  EXPECT_NE(std::string::npos, r.out.find(",\"tls\":\"explicit\"}")) << r.out;
}

TEST_F(ToolVsftpdTls, RefusesAnUncheckedCertificateBeforeThePassword) {
  const std::string bad_pin = "SHA256:" + std::string(64, '0');
  for (const auto &extra :
       std::vector<std::vector<std::string>>{{"--pin-sha256", bad_pin}, {}}) {
    std::vector<std::string> args = {"ls", url(), "--tls"};
    args.insert(args.end(), extra.begin(), extra.end());
    SCOPED_TRACE(label(args));
    run_result r = tool(args);
    EXPECT_NE(0, r.status) << where(r);
    EXPECT_NE(std::string::npos, r.err.find("TLS handshake")) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("qnftpc > USER")) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("qnftpc > PASS")) << r.err;
  }
}

// A login in the clear that the server refuses for want of TLS says what
// to add; the password is never sent.
TEST_F(ToolVsftpdTls, ClearLoginRefusedForWantOfTlsSaysAddTls) {
  run_result r =
      run_tool({"ls", url(), "--password-file", pass_file_, "--trace"});
  EXPECT_EQ(11, r.status) << where(r);
  EXPECT_NE(std::string::npos, r.err.find("USER: 530")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("add --tls")) << r.err;
  EXPECT_EQ(std::string::npos, r.err.find("qnftpc > PASS")) << r.err;
  // A wrong password over TLS is no reason to suggest it.
  std::string wrong = write_tmp("vsftpd_tls_wrong.txt", "not-the-password");
  r = run_tool({"ls", url(), "--tls", "--tls-lib", QNFTPC_TLS_LIB_PATH,
                "--pin-sha256", pin_, "--password-file", wrong});
  EXPECT_NE(0, r.status) << where(r);
  EXPECT_EQ(std::string::npos, r.err.find("add --tls")) << r.err;
}

TEST_F(ToolVsftpdTls, CertShowsTheCertificateToPin) {
  std::string addr = "ftp://127.0.0.1:" + std::to_string(srv_->port());
  run_result r = run_tool({"cert", addr, "--tls-lib", QNFTPC_TLS_LIB_PATH});
  ASSERT_EQ(0, r.status) << where(r);
  EXPECT_NE(std::string::npos, r.out.find("\"subject\":")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("qnftpc tool test")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\"verified\":false")) << r.out;
  EXPECT_NE(std::string::npos, r.err.find("--pin-sha256 SHA256:")) << r.err;
  // Its fingerprint, pinned, is accepted.
  size_t at = r.out.find("\"sha256\":\"");
  ASSERT_NE(std::string::npos, at);
  std::string fp = r.out.substr(at + 10, r.out.find('"', at + 10) - at - 10);
  r = run_tool({"cert", addr, "--human", "--tls-lib", QNFTPC_TLS_LIB_PATH,
                "--pin-sha256", fp});
  ASSERT_EQ(0, r.status) << where(r);
  EXPECT_NE(std::string::npos, r.out.find("verified")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("yes")) << r.out;
  EXPECT_EQ(0, tool({"ls", url(), "--tls", "--pin-sha256", fp}).status);
}

#endif  // QNFTPC_TLS_LIB_PATH

}  // namespace
