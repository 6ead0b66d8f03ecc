// trace_test.cc: the protocol trace on the standard error stream. The
// switch is read once per process, so this binary turns it on before the
// first use, and asks fresh copies of itself about the other values.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ftp/qnftpc_ftp_int.h"
#include "qnftpc_internal.h"
#include "script_transport.h"

// Plays scripted server replies to an FTP session and compares the trace captured from standard
// error with the expected lines. The fixture sets QNFTPC_TRACE before its first trace_on call, and
// that value then holds for the whole process. Each other value is therefore tried by spawning
// this same binary with an edited environment, where TraceChild.Report hands the switch back as
// the exit status. QNFTPC_TRACE_CHILD marks such a child, so the remaining tests skip there and no
// child spawns another.
extern char **environ;

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using qnftpc_test::k_script_pass;

class Trace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getenv("QNFTPC_TRACE_CHILD")) GTEST_SKIP();
    setenv("QNFTPC_TRACE", "1", 1);
    // Fails if the switch was already read as off, since setenv would then have come too late.
    ASSERT_EQ(1, qnftpc::trace_on());
  }
  // Order matters: ss_ is built on st_ and s_ refers into ss_, so st_ must be constructed first
  // and destroyed last.
  qnftpc_test::script_transport st_;
  qnftpc_test::script_session ss_{st_};
  qnftpc_sess &s_ = ss_.s;
  char msg_[512] = "";
};

TEST_F(Trace, LoginIsTracedWithoutThePassword) {
  // One string per reply, in the order of greeting, USER, PASS, FEAT, SYST and TYPE. The 230 text
  // echoes the password to show that incoming lines are masked too.
  st_.control({"220-hello\r\n220 ready\r\n", "331 password please\r\n",
               "230 welcome, your password s3cret! works\r\n",
               "500 no FEAT\r\n", "215 UNIX\r\n", "200 I\r\n"});
  testing::internal::CaptureStderr();
  ASSERT_EQ(0, qnftpc_sess_login(&s_, msg_, sizeof msg_)) << msg_;
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(
      "qnftpc < 220-hello\n"  // only the first line of a reply
      "qnftpc > USER alice\n"
      "qnftpc < 331 password please\n"
      "qnftpc > PASS ***\n"  // FEAT behind PASS, in one write
      "qnftpc > FEAT\n"
      "qnftpc < 230 welcome, your password *** works\n"
      "qnftpc < 500 no FEAT\n"
      "qnftpc > SYST\n"  // the set-up after FEAT in one write
      "qnftpc > TYPE I\n"
      "qnftpc < 215 UNIX\n"
      "qnftpc < 200 I\n",
      err);
  EXPECT_THAT(err, Not(HasSubstr(k_script_pass)));
}

TEST_F(Trace, FailedLoginMessageAndTraceHideThePassword) {
  st_.control({"220 ready\r\n", "331 pw\r\n",
               "530 s3cret! is not the password for alice\r\n"});
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, qnftpc_sess_login(&s_, msg_, sizeof msg_));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_STREQ("PASS: 530 *** is not the password for alice", msg_);
  EXPECT_THAT(err, Not(HasSubstr(k_script_pass)));
  EXPECT_THAT(err, HasSubstr("qnftpc > PASS ***\n"));
}

TEST_F(Trace, DataConnectionsAndAbortAreTraced) {
  std::vector<std::string> replies = qnftpc_test::login_replies();
  // 229 and 150 serve the download, 226 and 257 the abort with its PWD. The 500 refuses EPSV once,
  // after which each open_data needs just a 227. The last two numbers of a 227 give the port: 195
  // * 256 + 80 = 50000, 4 * 256 + 1 = 1025, 0 * 256 + 25 = 25.
  replies.insert(
      replies.end(),
      {"229 (|||2000|)\r\n", "150 go\r\n", "226 aborted\r\n", "257 \"/\"\r\n",
       "500 no EPSV\r\n", "227 (10,0,0,5,195,80)\r\n",
       "227 (127,0,0,1,4,1)\r\n", "227 (8,8,8,8,0,25)\r\n"});
  st_.control(replies);
  testing::internal::CaptureStderr();
  // rc is checked only once the capture has ended, because a failing ASSERT returns at once. The
  // login trace is dropped so that the matches below see the data steps alone.
  int rc = qnftpc_sess_login(&s_, msg_, sizeof msg_);
  (void)testing::internal::GetCapturedStderr();
  ASSERT_EQ(0, rc) << msg_;
  // One data connection for the download, then one for each pass of the loop.
  st_.data("abc");
  st_.data("");
  st_.data("");
  st_.data("");
  testing::internal::CaptureStderr();
  ASSERT_EQ(0, qnftpc_start_retr(&s_, "/f", 0, 1, msg_, sizeof msg_)) << msg_;
  ASSERT_EQ(0, qnftpc_abort_xfer(&s_, msg_, sizeof msg_)) << msg_;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(0, qnftpc::open_data(&s_, msg_, sizeof msg_)) << msg_;
    qnftpc::stream_close(&s_.data);
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("qnftpc = data connection to 127.0.0.1:2000 "
                             "(EPSV)\n"));
  // Matched as one string, so the three lines must be adjacent and in this order.
  EXPECT_THAT(err, HasSubstr("qnftpc > ABOR (data socket closed first)\n"
                             "qnftpc < 226 aborted\n"
                             "qnftpc > PWD\n"));
  EXPECT_THAT(err, HasSubstr("qnftpc = data connection to 127.0.0.1:50000 "
                             "(PASV said 10.0.0.5, private and not the "
                             "control peer: NAT rule, used the control "
                             "peer)\n"));
  EXPECT_THAT(err, HasSubstr("qnftpc = data connection to 127.0.0.1:1025 "
                             "(PASV said 127.0.0.1)\n"));
  // The advertised address and the one dialled instead.
  EXPECT_THAT(err, HasSubstr("qnftpc = data connection to 127.0.0.1:25 "
                             "(PASV said 8.8.8.8, not the control peer: used "
                             "the control peer)\n"));
}

// Runs this binary again with QNFTPC_TRACE set to value (or unset) and
// returns what trace_on said there.
int trace_in_child(const char *value) {
  std::vector<std::string> env = {"QNFTPC_TRACE_CHILD=1"};
  if (value) env.push_back(std::string("QNFTPC_TRACE=") + value);
  // The 12 characters compared are a prefix of QNFTPC_TRACE_CHILD as well, so inherited copies of
  // both variables are dropped and only those set above remain.
  for (char **e = environ; *e; ++e)
    if (strncmp(*e, "QNFTPC_TRACE", 12) != 0) env.push_back(*e);
  std::vector<char *> envp;
  // Taken only once env is complete: a later push_back could move the strings and leave these
  // pointers dangling.
  for (auto &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=TraceChild.Report";
  char self[] = "/proc/self/exe";
  char *argv[] = {self, filter.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Keeps the child's test report out of this run's output.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, self, &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
  // Report exits with 40 or 41, giving 0 or 1 here. A child that ends with gtest's own status 0 or
  // 1 gives -40 or -39, which matches no expected value.
  return WEXITSTATUS(st) - 40;
}

TEST(TraceChild, Report) {
  if (!getenv("QNFTPC_TRACE_CHILD")) GTEST_SKIP() << "runs in a child only";
  fflush(stdout);
  // _exit leaves at once, so gtest cannot replace the status with its own; it also skips stdio
  // flushing, hence the fflush before it.
  _exit(40 + qnftpc::trace_on());
}

TEST(TraceSwitch, FollowsTheFirstCharacter) {
  if (getenv("QNFTPC_TRACE_CHILD")) GTEST_SKIP();
  const struct {
    const char *value;
    int on;
  } k_cases[] = {
      {nullptr, 0}, {"", 0},    {"0", 0},   {"00", 0}, {"0yes", 0},
      {"1", 1},     {"yes", 1}, {"off", 1},  // any other first character
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EQ(c.on, trace_in_child(c.value));
  }
}

}  // namespace
