// tool_get.cc: get and cat, through the flat session API as a player reads.
//
// get never loses a file and never hands over a wrong one. It writes
// NAME.part beside the target and renames it over the target only when the
// download is complete and as long as the server said. An existing target is
// kept unless --force; an interrupted or failed download keeps NAME.part,
// and -c resumes it with a ranged read from its length, once it is shown to
// continue the server's file: the size, modification time and path recorded
// when the .part was started are still the server's, and its last bytes are
// the server's bytes at that place. One get at a time writes a target: the
// .part is locked while it is written.
//
// The record is a small file NAME.part.info beside the .part, not an
// extended attribute: tmpfs (before Linux 6.6), FAT and exFAT disks and many
// NFS and SMB mounts keep no user attributes, and cp or mv to another file
// system drops them, so a resume would lose half its check without a word.
// A file beside the .part works wherever the .part can be written, and a
// person can see it and remove it.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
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
    connect_or_fail(s);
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

// The command that resumes this download: the same one with -c (a --force
// stays: it still has to replace the target at the end).
std::string resume_command(const opts &o) {
  std::string c = shell_quote(o.prog);
  bool has_c = false;
  for (const auto &a : o.argv) {
    if (a == "-c" || a == "--continue") has_c = true;
    c += " " + shell_quote(a);
  }
  return has_c ? c : c + " -c";
}

// The command that starts this download over: without -c, with --force.
std::string restart_command(const opts &o) {
  std::string c = shell_quote(o.prog);
  bool has_force = false;
  for (const auto &a : o.argv) {
    if (a == "-c" || a == "--continue") continue;
    if (a == "--force") has_force = true;
    c += " " + shell_quote(a);
  }
  return has_force ? c : c + " --force";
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

bool read_all_at(int fd, char *p, size_t n, int64_t off) {
  while (n > 0) {
    ssize_t r = pread(fd, p, n, off_t(off));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
    off += r;
  }
  return true;
}

std::string base_name(const std::string &path) {
  std::string raw = path_unescape(path);
  size_t slash = raw.find_last_of('/');
  return slash == std::string::npos ? raw : raw.substr(slash + 1);
}

std::string folder_of(const std::string &file) {
  size_t slash = file.find_last_of('/');
  return slash == std::string::npos ? "."
         : slash == 0               ? "/"
                                    : file.substr(0, slash);
}

// Where get writes: the target, the .part beside it, and what is there.
struct target_t {
  std::string name;          // "" for standard output
  std::string part;          // "" when written directly (a device, a pipe)
  std::string info;          // the .part's record of the remote file
  bool exists = false;       // a regular file by that name is there
  bool from_target = false;  // -c resumes the target itself
  bool created = false;      // this run made the .part
  int fd = -1;               // the locked .part (the target, from_target)
  int64_t have = 0;          // bytes to resume from (-c)
  target_t() = default;
  target_t(const target_t &) = delete;
  target_t &operator=(const target_t &) = delete;
  ~target_t() {
    if (fd >= 0) ::close(fd);
  }
  const std::string &local() const { return from_target ? name : part; }
};

// A local name in a message: it comes from the server (or a URL), so it is
// written out like every name the tool shows.
std::string vis(const std::string &local) { return visible(local); }

// 64-bit FNV-1a: a short, stable digest of a name.
uint64_t fnv1a(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

constexpr std::string_view k_part = ".part", k_info = ".info";

// NAME.part and NAME.part.info beside the target. A name too long for the
// suffixes (a file system takes NAME_MAX bytes, 255 on most) gets a shorter
// stand-in: its first bytes, "~" and a digest of the whole name. It is the
// same on every run, so -c finds it; two names that share it are told
// apart by the path in the record, as two files of one name are.
void part_names(target_t *t) {
  std::string dir = folder_of(t->name);
  size_t slash = t->name.find_last_of('/');
  std::string base =
      slash == std::string::npos ? t->name : t->name.substr(slash + 1);
  long max = pathconf(dir.c_str(), _PC_NAME_MAX);
  size_t name_max = max > 0 ? size_t(max) : 255;
  size_t room = k_part.size() + k_info.size();
  if (base.size() + room <= name_max) {
    t->part = t->name + std::string(k_part);
  } else {
    char digest[24];
    snprintf(digest, sizeof digest, "~%016llx",
             static_cast<unsigned long long>(fnv1a(base)));
    size_t keep = name_max > room + strlen(digest) + 1
                      ? name_max - room - strlen(digest)
                      : 1;
    // Never inside a character: the stand-in stays readable.
    while (keep > 0 && keep < base.size() &&
           (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80)
      keep--;
    t->part = t->name.substr(0, t->name.size() - base.size()) +
              base.substr(0, keep) + digest + std::string(k_part);
  }
  t->info = t->part + std::string(k_info);
}

target_t *choose_target(const opts &o, const std::string &path, bool to_stdout,
                        target_t *t) {
  if (to_stdout || o.output == "-") {
    if (o.resume) usage_fail("-c cannot resume standard output");
    return t;
  }
  t->name = o.output.empty() ? base_name(path) : o.output;
  if (t->name.empty() || t->name == "." || t->name == "..")
    usage_fail("no file name in " + display_path(path) + ": give -o FILE");
  struct stat st;
  bool is_dir = stat(t->name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (!is_dir && t->name.back() == '/')
    usage_fail("no folder " + vis(t->name) +
               " (-o FOLDER/ saves into a folder "
               "that is there; make it first, or give -o FILE)");
  if (is_dir) {
    std::string b = base_name(path);
    if (b.empty()) usage_fail(vis(t->name) + " is a folder: give -o FILE");
    t->name += (t->name.back() == '/' ? "" : "/") + b;
  }
  std::string dir = folder_of(t->name);
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    usage_fail("no folder " + vis(dir) + " to save " + vis(t->name) + " in");
  if (stat(t->name.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) usage_fail(vis(t->name) + " is a folder");
    if (!S_ISREG(st.st_mode)) {
      // -o /dev/null or a named pipe: written as it is, nothing to rename.
      if (o.resume)
        usage_fail("-c cannot resume " + vis(t->name) + ", not a file");
      return t;
    }
    t->exists = true;
    if (!o.force && !o.resume)
      usage_fail(vis(t->name) +
                 " already exists: --force replaces it (once the "
                 "new copy is complete)" +
                 (o.range.empty()
                      ? std::string(", -c resumes it if it is a partial "
                                    "download")
                      : std::string()));
  }
  part_names(t);
  return t;
}

// Who holds the write lock on the file open on fd, for the refusal: its
// pid and, where /proc shows it, its command line.
std::string lock_holder(int fd) {
  struct flock q = {};
  q.l_type = F_WRLCK;
  q.l_whence = SEEK_SET;
  if (fcntl(fd, F_GETLK, &q) != 0 || q.l_type == F_UNLCK || q.l_pid <= 0)
    return "another process";
  std::string who = "pid " + std::to_string(q.l_pid);
  std::string cmd;
  FILE *f =
      fopen(("/proc/" + std::to_string(q.l_pid) + "/cmdline").c_str(), "rb");
  if (f) {
    char b[512];
    size_t n = fread(b, 1, sizeof b, f);
    fclose(f);
    for (size_t i = 0; i < n; i++) cmd.push_back(b[i] ? b[i] : ' ');
    while (!cmd.empty() && cmd.back() == ' ') cmd.pop_back();
  }
  return cmd.empty() ? who : who + " (" + visible(cmd) + ")";
}

// Opens and locks the file this get writes: one writer per target. A POSIX
// record lock rather than flock: its holder's pid can be asked for, and it
// goes with the process however that ends. The file is opened once, so no
// other close can drop the lock.
void take_target(const opts &o, target_t *t) {
  struct stat ps;
  bool part_there = lstat(t->part.c_str(), &ps) == 0;
  if (part_there && !S_ISREG(ps.st_mode))
    usage_fail(vis(t->part) + " is there and is not a file: move it away");
  if (o.resume && !part_there && t->exists) {
    t->from_target = true;
    t->fd = ::open(t->name.c_str(), O_RDWR | O_CLOEXEC);
  } else {
    t->fd =
        ::open(t->part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    t->created = t->fd >= 0;
    if (t->fd < 0 && errno == EEXIST)
      t->fd = ::open(t->part.c_str(), O_RDWR | O_CLOEXEC);
  }
  if (t->fd < 0)
    throw failure{k_exit_tool,
                  "cannot write " + vis(t->local()) + ": " + strerror(errno)};
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (fcntl(t->fd, F_SETLK, &fl) != 0 && (errno == EACCES || errno == EAGAIN)) {
    std::string who = lock_holder(t->fd);
    ::close(t->fd);
    t->fd = -1;
    usage_fail(vis(t->local()) + " is being written by " + who +
               ": one get at a time per file; wait for that one to end, or "
               "stop it");
  }
  // (A file system without locks still gets the download, unguarded.)
  // An empty .part without a record holds nothing to keep: a get stopped
  // before its first byte.
  struct stat es;
  if (!t->created && !t->from_target && fstat(t->fd, &es) == 0 &&
      es.st_size == 0 && access(t->info.c_str(), F_OK) != 0)
    t->created = true;
  auto refuse = [&](const std::string &m) {
    if (t->created) unlink(t->part.c_str());
    usage_fail(m);
  };
  if (!o.resume && !t->created && !o.force)
    refuse(vis(t->part) +
           " is there, from an earlier download: -c resumes it "
           "(once it is shown to continue the server's file), --force "
           "starts over");
  if (o.resume && !t->from_target && t->exists && !o.force)
    refuse(vis(t->name) +
           " already exists: -c would replace it with the "
           "download continued in " +
           vis(t->part) +
           "; add --force to replace "
           "it, or move it away first");
  if (!o.resume && !t->created && ftruncate(t->fd, 0) != 0)
    throw failure{k_exit_tool,
                  "cannot write " + vis(t->part) + ": " + strerror(errno)};
  struct stat st;
  if (fstat(t->fd, &st) != 0)
    throw failure{k_exit_tool,
                  "cannot read " + vis(t->local()) + ": " + strerror(errno)};
  t->have = o.resume ? st.st_size : 0;
}

// What a .part was started from, kept in NAME.part.info.
struct origin {
  bool found = false;
  std::string path;
  int64_t size = -1, mtime = -1, from = 0;
  bool grew = false;  // the server sent more than size: a file being written
};

origin read_origin(const target_t &t) {
  origin r;
  FILE *f = fopen(t.info.c_str(), "rb");
  if (!f) return r;
  std::string text;
  char b[4096];
  size_t n;
  while ((n = fread(b, 1, sizeof b, f)) > 0 && text.size() < 65536)
    text.append(b, n);
  fclose(f);
  json_doc d;
  d.d = yyjson_read_opts(text.data(), text.size(), 0, nullptr, nullptr);
  r.found = true;
  if (!d.d || !yyjson_is_obj(d.root())) {
    r.size = -2;  // unreadable: nothing it says can be trusted
    return r;
  }
  r.path = jstr(d.root(), "path");
  r.size = jnum(d.root(), "size", -1);
  r.mtime = jnum(d.root(), "mtime_unix", -1);
  r.from = jnum(d.root(), "from", 0);
  r.grew = jflag(d.root(), "grew");
  return r;
}

void write_origin(const target_t &t, const std::string &path, int64_t size,
                  int64_t mtime, int64_t from, bool grew = false) {
  json_out j;
  yyjson_mut_obj_add_strncpy(j.m, j.root, "path", path.data(), path.size());
  yyjson_mut_obj_add_int(j.m, j.root, "size", size);
  yyjson_mut_obj_add_int(j.m, j.root, "mtime_unix", mtime);
  yyjson_mut_obj_add_int(j.m, j.root, "from", from);
  if (grew) yyjson_mut_obj_add_true(j.m, j.root, "grew");
  std::string text = j.text() + "\n";
  int fd =
      ::open(t.info.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = fd >= 0 && write_all(fd, text.data(), text.size());
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  if (!ok)
    throw failure{k_exit_tool,
                  "cannot write " + vis(t.info) + ": " + strerror(errno)};
}

// To the second: a record and a listing may differ by less than a minute.
std::string time_text(int64_t t) {
  time_t tt = time_t(t);
  struct tm tm;
  char b[40];
  if (t < 0 || !gmtime_r(&tt, &tm) ||
      strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0)
    return "unknown";
  return b;
}

// The file's modification time as its folder's listing shows it, -1 when
// the listing does not (a hidden name, a folder that cannot be listed): the
// library opens a file by its size alone.
int64_t remote_mtime(const std::string &path) {
  size_t slash = path.find_last_of('/');
  std::string parent =
      slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  int n = L.list(parent.c_str());
  for (int i = 0; i < n; i++) {
    const char *j = L.item_json(i);
    if (!j) break;
    json_doc d;
    d.d =
        yyjson_read_opts(const_cast<char *>(j), strlen(j), 0, nullptr, nullptr);
    if (d.d && jstr(d.root(), "path") == path)
      return jnum(d.root(), "mtime_unix", -1);
  }
  return -1;
}

// How many bytes before the resume offset are compared with the server's.
constexpr int64_t k_check_bytes = 65536;

// What shows that t's bytes do not continue path on the server as it is
// now; empty when nothing does.
std::vector<std::string> differences(const target_t &t, const origin &rec,
                                     const std::string &path, int h,
                                     int64_t size, int64_t mtime) {
  std::vector<std::string> why;
  if (rec.found && rec.size == -2)
    why.push_back(vis(t.info) + " cannot be read");
  if (rec.found && rec.size != -2) {
    if (rec.from != 0)
      why.push_back(
          "it holds a --range download, not the file from its "
          "start");
    // Its bytes end at a size the server itself sent past: resumed from
    // there, the file would be published short.
    if (rec.grew)
      why.push_back("the server sent more than the " +
                    std::to_string(rec.size) +
                    " bytes it declared when it was written (a file still "
                    "being written)");
    if (!rec.path.empty() && rec.path != path)
      why.push_back("it was started from " + display_path(rec.path));
    if (rec.size != size)
      why.push_back("the size was " + std::to_string(rec.size) +
                    " bytes, now " + std::to_string(size));
    if (rec.mtime >= 0 && mtime >= 0 && rec.mtime != mtime)
      why.push_back("the modification time was " + time_text(rec.mtime) +
                    ", now " + time_text(mtime));
  }
  if (size >= 0 && t.have > size) {
    why.push_back(vis(t.local()) + " has " + std::to_string(t.have) +
                  " bytes, more than the " + std::to_string(size) +
                  " of the server's file");
    return why;
  }
  int64_t k = std::min(t.have, k_check_bytes);
  if (k == 0) return why;
  std::string mine(size_t(k), '\0'), theirs(size_t(k), '\0');
  if (!read_all_at(t.fd, mine.data(), size_t(k), t.have - k))
    throw failure{k_exit_tool,
                  "cannot read " + vis(t.local()) + ": " + strerror(errno)};
  int64_t got = 0;
  while (got < k) {
    int n =
        L.read_at(h, t.have - k + got, theirs.data() + got, int32_t(k - got));
    if (n < 0) lib_fail(n);
    if (n == 0) break;
    got += n;
  }
  if (got < k || mine != theirs)
    why.push_back("its last " + std::to_string(k) + " bytes (before offset " +
                  std::to_string(t.have) +
                  ") are not the server's bytes there");
  return why;
}

std::string joined(const std::vector<std::string> &v) {
  std::string s;
  for (size_t i = 0; i < v.size(); i++) s += (i ? "; " : "") + v[i];
  return s;
}

// Renames the finished .part over the target; without --force never over
// a file that appeared meanwhile.
int publish(const target_t &t, bool replace) {
  if (replace) return rename(t.part.c_str(), t.name.c_str());
  int rc = renameat2(AT_FDCWD, t.part.c_str(), AT_FDCWD, t.name.c_str(),
                     RENAME_NOREPLACE);
  if (rc == 0 || (errno != EINVAL && errno != ENOSYS)) return rc;
  // A file system without it (some network mounts): link fails the same.
  rc = link(t.part.c_str(), t.name.c_str());
  if (rc == 0) return unlink(t.part.c_str());
  if (errno == EEXIST) return -1;
  if (access(t.name.c_str(), F_OK) == 0) {
    errno = EEXIST;
    return -1;
  }
  return rename(t.part.c_str(), t.name.c_str());
}

// Bytes the file system of folder dir gives an unprivileged writer, -1
// when it does not say.
int64_t free_bytes(const std::string &dir) {
  struct statvfs v;
  if (statvfs(dir.c_str(), &v) != 0 || v.f_frsize == 0) return -1;
  if (v.f_bavail > uint64_t(INT64_MAX) / v.f_frsize) return INT64_MAX;
  return int64_t(v.f_bavail * v.f_frsize);
}

// What shows that the server's file changed while it was read.
struct change {
  int status = 0;  // 0 when nothing does, else the exit status
  std::string why;
  bool grew = false;  // it sent more than its declared size
};

// Asked once the bytes up to the end are in. at_size: this run read the
// file up to its declared size, and the library then reads one byte more
// to take the end of the data and the final reply; when that byte came,
// the session's "transfer" is still on. SIZE and the listing's time are
// asked again, as they were before the transfer.
change check_unchanged(const std::string &path, int64_t size, int64_t mtime,
                       bool at_size) {
  change c;
  std::string shown = display_path(path);
  if (at_size) {
    std::string j = L.session_json();
    json_doc d;
    d.d = yyjson_read_opts(j.data(), j.size(), 0, nullptr, nullptr);
    if (d.d && jflag(d.root(), "transfer")) {
      c.status = k_exit_mismatch;
      c.grew = true;
      c.why = "the server sent more than the " + std::to_string(size) +
              " bytes it declared for " + shown +
              ": the file is still being written (a recording, say), or "
              "the server gives a wrong size";
      return c;
    }
  }
  if (size >= 0) {
    int h = L.open(path.c_str());
    if (h < 0) {
      std::string m = lib_message(h, nullptr);
      c.status = h == QNRCH_E_NOTFOUND ? k_exit_mismatch : exit_for(h);
      c.why = h == QNRCH_E_NOTFOUND
                  ? shown +
                        " is gone from the server since its transfer "
                        "began (removed or renamed meanwhile) \xE2\x80\x94 " +
                        m
                  : "checking " + shown + " after its transfer: " + m;
      return c;
    }
    int64_t now = L.size(h);
    L.close(h);
    if (now != size) {
      c.status = k_exit_mismatch;
      c.why = "the size of " + shown +
              " changed during its transfer: " + std::to_string(size) +
              " bytes when it began, " + std::to_string(now) +
              " now (a file still being written?)";
      return c;
    }
  }
  if (mtime >= 0) {
    int64_t now = remote_mtime(path);
    if (now >= 0 && now != mtime) {
      c.status = k_exit_mismatch;
      c.why = "the modification time of " + shown +
              " changed during its transfer: " + time_text(mtime) +
              " when it began, " + time_text(now) + " now";
    }
  }
  return c;
}

// Bytes that no terminal should be sent: a NUL, or invalid UTF-8 other
// than a sequence cut at the end of the block.
bool looks_binary(std::string_view b) {
  for (size_t i = 0; i < b.size();) {
    unsigned char c = static_cast<unsigned char>(b[i]);
    if (c == 0) return true;
    size_t n = utf8_seq(b, i);
    if (n == 0) return b.size() - i >= 4;
    i += n;
  }
  return false;
}

// A local name as valid UTF-8: each byte that is not UTF-8 becomes U+FFFD,
// as the library repairs a server's names for display.
std::string repaired(const std::string &name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {  // one sequence or byte a pass
    size_t n = utf8_seq(name, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i++;
      continue;
    }
    out.append(name, i, n);
    i += n;
  }
  return out;
}

// The answer of a get that saved a file. It is valid UTF-8 whatever the
// local name: a name that is not UTF-8 is given repaired in "output", and
// its exact bytes in hex in "output_hex", there only then.
void print_saved(const std::string &path, int64_t size, int64_t from,
                 int64_t bytes, const std::string &output, int64_t mtime) {
  json_out j;
  yyjson_mut_obj_add_strncpy(j.m, j.root, "path", path.data(), path.size());
  yyjson_mut_obj_add_int(j.m, j.root, "size", size);
  yyjson_mut_obj_add_int(j.m, j.root, "from", from);
  yyjson_mut_obj_add_int(j.m, j.root, "bytes", bytes);
  std::string shown = repaired(output);
  yyjson_mut_obj_add_strncpy(j.m, j.root, "output", shown.data(), shown.size());
  if (shown != output) {
    std::string hex;
    for (unsigned char c : output) {
      char b[4];
      snprintf(b, sizeof b, "%02x", c);
      hex += b;
    }
    yyjson_mut_obj_add_strncpy(j.m, j.root, "output_hex", hex.data(),
                               hex.size());
  }
  if (mtime >= 0) yyjson_mut_obj_add_int(j.m, j.root, "mtime_unix", mtime);
  print_json(j.text());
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
  if (!o.pos.empty()) path = path_of_word(s, path, o.pos[0], false);
  target_t t;
  choose_target(o, path, to_stdout, &t);
  if (!t.part.empty()) take_target(o, &t);
  // A .part this run made goes again if nothing comes of it.
  auto drop_new_part = [&] {
    if (t.created) {
      unlink(t.part.c_str());
      t.created = false;
    }
  };

  remote_file rf;
  try {
    rf.connect(s);
  } catch (failure &) {
    drop_new_part();
    throw;
  }
  int64_t mtime = t.part.empty() ? -1 : remote_mtime(path);
  rf.h = L.open(path.c_str());
  if (rf.h == QNRCH_E_NOTFOUND) {
    // A name that is not UTF-8 on the server, asked for as it is shown.
    std::string m = lib_message(rf.h, nullptr);
    L.disconnect();
    rf.connected = false;
    rf.h = 0;
    std::string alt;
    try {
      alt = path_by_shown_name(s, path, false);
    } catch (failure &) {
      drop_new_part();
      throw;
    }
    if (alt.empty()) {
      drop_new_part();
      explain_not_found(s, path, false, QNRCH_E_NOTFOUND, m);
    }
    path = alt;
    rf.connect(s);
    if (!t.part.empty()) mtime = remote_mtime(path);
    rf.h = L.open(path.c_str());
  }
  if (rf.h < 0) {
    int e = rf.h;
    rf.h = 0;
    drop_new_part();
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
    if (size < 0) {
      drop_new_part();
      usage_fail(
          "--range -N needs the file's size, which the server does not give");
    }
    from = std::max<int64_t>(0, size - r.last);
    end = size;
  } else {
    end = r.to >= 0 ? r.to + 1 : size;
    if (size >= 0 && end > size) end = size;
  }
  if (size >= 0 && from > 0 && from >= size) {
    drop_new_part();
    usage_fail("--range starts at " + std::to_string(from) +
               ", past the end of " + display_path(path) + " (size " +
               std::to_string(size) + ")");
  }
  if (o.resume) {
    origin rec = t.from_target ? origin{} : read_origin(t);
    std::vector<std::string> why = differences(t, rec, path, rf.h, size, mtime);
    if (!why.empty()) {
      std::string kept = t.from_target
                             ? vis(t.name) + " is kept as it is"
                             : vis(t.part) +
                                   (t.exists ? " and " + vis(t.name) : "") +
                                   (t.exists ? " are" : " is") + " kept as " +
                                   (t.exists ? "they are" : "it is");
      throw failure{k_exit_mismatch,
                    vis(t.local()) + " does not continue " +
                        display_path(path) + " on the server: " + joined(why) +
                        ". " + kept + ". To start over: " + restart_command(o)};
    }
    if (t.from_target && size >= 0 && t.have == size) {
      off_signals();
      if (o.human)
        print_line(vis(t.name) + " is already complete (" +
                   std::to_string(size) +
                   " bytes, its last bytes the server's): nothing to do");
      else
        note(o, vis(t.name) + " is already complete: nothing to do");
      if (!o.human) print_saved(path, size, size, 0, t.name, -1);
      return 0;
    }
    if (t.from_target && t.have == 0)
      throw failure{k_exit_mismatch,
                    vis(t.name) +
                        " is empty: nothing in it shows that it is a "
                        "partial copy of " +
                        display_path(path) +
                        "; it is kept. To start over: " + restart_command(o)};
    from = t.have;
  }

  // A server may declare any size: one the folder cannot hold is refused
  // before anything is written, rather than filling the disk first.
  // --force tries anyway (free space can be made meanwhile, or the size
  // be wrong).
  if (!t.part.empty() && end >= 0 && !o.force) {
    std::string dir = folder_of(t.name);
    int64_t room = free_bytes(dir);
    if (room >= 0 && end - from > room) {
      drop_new_part();
      throw failure{k_exit_tool, "not enough free space for " + vis(t.name) +
                                     ": " + display_path(path) + " needs " +
                                     std::to_string(end - from) + " bytes (" +
                                     human_size(end - from) + ")" +
                                     (from > 0 ? " more" : "") + ", " +
                                     vis(dir) + " has " + human_size(room) +
                                     " free; --force tries anyway"};
    }
  }
  const int64_t origin_from = r.last > 0 || !o.range.empty() ? from : 0;

  // The local side: standard output, the file as it is, or NAME.part.
  fd_guard direct;
  int out_fd = t.fd;
  if (t.name.empty()) {
    out_fd = STDOUT_FILENO;
  } else if (t.part.empty()) {
    direct.fd = ::open(t.name.c_str(), O_WRONLY | O_CLOEXEC);
    out_fd = direct.fd;
  } else {
    bool renamed = false;
    if (t.from_target) {
      if (rename(t.name.c_str(), t.part.c_str()) != 0)
        throw failure{k_exit_tool, "cannot rename " + vis(t.name) + " to " +
                                       vis(t.part) + ": " + strerror(errno)};
      t.from_target = false;
      t.exists = false;
      renamed = true;
    }
    if (!o.resume || renamed || !read_origin(t).found)
      write_origin(t, path, size, mtime, origin_from);
    if (lseek(t.fd, 0, SEEK_END) < 0)
      throw failure{k_exit_tool,
                    "cannot write " + vis(t.part) + ": " + strerror(errno)};
  }
  std::string shown = t.name.empty() ? "standard output" : vis(t.name);
  if (out_fd < 0)
    throw failure{k_exit_tool,
                  "cannot write " + shown + ": " + strerror(errno)};
  std::string keep_hint;
  if (!t.part.empty()) {
    keep_hint = "the partial download stays in " + vis(t.part) +
                (t.exists ? " (" + vis(t.name) + " is untouched)" : "") +
                "; resume it with: " + resume_command(o);
    on_signals("\nqnftpc: interrupted: " + keep_hint + "\n");
  }

  bool data_on_tty = t.name.empty() && isatty(STDOUT_FILENO) == 1;
  progress bar(progress_wanted(o, data_on_tty), base_name(path),
               end >= 0 ? end - (o.resume ? 0 : from) : -1,
               o.resume ? from : 0);
  auto done_of = [&](int64_t p) { return o.resume ? p : p - from; };
  // Keeps the .part when it holds bytes worth resuming, else removes it.
  auto fail_keeping = [&](int status, const std::string &why, int64_t pos,
                          const std::string &hint) {
    bar.finish(done_of(pos), false);
    off_signals();
    if (t.part.empty()) throw failure{status, why};
    // Nothing new and nothing older in it (made or emptied by this run).
    if (pos == from && (t.created || !o.resume)) {
      unlink(t.info.c_str());
      unlink(t.part.c_str());
      throw failure{status, why};
    }
    throw failure{status, why + "\nqnftpc: " + hint};
  };

  std::vector<char> buf(1 << 18);
  int64_t pos = from;
  bool checked_tty = !(to_stdout && data_on_tty);
  if (!(end >= 0 && pos >= end)) {
    while (end < 0 || pos < end) {
      int32_t want = int32_t(buf.size());
      if (end >= 0 && end - pos < want) want = int32_t(end - pos);
      int n = L.read_at(rf.h, pos, buf.data(), want);
      if (n < 0)
        fail_keeping(exit_for(n), lib_message(n, nullptr), pos, keep_hint);
      if (n == 0) break;
      if (!checked_tty) {
        checked_tty = true;
        if (looks_binary(std::string_view(buf.data(), size_t(n)))) {
          bar.finish(0, false);
          usage_fail(display_path(path) +
                     " holds binary data: not written to the terminal "
                     "(redirect it to a file or a pipe, or use get -o - to "
                     "send it to the terminal anyway)");
        }
      }
      if (!write_all(out_fd, buf.data(), size_t(n)))
        fail_keeping(k_exit_tool,
                     "cannot write " + (t.part.empty() ? shown : vis(t.part)) +
                         ": " + strerror(errno),
                     pos, keep_hint);
      pos += n;
      bar.update(done_of(pos));
    }
  }
  if (end >= 0 && pos < end)
    fail_keeping(k_exit_mismatch,
                 "the transfer of " + display_path(path) + " ended after " +
                     std::to_string(pos - from) + " of " +
                     std::to_string(end - from) + " bytes",
                 pos, keep_hint);
  change ch = check_unchanged(
      path, size, mtime, size >= 0 && end == size && pos == end && pos > from);
  if (ch.status != 0) {
    if (ch.grew && !t.part.empty())
      write_origin(t, path, size, mtime, origin_from, true);
    // A .part of a file that changed cannot be resumed (-c compares it
    // with the server's file and refuses): only a new download helps.
    fail_keeping(ch.status, ch.why, pos,
                 ch.status != k_exit_mismatch
                     ? keep_hint
                     : "the bytes read stay in " + vis(t.part) +
                           "; to download the file again once it is "
                           "complete: " +
                           restart_command(o));
  }
  bool kept_time = false;
  if (!t.part.empty()) {
    // The server's modification time, as lftp keeps it; not for a piece.
    if (mtime >= 0 && o.range.empty()) {
      struct timespec ts[2] = {{0, UTIME_OMIT}, {time_t(mtime), 0}};
      kept_time = futimens(t.fd, ts) == 0;
    }
    int fd = t.fd;
    t.fd = -1;
    if (fsync(fd) != 0 || ::close(fd) != 0)
      fail_keeping(k_exit_tool,
                   "cannot write " + vis(t.part) + ": " + strerror(errno), pos,
                   keep_hint);
    if (publish(t, t.exists || o.force) != 0) {
      int e = errno;
      fail_keeping(k_exit_tool,
                   e == EEXIST
                       ? vis(t.name) +
                             " appeared while downloading: kept, and the "
                             "download stays in " +
                             vis(t.part)
                       : "cannot rename " + vis(t.part) + " to " + vis(t.name) +
                             ": " + strerror(e),
                   pos, keep_hint);
    }
    unlink(t.info.c_str());
  }
  off_signals();
  bar.finish(done_of(pos), true);
  if (t.name.empty()) return 0;
  if (o.human) {
    print_line(
        "saved " + std::to_string(pos - from) + " bytes (" +
        human_size(pos - from) + ") of " + display_path(path) + " to " +
        vis(t.name) +
        (o.resume && from > 0 ? ", resumed at " + std::to_string(from) : "") +
        (kept_time ? ", modified " + time_text(mtime) : ""));
    if (o.range.size())
      print_line("bytes " + std::to_string(from) + "-" +
                 std::to_string(pos - 1) + " of " + std::to_string(size));
    return 0;
  }
  print_saved(path, size, from, pos - from, t.name, kept_time ? mtime : -1);
  return 0;
}

int cmd_get(const opts &o) { return run_get(o, false); }
int cmd_cat(const opts &o) { return run_get(o, true); }

}  // namespace tool
