// tool_source.cc: where the server and the password come from.
//
// A server is named by an ftp:// URL, by --host and its companions, or by
// a host's settings file; the built-in simulated server only when none of
// them is given and no argument could have meant a server, or with
// --simulated. The password comes from the first source that has one, in
// the same order for every way of naming the server:
//   1. --password-file FILE        2. the settings file's "Password"
//   3. ~/.netrc, with --netrc      4. $QNFTPC_PASSWORD
//   5. a prompt on the terminal, without echo
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "api/qnftpc_settings.h"
#include "tool.h"

namespace tool {

const char k_sim_host[] = "192.0.2.21";

namespace {

std::string percent_decode(std::string_view s, const char *what) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    int hi = -1, lo = -1;
    if (i + 2 < s.size()) {
      hi = hex_digit(s[i + 1]);
      lo = hex_digit(s[i + 2]);
    }
    if (hi < 0 || lo < 0)
      usage_fail(std::string("bad percent-escape in the URL's ") + what);
    if (hi == 0 && lo == 0)
      usage_fail(std::string("the URL's ") + what + " contains %00");
    out.push_back(char(hi * 16 + lo));
    i += 2;
  }
  return out;
}

int port_number(std::string_view p, const std::string &what) {
  int v = 0;
  bool ok = !p.empty() && p.size() <= 5;
  for (char c : p) {
    if (c < '0' || c > '9') ok = false;
    if (ok) v = v * 10 + (c - '0');
  }
  if (!ok || v < 1 || v > 65535)
    usage_fail(what + " \"" + std::string(p) + "\" is not a port (1-65535)");
  return v;
}

// Splits "[user@]host[:port][/path]" (without the scheme) into its parts;
// flags given on the command line win over the URL's parts. The host is a
// name, an IPv6 address in brackets, or one without them and then without
// a port, by the library's HostName rule.
void parse_authority(std::string_view rest, opts *o, std::string *path_out) {
  size_t slash = rest.find('/');
  std::string_view auth = rest.substr(0, slash);
  std::string_view path =
      slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  size_t at = auth.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = auth.substr(0, at);
    // Never echo the text: it may be a password.
    if (userinfo.find(':') != std::string_view::npos)
      usage_fail(
          "a password in the URL is not accepted (it would stay in the shell "
          "history and show in ps): use --password-file FILE, --netrc or "
          "QNFTPC_PASSWORD");
    if (!o->has_user) {
      o->user = percent_decode(userinfo, "user");
      o->has_user = true;
    }
    auth = auth.substr(at + 1);
  }
  std::string_view host, port;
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
  } else if (qnftpc::ipv6_unbracketed(auth)) {
    host = auth;  // "ftp://::1/": the whole address, no port
  } else {
    size_t colon = auth.find(':');
    host = auth.substr(0, colon);
    if (colon != std::string_view::npos) port = auth.substr(colon + 1);
  }
  if (host.empty())
    usage_fail("the URL ftp://" + std::string(rest) + " has no host");
  if (!o->has_host) {
    o->host = std::string(host);
    o->has_host = true;
  }
  if (!port.empty() && !o->has_port) {
    o->port = port_number(port, "the URL's port");
    o->has_port = true;
  }
  // "ftp://h/pub" names pub under the login folder and "ftp://h/%2Fpub" the
  // absolute /pub; the library works from "/" either way.
  std::string decoded =
      percent_decode(path.empty() ? path : path.substr(1), "path");
  if (decoded.empty() || decoded[0] != '/') decoded.insert(0, "/");
  *path_out = path_escape(decoded);
}

// Why an argument that looks like a server cannot be one.
std::string not_a_server(const std::string &a) {
  size_t sep = a.find("://");
  if (sep != std::string::npos) {
    std::string scheme = a.substr(0, sep);
    if (equal_nocase(scheme, "sftp") || equal_nocase(scheme, "ssh") ||
        equal_nocase(scheme, "scp"))
      return a + ": " + scheme +
             " is SSH file transfer, not FTP; this tool speaks FTP only";
    if (equal_nocase(scheme, "ftps"))
      return a +
             ": ftps:// (implicit TLS on its own port) is not offered; for "
             "explicit TLS give ftp://" +
             a.substr(sep + 3) + " with --tls";
    if (equal_nocase(scheme, "ftpes"))
      return a + ": write ftp://" + a.substr(sep + 3) + " with --tls";
    return a + ": " + scheme +
           ":// is not FTP; the server must be an ftp:// URL";
  }
  std::string bare = a;
  if (starts_with_nocase(bare, "ftp:")) {  // "ftp:/host/x", "ftp:host"
    size_t b = bare.find_first_not_of('/', 4);
    bare = b == std::string::npos ? "" : bare.substr(b);
  }
  return "\"" + a + "\" is not an ftp:// URL: write ftp://" +
         (bare.empty() ? std::string("HOST") : bare) +
         (bare.find('/') == std::string::npos ? "/" : "");
}

// A word that can only have been meant as a server, never as a path on one:
// user@host, host:port or a URL with a scheme.
bool looks_like_server(const std::string &a) {
  if (a.find("://") != std::string::npos || starts_with_nocase(a, "ftp:"))
    return true;
  if (!a.empty() && a[0] == '/') return false;
  if (a.find('@') != std::string::npos) return true;
  size_t colon = a.rfind(':');
  if (colon != std::string::npos && colon + 1 < a.size() &&
      a.find('/') == std::string::npos &&
      std::all_of(a.begin() + long(colon) + 1, a.end(),
                  [](char c) { return c >= '0' && c <= '9'; }))
    return true;
  return false;
}

}  // namespace

void take_server_argument(opts *o, bool takes_server) {
  std::vector<std::string> rest;
  size_t url_at = o->pos.size();
  for (size_t i = 0; takes_server && i < o->pos.size(); i++)
    if (starts_with_nocase(o->pos[i], "ftp://")) {
      url_at = i;
      o->url = o->pos[i];
      break;
    }
  // Once the server is named, "me@home.txt" or "notes:2024" is a path on
  // it; only another URL is still refused.
  bool server_named =
      !o->url.empty() || o->has_host || !o->settings.empty() || o->simulated;
  for (size_t i = 0; i < o->pos.size(); i++) {
    const std::string &p = o->pos[i];
    if (i == url_at) continue;
    bool scheme =
        p.find("://") != std::string::npos || starts_with_nocase(p, "ftp:");
    if (takes_server && (server_named ? scheme : looks_like_server(p)))
      usage_fail(not_a_server(p));
    rest.push_back(p);
  }
  o->pos = rest;
  if (!takes_server) return;
  bool named = !o->url.empty() || o->has_host || !o->settings.empty();
  if (o->simulated && named)
    usage_fail(
        "--simulated names the server already: give no URL, --host "
        "or --settings with it");
  if (named || o->simulated) return;
  // A script that runs "qnftpc -q ls $SERVER" with SERVER unset must not
  // report the demo tree as its source.
  if (o->quiet)
    usage_fail(
        "no server given: name it with ftp://HOST/ (with -q the built-in "
        "simulated server is used only with --simulated)");
  // No server: the simulated one only when nothing else could have been
  // meant; "ls Music" or "get --port 2121 x" is a server forgotten.
  const char *part = o->has_port   ? "--port"
                     : o->has_user ? "--user"
                     : o->has_path ? "--path"
                                   : nullptr;
  if (part)
    usage_fail(std::string(part) +
               " without a server: name it with ftp://HOST/ or --host HOST "
               "(or give --simulated for the built-in simulated server)");
  if (!o->pos.empty())
    usage_fail("no server given for \"" + o->pos[0] +
               "\": name the server with an ftp:// URL (ftp://HOST/), or "
               "give --simulated for the built-in simulated server");
}

// ---- settings files ----

namespace {

// One key of a settings object, read the way the library reads it: an exact
// match first, else the first key equal ignoring ASCII case; null as absent.
yyjson_val *setting_val(yyjson_val *obj, const char *k) {
  yyjson_val *v = yyjson_obj_get(obj, k);
  if (v) return yyjson_is_null(v) ? nullptr : v;
  size_t i, n;
  yyjson_val *key, *val;
  yyjson_obj_foreach(obj, i, n, key, val) {
    if (equal_nocase(std::string_view(yyjson_get_str(key), yyjson_get_len(key)),
                     k))
      return yyjson_is_null(val) ? nullptr : val;
  }
  return nullptr;
}

std::string setting(yyjson_val *obj, const char *k) {
  yyjson_val *v = setting_val(obj, k);
  if (yyjson_is_str(v))
    return std::string(yyjson_get_str(v), yyjson_get_len(v));
  if (yyjson_is_int(v)) return std::to_string(yyjson_get_sint(v));
  return "";
}

// The settings text with one member replaced (or added), every spelling of
// its key removed first, so the library reads the new one.
std::string with_setting(const std::string &json, const char *key,
                         const std::string &value) {
  json_doc d;
  d.d = yyjson_read_opts(const_cast<char *>(json.data()), json.size(), 0,
                         nullptr, nullptr);
  yyjson_mut_doc *m = d.d ? yyjson_doc_mut_copy(d.d, nullptr) : nullptr;
  if (!m) return json;
  yyjson_mut_val *root = yyjson_mut_doc_get_root(m);
  for (bool again = true; again;) {
    again = false;
    size_t i, n;
    yyjson_mut_val *k, *v;
    yyjson_mut_obj_foreach(root, i, n, k, v) {
      if (equal_nocase(
              std::string_view(yyjson_mut_get_str(k), yyjson_mut_get_len(k)),
              key)) {
        yyjson_mut_obj_remove(root, k);
        again = true;
        break;
      }
    }
  }
  yyjson_mut_obj_add_strncpy(m, root, key, value.data(), value.size());
  size_t len = 0;
  char *out = yyjson_mut_write(m, 0, &len);
  yyjson_mut_doc_free(m);  // its pool held a copy of the value
  if (!out) return json;
  std::string s(out, len);
  memset(out, 0, len);
  free(out);
  return s;
}

// Replaces a member of s's settings; the old text held the password.
void set_member(source *s, const char *key, const std::string &value) {
  std::string next = with_setting(s->settings, key, value);
  wipe(&s->settings);
  s->settings = std::move(next);
}

// Fills the flat-API fields from a settings JSON, taken apart by the
// library's own parser (HostName with its port and path, ServerPort, Path,
// UserName, FtpEncryption): the flat session reaches the server the
// handler operations reach.
void source_from_settings(source *s) {
  qnftpc::cfg_guard cg;
  char msg[512] = "";
  int rc = qnftpc_cfg_parse(s->settings.c_str(), cg.get(), msg, sizeof msg);
  if (rc != 0) throw failure{exit_for(rc), msg};
  const qnftpc_cfg *c = cg.get();
  json_doc d;
  d.d = yyjson_read_opts(const_cast<char *>(s->settings.data()),
                         s->settings.size(), 0, nullptr, nullptr);
  s->host = c->host;
  s->port = c->port;
  s->root = c->root;
  s->tls = c->tls != 0;
  // Who asked for a password is the tool's question: a settings text
  // without UserName is anonymous, and the library's stand-in password for
  // it is none of the user's.
  bool named = !setting(d.root(), "UserName").empty();
  s->user = named ? c->user : "";
  s->has_pass = setting_val(d.root(), "Password") != nullptr;
  s->pass = s->has_pass ? c->pass : "";
}

// ---- passwords ----

// A password prompt must never leave the terminal without echo, even when
// it is interrupted.
int g_tty = -1;
struct termios g_tty_saved;

void restore_tty_and_die(int sig) {
  if (g_tty >= 0) tcsetattr(g_tty, TCSAFLUSH, &g_tty_saved);
  signal(sig, SIG_DFL);
  raise(sig);
}

bool prompt_password(const std::string &who, std::string *out) {
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct termios t;
  if (tcgetattr(fd, &g_tty_saved) != 0) {
    ::close(fd);
    return false;
  }
  g_tty = fd;
  signal(SIGINT, restore_tty_and_die);
  signal(SIGTERM, restore_tty_and_die);
  signal(SIGHUP, restore_tty_and_die);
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
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (c == '\n' || c == '\r') {
      ok = true;
      break;
    }
    out->push_back(c);
  }
  c = 0;
  tcsetattr(fd, TCSAFLUSH, &g_tty_saved);
  g_tty = -1;
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
  (void)!write(fd, "\n", 1);
  ::close(fd);
  if (!ok) wipe(out);
  return ok;
}

bool is_anonymous(const std::string &user) {
  return user.empty() || user == "anonymous" || user == "ftp";
}

// One "machine" entry of a .netrc (or its "default").
struct netrc_entry {
  std::string login, password;
  bool found = false;
};

// Reads ~/.netrc the way ftp(1), curl and lftp do: tokens separated by
// blanks, "machine NAME" or "default" starting an entry, "login",
// "password", "account" and "macdef" inside one. A file that others may
// read is refused, as ftp(1) refuses it: it holds passwords.
netrc_entry netrc_lookup(const std::string &host, const std::string &user) {
  const char *home = getenv("HOME");
  std::string name = std::string(home && *home ? home : ".") + "/.netrc";
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    usage_fail("cannot read " + name + ": " + strerror(errno));
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || (st.st_mode & 077) != 0 ||
      st.st_uid != geteuid()) {
    ::close(fd);
    usage_fail(name +
               " may be read or changed by other users, and it holds "
               "passwords: refused (make it yours and run chmod 600 " +
               name + ")");
  }
  std::string text;
  char b[4096];
  ssize_t n;
  while ((n = read(fd, b, sizeof b)) > 0 && text.size() < (1u << 20))
    text.append(b, size_t(n));
  memset(b, 0, sizeof b);
  ::close(fd);
  std::vector<std::string> tok;
  for (size_t i = 0; i < text.size();) {
    if (isspace(static_cast<unsigned char>(text[i]))) {
      i++;
      continue;
    }
    std::string t;
    if (text[i] == '"') {  // curl's quoted tokens, with \" inside
      for (i++; i < text.size() && text[i] != '"'; i++) {
        if (text[i] == '\\' && i + 1 < text.size()) i++;
        t.push_back(text[i]);
      }
      i++;
    } else {
      while (i < text.size() && !isspace(static_cast<unsigned char>(text[i])))
        t.push_back(text[i++]);
    }
    if (t == "macdef") {  // a macro runs up to the next empty line
      size_t end = text.find("\n\n", i);
      i = end == std::string::npos ? text.size() : end + 2;
      continue;
    }
    tok.push_back(std::move(t));
  }
  wipe(&text);
  netrc_entry best, dflt;
  for (size_t i = 0; i < tok.size() && !best.found;) {
    bool is_default = tok[i] == "default";
    bool match = false;
    if (tok[i] == "machine" && i + 1 < tok.size()) {
      match = equal_nocase(tok[i + 1], host);
      i += 2;
    } else if (is_default) {
      i += 1;
    } else {
      i++;
      continue;
    }
    netrc_entry e;
    e.found = true;
    while (i < tok.size() && tok[i] != "machine" && tok[i] != "default") {
      if (i + 1 < tok.size() && tok[i] == "login") e.login = tok[i + 1];
      if (i + 1 < tok.size() && tok[i] == "password") e.password = tok[i + 1];
      i += tok[i] == "login" || tok[i] == "password" || tok[i] == "account" ? 2
                                                                            : 1;
    }
    // An entry for another login on the same machine is not this one's.
    if (!user.empty() && !e.login.empty() && e.login != user) continue;
    if (match) best = e;
    if (is_default && !dflt.found) dflt = e;
  }
  for (auto &t : tok) wipe(&t);
  return best.found ? best : dflt;
}

// A file holding a password must be the user's own and private, as
// ~/.netrc must: one that others may read is refused, whichever way it is
// given. Standard input and pipes are not files others can open later.
void require_private(const std::string &name, const char *what) {
  struct stat st;
  if (name == "-" || stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return;
  if ((st.st_mode & 077) != 0 || st.st_uid != geteuid())
    usage_fail(std::string(what) + " " + name +
               " may be read or changed by other users, and it holds a "
               "password: refused (make it yours and run chmod 600 " +
               name + ")");
}

// Takes the first password source that has one; user may be filled in
// from .netrc when none was given.
void find_password(const opts &o, source *s, bool settings_has_pass) {
  std::string who_host = s->simulated ? "simulated server" : s->host;
  if (!o.password_file.empty()) {
    require_private(o.password_file, "password file");
    s->pass_from = "--password-file " + o.password_file;
    std::string f = read_file(o.password_file, "password file");
    size_t nl = f.find('\n');
    s->pass = f.substr(0, nl);
    if (!s->pass.empty() && s->pass.back() == '\r') s->pass.pop_back();
    wipe(&f);
    if (s->pass.empty() && !is_anonymous(s->user))
      usage_fail("password file " + o.password_file +
                 " is empty (its first line is the password)");
    s->has_pass = true;
    return;
  }
  if (settings_has_pass) {
    s->pass_from = "the settings file " + o.settings;
    return;
  }
  if (o.netrc) {
    netrc_entry e = netrc_lookup(s->host, s->user);
    // Asked for, and nothing there: never an anonymous login instead.
    if (!e.found && s->user.empty())
      usage_fail("--netrc: ~/.netrc has no entry for " + s->host +
                 " (nor a default): add \"machine " + s->host +
                 " login USER password ...\" to it, or name the login "
                 "with --user or ftp://USER@HOST/");
    if (e.found && s->user.empty()) s->user = e.login;
    if (e.found && (!e.password.empty() || is_anonymous(s->user))) {
      s->pass = e.password;
      s->has_pass = true;
      s->pass_from = "~/.netrc";
      wipe(&e.password);
      return;
    }
  }
  if (const char *env = getenv("QNFTPC_PASSWORD")) {
    s->pass = env;
    s->has_pass = true;
    s->pass_from = "$QNFTPC_PASSWORD";
    return;
  }
  if (is_anonymous(s->user)) return;  // the library supplies its default
  std::string who = s->user + "@" + who_host;
  if (prompt_password(who, &s->pass)) {
    s->has_pass = true;
    s->pass_from = "the prompt";
    return;
  }
  usage_fail("no password for " + who +
             ": use --password-file FILE, --netrc, QNFTPC_PASSWORD or a "
             "terminal (see 'qnftpc help passwords')");
}

}  // namespace

std::string settings_json(const source &s) {
  json_out j;
  std::string host =
      s.host.find(':') != std::string::npos ? "[" + s.host + "]" : s.host;
  std::string port = std::to_string(s.port);
  yyjson_mut_obj_add_strncpy(j.m, j.root, "HostName", host.data(), host.size());
  yyjson_mut_obj_add_strncpy(j.m, j.root, "ServerPort", port.data(),
                             port.size());
  if (!s.user.empty())
    yyjson_mut_obj_add_strncpy(j.m, j.root, "UserName", s.user.data(),
                               s.user.size());
  // Not copied into the document's pool: s outlives it, and the written
  // text is wiped by json_out.
  if (s.has_pass)
    yyjson_mut_obj_add_strn(j.m, j.root, "Password", s.pass.data(),
                            s.pass.size());
  yyjson_mut_obj_add_strncpy(j.m, j.root, "Path", s.root.data(), s.root.size());
  yyjson_mut_obj_add_str(j.m, j.root, "FtpEncryption",
                         s.tls ? "explicit" : "none");
  return j.text();
}

// ---- the demo tree of the simulated server ----

namespace {

struct demo_node {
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
    {"/Old.mp3", 2, -1, 1700000000, "Music/Gone.mp3"},  // a broken link
    // Names a path could confuse, each a file of its own: a backslash is a
    // byte of a name beside the folder a separator would make of it, and a
    // name holding U+EF81 sits beside one holding the byte 0x81.
    {"/Odd names/a\\b.txt", 0, 1100, 1705000000, nullptr},
    {"/Odd names/a/b.txt", 0, 1200, 1705000000, nullptr},
    {"/Odd names/AC\\DC.flac", 0, 1300, 1705000000, nullptr},
    {"/Odd names/x\x81.txt", 0, 1400, 1705000000, nullptr},
    {"/Odd names/x\xEE\xBE\x81.txt", 0, 1500, 1705000000, nullptr},
    {"/.welcome.txt", 0, 1024, 1700000000, nullptr},
};

}  // namespace

void setup_simulated(bool quiet, bool asked) {
  // quiet: the caller says so itself (the demo); -q never hides it.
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
    fprintf(stderr,
            "qnftpc: %susing the built-in simulated server (a small demo "
            "tree)\n",
            asked ? "" : "no server given: ");
}

void resolve_source(const opts &o, source *s, bool flat) {
  // The transport comes first: without it nothing may be sent, and nobody
  // should type a password for a connection that cannot be made.
  if (o.tls && (o.has_host || !o.url.empty() || !o.settings.empty()))
    install_tls(o);
  if (!o.settings.empty()) {
    if (o.has_host || !o.url.empty() || o.has_port || o.has_user || o.has_path)
      usage_fail(
          "--settings carries the whole source: give no URL, --host, --port, "
          "--user or --path with it");
    s->settings = read_file(o.settings, "settings file");
    if (s->settings.find("assword") != std::string::npos) {
      json_doc pd;
      pd.d = yyjson_read_opts(const_cast<char *>(s->settings.data()),
                              s->settings.size(), 0, nullptr, nullptr);
      if (pd.d && yyjson_is_obj(pd.root()) &&
          !setting(pd.root(), "Password").empty())
        require_private(o.settings, "settings file");
    }
    // A text the library will refuse goes to it as it is, for its verdict.
    json_doc d;
    d.d = yyjson_read_opts(const_cast<char *>(s->settings.data()),
                           s->settings.size(), 0, nullptr, nullptr);
    if (d.d && yyjson_is_obj(d.root())) {
      source_from_settings(s);
      std::string user_before = s->user;
      bool had = s->has_pass;
      find_password(o, s, had);
      if (s->user != user_before) set_member(s, "UserName", s->user);
      if (s->has_pass && (!had || !o.password_file.empty()))
        set_member(s, "Password", s->pass);
      if (o.tls && !s->tls) {
        set_member(s, "FtpEncryption", "explicit");
        s->tls = true;
      }
    }
    if (flat) {
      // The library's verdict on the settings, by its result code and
      // without network traffic: an entry that is a folder is refused with
      // "not found" only once the settings have passed.
      std::vector<char> out(4096);
      int rc = L.h->stream_url(nullptr, s->settings.c_str(),
                               "{\"path\":\"/\",\"folder\":true}", out.data(),
                               int32_t(out.size()));
      if (rc != QNRCH_E_NOTFOUND) lib_fail(rc, out.data());
      source_from_settings(s);
    }
    g_login = login_description(*s);
    g_address = s->host + ":" + std::to_string(s->port);
    return;
  }
  std::string url_path;
  opts u = o;
  if (!o.url.empty())
    parse_authority(std::string_view(o.url).substr(6), &u, &url_path);
  s->simulated = !u.has_host;
  s->host = u.has_host ? u.host : k_sim_host;
  if (u.has_port) s->port = u.port;
  s->user = u.has_user ? u.user : "";
  s->tls = o.tls;
  if (o.has_path) {
    s->root = o.path;
    if (url_path != "/") s->file = url_path;
  } else if (!url_path.empty()) {
    s->root = url_path;
  }
  if (s->simulated) setup_simulated(false, o.simulated);
  find_password(o, s, false);
  s->settings = settings_json(*s);
  g_login = login_description(*s);
  g_address = s->host + ":" + std::to_string(s->port);
}

std::string g_login;
std::string g_address;

std::string login_description(const source &s) {
  std::string where = s.simulated ? std::string("the simulated server")
                      : s.host.find(':') != std::string::npos
                          ? "[" + s.host + "]:" + std::to_string(s.port)
                          : s.host + ":" + std::to_string(s.port);
  std::string user = s.user.empty() ? "anonymous" : s.user;
  return visible(user) + " on " + where +
         (s.pass_from.empty() ? std::string(", no password given")
                              : ", the password from " + s.pass_from);
}

// The connect time-out covers everything up to a usable session: the
// library bounds the wait for the greeting and the login replies by its
// I/O time-out, so that is lowered to the connect time-out while
// connecting, and set back afterwards.
int connect_source(const source &s) {
  int32_t io_after = g_io_ms > 0 ? g_io_ms : k_default_io_ms;
  bool lowered = g_connect_ms > 0 && g_connect_ms < io_after;
  if (lowered) L.set_limits(-1, g_connect_ms, -1, -1);
  int rc = L.connect(s.host.c_str(), s.port,
                     s.user.empty() ? nullptr : s.user.c_str(),
                     s.has_pass ? s.pass.c_str() : nullptr, s.tls ? 1 : 0);
  std::string msg = rc != 0 ? lib_message(rc, nullptr) : std::string();
  if (lowered) L.set_limits(-1, io_after, -1, -1);
  if (rc != 0) g_connect_error = msg;
  return rc;
}

void connect_or_fail(const source &s) {
  int rc = connect_source(s);
  if (rc == 0) return;
  std::string m = g_connect_error;
  if (m == "timed out waiting for the server") {
    int32_t ms = g_connect_ms > 0 ? g_connect_ms
                 : g_io_ms > 0    ? g_io_ms
                                  : k_default_io_ms;
    char secs[32];
    snprintf(secs, sizeof secs, "%g", ms / 1000.0);
    m = std::string("no answer within ") + secs +
        " s while connecting and logging in to " +
        (s.simulated ? std::string("the simulated server")
                     : host_port(s.host, s.port)) +
        " \xE2\x80\x94 " + m;
  }
  throw failure{exit_for(rc), m};
}

std::string host_port(const std::string &host, int port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
         std::to_string(port);
}

void url_address(const opts &o, std::string *host, int *port) {
  opts u = o;
  std::string path;
  parse_authority(std::string_view(o.url).substr(6), &u, &path);
  *host = u.host;
  *port = u.has_port ? u.port : 21;
}

std::string path_arg(const std::string &a, const std::string &root) {
  // A word that is UTF-8 is already in the path form the tool shows (and
  // the library's listing gives), but for a backslash: on this command line
  // it is a character of a name, as in the shell and on the Unix servers
  // that hold names like AC\DC.flac, where the library reads one in a path
  // a host types as a separator. A word that is not UTF-8 is a name's raw
  // bytes.
  std::string p;
  if (qnftpc_utf8_ok(a.data(), a.size())) {
    static const std::string k_backslash = path_escape("\\");
    for (char c : a) p += c == '\\' ? k_backslash : std::string(1, c);
  } else {
    p = path_escape(a);
  }
  bool dots = false;
  for (size_t b = 0; b <= p.size();) {
    size_t e = p.find('/', b);
    if (e == std::string::npos) e = p.size();
    dots = dots || p.compare(b, e - b, "..") == 0;
    b = e + 1;
  }
  if (!dots) return p;
  // The library takes no ".." (a relative folder stays under the root);
  // resolved here as a URL's would be, the result is an absolute path.
  std::string whole = p[0] == '/' ? p : root + "/" + p;
  std::vector<std::string> segs;
  for (size_t b = 0; b <= whole.size();) {
    size_t e = whole.find('/', b);
    if (e == std::string::npos) e = whole.size();
    std::string seg = whole.substr(b, e - b);
    b = e + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg != "..") {
      segs.push_back(seg);
    } else if (segs.empty()) {
      usage_fail("\"" + a + "\" goes above the server's / (" +
                 (p[0] == '/' ? std::string("the path") : "from " + root) +
                 ")");
    } else {
      segs.pop_back();
    }
  }
  std::string out;
  for (const auto &seg : segs) out += "/" + seg;
  return out.empty() ? "/" : out;
}

// The library's normal form ("/a//./b" is "/a/b"): a path recorded for a
// resume compares equal however it was typed.
static std::string normal_path(const std::string &p) {
  qnftpc::buf_guard b;
  if (qnftpc_path_norm(p.c_str(), b.get()) != 0) return p;
  return b.c_str();
}

std::string file_path(const opts &o, source *s) {
  if (!o.pos.empty()) {
    std::string p = path_arg(o.pos[0], s->root);
    if (!p.empty() && p[0] == '/') return normal_path(p);
    return normal_path(
        s->root + (s->root.size() && s->root.back() == '/' ? "" : "/") + p);
  }
  if (!s->file.empty()) return s->file;
  if (!o.url.empty() && s->root != "/") {
    std::string f = s->root;  // the URL named the file, not a root
    s->root = "/";
    wipe(&s->settings);  // it holds the password
    s->settings = settings_json(*s);
    return f;
  }
  usage_fail("'" + o.cmd + "' needs a PATH (or a URL that ends in the file)");
}

}  // namespace tool
