// fsrv_fuzz.cc: the simulated server's command interpreter on arbitrary
// command lines. Input: one byte choosing the server's options, then
// command lines separated by line feeds. A line "#opt key=value" sets an
// option of the server instead ("#opt key" removes it).
#include "fake/qnftpc_fake_int.h"
#include "fuzz_check.h"

namespace {

// The low three bits of the mode byte index this table, so it must keep eight entries. A null
// entry sets no dialect: modes 0 and 7 keep what the reset left.
constexpr const char *k_dialects[] = {nullptr, "unix", "dos",  "eplf",
                                      "mlsd",  "vms",  "unix", nullptr};

// The reset comes first so that options and files of the previous input do not carry over. Mode
// 0x2A, for example, gives "dos" (0x2A & 7 is 2), the pureftpd abort style (0x08) and tls (0x20).
void setup(uint8_t mode) {
  qnftpc_fake_reset();
  if (const char *d = k_dialects[mode & 7]) qnftpc_fake_set("dialect", d);
  if (mode & 0x08) qnftpc_fake_set("abor_style", "pureftpd");
  if (mode & 0x10) qnftpc_fake_set("abor_style", "proftpd");
  if (mode & 0x20) qnftpc_fake_set("tls", "1");
  if (mode & 0x40) qnftpc_fake_set("mlsd_broken", "1");
  if (mode & 0x80) qnftpc_fake_set("anonymous", "1");
  qnftpc_fake_set("pass", "*");
  // The names cover a space and bytes that are not valid UTF-8; the links cover a relative target,
  // one through "..", one to a path not added here, and a pair naming each other.
  qnftpc_fake_add("/pub/a b.mp3", 0, 1234, 1700000000, nullptr);
  qnftpc_fake_add("/pub/\xC4\xE3.mp3", 0, 7, -5, nullptr);
  qnftpc_fake_add("/pub/Music/x", 0, 100000, 1600000000, nullptr);
  qnftpc_fake_add("/pub/ln", 2, 0, 0, "a b.mp3");
  qnftpc_fake_add("/pub/up", 2, 0, 0, "../pub/Music");
  qnftpc_fake_add("/pub/dead", 2, 0, 0, "/nowhere");
  qnftpc_fake_add("/pub/loop1", 2, 0, 0, "loop2");
  qnftpc_fake_add("/pub/loop2", 2, 0, 0, "loop1");
}

// A reply is CR LF terminated lines that open with a reply code; a reply
// that opens with "ddd-" is closed by a later "ddd " line.
void check_reply(std::string_view r, std::string_view cmd) {
  if (r.empty()) return;  // the ABOR that a pure-ftpd abort swallows
  fuzz::require(r.size() >= 5 && r.substr(r.size() - 2) == "\r\n",
                "reply does not end in CR LF", r);
  // "220 " and "220-" pass; "220" alone is too short and "620 " starts out of range.
  auto code = [](std::string_view l) {
    return l.size() >= 4 && l[0] >= '1' && l[0] <= '5' && l[1] >= '0' &&
           l[1] <= '9' && l[2] >= '0' && l[2] <= '9' &&
           (l[3] == ' ' || l[3] == '-');
  };
  size_t pos = 0;
  // Holds the code of the multi-line reply being read, else empty. With "211-a", " b", "211 c" the
  // first line sets it to 211, the second is accepted without a code and the third clears it.
  std::string open;
  while (pos < r.size()) {
    size_t e = r.find("\r\n", pos);
    fuzz::require(e != r.npos, "reply line without CR LF", r);
    std::string_view l = r.substr(pos, e - pos);
    fuzz::require(l.find('\n') == l.npos, "line feed inside a reply line", r);
    if (open.empty()) {
      fuzz::require(code(l), "reply line without a code", cmd);
      if (l[3] == '-') open = std::string(l.substr(0, 3));
    } else if (code(l) && l.substr(0, 3) == open && l[3] == ' ') {
      open.clear();
    }
    pos = e + 2;
  }
  fuzz::require(open.empty(), "multi-line reply never closed", r);
}

void check_state(const qnftpc_fsrv *f, std::string_view cmd) {
  // The terminator is looked for first, since normal_path then reads the array as a string.
  fuzz::require(
      memchr(f->cwd, '\0', sizeof f->cwd) && fuzz::normal_path(f->cwd),
      "current directory is not a normal path", cmd);
  fuzz::require(memchr(f->user, '\0', sizeof f->user) != nullptr,
                "user name not terminated", cmd);
  fuzz::require(f->rest >= 0, "negative REST position", cmd);
  fuzz::require(
      f->pasv_port == 0 || (f->pasv_port >= 40000 && f->pasv_port <= 59999),
      "passive port outside the sequence", cmd);
}

void check_xfer(const qnftpc_fxfer &x, std::string_view cmd) {
  if (!x.active) return;
  if (x.is_file) {
    fuzz::require(x.start >= 0 && x.start <= x.end, "file transfer range", cmd);
    // The buffer may be larger than the range: with start 1230 and end 1234 at most 4 bytes may
    // come back.
    uint8_t buf[64];
    size_t n = qnftpc_fxfer_read(&x, x.start, buf, sizeof buf);
    fuzz::require(int64_t(n) <= x.end - x.start, "file read past the end", cmd);
    fuzz::require(qnftpc_fxfer_read(&x, x.end, buf, sizeof buf) == 0,
                  "bytes at the end of the file", cmd);
  } else {
    fuzz::require(x.buf != nullptr || x.len == 0, "listing without text", cmd);
  }
}

// The log shows every PASS line as "C: PASS ***".
void check_log() {
  std::string_view log = qnftpc_fake_log();
  size_t pos = 0;
  while (pos < log.size()) {
    size_t e = log.find('\n', pos);
    if (e == log.npos) e = log.size();
    std::string_view l = log.substr(pos, e - pos);
    if (l.substr(0, 3) == "C: ") {
      // Without a space, find gives npos and substr clamps the length to the rest of the line.
      std::string_view verb = l.substr(3, l.find(' ', 3) - 3);
      if (verb.size() == 4 && qnftpc_ncasecmp(verb.data(), "PASS", 4) == 0)
        fuzz::require(l == "C: PASS ***", "password in the log", l);
    }
    pos = e + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  setup(data[0]);
  qnftpc_fsrv *f = qnftpc_fsrv_new();
  fuzz::require(f != nullptr, "no protocol state");
  qnftpc::c_ptr<char> greet(qnftpc_fsrv_greeting(f));
  fuzz::require(
      greet && strcmp(greet.get(), "220 (qnftpc fake FTP server)\r\n") == 0,
      "greeting");
  std::string_view in(reinterpret_cast<const char *>(data) + 1, size - 1);
  size_t pos = 0;
  // Stays set once any "reply." key was seen, even if a later line removes it, so reply text goes
  // unchecked for the rest of the input.
  bool overrides = false;
  // The <= lets an empty last line run as a command: a one-byte input still sends one empty line.
  // Option lines count towards the 256 too.
  for (int i = 0; pos <= in.size() && i < 256; ++i) {
    size_t e = in.find('\n', pos);
    if (e == in.npos) e = in.size();
    std::string line(in.substr(pos, e - pos));
    pos = e + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Cutting at the first NUL makes the checks below see the same text as the interpreter.
    line.resize(strlen(line.c_str()));  // a command line is a C string
    if (line.compare(0, 5, "#opt ") == 0) {
      // Only the first '=' splits: "#opt a=b=c" sets a to "b=c", and "#opt a=" passes an empty
      // value, not null.
      size_t eq = line.find('=', 5);
      std::string key = line.substr(5, eq == line.npos ? line.npos : eq - 5);
      overrides = overrides || key.compare(0, 6, "reply.") == 0;
      qnftpc_fake_set(key.c_str(),
                      eq == line.npos ? nullptr : line.c_str() + eq + 1);
      continue;
    }
    qnftpc_fxfer x = {};
    char *final = nullptr;
    // Zero on every fourth step (3, 7, 11), so commands also run without a ready data connection.
    int data_ready = i % 4 != 3;
    qnftpc::c_ptr<char> r(
        qnftpc_fsrv_command(f, line.c_str(), data_ready, &x, &final));
    qnftpc::c_ptr<char> fin(final);
    if (!r) {
      qnftpc_fxfer_free(&x);
      break;  // dropped
    }
    // An override sends its text as it is, reply code or not.
    if (!overrides) check_reply(r.get(), line);
    check_state(f, line);
    // The size test guards line[3], and replies other than 257 are skipped.
    if (!overrides && qnftpc_ncasecmp(line.c_str(), "PWD", 3) == 0 &&
        (line.size() == 3 || line[3] == ' ') && strncmp(r.get(), "257", 3) == 0)
      fuzz::require(
          std::string(r.get()) == std::string("257 \"") + f->cwd +
                                      "\" is the current directory\r\n",
          "PWD does not name the current directory", r.get());
    check_xfer(x, line);
    if (fin && !overrides) check_reply(fin.get(), line);
    if (x.active) {
      qnftpc::c_ptr<char> end(
          qnftpc_fsrv_xfer_end(f, i & 1, x.is_file, fin.get()));
      fuzz::require(end != nullptr, "transfer end reply");
      if (!overrides) check_reply(end.get(), line);
    }
    qnftpc_fxfer_free(&x);
    // Tested last, so the reply to the quitting command is checked as well.
    if (f->quit) break;
  }
  qnftpc_fsrv_free(f);
  check_log();
  return 0;
}
