// The command-line tool as its users run it: a separate process that loads
// the library with dlopen. Each test starts the tool, captures its stdout,
// stderr and exit status, and checks them against the simulated server and
// against vsftpd on loopback.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "qnftpc.h"
#include "real_servers.h"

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
  // SIGINT goes to the tool once this file has bytes in it, as when a
  // person presses Ctrl-C in the middle of a download.
  std::string interrupt_at;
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
  } else if (pipe2(err_p, O_CLOEXEC) != 0) {
    return r;
  }
  std::vector<std::string> env_s;
  for (char **e = environ; *e; e++) {
    std::string v = *e;
    if (v.rfind("QNFTPC_PASSWORD=", 0) == 0 ||
        v.rfind("QNFTPC_TRACE=", 0) == 0 || v.rfind("QNFTPC_LIB=", 0) == 0)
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

  std::string cwd = tmp_dir();  // made here, not once in every child
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out_p[1], 1);
    if (o.tty) {
      int s = open(slave_name.c_str(), O_RDWR);  // becomes the terminal
      dup2(s, 2);
    } else {
      dup2(err_p[1], 2);
    }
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
        st.st_size > 0)
      interrupted = kill(pid, SIGINT) == 0;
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

std::string write_tmp(const std::string &name, const std::string &bytes) {
  std::string p = tmp_dir() + "/" + name;
  EXPECT_TRUE(qnftpc_test::write_file(p, bytes));
  return p;
}

// ---- the simulated server ----

TEST(ToolSimulated, ListsTheDemoTreeAndSaysItIsSimulated) {
  run_result r = run_tool({"ls"});
  ASSERT_EQ(0, r.status) << where(r);
  EXPECT_EQ(0u, r.out.rfind("{\"items\":[", 0)) << r.out;
  EXPECT_EQ("]}\n", r.out.substr(r.out.size() - 3));
  EXPECT_NE(std::string::npos, r.err.find("simulated server"));
  EXPECT_NE(
      std::string::npos,
      r.out.find("\"name\":\"Music\",\"path\":\"/Music\",\"folder\":true"));
  EXPECT_NE(std::string::npos,
            r.out.find("\"kind\":\"link\",\"size\":8123456"));  // the symlink
  EXPECT_EQ(std::string::npos, r.out.find(".welcome"));         // hidden entry

  r = run_tool({"ls", "Music", "--human"});
  ASSERT_EQ(0, r.status) << where(r);
  // The GBK name is shown decoded; the table names what it lists.
  EXPECT_NE(std::string::npos,
            r.out.find("\xE4\xB8\xAD\xE6\x96\x87\xE6\xAD\x8C.mp3"));
  EXPECT_NE(std::string::npos, r.out.find("The Quiet Harbour/"));
  EXPECT_NE(std::string::npos, r.out.find("3 items in Music"));
}

TEST(ToolSimulated, SubcommandsPrintTheLibrarysAnswerAndTheirStatus) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char *out;  // expected in stdout ("" for none)
    const char *err;  // expected in stderr ("" for none)
  } k_cases[] = {
      {{"validate"}, 0, "{\"RuntimeType\":\"FTP\",\"ID\":\"", ""},
      {{"url", "/Music/Road Songs.mp3"},
       0,
       "{\"url\":\"ftp://192.0.2.21:21/%2FMusic/"
       "Road%20Songs.mp3\",\"size\":8123456,"
       "\"range\":\"rest\"}\n",
       ""},
      // A relative PATH is under the root.
      {{"url", "Music/Road Songs.mp3", "--human"},
       0,
       "size   8123456 (7.7 MiB)",
       ""},
      // A raw GBK name from the shell is the same file as its listed path.
      {{"url", "/Music/\xD6\xD0\xCE\xC4\xB8\xE8.mp3"},
       0,
       "/%2FMusic/%D6%D0%CE%C4%B8%E8.mp3\",\"size\":5309440",
       ""},
      {{"url", "/nope.mp3"}, 12, "", "qnftpc: "},
      {{"url", "/Music"}, 12, "", ""},
      {{"ls", "/nope"}, 12, "", ""},
      // Quotes and backslashes reach the library as the same text, not as
      // broken settings JSON (which would be 18).
      {{"ls", "--path", "/Mu\"s\\ic"}, 12, "", ""},
      {{"url", "/Mu\"s\\ic.mp3"}, 12, "", ""},
      {{"session"}, 0, "{\"connected\":true,\"host\":\"192.0.2.21\"", ""},
      // TLS on offer from the simulated server: the session shows it.
      {{"session", "--tls"}, 0, "\"tls\":true", ""},
      {{"parse-line", "-rw-r--r-- 1 u g 10 Jan 1 2020 a b"},
       0,
       "\"name\":\"a b\",\"folder\":false,\"kind\":\"file\",\"size\":10",
       ""},
      {{"parse-line", "--dialect", "dos", "01-02-20  10:00AM       10 a.txt"},
       0,
       "\"dialect\":\"dos\"}",
       ""},
      {{"parse-line", ""}, 0, "{\"skip\":true}\n", ""},
      {{"parse-line", "hello"},
       15,
       "",
       "qnftpc: no listing dialect accepts this line\n"},
      {{"parse-line", "x", "--dialect", "klingon"}, 2, "", "--dialect"},
      {{"pasv", "229 Extended Passive Mode (|||50000|)", "192.0.2.21"},
       0,
       "{\"host\":\"192.0.2.21\",\"port\":50000,\"pasv_ip\":\"\",\"nat_fixed\":"
       "false}\n",
       ""},
      {{"pasv", "500 no"}, 15, "", "no passive address in the reply"},
      {{"decode-name", "0xC4E3BAC3"}, 0, "\xE4\xBD\xA0\xE5\xA5\xBD\n", ""},
      {{"decode-name", "--text", "0xC4"}, 0, "0xC4\n", ""},
      {{"decode-name", "0xC4E"}, 2, "", "odd number of hex digits"},
      {{"version"},
       0,
       "{\"version\":\"1.0.0\",\"runtime_type\":\"FTP\",\"caps\":35,",
       ""},
      {{}, 2, "", "usage"},
      {{"frobnicate"}, 2, "", "no command \"frobnicate\""},
      {{"get"}, 2, "", "needs a PATH"},
      {{"get", "/x", "--range", "9-3"}, 2, "", "--range \"9-3\""},
      {{"parse-line", "a", "--range", "1-2"}, 2, "", "takes no --range"},
      {{"--lib", "/nonexistent/lib.so", "version"},
       1,
       "",
       "cannot load the library"},
  };
  for (const auto &c : k_cases) {
    std::string label;
    for (const auto &a : c.args) label += "[" + a + "] ";
    SCOPED_TRACE(label);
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

TEST(ToolSimulated, EveryCommandHasHelpBothWays) {
  run_result all = run_tool({"help"});
  ASSERT_EQ(0, all.status);
  EXPECT_NE(std::string::npos, all.out.find("Exit status"));
  for (const char *cmd :
       {"validate", "ls", "url", "get", "cat", "session", "parse-line",
        "parse-listing", "pasv", "decode-name", "demo", "version", "help"}) {
    SCOPED_TRACE(cmd);
    EXPECT_NE(std::string::npos, all.out.find(std::string("qnftpc ") + cmd));
    run_result a = run_tool({"help", cmd});
    run_result b = run_tool({cmd, "--help"});
    EXPECT_EQ(0, a.status);
    EXPECT_EQ(0, b.status);
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(0u, a.out.find(std::string("usage: qnftpc ") + cmd)) << a.out;
    EXPECT_NE(std::string::npos, a.out.find("18  QNRCH_E_CONFIG"));
  }
  EXPECT_EQ(2, run_tool({"help", "nothing"}).status);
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
    std::vector<std::string> args = {"get", k_file, "-o", out};
    if (*c.range) args.insert(args.end(), {"--range", c.range});
    run_result r = run_tool(args);
    ASSERT_EQ(0, r.status) << where(r);
    EXPECT_EQ(expected_bytes(k_file, c.from, int32_t(c.len)), slurp(out));
    EXPECT_NE(std::string::npos,
              r.out.find("\"from\":" + std::to_string(c.from) +
                         ",\"bytes\":" + std::to_string(c.len)))
        << r.out;
  }
  // Through the symbolic link, to stdout: the target's bytes.
  run_result r = run_tool({"cat", "/Latest.mp3", "--range", "5000-5999"});
  ASSERT_EQ(0, r.status) << where(r);
  EXPECT_EQ(expected_bytes("/Music/Road Songs.mp3", 5000, 1000), r.out);
}

TEST(ToolSimulated, GetSavesUnderTheFilesNameAndLeavesNothingOnFailure) {
  std::string saved = tmp_dir() + "/IMG_0001.jpg";
  unlink(saved.c_str());
  run_result r =
      run_tool({"get", "ftp://", "/Photos/IMG_0001.jpg", "--range", "0-99"});
  // "ftp://" alone names no host: refused before anything runs.
  EXPECT_EQ(2, r.status) << where(r);

  r = run_tool({"get", "/Photos/IMG_0001.jpg", "--range", "0-99", "--human"});
  ASSERT_EQ(0, r.status) << where(r);
  EXPECT_EQ(expected_bytes("/Photos/IMG_0001.jpg", 0, 100), slurp(saved));
  EXPECT_NE(std::string::npos, r.out.find("saved 100 bytes")) << r.out;

  std::string out = tmp_dir() + "/missing.bin";
  unlink(out.c_str());
  r = run_tool({"get", "/Photos/none.jpg", "-o", out});
  EXPECT_EQ(12, r.status) << where(r);
  EXPECT_NE(0, access(out.c_str(), F_OK));

  r = run_tool(
      {"get", "/Photos/IMG_0001.jpg", "--range", "9999999-", "-o", out});
  EXPECT_EQ(2, r.status) << where(r);
  EXPECT_NE(std::string::npos, r.err.find("past the end")) << r.err;
  EXPECT_NE(0, access(out.c_str(), F_OK));
}

TEST(ToolSimulated, InterruptedGetLeavesNoPartialFile) {
  // 1.4 GB: the signal arrives long before the end.
  std::string out = tmp_dir() + "/interrupted.mkv";
  unlink(out.c_str());
  run_opts o;
  o.interrupt_at = out;
  run_result r =
      run_tool({"get", "/Movies/Summer Trip (2019).mkv", "-o", out}, o);
  EXPECT_EQ(SIGINT, r.signal) << where(r);
  EXPECT_NE(0, access(out.c_str(), F_OK));
}

TEST(ToolSimulated, WrongPasswordIsAnAuthFailureAndNeverShown) {
  const char *k_wrong = "Wrong-Secret-4417";
  run_opts o;
  o.env = {{"QNFTPC_PASSWORD", k_wrong}};
  run_result r = run_tool({"ls", "--user", k_fake_user}, o);
  EXPECT_EQ(11, r.status) << where(r);
  EXPECT_EQ("", r.out);
  EXPECT_NE(std::string::npos, r.err.find("530")) << r.err;
  EXPECT_EQ(std::string::npos, r.err.find(k_wrong));

  // A user and password with JSON's special characters still make valid
  // settings: the login itself is what fails.
  o.env = {{"QNFTPC_PASSWORD", "p\"w\\x"}};
  r = run_tool({"validate", "--user", "we\"ird\\name"}, o);
  EXPECT_EQ(11, r.status) << where(r);

  // The right one, from a file whose line ends in CR LF.
  std::string pf =
      write_tmp("pass.txt", std::string(k_fake_pass) + "\r\nignored\n");
  r = run_tool({"session", "--user", k_fake_user, "--password-file", pf});
  ASSERT_EQ(0, r.status) << where(r);
  EXPECT_NE(std::string::npos, r.out.find("\"user\":\"fakeuser\""));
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
      a.insert(a.end(), {"--user", k_fake_user, "--trace"});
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
  run_result r = run_tool({"session", "--user", k_fake_user}, o);
  ASSERT_EQ(0, r.status) << where(r);
  EXPECT_NE(std::string::npos, r.err.find("Password for fakeuser@")) << r.err;
  EXPECT_EQ(std::string::npos, r.err.find(k_fake_pass)) << r.err;  // no echo
  EXPECT_NE(std::string::npos, r.out.find("\"connected\":true"));

  // Without a terminal there is nobody to ask.
  r = run_tool({"ls", "--user", k_fake_user});
  EXPECT_EQ(2, r.status) << where(r);
  EXPECT_NE(std::string::npos, r.err.find("no password")) << r.err;
}

TEST(ToolSimulated, ProgressGoesToATerminalOnly) {
  const char *k_file = "/Music/The Quiet Harbour/cover.jpg";
  std::string out = tmp_dir() + "/progress.bin";
  run_opts o;
  o.tty = true;
  run_result r = run_tool({"get", k_file, "-o", out}, o);
  ASSERT_EQ(0, r.status) << where(r);
  EXPECT_NE(std::string::npos, r.err.find("402.7 KiB / 402.7 KiB 100%"))
      << r.err;
  EXPECT_NE(std::string::npos, r.err.find("/s")) << r.err;
  EXPECT_EQ(expected_bytes(k_file, 0, 412331), slurp(out));

  r = run_tool({"get", k_file, "-o", out});  // stderr is a pipe
  ASSERT_EQ(0, r.status) << where(r);
  EXPECT_EQ(std::string::npos, r.err.find("KiB")) << r.err;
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
  run_result tool(std::vector<std::string> args) const {
    args.insert(args.end(), {"--password-file", pass_file_});
    run_result r = run_tool(args);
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
    run_result r =
        tool({"get", url(), "big.bin", "--range", c.range, "-o", out});
    ASSERT_EQ(0, r.status) << where(r);
    EXPECT_TRUE(disk.substr(c.from, c.len) == slurp(out));
  }
  // The URL itself names the file, percent-escapes and all.
  run_result r = tool({"cat", url("/%2Fwith%20space.txt")});
  ASSERT_EQ(0, r.status) << where(r);
  EXPECT_EQ(slurp(fx_->dir + "/" + qnftpc_test::k_fx_spaced), r.out);
}

TEST_F(ToolVsftpd, FailuresHaveTheirOwnStatus) {
  run_result r =
      tool({"get", url(), "no-such.bin", "-o", tmp_dir() + "/x.bin"});
  EXPECT_EQ(12, r.status) << where(r);

  r = tool({"url", url(), "/sub"});  // a folder has no stream URL
  EXPECT_EQ(12, r.status) << where(r);

  std::string wrong = write_tmp("vsftpd_wrong.txt", "Not-The-Password-9\n");
  r = run_tool({"ls", url(), "--password-file", wrong});
  EXPECT_EQ(11, r.status) << where(r);
  EXPECT_EQ(std::string::npos, r.err.find("Not-The-Password-9"));

  // The socket transport cannot do TLS: refused before the password could
  // go out in the clear.
  r = tool({"ls", url(), "--tls"});
  EXPECT_EQ(16, r.status) << where(r);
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

}  // namespace
