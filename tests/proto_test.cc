// proto_test.cc: the control channel, login, passive data connections,
// listing, size, retrieval and abort, against a scripted server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine_state.h"
#include "ftp/qnftpc_ftp_int.h"
#include "qnftpc_internal.h"
#include "script_transport.h"

using qnftpc_test::k_eof;
using qnftpc_test::k_error;
using qnftpc_test::k_timeout;
using qnftpc_test::login_replies;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Tells the PASS test that the replacement below exists. A sanitizer brings its own realloc, so
// nothing is replaced there.
#define QNFTPC_WATCH_REALLOC 1
#include <malloc.h>

// The C library's own entry point. The replacement must go through it, since a call to realloc
// would end up in itself without end.
extern "C" void *__libc_realloc(void *p, size_t n);

namespace {
// Null except around one command in the PASS test, which keeps the search out of all other
// allocations. It points into that test's string and must be reset before the string goes.
const char *g_watch;  // a secret no block handed to realloc may hold
// Set by realloc and left set; the test clears it before each length.
bool g_watch_seen;
}  // namespace

// realloc frees the old block without wiping it: a block that grows must
// never hold a password. Passes every call on to the C library.
extern "C" void *realloc(void *p, size_t n) noexcept {
  // Searches the whole usable block, not just the part in use, since a password anywhere in it
  // would stay behind in the freed memory. A null p is a plain allocation with no old block, so it
  // is ruled out first.
  if (g_watch && p &&
      memmem(p, malloc_usable_size(p), g_watch, strlen(g_watch)) != nullptr)
    g_watch_seen = true;
  return __libc_realloc(p, n);
}
#endif

namespace {

using qnftpc_test::k_script_pass;

// A session on the scripted transport, checked for leaked connections at
// the end of every test.
class Proto : public ::testing::Test {
 protected:
  // Some tests change the limits, which are shared by the whole process.
  void SetUp() override { saved_ = qnftpc_test::limits(); }
  void TearDown() override {
    // Passing 0 closes the connections without a QUIT, for which many scripts have no answer left.
    // It must come before the count of open connections, and it may follow a drop made by the test
    // itself.
    qnftpc_sess_drop(&s_, 0);
    EXPECT_EQ(0, st_.open_conns()) << "a connection was left open";
    qnftpc_test::set_limits(saved_);
  }
  // rec_ refers to the record inside ss_, so this changes the transport the session will use. It
  // has to be called before login().
  void use_tls_transport() { rec_ = st_.record(true); }
  int login() { return qnftpc_sess_login(&s_, msg_, sizeof msg_); }
  // Logs in with the standard replies plus extra chunks for what follows.
  void logged_in(std::vector<std::string> more,
                 const std::string &feat =
                     "211-Features:\r\n EPSV\r\n SIZE"
                     "\r\n211 End\r\n") {
    // The extra chunks follow the login's replies on the same control connection. The recorded
    // commands are cleared at the end, so a test compares just what it sent itself. A failed
    // assertion here leaves this helper, not the calling test.
    std::vector<std::string> all = login_replies(feat);
    all.insert(all.end(), more.begin(), more.end());
    st_.control(all);
    ASSERT_EQ(0, login()) << msg_;
    st_.commands.clear();
  }
  // A bare control connection for reading replies, no login.
  void raw(std::vector<std::string> chunks) {
    // Sets by hand what a login would: the transport, its connection and alive. Without alive,
    // qnftpc_cmd would answer "not connected". The connection belongs to s_.ctl from then on and
    // must be closed before the next call, or the old one is lost.
    st_.control(std::move(chunks));
    void *c = nullptr;
    char err[64];
    ASSERT_EQ(0, rec_.connect(rec_.ctx, "h", 21, 100, &c, err, sizeof err));
    s_.ctl.t = &rec_;
    s_.ctl.c = c;
    s_.alive = 1;
  }

  // The order of these members counts, because C++ initialises them as declared: ss_ is built on
  // st_, and s_ and rec_ are references into ss_.
  qnftpc_test::script_transport st_;
  qnftpc_test::script_session ss_{st_};
  qnftpc_sess &s_ = ss_.s;
  qnftpc_transport &rec_ = ss_.rec;
  char msg_[512] = "";
  qnftpc_limits_t saved_ = {};
};

std::string lines(int n, const char *code) {
  std::string r = std::string(code) + "-first\r\n";
  for (int i = 2; i < n; ++i) r += " line " + std::to_string(i) + "\r\n";
  return r + code + " last\r\n";
}

// ---- control channel ----

TEST_F(Proto, ReadReplyAssemblesAndLimitsReplies) {
  // Cut so that the code and its blank count towards the line: 4 + 8188 bytes are 8192 and pass, 4
  // + 8189 are 8193 and fail.
  const std::string l8192(8192, 'a');
  // A CR counts as a byte of the line until the LF shows it to be part of the ending, so 8192
  // bytes with CR LF are one too many. The large reply has nine lines of 8000 bytes: eight make
  // 64000, the ninth goes past 65536, though no single line is too long and there are just ten
  // lines.
  const struct {
    const char *name;
    std::string bytes;
    int rc;
    int code;
    const char *line;  // expected r.line (rc 0) or message (rc != 0)
    int text_lines;
  } k_cases[] = {
      {"single", "220 ready\r\n", 0, 220, "220 ready", 1},
      {"bare LF like CRLF", "220 ready\n", 0, 220, "220 ready", 1},
      {"code only", "200\r\n", 0, 200, "200", 1},
      // Only the same code with a blank ends it: 211- and 212 are text.
      {"multi-line", "211-a\r\n211-b\r\n212 c\r\n 211 d\r\n211 end\r\n", 0, 211,
       "211-a", 5},
      {"mid CR", "200 a\rb\r\n", 0, 200, "200 a b", 1},
      {"256 lines", lines(256, "211"), 0, 211, "211-first", 256},
      {"257 lines", lines(257, "211"), -5, 0,
       "server reply longer than 256 lines / 65536 bytes", 0},
      {"8192-byte line", "200 " + l8192.substr(4) + "\n", 0, 200, nullptr, 1},
      {"8193-byte line", "200 " + l8192.substr(3) + "\n", -5, 0,
       "server reply line longer than 8192 bytes", 0},
      {"8192 then CR LF", "200 " + l8192.substr(4) + "\r\n", -5, 0,
       "server reply line longer than 8192 bytes", 0},
      {"65536 bytes",
       "211-x\r\n" + std::string(8000, 'b') + "\r\n" + std::string(8000, 'b') +
           "\r\n" + std::string(8000, 'b') + "\r\n" + std::string(8000, 'b') +
           "\r\n" + std::string(8000, 'b') + "\r\n" + std::string(8000, 'b') +
           "\r\n" + std::string(8000, 'b') + "\r\n" + std::string(8000, 'b') +
           "\r\n" + std::string(8000, 'b') + "\r\n",
       -5, 0, "server reply longer than 256 lines / 65536 bytes", 0},
      {"no code", "hello there\r\n", -5, 0, "not an FTP reply: \"hello there\"",
       0},
      {"code 6xx", "600 x\r\n", -5, 0, "not an FTP reply: \"600 x\"", 0},
      {"four digits", "2200 x\r\n", -5, 0, "not an FTP reply: \"2200 x\"", 0},
      {"closed", k_eof, -4, 0, "control connection closed by the server", 0},
      {"silent", k_timeout, -4, 0, "timed out waiting for the server", 0},
      {"broken", k_error, -4, 0, "control connection error", 0},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.name);
    // Every row gets its own connection, because a failed reply stops the session.
    raw({c.bytes});
    qnftpc::reply_guard r;
    msg_[0] = 0;
    int rc = qnftpc::read_reply(&s_, r.get(), msg_, sizeof msg_);
    EXPECT_EQ(c.rc, rc);
    EXPECT_EQ(c.code, r->code);
    if (rc == 0) {
      EXPECT_EQ(1, s_.alive);
      if (c.line) {
        EXPECT_STREQ(c.line, r->line);
      }
      // The text keeps one LF per line whatever ending was sent, so counting them counts the lines
      // of the reply.
      EXPECT_EQ(c.text_lines,
                std::count(r->text.p, r->text.p + r->text.n, '\n'));
    } else {
      EXPECT_STREQ(c.line, msg_);
      EXPECT_EQ(0, s_.alive) << "a broken reply must stop the session";
    }
    // The next row puts a new connection into s_.ctl; without this close the old one would stay
    // open and fail TearDown.
    qnftpc::stream_close(&s_.ctl);
  }
}

TEST_F(Proto, ReadReplyKeepsRawTextAndCleansLine) {
  // Several replies in one segment, a line split over reads, an echoed
  // password, control bytes and invalid UTF-8.
  raw({std::string("331 user ok\r\n230 hi s3cret! \x01\xff caf\xc3\xa9\r\n")});
  // At 7 bytes per read, both replies arrive in pieces. Bytes read beyond the end of the first
  // reply have to be kept for the second call.
  st_.conn(0).max_read = 7;
  qnftpc::reply_guard r;
  ASSERT_EQ(0, qnftpc::read_reply(&s_, r.get(), msg_, sizeof msg_));
  EXPECT_EQ(331, r->code);
  ASSERT_EQ(0, qnftpc::read_reply(&s_, r.get(), msg_, sizeof msg_));
  EXPECT_EQ(230, r->code);
  // The password turns into ***, the control byte into a blank and the invalid byte into a
  // question mark, while the valid two-byte letter stays. The two blanks in a row are the one that
  // was sent and the one that replaced the control byte.
  EXPECT_STREQ("230 hi ***  ? caf\xc3\xa9", r->line);
  // The raw text must stay as the server sent it, password included, with CR LF reduced to LF.
  // What is shown to a user comes from line, not from here.
  EXPECT_EQ(std::string("230 hi s3cret! \x01\xff caf\xc3\xa9\n"),
            std::string(r->text.p, r->text.n));
}

TEST(CleanLine, CleansTruncatesAndScrubs) {
  // A new character may start while fewer than dn - 4 bytes are written, which leaves room for the
  // longest UTF-8 character and the final zero. With dn = 8, ten letters are cut to four, but a
  // three-byte character starting at byte 2 is still copied whole. A secret of three characters is
  // masked, one of two is left alone.
  const struct {
    std::string src;
    size_t dn;
    const char *secret;
    const char *want;
  } k_cases[] = {
      {"plain", 512, nullptr, "plain"},
      {"tab\tand\x7f", 512, nullptr, "tab and "},
      {"\xe4\xb8", 512, nullptr, "??"},  // truncated sequence
      {"\xe4\xb8\xad ok", 512, nullptr, "\xe4\xb8\xad ok"},
      {"abcdefghij", 8, nullptr, "abcd"},                // dn - 4 characters
      {"ab\xe4\xb8\xad", 8, nullptr, "ab\xe4\xb8\xad"},  // fits: copied whole
      {"abc\xe4\xb8\xad", 7, nullptr, "abc"},  // room for 3 bytes only
      {"pw pw! pw!", 512, "pw!", "pw *** ***"},
      {"pw is ab", 512, "ab", "pw is ab"},  // short secrets stay
      // A password the cleaning would change, or the cut would halve, is
      // masked in the raw text too.
      {"530 pa\tss1 no", 512, "pa\tss1", "530 *** no"},
      {"530 abcdeSECRETPW", 16, "SECRETPW", "530 abcde***"},
      {"", 512, "x", ""},
      {"abc", 4, nullptr, ""},
      // C1 controls: CSI erases a terminal's screen, OSC sets its title.
      {"550 gone\xc2\x9b"
       "2J\xc2\x9bH",
       512, nullptr, "550 gone 2J H"},
      {"\xc2\x9d"
       "0;TITLE\xc2\x9c",
       512, nullptr, " 0;TITLE "},
      {"\xc2\x80|\xc2\x9f|\xc2\xa0|\xc2\x7f", 512, nullptr,
       " | |\xc2\xa0|? "},  // U+0080 and U+009F blank, U+00A0 stays
      // Bidi embeddings, overrides and isolates; their neighbours stay.
      {"a\xe2\x80\xaa\xe2\x80\xae"
       "b\xe2\x81\xa6\xe2\x81\xa9"
       "c",
       512, nullptr, "a  b  c"},
      // U+2029, U+202F, U+2065, U+206A: just outside the ranges.
      {"\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", 512, nullptr,
       "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      {"\xc2\x9b", 5, nullptr, " "},  // one blank, even at the cut
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.src);
    char out[512];
    // Filled with a letter, so a missing final zero shows up as extra text in the comparison.
    memset(out, 'Z', sizeof out);
    qnftpc::clean_line(out, c.dn, c.src.c_str(), c.secret);
    EXPECT_STREQ(c.want, out);
    // Holds for invalid input and for cut lines too: a character is copied whole, replaced or left
    // out, never halved.
    EXPECT_TRUE(qnftpc_utf8_ok(out, strlen(out)));
  }
}

TEST_F(Proto, CmdRefusesBeforeSending) {
  // The single reply is meant for the NOOP at the end. The refused commands must neither send
  // anything nor read it.
  logged_in({"200 ok\r\n"});
  // Verbs are compared exactly, so a lower-case retr is unknown. An unknown verb gives -7, a line
  // break in the argument -8, and the session stays usable after both.
  const struct {
    const char *verb;
    const char *arg;
    int rc;
    const char *msg;
  } k_cases[] = {
      {"STOR", "x", -7, "internal: STOR is not in the read-only op table"},
      {"DELE", "x", -7, "internal: DELE is not in the read-only op table"},
      {"retr", "x", -7, "internal: retr is not in the read-only op table"},
      {"CWD", "/a\r\nDELE /b", -8,
       "a path or credential contains CR or LF: refused (command injection)"},
      {"USER", "bob\n", -8,
       "a path or credential contains CR or LF: refused (command injection)"},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.verb);
    qnftpc::reply_guard r;
    EXPECT_EQ(c.rc, qnftpc_cmd(&s_, c.verb, c.arg, r.get(), msg_, sizeof msg_));
    EXPECT_STREQ(c.msg, msg_);
    EXPECT_EQ(1, s_.alive);
  }
  // One check after all rows: a single refused command that had reached the transport would be
  // listed here.
  EXPECT_TRUE(st_.commands.empty());
  qnftpc::reply_guard r;
  ASSERT_EQ(0, qnftpc_cmd(&s_, "NOOP", "", r.get(), msg_, sizeof msg_));
  EXPECT_THAT(st_.commands, ElementsAre("NOOP "));  // empty arg: one space
}

TEST_F(Proto, PassLeavesNoCopyOfThePasswordInFreedMemory) {
#ifndef QNFTPC_WATCH_REALLOC
  GTEST_SKIP() << "the sanitizer's realloc cannot be watched";
#else
  // Lengths at which "PASS <pw>\r\n" outgrows a 256- or 512-byte block
  // only when its line end is added.
  for (size_t n : {8, 249, 250, 505, 506}) {
    // "PASS " takes 5 bytes: with 250 letters the line is 255 and the CR LF makes it 257, past
    // 256. With 506 it is 511 and then 513, past 512. 249 and 505 end exactly on 256 and 512,
    // which leaves no byte for a final zero. 8 is the ordinary small case.
    SCOPED_TRACE(n);
    const std::string pw(n, 'q');
    raw({"230 ok\r\n"});
    qnftpc::reply_guard r;
    // The flag is cleared before the watch is set, and the watch covers just the one command, so
    // allocations by the test itself are not searched.
    g_watch_seen = false;
    g_watch = pw.c_str();
    int rc = qnftpc_cmd(&s_, "PASS", pw.c_str(), r.get(), msg_, sizeof msg_);
    // Ends the watch before the checks and before pw is destroyed at the end of the round, as
    // g_watch points into it.
    g_watch = nullptr;
    EXPECT_EQ(0, rc) << msg_;
    EXPECT_FALSE(g_watch_seen) << "a block holding the password was regrown";
    qnftpc::stream_close(&s_.ctl);
  }
#endif
}

TEST_F(Proto, CmdFailsWhenNotConnectedOrWriteBreaks) {
  qnftpc::reply_guard r;
  // No connection has been made yet, so the call must fail without touching the transport.
  EXPECT_EQ(-4, qnftpc_cmd(&s_, "PWD", nullptr, r.get(), msg_, sizeof msg_));
  EXPECT_STREQ("not connected", msg_);
  raw({"220 hi\r\n"});
  // Makes the first write on this connection fail; raw() itself writes nothing.
  st_.conn(0).fail_write = 1;
  EXPECT_EQ(-4, qnftpc_cmd(&s_, "PWD", nullptr, r.get(), msg_, sizeof msg_));
  EXPECT_STREQ("PWD: control connection error while sending", msg_);
  EXPECT_EQ(0, s_.alive);
  // The failed write cleared alive, so the next command is turned away at once with the other
  // message instead of being sent on a broken connection.
  EXPECT_EQ(-4, qnftpc_cmd(&s_, "PWD", nullptr, r.get(), msg_, sizeof msg_));
  EXPECT_STREQ("not connected", msg_);
}

TEST(MapReply, MapsCodes) {
  // The flag matters for four codes: 450, 550, 551 and 553 become -2 when a missing file is a
  // possible meaning. 552 stays -5 with either setting, and so do codes that are no refusal at
  // all, such as 226 or 331, when they arrive where they do not belong.
  const struct {
    int code, plain, notfound_ok;
  } k_cases[] = {
      {421, -4, -4}, {425, -4, -4}, {426, -4, -4}, {451, -4, -4}, {450, -4, -2},
      {452, -4, -4}, {332, -1, -1}, {530, -1, -1}, {532, -1, -1}, {550, -5, -2},
      {551, -5, -2}, {553, -5, -2}, {552, -5, -5}, {500, -5, -5}, {150, -5, -5},
      {226, -5, -5}, {331, -5, -5},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.plain, qnftpc_map_reply(c.code, 0));
    EXPECT_EQ(c.notfound_ok, qnftpc_map_reply(c.code, 1));
  }
}

TEST_F(Proto, FailReplyWritesVerbAndLineAnd421StopsSession) {
  raw({"421 closing\r\n"});
  qnftpc::reply_guard r;
  ASSERT_EQ(0, qnftpc::read_reply(&s_, r.get(), msg_, sizeof msg_));
  // Works on a reply that was already read and builds the message from the verb and its line. The
  // not-found flag of 1 makes no difference to a 421, which announces the end of the connection
  // and therefore has to clear alive as well.
  EXPECT_EQ(-4, qnftpc::fail_reply(&s_, "SIZE", r.get(), 1, msg_, sizeof msg_));
  EXPECT_STREQ("SIZE: 421 closing", msg_);
  EXPECT_EQ(0, s_.alive);
}

// ---- login ----

TEST_F(Proto, LoginSendsTheSequenceAndLearnsFeatures) {
  // UTF8 in this list is what makes the login send OPTS UTF8 ON; without it the command is left
  // out, as the rows of the next test show.
  st_.control(login_replies(
      "211-Features:\r\n MLST type*;size*;\r\n UTF8\r\n REST STREAM\r\n"
      " EPSV\r\n SIZE\r\n AUTH TLS\r\n211 End\r\n"));
  ASSERT_EQ(0, login()) << msg_;
  EXPECT_THAT(st_.commands, ElementsAre("USER alice", "PASS s3cret!", "FEAT",
                                        "OPTS UTF8 ON", "SYST", "TYPE I"));
  EXPECT_EQ(1, s_.alive);
  EXPECT_STREQ("127.0.0.1", s_.peer);
  // The text behind the 215, without the code.
  EXPECT_STREQ("UNIX Type: L8", s_.syst);
  EXPECT_EQ(1, s_.f_mlst);
  EXPECT_EQ(1, s_.f_utf8);
  // Separate from f_utf8: one says that the server lists UTF8, the other that it accepted OPTS.
  EXPECT_EQ(1, s_.f_utf8_on);
  EXPECT_EQ(1, s_.f_rest);
  EXPECT_EQ(1, s_.f_epsv);
  EXPECT_EQ(1, s_.f_size);
  EXPECT_EQ(1, s_.f_auth_tls);
  // The server offers AUTH TLS, but the session did not ask for it, so data connections stay
  // plain.
  EXPECT_EQ(0, s_.prot_p);
}

// FEAT goes out behind PASS (in one write), so it is sent even when PASS
// is refused; the connection then ends.
TEST_F(Proto, LoginAnswersEveryReplyPattern) {
  const std::string feat = "211-Features:\r\n UTF8\r\n211 End\r\n";
  // cmds shows how far each login came. A 230 to USER skips PASS, and one 120 before the greeting
  // is waited out but a second is not. A 500 gives -5 as a greeting and -1 as the answer to PASS,
  // where it counts as a refused login. A 421 gives -4 at any of these steps.
  const struct {
    const char *name;
    std::vector<std::string> replies;
    int rc;
    const char *msg;
    std::vector<std::string> cmds;
  } k_cases[] = {
      {"120 then 220",
       {"120 wait\r\n220 ready\r\n", "230 ok\r\n", "500 no\r\n", "215 X\r\n",
        "200 I\r\n"},
       0,
       "",
       {"USER alice", "FEAT", "SYST", "TYPE I"}},
      {"120 twice",
       {"120 wait\r\n120 still\r\n"},
       -5,
       "greeting: 120 still",
       {}},
      {"421 greeting", {"421 too many\r\n"}, -4, "greeting: 421 too many", {}},
      {"500 greeting", {"500 go away\r\n"}, -5, "greeting: 500 go away", {}},
      {"USER 530",
       {"220 hi\r\n", "530 no such user\r\n"},
       -1,
       "USER: 530 no such user",
       {"USER alice"}},
      {"USER 421",
       {"220 hi\r\n", "421 busy\r\n"},
       -4,
       "USER: 421 busy",
       {"USER alice"}},
      {"PASS 500",
       {"220 hi\r\n", "331 pw\r\n", "500 what\r\n"},
       -1,
       "PASS: 500 what",
       {"USER alice", "PASS s3cret!", "FEAT"}},
      {"PASS 421",
       {"220 hi\r\n", "331 pw\r\n", "421 bye\r\n"},
       -4,
       "PASS: 421 bye",
       {"USER alice", "PASS s3cret!", "FEAT"}},
      {"PASS 530 echoing the password",
       {"220 hi\r\n", "331 pw\r\n", "530 bad password s3cret!\r\n"},
       -1,
       "PASS: 530 bad password ***",
       {"USER alice", "PASS s3cret!", "FEAT"}},
      {"OPTS 501 and SYST 500 are fine",
       {"220 hi\r\n", "331 pw\r\n", "230 ok\r\n", feat, "501 no\r\n",
        "500 no\r\n", "200 I\r\n"},
       0,
       "",
       {"USER alice", "PASS s3cret!", "FEAT", "OPTS UTF8 ON", "SYST",
        "TYPE I"}},
      {"TYPE 504",
       {"220 hi\r\n", "331 pw\r\n", "230 ok\r\n", "500 x\r\n", "215 X\r\n",
        "504 no binary\r\n"},
       -5,
       "TYPE I: 504 no binary",
       {"USER alice", "PASS s3cret!", "FEAT", "SYST", "TYPE I"}},
      {"TYPE 530",
       {"220 hi\r\n", "331 pw\r\n", "230 ok\r\n", "500 x\r\n", "215 X\r\n",
        "530 log in\r\n"},
       -1,
       "TYPE I: 530 log in",
       {"USER alice", "PASS s3cret!", "FEAT", "SYST", "TYPE I"}},
      {"silent after USER",
       {"220 hi\r\n", k_timeout},
       -4,
       "timed out waiting for the server",
       {"USER alice"}},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.name);
    // Commands pile up over all connections of st_, so each row starts with an empty list.
    st_.commands.clear();
    st_.control(c.replies);
    msg_[0] = 0;
    EXPECT_EQ(c.rc, login());
    // The message is compared for failures; after a success its content is left open.
    EXPECT_STREQ(c.msg, c.rc ? msg_ : "");
    EXPECT_EQ(c.cmds, st_.commands);
    EXPECT_EQ(c.rc == 0 ? 1 : 0, s_.alive);
    if (c.rc != 0) {
      // Checked before the drop below, since the failed login has to close the connection itself.
      EXPECT_EQ(0, st_.open_conns()) << "a failed login closes";
    } else {
      // Neither successful row turns UTF-8 on: one server refuses FEAT, the other lists UTF8 but
      // answers OPTS with 501.
      EXPECT_EQ(0, s_.f_utf8_on);
    }
    // Closes the connection of a successful row, so the next login starts from a closed session.
    qnftpc_sess_drop(&s_, 0);
  }
}

TEST_F(Proto, LoginReportsConnectFailure) {
  // Scripts a connection attempt that fails with this text, which must reach the message behind
  // the host and port.
  st_.refused("Connection refused");
  EXPECT_EQ(-4, login());
  EXPECT_STREQ("connect ftp.example:21: Connection refused", msg_);
  EXPECT_THAT(st_.connects, ElementsAre("ftp.example:21"));
}

TEST_F(Proto, LoginWithoutPeerIpUsesHost) {
  // An empty peer stands for a transport that cannot name the other end; the session then uses the
  // host it was given.
  st_.control(login_replies()).peer = "";
  ASSERT_EQ(0, login()) << msg_;
  EXPECT_STREQ("ftp.example", s_.peer);
}

TEST_F(Proto, TlsWithoutBackendIsRefusedBeforeConnecting) {
  s_.tls = 1;
  // A complete login is scripted, so the refusal must come from the check made before connecting,
  // which the empty list of connects confirms.
  st_.control(login_replies());
  EXPECT_EQ(-6, login());
  EXPECT_STREQ(
      "FtpEncryption=explicit asked for TLS, but this build has no TLS "
      "backend (SPEC section 6); refusing to send the password in the clear",
      msg_);
  EXPECT_TRUE(st_.connects.empty());
}

TEST_F(Proto, TlsLoginUpgradesBeforeCredentials) {
  use_tls_transport();
  // Set before login(), which decides from it whether AUTH TLS comes first.
  s_.tls = 1;
  // Bytes after the 234 came before the handshake: they are discarded.
  st_.control({"220 hi\r\n", "234 go ahead\r\n999 junk\r\n", "331 pw\r\n",
               "230 ok\r\n", "200 PBSZ=0\r\n", "200 PROT P\r\n",
               "500 no FEAT\r\n", "215 UNIX\r\n", "200 I\r\n"});
  // Had the 999 line survived the handshake, it would be taken as the answer to USER and this
  // login would fail.
  ASSERT_EQ(0, login()) << msg_;
  // AUTH TLS goes out before the user name. PBSZ and PROT P follow the password, and FEAT waits
  // until both are accepted instead of going out together with PASS.
  EXPECT_THAT(st_.commands,
              ElementsAre("AUTH TLS", "USER alice", "PASS s3cret!", "PBSZ 0",
                          "PROT P", "FEAT", "SYST", "TYPE I"));
  EXPECT_THAT(st_.tls_calls, ElementsAre("control"));
  // Records that PROT P was accepted, so data connections are encrypted as well.
  EXPECT_EQ(1, s_.prot_p);
}

TEST_F(Proto, TlsRefusalsNeverSendThePasswordInClear) {
  use_tls_transport();
  s_.tls = 1;
  // A refused AUTH TLS gives -6, because encryption cannot be had from this server. A 421 or a
  // failed handshake gives -4, a failure of the connection.
  const struct {
    const char *name;
    std::vector<std::string> replies;
    const char *tls_error;
    int rc;
    const char *msg;
  } k_cases[] = {
      {"AUTH 500",
       {"220 hi\r\n", "500 not implemented\r\n"},
       "",
       -6,
       "AUTH TLS refused (500 not implemented): not sending the password in "
       "the clear"},
      {"AUTH 421",
       {"220 hi\r\n", "421 bye\r\n"},
       "",
       -4,
       "AUTH TLS refused (421 bye): not sending the password in the clear"},
      {"handshake fails",
       {"220 hi\r\n", "234 go\r\n"},
       "bad certificate",
       -4,
       "TLS handshake on the control connection: bad certificate"},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.name);
    st_.commands.clear();
    // Empty lets the handshake succeed; any other text makes it fail with that text.
    st_.tls_error = c.tls_error;
    st_.control(c.replies);
    EXPECT_EQ(c.rc, login());
    EXPECT_STREQ(c.msg, msg_);
    // The list ends at AUTH TLS in every row, so neither user name nor password was written.
    EXPECT_THAT(st_.commands, ElementsAre("AUTH TLS"));
  }
  // The handshake error of the last row has to go first, or this login would stop there and never
  // reach PROT P. The server here accepts USER with 230, so no password is asked for and the
  // refusal of PROT P is what ends the login, with -6.
  st_.tls_error.clear();
  st_.commands.clear();
  st_.control({"220 hi\r\n", "234 go\r\n", "230 ok\r\n", "200 PBSZ\r\n",
               "534 no private\r\n"});
  EXPECT_EQ(-6, login());
  EXPECT_STREQ("PROT P refused (534 no private): not moving data in the clear",
               msg_);
  EXPECT_EQ(0, s_.prot_p);
}

TEST_F(Proto, ParseFeatSetsOnlyWhatIsListed) {
  // The flag is a pointer to a member, which lets one loop compare every feature. Names match in
  // either case and after a blank or a tab, but as whole words: MLSTX is not MLST, and a bare REST
  // lacks the STREAM that makes it count.
  const struct {
    const char *line;
    int32_t qnftpc_sess::*flag;  // null: nothing may be set
  } k_cases[] = {
      {" mlst type*;size*;", &qnftpc_sess::f_mlst},
      {"\tMLST", &qnftpc_sess::f_mlst},
      {" MLSTX", nullptr},  // not the MLST feature, and nothing else either
      {" MLSD", nullptr},
      {" AUTH SSL;TLS-C", &qnftpc_sess::f_auth_tls},
      {" AUTH TLS", &qnftpc_sess::f_auth_tls},
      {" AUTH SSL", nullptr},
      {" REST STREAM", &qnftpc_sess::f_rest},
      {" REST", nullptr},
      {" utf8", &qnftpc_sess::f_utf8},
      {" SIZE", &qnftpc_sess::f_size},
      {" EPSV", &qnftpc_sess::f_epsv},
      {"  EPS", nullptr},     // fewer than four characters after the blanks
      {"211-EPSV", nullptr},  // a line with a reply code is not a feature
  };
  // All flags the parser may set. A flag left out here would not be noticed when a wrong line sets
  // it.
  int32_t qnftpc_sess::*all[] = {
      &qnftpc_sess::f_mlst, &qnftpc_sess::f_utf8, &qnftpc_sess::f_size,
      &qnftpc_sess::f_rest, &qnftpc_sess::f_epsv, &qnftpc_sess::f_auth_tls};
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.line);
    // A zeroed session for each line, so no flag is carried over from the row before.
    qnftpc_sess s = {};
    std::string text = std::string("211-Features:\n") + c.line + "\n211 End\n";
    qnftpc::parse_feat(&s, text.c_str());
    // For " SIZE" this expects f_size to be 1 and the other five 0; for a row without a flag all
    // six must be 0.
    for (auto f : all) EXPECT_EQ(f == c.flag ? 1 : 0, s.*f);
  }
  qnftpc_sess s = {};
  qnftpc::parse_feat(&s, "211 EPSV\n");  // the opening line is skipped
  EXPECT_EQ(0, s.f_epsv);
}

TEST_F(Proto, DropSaysQuitWithAShortWait) {
  logged_in({"221 bye\r\n"});
  // Raised to 30 s so that QUIT's own limit can be told apart: had the drop used this setting, the
  // wait recorded below would be close to 30000 instead of at most 1000.
  qnftpc_set_limits(-1, 30000, -1, -1);
  qnftpc_sess_drop(&s_, 1);
  EXPECT_THAT(st_.commands, ElementsAre("QUIT"));
  // What is left of QUIT's own second when its reply is read (a slow
  // machine, or qemu, spends a millisecond or more on the way there).
  EXPECT_GT(st_.last_read_ms, 0);
  EXPECT_LE(st_.last_read_ms, 1000);
  // The short wait must not be made by changing the shared setting, which other sessions use too.
  EXPECT_EQ(30000, qnftpc_test::limits().io_ms);
  EXPECT_EQ(0, s_.alive);
  EXPECT_EQ(0, st_.open_conns());
  qnftpc_sess_drop(&s_, 1);  // nothing left: no second QUIT
  EXPECT_THAT(st_.commands, ElementsAre("QUIT"));
}

TEST_F(Proto, LoginOnALiveSessionClosesItWithoutQuit) {
  logged_in({});
  // Becomes connection 1. The login has to close connection 0 first, because it reuses the same
  // fields of the session; otherwise two connections would be open at the end.
  st_.control(login_replies());
  ASSERT_EQ(0, login()) << msg_;
  EXPECT_TRUE(st_.conn(0).closed);
  EXPECT_THAT(st_.conn(0).writes, Not(::testing::Contains("QUIT")));
  EXPECT_EQ(1, st_.open_conns());
}

// ---- passive data connections ----

TEST(IpPrivate, KnowsThePrivateRanges) {
  // The rows sit on both sides of the edges: a second number of 64 to 127 after 100, and of 16 to
  // 31 after 172. Text that is not four numbers from 0 to 255 gives 0, and so does an IPv6
  // address. A result of 0 therefore means "not a private IPv4 address", not "public".
  const struct {
    const char *ip;
    int want;
  } k_cases[] = {
      {"10.1.2.3", 1},
      {"127.0.0.1", 1},
      {"0.1.2.3", 1},
      {"100.64.0.1", 1},
      {"100.127.255.255", 1},
      {"100.128.0.1", 0},
      {"172.15.0.1", 0},
      {"172.16.0.1", 1},
      {"172.31.9.9", 1},
      {"172.32.0.1", 0},
      {"169.254.1.1", 1},
      {"192.168.0.1", 1},
      {"224.0.0.1", 1},
      {"255.255.255.255", 1},
      {"8.8.8.8", 0},
      {"10.0.0.1 ", 0},  // a trailing blank: not an address
      {"10.0.0", 0},
      {"10.0.0.256", 0},
      {"10.0.0.1.5", 0},
      {"::1", 0},
      {"", 0},
      {"1000.0.0.1", 0},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(c.want, qnftpc_ip_private(c.ip));
  }
}

TEST(ParsePasv, DialsTheControlPeerWhateverTheReplyNames) {
  // The last two numbers are the port, high byte first: 195 * 256 + 80 = 50000. In the same way
  // 4,1 gives 1025 and 5,6 gives 1286.
  const char *reply = "227 Entering Passive Mode (10,0,0,5,195,80).";
  // target is the address to dial and adv the one the reply named; nat is 1 when they differ.
  // Without a control address, null or empty, the named one is all there is and nat is 0. A reply
  // without six usable numbers gives -1, and so does port 0.
  const struct {
    const char *text;
    const char *control;
    int port;
    const char *target;
    int nat;
    const char *adv;
  } k_cases[] = {
      {reply, "203.0.113.7", 50000, "203.0.113.7", 1, "10.0.0.5"},
      {reply, "10.0.0.5", 50000, "10.0.0.5", 0, "10.0.0.5"},
      {reply, "10.0.0.9", 50000, "10.0.0.9", 1,
       "10.0.0.5"},  // private, differs
      // A public address is not used either: a server could send the data
      // connection to any host and port.
      {"227 (198,51,100,20,4,1)", "203.0.113.7", 1025, "203.0.113.7", 1,
       "198.51.100.20"},
      {"227 Entering Passive Mode (8,8,8,8,0,25)", "192.168.1.10", 25,
       "192.168.1.10", 1, "8.8.8.8"},
      {"227 (198,51,100,20,4,1)", "198.51.100.20", 1025, "198.51.100.20", 0,
       "198.51.100.20"},  // the peer itself
      {"227 (127,0,0,1,4,1)", "127.0.0.2", 1025, "127.0.0.2", 1, "127.0.0.1"},
      {"227 (198,51,100,20,4,1)", "ftp.example", 1025, "ftp.example", 1,
       "198.51.100.20"},  // a name given as the control address
      {reply, "2001:db8::1", 50000, "2001:db8::1", 1, "10.0.0.5"},
      {reply, "::1", 50000, "::1", 1, "10.0.0.5"},
      {reply, nullptr, 50000, "10.0.0.5", 0, "10.0.0.5"},
      {reply, "", 50000, "10.0.0.5", 0, "10.0.0.5"},
      {"227 Entering Passive Mode =192,168,1,4,195,80", "192.168.1.4", 50000,
       "192.168.1.4", 0, "192.168.1.4"},
      {"227 (1, 2,3,4,5,6)", "1.2.3.4", -1, "", 0, ""},  // blank after comma
      {"227 (1,2,3,4,0,0)", "1.2.3.4", -1, "", 0, ""},   // port 0
      {"227 (1234,1,2,3,4,5) (9,9,9,9,1,2)", "9.9.9.9", 258, "9.9.9.9", 0,
       "9.9.9.9"},  // a four-digit number is skipped over
      {"227 (1,119,140).", "::1", -1, "", 0, ""},  // proftpd over IPv6
      {"227 (256,0,0,1,1,1)", "1.2.3.4", -1, "", 0, ""},
      {"1,2,3,4,5,6", "1.2.3.4", 1286, "1.2.3.4", 0, "1.2.3.4"},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.text);
    char host[64] = "", adv[32] = "";
    // Starts at a value no row expects, so the call must write it even when it finds no address.
    int nat = 7;
    EXPECT_EQ(c.port, qnftpc_parse_pasv(c.text, c.control, host, sizeof host,
                                        &nat, adv, sizeof adv));
    EXPECT_EQ(c.nat, nat);
    // After a failure the two strings are not compared; a caller should rely on the port alone.
    if (c.port > 0) {
      EXPECT_STREQ(c.target, host);
      EXPECT_STREQ(c.adv, adv);
    }
  }
  // Every output may be null with size 0 when just the port is wanted.
  EXPECT_EQ(50000, qnftpc_parse_pasv(reply, "1.1.1.1", nullptr, 0, nullptr,
                                     nullptr, 0));
}

TEST(ParseEpsv, ReadsThePortWithAnyDelimiter) {
  // The form is three equal delimiters, one to six digits, and the same delimiter again, all
  // inside parentheses, with a port from 1 to 65535. Digits cannot serve as the delimiter:
  // (111501) would otherwise read as port 50 between ones.
  const struct {
    const char *reply;
    int port;
  } k_cases[] = {
      {"229 Entering Extended Passive Mode (|||50000|)", 50000},
      {"229 Extended Passive Mode (!!!50000!)", 50000},  // server's delimiter
      {"229 (|||50000)", -1},                            // no closing delimiter
      {"229 (|||50000!)", -1},                           // mixed delimiters
      {"229 (|||0|)", -1},
      {"229 (|||65536|)", -1},
      {"229 (|||65535|)", 65535},
      {"229 (|||1234567|)", -1},  // seven digits
      {"229 (|||000080|)", 80},   // six digits
      {"229 (111501)", -1},       // a digit is no delimiter
      {"229 (|||-5|)", -1},
      {"229 |||50000|", -1},
      {"229 (|| |50000|)", -1},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(c.port, qnftpc_parse_epsv(c.reply));
  }
}

TEST_F(Proto, OpenDataFallsBackToPasvForGood) {
  // The 502 marks EPSV as unusable for this session, so the second call goes straight to PASV:
  // three commands for two connections. The ports are 4 * 256 + 1 = 1025 and 1026.
  logged_in({"502 no EPSV\r\n", "227 ok (127,0,0,1,4,1)\r\n",
             "227 ok (127,0,0,1,4,2)\r\n"});
  st_.data("");
  st_.data("");
  ASSERT_EQ(0, qnftpc::open_data(&s_, msg_, sizeof msg_)) << msg_;
  // Both calls put their connection into s_.data, so the first one has to be closed before the
  // second is opened.
  qnftpc::stream_close(&s_.data);
  ASSERT_EQ(0, qnftpc::open_data(&s_, msg_, sizeof msg_)) << msg_;
  qnftpc::stream_close(&s_.data);
  EXPECT_THAT(st_.commands, ElementsAre("EPSV", "PASV", "PASV"));
  EXPECT_EQ(1, s_.epsv_bad);
  // Entry 0 is the control connection made by the login.
  EXPECT_EQ("127.0.0.1:1025", st_.connects[1]);
  EXPECT_EQ("127.0.0.1:1026", st_.connects[2]);
}

// A transport without peer_ip leaves the host as the peer; a long host name
// must reach the data connection whole, not cut to the peer field.
TEST(ProtoPeer, DataGoesToTheWholeHostWhenThePeerIsUnknown) {
  // Long enough that a cut to the size of the peer field would change it.
  const std::string host(80, 'a');
  qnftpc_test::script_transport st;
  qnftpc_test::script_session ss(st, host.c_str());
  std::vector<std::string> replies = qnftpc_test::login_replies();
  // An EPSV reply names a port but no address, so the host has to come from the session.
  replies.push_back("229 ok (|||2121|)\r\n");
  st.control(replies).peer = "";
  st.data("");
  char msg[512] = "";
  ASSERT_EQ(0, qnftpc_sess_login(&ss.s, msg, sizeof msg)) << msg;
  ASSERT_EQ(0, qnftpc::open_data(&ss.s, msg, sizeof msg)) << msg;
  // Compares the whole name, so a single lost letter would show.
  EXPECT_EQ(host + ":2121", st.connects.back());
  qnftpc::stream_close(&ss.s.data);
}

TEST_F(Proto, OpenDataEpsv4xxFailsAndIsTriedAgain) {
  // A 4xx is a temporary refusal and must not rule out EPSV as a 5xx does. The first call fails
  // before it connects, which is why one data connection is enough for both.
  logged_in({"425 can't open\r\n", "229 ok (|||2121|)\r\n"});
  st_.data("");
  EXPECT_EQ(-4, qnftpc::open_data(&s_, msg_, sizeof msg_));
  EXPECT_STREQ("EPSV: 425 can't open", msg_);
  EXPECT_EQ(0, s_.epsv_bad);
  ASSERT_EQ(0, qnftpc::open_data(&s_, msg_, sizeof msg_)) << msg_;
  EXPECT_EQ("127.0.0.1:2121", st_.connects.back());  // EPSV goes to the peer
  qnftpc::stream_close(&s_.data);
}

// Whatever address a 227 reply names, private or public, the data
// connection goes to the control connection's peer, and only there.
TEST_F(Proto, OpenDataDialsOnlyTheControlPeer) {
  // The 500 moves the session to PASV, so each of the four calls below takes one of the 227
  // replies. Their ports are 21, 22, 25 and 23, as the high byte is 0.
  logged_in({"500 x\r\n", "227 (10,9,9,9,0,21)\r\n",
             "227 (198,51,100,20,0,22)\r\n", "227 (8,8,8,8,0,25)\r\n",
             "227 (198,51,100,20,0,23)\r\n"});
  st_.data("");
  st_.data("");
  st_.data("");
  st_.refused("Connection refused");
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(0, qnftpc::open_data(&s_, msg_, sizeof msg_)) << msg_;
    qnftpc::stream_close(&s_.data);
  }
  // The refused connection ends the call. The address from the reply is not tried as a second
  // chance, as the list of connects shows.
  EXPECT_EQ(-4, qnftpc::open_data(&s_, msg_, sizeof msg_));
  EXPECT_STREQ("data connection to 127.0.0.1:23: Connection refused", msg_);
  // The first entry is left out because it is the control connection.
  EXPECT_THAT(
      std::vector<std::string>(st_.connects.begin() + 1, st_.connects.end()),
      ElementsAre("127.0.0.1:21", "127.0.0.1:22", "127.0.0.1:25",
                  "127.0.0.1:23"));
}

// A transport that cannot tell the peer leaves the host in its place, and
// the rule for it stays: a private address that is not the host is
// replaced by it, a public one is tried and then the host once.
TEST_F(Proto, OpenDataWithoutThePeerKeepsTheHostRule) {
  std::vector<std::string> replies = login_replies();
  for (const char *r :
       {"500 x\r\n", "227 (10,9,9,9,0,21)\r\n", "227 (198,51,100,20,0,22)\r\n",
        "227 (198,51,100,20,0,23)\r\n"})
    replies.push_back(r);
  // An empty peer makes the login put the host in its place, which is what selects the rule tested
  // here.
  st_.control(replies).peer = "";
  ASSERT_EQ(0, login()) << msg_;
  st_.data("");                     // private: straight to the host
  st_.refused("No route to host");  // public address unreachable
  st_.data("");                     // one retry at the host
  st_.refused("No route to host");
  st_.refused("Connection refused");  // the retry fails too
  ASSERT_EQ(0, qnftpc::open_data(&s_, msg_, sizeof msg_)) << msg_;
  qnftpc::stream_close(&s_.data);
  ASSERT_EQ(0, qnftpc::open_data(&s_, msg_, sizeof msg_)) << msg_;
  qnftpc::stream_close(&s_.data);
  EXPECT_EQ(-4, qnftpc::open_data(&s_, msg_, sizeof msg_));
  // The message combines two attempts: the address is the one tried first, the reason is that of
  // the retry at the host, "Connection refused" rather than "No route to host".
  EXPECT_STREQ("data connection to 198.51.100.20:23: Connection refused", msg_);
  // Three calls make five attempts: one for the private address, two for each public one. The port
  // of the reply is kept when the host replaces the address.
  EXPECT_THAT(
      std::vector<std::string>(st_.connects.begin() + 1, st_.connects.end()),
      ElementsAre("ftp.example:21", "198.51.100.20:22", "ftp.example:22",
                  "198.51.100.20:23", "ftp.example:23"));
}

TEST_F(Proto, OpenDataEpsvWithoutAPortIsAProtocolError) {
  s_.epsv_bad = 0;
  // The server accepted EPSV but the answer has no port. That is reported as an error of the
  // protocol; PASV is no way out here, as just a refusal leads to it.
  logged_in({"229 Extended (|||x|)\r\n"});
  EXPECT_EQ(-5, qnftpc::open_data(&s_, msg_, sizeof msg_));
  EXPECT_STREQ("EPSV: no port in \"229 Extended (|||x|)\"", msg_);
}

TEST_F(Proto, OpenDataRefusedPasv) {
  // The first call reads the 500 and the 227 without numbers. The second skips EPSV and reads the
  // 425, which is a temporary failure and gives -4 instead of -5.
  logged_in({"500 x\r\n", "227 no numbers\r\n", "425 no\r\n"});
  EXPECT_EQ(-5, qnftpc::open_data(&s_, msg_, sizeof msg_));
  EXPECT_STREQ("PASV: no address in \"227 no numbers\"", msg_);
  EXPECT_EQ(-4, qnftpc::open_data(&s_, msg_, sizeof msg_));
  EXPECT_STREQ("PASV: 425 no", msg_);
}

// ---- listing ----

const char *k_mlst_feat = "211-Features:\r\n MLST type*;size*;\r\n211 End\r\n";

TEST_F(Proto, ListChoosesMlsdOrListAndFallsBack) {
  const std::string unix_line =
      "-rw-r--r--   1 0 0 12 Jan  2  2020 small.txt\r\n";
  const std::string mlsd_line = "type=file;size=12; small.txt\r\n";
  // Each body is one data connection, listed even when empty, because the connection is made
  // before the listing command is answered. A 500 to MLSD clears f_mlst and LIST follows on a new
  // connection; a 550 is an answer about the folder and is final. After the 150 a bad last reply
  // discards the entries already received, and a 550 there no longer means "not found".
  const struct {
    const char *name;
    const char *feat;
    std::vector<std::string> replies;
    std::vector<std::string> bodies;
    int rc;
    std::vector<std::string> cmds;
    size_t entries;
    int mlst_after;
  } k_cases[] = {
      {"no MLST: LIST",
       "",
       {"250 ok\r\n", "229 (|||1|)\r\n", "150 go\r\n226 done\r\n"},
       {unix_line},
       0,
       {"CWD /d", "EPSV", "LIST"},
       1,
       0},
      {"MLST: MLSD",
       k_mlst_feat,
       {"250 ok\r\n", "229 (|||1|)\r\n", "150 go\r\n226 done\r\n"},
       {mlsd_line},
       0,
       {"CWD /d", "EPSV", "MLSD"},
       1,
       1},
      {"MLSD 500: LIST in the same call",
       k_mlst_feat,
       {"250 ok\r\n", "229 (|||1|)\r\n", "500 what\r\n", "229 (|||2|)\r\n",
        "150 go\r\n226 done\r\n"},
       {"", unix_line},
       0,
       {"CWD /d", "EPSV", "MLSD", "EPSV", "LIST"},
       1,
       0},
      {"MLSD 550: no fallback",
       k_mlst_feat,
       {"250 ok\r\n", "229 (|||1|)\r\n", "550 denied\r\n"},
       {""},
       -2,
       {"CWD /d", "EPSV", "MLSD"},
       0,
       1},
      {"LIST 226 at once",
       "",
       {"250 ok\r\n", "229 (|||1|)\r\n", "226 nothing\r\n"},
       {""},
       0,
       {"CWD /d", "EPSV", "LIST"},
       0,
       0},
      {"CWD 550", "", {"550 no such folder\r\n"}, {}, -2, {"CWD /d"}, 0, 0},
      {"CWD 530", "", {"530 log in\r\n"}, {}, -1, {"CWD /d"}, 0, 0},
      {"final 451",
       "",
       {"250 ok\r\n", "229 (|||1|)\r\n", "150 go\r\n451 aborted\r\n"},
       {unix_line},
       -4,
       {"CWD /d", "EPSV", "LIST"},
       0,
       0},
      {"final 550 is not not-found",
       "",
       {"250 ok\r\n", "229 (|||1|)\r\n", "150 go\r\n550 odd\r\n"},
       {unix_line},
       -5,
       {"CWD /d", "EPSV", "LIST"},
       0,
       0},
      {"three 1xx then 226",
       "",
       {"250 ok\r\n", "229 (|||1|)\r\n",
        "150 go\r\n125 a\r\n150 b\r\n150 c\r\n226 ok\r\n"},
       {unix_line},
       0,
       {"CWD /d", "EPSV", "LIST"},
       1,
       0},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.name);
    // The FEAT text decides between MLSD and LIST, so each row logs in anew.
    logged_in(c.replies, c.feat);
    for (const auto &b : c.bodies) st_.data(b);
    qnftpc::entries_guard es;
    EXPECT_EQ(c.rc, qnftpc_do_list(&s_, "/d", es.get(), msg_, sizeof msg_))
        << msg_;
    EXPECT_EQ(c.cmds, st_.commands);
    EXPECT_EQ(c.entries, es.get()->n);
    EXPECT_EQ(c.mlst_after, s_.f_mlst);
    // The data connection is closed however the listing ended, also when the server refused the
    // command or never started a transfer.
    EXPECT_EQ(nullptr, s_.data.c);
    qnftpc_sess_drop(&s_, 0);
  }
}

TEST_F(Proto, ListAfterMlsdRefusalUsesListDirectly) {
  // Three data connections for two listings: one for the refused MLSD, one for each LIST. The
  // refusal is remembered, so the second listing has no MLSD and needs one connection less.
  logged_in({"250 ok\r\n", "229 (|||1|)\r\n", "502 no\r\n", "229 (|||2|)\r\n",
             "226 empty\r\n", "250 ok\r\n", "229 (|||3|)\r\n", "226 empty\r\n"},
            k_mlst_feat);
  st_.data("");
  st_.data("");
  st_.data("");
  qnftpc::entries_guard a, b;
  ASSERT_EQ(0, qnftpc_do_list(&s_, "/", a.get(), msg_, sizeof msg_)) << msg_;
  ASSERT_EQ(0, qnftpc_do_list(&s_, "/", b.get(), msg_, sizeof msg_)) << msg_;
  EXPECT_THAT(st_.commands, ElementsAre("CWD /", "EPSV", "MLSD", "EPSV", "LIST",
                                        "CWD /", "EPSV", "LIST"));
}

TEST_F(Proto, ListDataFailuresAbortAndResynchronise) {
  // The limit is 64 * 1024 * 1024 = 67108864 bytes. A listing of exactly that size passes; the
  // next byte stops it.
  const struct {
    const char *name;
    const char *end;
    size_t fill;
    int rc;
    const char *msg;
  } k_cases[] = {
      {"exactly 64 MiB", k_eof, 67108864, 0, ""},
      {"one byte more", k_eof, 67108865, -5,
       "LIST: listing larger than 67108864 bytes"},
      {"data time-out", k_timeout, 10, -4, "LIST: data connection timed out"},
      {"data error", k_error, 10, -4, "LIST: data connection error"},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.name);
    bool ok = c.rc == 0;
    // The failing rows get no final reply with the 150. The client stops on its own and sends
    // ABOR, which releases the 426 and the 226 together.
    logged_in({"250 ok\r\n", "229 (|||1|)\r\n",
               ok ? "150 go\r\n226 ok\r\n" : "150 go\r\n",
               "426 broken\r\n226 aborted\r\n"});
    qnftpc_test::script_conn &d = st_.data("");
    // Lets the scripted connection produce this many bytes itself, which spares the test a string
    // of 64 MiB.
    d.fill = c.fill;
    d.end = c.end;
    qnftpc::entries_guard es;
    msg_[0] = 0;
    EXPECT_EQ(c.rc, qnftpc_do_list(&s_, "/", es.get(), msg_, sizeof msg_));
    EXPECT_STREQ(c.msg, msg_);
    if (ok) {
      EXPECT_THAT(st_.commands, ElementsAre("CWD /", "EPSV", "LIST"));
    } else {
      // The 426 was the transfer's, the 226 ABOR's: in step without PWD.
      EXPECT_THAT(st_.commands, ElementsAre("CWD /", "EPSV", "LIST", "ABOR"));
      EXPECT_EQ(1, s_.alive) << "the abort kept the session in step";
      EXPECT_EQ(0, s_.xfer);
    }
    // Closing the data connection is part of giving up, not left to the drop below.
    EXPECT_TRUE(d.closed);
    qnftpc_sess_drop(&s_, 0);
  }
}

// A data connection cut short may still be followed by 226. A piece of a
// line is then no dialect; the message says the data stopped inside a line.
// A whole line in no dialect keeps the parser's own message.
TEST_F(Proto, ListEndedInsideALineSaysSo) {
  // The FEAT text selects the command, whose name then appears in the message. The byte counts are
  // those of the whole body: "-r" is 2 bytes and "type=fi" is 7.
  const struct {
    const char *name;
    const char *verb_feat;
    const char *body;
    const char *msg;
  } k_cases[] = {
      {"two bytes of LIST", "", "-r",
       "LIST: the data ended inside a line, after 2 bytes: listing is in no "
       "known dialect (1 line rejected)"},
      {"a piece of an MLSD line", k_mlst_feat, "type=fi",
       "MLSD: the data ended inside a line, after 7 bytes: listing is in no "
       "known dialect (1 line rejected)"},
      {"whole lines in no dialect", "", "hello\r\nworld\r\n",
       "listing is in no known dialect (2 lines rejected)"},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.name);
    logged_in({"250 ok\r\n", "229 (|||1|)\r\n", "150 go\r\n226 done\r\n"},
              c.verb_feat);
    st_.data(c.body);
    qnftpc::entries_guard es;
    // The 226 alone does not make a listing good: data that yields no entry and only rejected
    // lines is an error, not an empty folder.
    EXPECT_EQ(QNRCH_E_PROTOCOL,
              qnftpc_do_list(&s_, "/", es.get(), msg_, sizeof msg_));
    EXPECT_STREQ(c.msg, msg_);
    qnftpc_sess_drop(&s_, 0);
  }
}

TEST_F(Proto, ListProbesLinks) {
  // Four links and one file. A link is tried as a folder with CWD first and, when that is refused,
  // as a file with SIZE.
  std::string body =
      "lrwxrwxrwx 1 0 0 3 Jan  2  2020 todir -> sub\r\n"
      "lrwxrwxrwx 1 0 0 9 Jan  2  2020 tofile -> small.txt\r\n"
      "lrwxrwxrwx 1 0 0 7 Jan  2  2020 broken -> nowhere\r\n"
      "lrwxrwxrwx 1 0 0 7 Jan  2  2020 .hidden -> nowhere\r\n"
      "-rw-r--r-- 1 0 0 12 Jan  2  2020 small.txt\r\n";
  // The last five replies belong to the probes: todir is entered; tofile refuses CWD but has a
  // size of 12; broken refuses both. Nothing is scripted for .hidden or for the plain file, which
  // are not probed.
  logged_in({"250 ok\r\n", "229 (|||1|)\r\n", "150 go\r\n226 ok\r\n",
             "250 in todir\r\n", "550 not a folder\r\n", "213 12\r\n",
             "550 no such\r\n", "550 no such\r\n"});
  st_.data(body);
  qnftpc::entries_guard es;
  ASSERT_EQ(0, qnftpc_do_list(&s_, "/d", es.get(), msg_, sizeof msg_)) << msg_;
  // The refusals are answers to the probes, so they must leave no error text behind after a
  // successful listing.
  EXPECT_STREQ("", msg_);
  EXPECT_THAT(
      st_.commands,
      ElementsAre("CWD /d", "EPSV", "LIST", "CWD /d/todir", "CWD /d/tofile",
                  "SIZE /d/tofile", "CWD /d/broken", "SIZE /d/broken"));
  const qnftpc_entries *e = es.get();
  ASSERT_EQ(4u, e->n);  // the broken link is gone
  EXPECT_STREQ("todir", e->v[0].raw);
  EXPECT_EQ(1, e->v[0].folder);
  // Probing sets folder and size but leaves kind, so a caller can still tell a link from a real
  // folder.
  EXPECT_EQ(2, e->v[0].kind);
  EXPECT_STREQ("tofile", e->v[1].raw);
  // The size comes from the 213 and replaces the one in the listing, which was that of the link
  // itself, 9.
  EXPECT_EQ(12, e->v[1].size);
  EXPECT_EQ(0, e->v[1].folder);
  EXPECT_STREQ(".hidden", e->v[2].raw);  // not probed, left as it was
  EXPECT_EQ(2, e->v[2].kind);
  EXPECT_STREQ("small.txt", e->v[3].raw);
  EXPECT_EQ(1, s_.dialect);
}

TEST_F(Proto, ListWithoutSizeDropsFileLinksAndStopsOnNetworkErrors) {
  std::string body =
      "lrwxrwxrwx 1 0 0 3 Jan  2  2020 a -> x\r\n"
      "lrwxrwxrwx 1 0 0 3 Jan  2  2020 b -> y\r\n";
  // For the first link CWD gets 550 and SIZE 502; neither stops the listing, and the next link is
  // probed. The 421 for the second link means the connection is going away, so the whole call
  // fails with it instead of returning a part of the entries.
  logged_in({"250 ok\r\n", "229 (|||1|)\r\n", "150 go\r\n226 ok\r\n",
             "550 no\r\n", "502 no SIZE\r\n", "421 going away\r\n"});
  st_.data(body);
  qnftpc::entries_guard es;
  EXPECT_EQ(-4, qnftpc_do_list(&s_, "/", es.get(), msg_, sizeof msg_));
  EXPECT_STREQ("CWD: 421 going away", msg_);
  EXPECT_THAT(st_.commands, ElementsAre("CWD /", "EPSV", "LIST", "CWD /a",
                                        "SIZE /a", "CWD /b"));
}

// A name with a CR in it is a legal Unix file name, but no command can
// carry it: such a link cannot be probed, and must not cost the listing.
TEST_F(Proto, ListKeepsALinkWhoseNameNoCommandCanCarry) {
  std::string body =
      "lrwxrwxrwx 1 0 0 3 Jan  2  2020 odd\rname -> sub\r\n"
      "lrwxrwxrwx 1 0 0 3 Jan  2  2020 todir -> sub\r\n";
  // One reply is enough for two links, because qnftpc_cmd refuses an argument with a CR before
  // anything is sent.
  logged_in({"250 ok\r\n", "229 (|||1|)\r\n", "150 go\r\n226 ok\r\n",
             "250 in todir\r\n"});
  st_.data(body);
  qnftpc::entries_guard es;
  ASSERT_EQ(0, qnftpc_do_list(&s_, "/d", es.get(), msg_, sizeof msg_)) << msg_;
  EXPECT_STREQ("", msg_);
  // The link with the CR leaves no trace here. Its refusal must not be mixed up with a network
  // error, which would end the listing.
  EXPECT_THAT(st_.commands,
              ElementsAre("CWD /d", "EPSV", "LIST", "CWD /d/todir"));
  const qnftpc_entries *e = es.get();
  ASSERT_EQ(2u, e->n);
  EXPECT_STREQ("odd\rname", e->v[0].raw);  // left as the parser gave it
  EXPECT_EQ(2, e->v[0].kind);
  EXPECT_EQ(0, e->v[0].folder);
  EXPECT_EQ(1, e->v[1].folder);
}

TEST_F(Proto, ListProbesAtMost256Links) {
  std::string body;
  std::vector<std::string> replies = {"250 ok\r\n", "229 (|||1|)\r\n",
                                      "150 go\r\n226 ok\r\n"};
  // There are 258 links but replies for 256. A probe too many would find no answer waiting and the
  // listing would fail.
  for (int i = 0; i < 258; ++i) {
    body +=
        "lrwxrwxrwx 1 0 0 3 Jan  2  2020 l" + std::to_string(i) + " -> x\r\n";
    if (i < 256) replies.push_back("250 folder\r\n");
  }
  logged_in(replies);
  st_.data(body);
  qnftpc::entries_guard es;
  ASSERT_EQ(0, qnftpc_do_list(&s_, "/", es.get(), msg_, sizeof msg_)) << msg_;
  // CWD, EPSV and LIST, then one CWD for each link probed: 259 commands.
  EXPECT_EQ(3u + 256u, st_.commands.size());
  ASSERT_EQ(258u, es.get()->n);
  // Index 255 is the last link probed; the two after it stay in the list unresolved, so a large
  // folder loses no entry.
  EXPECT_EQ(1, es.get()->v[255].folder);
  EXPECT_EQ(0, es.get()->v[256].folder);  // not probed, as parsed
  EXPECT_EQ(2, es.get()->v[257].kind);
}

// ---- size and retrieval ----

TEST_F(Proto, SizeReadsTheNumberAndMapsRefusals) {
  // Reading stops after 19 digits, so a 20-digit number gives its first 19 and does not overflow.
  // 500, 502 and 504 mean that SIZE is not supported (-6), while 501, 450 and even a stray 200 are
  // taken as "no such file" (-2). Every failure sets the size to -1.
  const struct {
    const char *reply;
    int rc;
    int64_t size;
    const char *msg;
  } k_cases[] = {
      {"213 1234\r\n", 0, 1234, ""},
      {"213     42 bytes\r\n", 0, 42, ""},  // blanks first, text after
      {"213 9223372036854775807\r\n", 0, INT64_MAX, ""},
      {"213 12345678901234567890\r\n", 0, 1234567890123456789,
       ""},  // 19 digits
      {"213 x12\r\n", -5, -1, "SIZE: no number in \"213 x12\""},
      {"213\r\n", -5, -1, "SIZE: no number in \"213\""},
      {"550 no such file\r\n", -2, -1, "SIZE: 550 no such file"},
      {"502 not implemented\r\n", -6, -1, "SIZE: 502 not implemented"},
      {"500 what\r\n", -6, -1, "SIZE: 500 what"},
      {"504 no\r\n", -6, -1, "SIZE: 504 no"},
      {"501 syntax\r\n", -2, -1, "SIZE: 501 syntax"},
      {"450 busy\r\n", -2, -1, "SIZE: 450 busy"},
      {"451 local error\r\n", -4, -1, "SIZE: 451 local error"},
      {"530 log in\r\n", -1, -1, "SIZE: 530 log in"},
      {"200 odd\r\n", -2, -1, "SIZE: 200 odd"},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.reply);
    logged_in({c.reply});
    // Neither a valid result nor the -1 of a failure, so the call is seen to write it in each
    // case.
    int64_t size = 7;
    msg_[0] = 0;
    EXPECT_EQ(c.rc, qnftpc_do_size(&s_, "/f", &size, msg_, sizeof msg_));
    EXPECT_EQ(c.size, size);
    EXPECT_STREQ(c.msg, msg_);
    EXPECT_THAT(st_.commands, ElementsAre("SIZE /f"));
    qnftpc_sess_drop(&s_, 0);
  }
}

TEST_F(Proto, RetrieveSendsRestOnlyForAnOffset) {
  // The default FEAT text has no REST STREAM, so REST is sent alone and its answer awaited; after
  // a refusal no RETR follows. RETR needs a preliminary reply: a 226 at once has announced no data
  // and counts as a protocol error.
  const struct {
    const char *name;
    int64_t off;
    std::vector<std::string> replies;
    int rc;
    const char *msg;
    std::vector<std::string> cmds;
  } k_cases[] = {
      {"from 0",
       0,
       {"229 (|||1|)\r\n", "150 go\r\n"},
       0,
       "",
       {"EPSV", "RETR /f"}},
      {"from 1000",
       1000,
       {"229 (|||1|)\r\n", "350 ok\r\n", "150 go\r\n"},
       0,
       "",
       {"EPSV", "REST 1000", "RETR /f"}},
      {"REST 502",
       5,
       {"229 (|||1|)\r\n", "502 no\r\n"},
       -6,
       "REST: 502 no (the server cannot resume: no ranged reads)",
       {"EPSV", "REST 5"}},
      {"REST 421",
       5,
       {"229 (|||1|)\r\n", "421 bye\r\n"},
       -4,
       "REST: 421 bye",
       {"EPSV", "REST 5"}},
      {"RETR 550",
       0,
       {"229 (|||1|)\r\n", "550 no file\r\n"},
       -2,
       "RETR: 550 no file",
       {"EPSV", "RETR /f"}},
      {"RETR 226 at once",
       0,
       {"229 (|||1|)\r\n", "226 odd\r\n"},
       -5,
       "RETR: 226 odd",
       {"EPSV", "RETR /f"}},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.name);
    logged_in(c.replies);
    qnftpc_test::script_conn &d = st_.data("hello");
    msg_[0] = 0;
    // The 9 names the owner of the transfer. It is kept in xfer_owner, so the session can tell
    // later whose data is coming in.
    EXPECT_EQ(c.rc, qnftpc_start_retr(&s_, "/f", c.off, 9, msg_, sizeof msg_));
    EXPECT_STREQ(c.msg, msg_);
    EXPECT_EQ(c.cmds, st_.commands);
    if (c.rc == 0) {
      EXPECT_EQ(1, s_.xfer);
      EXPECT_EQ(9, s_.xfer_owner);
      // The position counts from the start of the file, not from the start of this transfer.
      EXPECT_EQ(c.off, s_.xfer_pos);
    } else {
      EXPECT_EQ(0, s_.xfer);
      EXPECT_TRUE(d.closed) << "a refused retrieval closes its data connection";
    }
    qnftpc_sess_drop(&s_, 0);
  }
}

// To a server that resumes (REST STREAM in FEAT), REST and RETR go out in
// one write, before the data connection is made. A refused REST ends the
// transfer RETR started behind it; a data connection refused because the
// server refused RETR leaves the session in step with RETR's refusal, and
// one refused with no reply coming ends the session.
TEST_F(Proto, RetrieveSendsRestAndRetrTogether) {
  // REST STREAM is what allows both commands to go out without waiting in between.
  const std::string k_feat =
      "211-Features:\r\n EPSV\r\n REST STREAM\r\n SIZE\r\n211 End\r\n";
  // In the second row the 502 refuses REST, but RETR is already under way with a 150. That data
  // would start at byte 0 instead of 1000, so it must be aborted; ABOR brings the 426 and 225. In
  // the last row silence follows the 350, so the session cannot be trusted to be in step and is
  // given up.
  const struct {
    const char *name;
    std::vector<std::string> replies;
    bool connects;
    int rc;
    const char *msg;
    std::vector<std::string> cmds;
    int alive;
  } k_cases[] = {
      {"from 1000",
       {"229 (|||1|)\r\n", "350 ok\r\n", "150 go\r\n"},
       true,
       0,
       "",
       {"EPSV", "REST 1000", "RETR /f"},
       1},
      {"REST refused, RETR started behind it",
       {"229 (|||1|)\r\n", "502 no\r\n", "150 go\r\n",
        "426 cut\r\n225 done\r\n"},
       true,
       -6,
       "REST: 502 no (the server cannot resume: no ranged reads)",
       {"EPSV", "REST 1000", "RETR /f", "ABOR"},
       1},
      {"no data connection: RETR refused",
       {"229 (|||1|)\r\n", "350 ok\r\n", "550 no file\r\n"},
       false,
       -2,
       "RETR: 550 no file",
       {"EPSV", "REST 1000", "RETR /f"},
       1},
      {"no data connection, no reply",
       {"229 (|||1|)\r\n", "350 ok\r\n"},
       false,
       -4,
       "data connection to 127.0.0.1:1: refused",
       {"EPSV", "REST 1000", "RETR /f"},
       0},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.name);
    logged_in(c.replies, k_feat);
    // Whether the data connection succeeds is set apart from the replies, because the commands are
    // already on their way when it is made.
    if (c.connects)
      st_.data("hello");
    else
      st_.refused("refused");
    msg_[0] = 0;
    EXPECT_EQ(c.rc, qnftpc_start_retr(&s_, "/f", 1000, 9, msg_, sizeof msg_));
    EXPECT_STREQ(c.msg, msg_);
    EXPECT_EQ(c.cmds, st_.commands);
    EXPECT_EQ(c.alive, s_.alive);
    // A transfer is marked as running in the first row alone; all failures must clear it, also
    // where RETR had been accepted.
    EXPECT_EQ(c.rc == 0 ? 1 : 0, s_.xfer);
    // The login's control connection, before this data connection: REST
    // and RETR were one write.
    const auto &w = st_.conn(st_.used() - 2).lines_per_write;
    EXPECT_NE(w.end(), std::find(w.begin(), w.end(), 2));
    qnftpc_sess_drop(&s_, 0);
  }
}

TEST_F(Proto, ReadRunsToTheEndAndConfirms) {
  logged_in({"229 (|||1|)\r\n", "350 ok\r\n", "150 go\r\n226 done\r\n"});
  qnftpc_test::script_conn &d = st_.data("0123456789");
  // The ten bytes arrive as 4, 4 and 2, so the position moves in steps from 100 to 110.
  d.max_read = 4;
  ASSERT_EQ(0, qnftpc_start_retr(&s_, "/f", 100, 1, msg_, sizeof msg_));
  std::string got;
  char buf[64];
  int n;
  // A positive result is a number of bytes, 0 is the end and a negative one an error. The call
  // that finds the end of the data also reads the 226, so 0 means that the server confirmed the
  // whole file.
  while ((n = qnftpc_xfer_read(&s_, buf, sizeof buf, msg_, sizeof msg_)) > 0)
    got.append(buf, size_t(n));
  EXPECT_EQ(0, n) << msg_;
  EXPECT_EQ("0123456789", got);
  EXPECT_EQ(110, s_.xfer_pos);
  EXPECT_EQ(0, s_.xfer);
  EXPECT_TRUE(d.closed);
  // After the end a further read is an error and not another 0, because the transfer no longer
  // exists.
  EXPECT_EQ(-4, qnftpc_xfer_read(&s_, buf, sizeof buf, msg_, sizeof msg_));
  EXPECT_STREQ("no transfer running", msg_);
}

TEST_F(Proto, ReadFailuresAndFinalReplies) {
  // The 150 that opens the transfer is read by the start; up to three more are skipped before the
  // final reply, and the fourth ends the session. A failure on the data connection has no final
  // reply yet, so ABOR has to fetch one. In the last row its first answer is a 226, which is why a
  // 257 for PWD is scripted too.
  const struct {
    const char *name;
    const char *end;
    std::string after_150;  // replies with the 150
    std::vector<std::string> more;
    int rc;
    const char *msg;
    int alive;
  } k_cases[] = {
      {"three 1xx then 226",
       k_eof,
       "150 a\r\n150 b\r\n150 c\r\n226 ok\r\n",
       {},
       0,
       "",
       1},
      {"four 1xx",
       k_eof,
       "150 a\r\n150 b\r\n150 c\r\n150 d\r\n226 ok\r\n",
       {},
       -5,
       "too many preliminary replies: 150 d",
       0},
      {"final 550", k_eof, "550 gone\r\n", {}, -2, "RETR: 550 gone", 1},
      {"final 426", k_eof, "426 broken\r\n", {}, -4, "RETR: 426 broken", 1},
      {"data time-out aborts",
       k_timeout,
       "",
       {"426 x\r\n226 aborted\r\n"},
       -4,
       "RETR: data connection timed out",
       1},
      {"data error aborts",
       k_error,
       "",
       {"226 aborted\r\n", "257 \"/\"\r\n"},
       -4,
       "RETR: data connection error",
       1},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.name);
    // The final replies share a chunk with the 150, as a fast server sends them; they have to wait
    // unread until the data has ended.
    std::vector<std::string> replies = {"229 (|||1|)\r\n",
                                        "150 go\r\n" + c.after_150};
    replies.insert(replies.end(), c.more.begin(), c.more.end());
    logged_in(replies);
    qnftpc_test::script_conn &d = st_.data("abc");
    d.end = c.end;
    ASSERT_EQ(0, qnftpc_start_retr(&s_, "/f", 0, 1, msg_, sizeof msg_));
    char buf[16];
    msg_[0] = 0;
    // The bytes that did arrive are handed out before any error. The result of the transfer comes
    // with the next call.
    ASSERT_EQ(3, qnftpc_xfer_read(&s_, buf, sizeof buf, msg_, sizeof msg_));
    EXPECT_EQ(c.rc, qnftpc_xfer_read(&s_, buf, sizeof buf, msg_, sizeof msg_));
    EXPECT_STREQ(c.msg, msg_);
    EXPECT_EQ(c.alive, s_.alive);
    EXPECT_EQ(0, s_.xfer);
    EXPECT_TRUE(d.closed);
    qnftpc_sess_drop(&s_, 0);
  }
}

// ---- abort ----

// Each order in which servers answer an abort ends in step, with PWD sent
// only when the first final reply was a 226 or 250 and nothing else was
// there: while ABOR's reply is due, nothing goes out.
TEST_F(Proto, AbortReadsUpToAborsOwnReplyInEveryServerOrder) {
  const std::string k_257 = "257 \"/\"\r\n";
  // After PWD up to nine replies are read: with eight 226 in front, the 257 is the ninth and is
  // found; with nine in front it comes too late. Before PWD the limit is lower, and eight
  // preliminary replies already end the abort. A failed abort gives -5 when too many replies came
  // and -4 when one was missing or out of place.
  const struct {
    const char *name;
    std::vector<std::string> replies;  // released by ABOR, then by PWD
    bool pwd;                          // PWD sent after ABOR
    int rc;
    const char *msg;
  } k_cases[] = {
      {"426 then 225 (vsftpd)", {"426 x\r\n225 ok\r\n"}, false, 0, ""},
      {"426 then 226 (proftpd)", {"426 x\r\n226 ok\r\n"}, false, 0, ""},
      // pure-ftpd answers the ABOR with the broken transfer's replies.
      {"426 then a multi-line 226 (pure-ftpd)",
       {"426 ABORT\r\n226-Transfer aborted\r\n226 0.3 seconds\r\n"},
       false,
       0,
       ""},
      {"lone 225", {"225 no transfer\r\n"}, false, 0, ""},
      {"551 then 225", {"551 reset\r\n225 ok\r\n"}, false, 0, ""},
      {"4xx then 500 (no ABOR here)", {"426 x\r\n500 ABOR?\r\n"}, false, 0, ""},
      // Both of vsftpd's replies are there: the second is ABOR's.
      {"226 then 225 in one piece (vsftpd)",
       {"226 done\r\n225 ok\r\n"},
       false,
       0,
       ""},
      // The order is open: PWD finds it, its 257 after ABOR's 225.
      {"226, then a late 225 (vsftpd)",
       {"226 done\r\n", "225 ok\r\n" + k_257},
       true,
       0,
       ""},
      {"lone 226", {"226 ok\r\n", k_257}, true, 0, ""},
      {"150 statistics then 226 (pure-ftpd)",
       {"150 0.002 seconds\r\n226 ok\r\n", "150 0.1 s\r\n226 ok\r\n" + k_257},
       true,
       0,
       ""},
      {"226 then 426 (proftpd over TLS)",
       {"226 ok\r\n", "426 late\r\n" + k_257},
       true,
       0,
       ""},
      {"257 as the 9th reply after PWD",
       {"226 ok\r\n",
        "226 a\r\n226 b\r\n226 c\r\n226 d\r\n226 e\r\n226 f\r\n226 g\r\n"
        "226 h\r\n" +
            k_257},
       true,
       0,
       ""},
      {"no 257 within 9 replies after PWD",
       {"226 ok\r\n",
        "226 a\r\n226 b\r\n226 c\r\n226 d\r\n226 e\r\n226 f\r\n226 g\r\n"
        "226 h\r\n226 i\r\n" +
            k_257},
       true,
       -5,
       "ABOR: the reply stream did not resynchronize"},
      // The transfer's 551 came; ABOR's 225 does not within the wait.
      // Sending PWD now would read the 225 as its reply and every later
      // reply as the one before.
      {"551, then nothing",
       {"551 reset\r\n"},
       false,
       -4,
       "timed out waiting for the server"},
      {"no reply to ABOR", {}, false, -4, "timed out waiting for the server"},
      {"eight preliminary replies",
       {"150 a\r\n150 b\r\n150 c\r\n150 d\r\n150 e\r\n150 f\r\n150 g\r\n"
        "150 h\r\n"},
       false,
       -5,
       "ABOR: the reply stream did not resynchronize"},
      {"a reply no abort gives",
       {"229 (|||2|)\r\n"},
       false,
       -4,
       "ABOR: 229 (|||2|) (a reply out of step: no answer to ABOR)"},
      {"PWD answered out of step",
       {"226 ok\r\n", "350 later\r\n"},
       true,
       -4,
       "PWD: 350 later (a reply out of step: no answer to PWD)"},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> replies = {"229 (|||1|)\r\n", "150 go\r\n"};
    // Each chunk after the 150 is held back until a command is written: the first until ABOR, the
    // second until PWD.
    replies.insert(replies.end(), c.replies.begin(), c.replies.end());
    logged_in(replies);
    qnftpc_test::script_conn &d = st_.data("abc");
    ASSERT_EQ(0, qnftpc_start_retr(&s_, "/f", 0, 1, msg_, sizeof msg_));
    msg_[0] = 0;
    EXPECT_EQ(c.rc, qnftpc_abort_xfer(&s_, msg_, sizeof msg_));
    EXPECT_STREQ(c.msg, msg_);
    // The session survives only when the replies are known to be in step again. In all other rows
    // it must stop, or later commands would read the answers of earlier ones.
    EXPECT_EQ(c.rc == 0 ? 1 : 0, s_.alive);
    // The transfer is over even when the abort failed.
    EXPECT_EQ(0, s_.xfer);
    EXPECT_TRUE(d.closed);
    if (c.pwd)
      EXPECT_THAT(st_.commands, ElementsAre("EPSV", "RETR /f", "ABOR", "PWD"));
    else
      EXPECT_THAT(st_.commands, ElementsAre("EPSV", "RETR /f", "ABOR"));
    qnftpc_sess_drop(&s_, 0);
  }
}

TEST_F(Proto, AbortWithoutTransferSendsNothing) {
  logged_in({"229 (|||1|)\r\n"});
  st_.data("x");
  // Opens the data connection but sends no RETR, so the server has nothing to abort.
  ASSERT_EQ(0, qnftpc::open_data(&s_, msg_, sizeof msg_));
  EXPECT_EQ(0, qnftpc_abort_xfer(&s_, msg_, sizeof msg_));
  // The open connection is still closed, though no ABOR was needed.
  EXPECT_EQ(nullptr, s_.data.c);
  EXPECT_THAT(st_.commands, ElementsAre("EPSV"));
}

TEST_F(Proto, AbortWriteFailureStopsSession) {
  logged_in({"229 (|||1|)\r\n", "150 go\r\n"});
  st_.data("x");
  ASSERT_EQ(0, qnftpc_start_retr(&s_, "/f", 0, 1, msg_, sizeof msg_));
  // Picks the very next write, which is the ABOR. The count is read after the start of the
  // transfer, so it does not depend on how many writes the login took.
  st_.conn(0).fail_write = st_.conn(0).nwrites + 1;
  EXPECT_EQ(-4, qnftpc_abort_xfer(&s_, msg_, sizeof msg_));
  EXPECT_STREQ("ABOR: control connection error", msg_);
  EXPECT_EQ(0, s_.alive);
}

TEST_F(Proto, OtherOperationsAbortARunningTransferFirst) {
  // The 226 and 257 belong to the abort, the 213 to the SIZE after it. Without the abort the 226
  // would be read as the answer to SIZE.
  logged_in({"229 (|||1|)\r\n", "150 go\r\n", "226 aborted\r\n",
             "257 \"/\"\r\n", "213 77\r\n"});
  qnftpc_test::script_conn &d = st_.data("abc");
  ASSERT_EQ(0, qnftpc_start_retr(&s_, "/f", 0, 1, msg_, sizeof msg_));
  int64_t size = 0;
  // Asks for another file while the first is still being sent; the caller does not have to stop
  // the transfer itself.
  ASSERT_EQ(0, qnftpc_do_size(&s_, "/g", &size, msg_, sizeof msg_)) << msg_;
  EXPECT_EQ(77, size);
  EXPECT_TRUE(d.closed);
  EXPECT_THAT(st_.commands,
              ElementsAre("EPSV", "RETR /f", "ABOR", "PWD", "SIZE /g"));
}

TEST_F(Proto, DataTlsRunsAfterThePreliminaryReply) {
  use_tls_transport();
  s_.tls = 1;
  // USER is accepted with 230, so no PASS is sent and its reply is missing from this script.
  st_.control({"220 hi\r\n", "234 go\r\n", "230 ok\r\n", "200 PBSZ\r\n",
               "200 PROT\r\n", "500 x\r\n", "215 X\r\n", "200 I\r\n",
               "229 (|||1|)\r\n", "150 go\r\n",       // first RETR
               "226 aborted\r\n", "257 \"/\"\r\n",    // its abort
               "229 (|||1|)\r\n", "150 go\r\n",       // second RETR
               "226 aborted\r\n", "257 \"/\"\r\n"});  // TLS failed
  ASSERT_EQ(0, login()) << msg_;
  st_.data("abc");
  ASSERT_EQ(0, qnftpc_start_retr(&s_, "/f", 0, 1, msg_, sizeof msg_)) << msg_;
  // One handshake for each connection, the control connection's during the login.
  EXPECT_THAT(st_.tls_calls, ElementsAre("control", "data"));
  st_.data("abc");
  // Set after the first transfer has started, so just the next handshake fails. The call below
  // first aborts the transfer still running, then starts its own.
  st_.tls_error = "handshake failed";
  EXPECT_EQ(-4, qnftpc_start_retr(&s_, "/f", 0, 1, msg_, sizeof msg_));
  EXPECT_STREQ("TLS handshake on the data connection: handshake failed", msg_);
  // The server had already answered 150, so the failed handshake leaves a transfer to abort. ABOR
  // and PWD get their replies from the last two chunks, and the session can be used again.
  EXPECT_EQ(1, s_.alive) << "the abort resynchronised";
}

// ---- fault loop ----

// One session's whole working life on a scripted server: login, a listing
// with a link probe, SIZE, a ranged read to the end, and an aborted read.
int run_scenario(qnftpc_test::script_transport &st, qnftpc_sess *s, char *msg,
                 size_t mn) {
  std::vector<std::string> replies = login_replies();
  // After the login these answer, in order, the listing, CWD and SIZE for its link, SIZE, the read
  // with REST, the read without it, and the abort.
  replies.insert(
      replies.end(),
      {"250 ok\r\n", "229 (|||1|)\r\n", "150 go\r\n226 ok\r\n",
       "550 not a folder\r\n", "213 9\r\n", "213 12\r\n", "229 (|||2|)\r\n",
       "350 ok\r\n", "150 go\r\n226 ok\r\n", "229 (|||3|)\r\n", "150 go\r\n",
       "426 x\r\n226 ok\r\n", "257 \"/\"\r\n"});
  st.control(replies);
  st.data(
      "lrwxrwxrwx 1 0 0 3 Jan  2  2020 ln -> small\r\n"
      "-rw-r--r-- 1 0 0 12 Jan  2  2020 small\r\n");
  // The last 7 bytes of a file of 12, as the first read starts at offset 5.
  st.data("56789ab");
  // Hands out 4 of 12 bytes per read, so the single read near the end leaves 8 bytes and the abort
  // meets a transfer that is still running.
  st.data("0123456789ab").max_read = 4;
  int rc = qnftpc_sess_login(s, msg, mn);
  // The first failure is returned at once. Closing what is still open is left to the caller's
  // drop.
  if (rc != 0) return rc;
  qnftpc::entries_guard es;
  if ((rc = qnftpc_do_list(s, "/", es.get(), msg, mn)) != 0) return rc;
  int64_t size = 0;
  if ((rc = qnftpc_do_size(s, "/small", &size, msg, mn)) != 0) return rc;
  if ((rc = qnftpc_start_retr(s, "/small", 5, 1, msg, mn)) != 0) return rc;
  char buf[64];
  // The data itself is not compared; the loop runs until 0 or an error.
  while ((rc = qnftpc_xfer_read(s, buf, sizeof buf, msg, mn)) > 0) {
  }
  if (rc != 0) return rc;
  if ((rc = qnftpc_start_retr(s, "/small", 0, 2, msg, mn)) != 0) return rc;
  // A result of 4 is a success here, so just negative values leave the function.
  if ((rc = qnftpc_xfer_read(s, buf, sizeof buf, msg, mn)) < 0) return rc;
  return qnftpc_abort_xfer(s, msg, mn);
}

TEST(FaultLoop, EveryTransportFailureEndsCleanly) {
  // Round n makes the nth transport operation fail. The rounds go on until one finishes without
  // reaching its failure, which means that every operation of the scenario has failed once; the
  // bound of 1000 just keeps the loop finite.
  for (int n = 1; n < 1000; ++n) {
    SCOPED_TRACE(n);
    // A new transport and session for each round, so the count of operations starts again and
    // nothing carries over from the last failure.
    qnftpc_test::script_transport st;
    qnftpc_test::script_session ss(st, "h");
    st.fail_at = n;
    char msg[512] = "";
    int rc = run_scenario(st, &ss.s, msg, sizeof msg);
    // Read before the drop below, so that just the scenario's own operations count.
    bool hit = st.injected();
    if (hit) {
      EXPECT_LT(rc, 0) << "an injected failure was reported as success";
      EXPECT_STRNE("", msg);
      // Error texts may quote what the server or the transport said, so each one is searched for
      // the password.
      EXPECT_THAT(msg, Not(HasSubstr(k_script_pass)));
    } else {
      EXPECT_EQ(0, rc) << msg;
    }
    qnftpc_sess_drop(&ss.s, 0);
    // Whatever step failed, dropping the session must close both the control and the data
    // connection.
    EXPECT_EQ(0, st.open_conns());
    if (!hit) {
      // Guards the test itself: a scenario that stopped early would end the loop after a few
      // rounds and prove little.
      EXPECT_GT(n, 20) << "the scenario ran without reaching the transport";
      break;
    }
  }
}

}  // namespace
