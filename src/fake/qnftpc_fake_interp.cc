// qnftpc_fake_interp.cc: the simulated server's command interpreter: the
// answer to one control line at a time, the listing bodies in four
// dialects, and the end of a transfer, with the scripted failures of the
// server's options.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <cstdint>
#include <string_view>

#include "fake/qnftpc_fake.h"
#include "fake/qnftpc_fake_int.h"

using qnftpc::copy_text;
using namespace qnftpc::fake;

namespace {

using qnftpc::buf_guard;
using qnftpc::c_ptr;
using qnftpc::mutex_guard;

constexpr int32_t k_port_base = 40000;
constexpr int32_t k_port_span = 20000;
constexpr const char *k_default_greeting = "220 (qnftpc fake FTP server)\r\n";
constexpr const char *k_530 = "530 Please login with USER and PASS.\r\n";
constexpr const char *k_500 = "500 Unknown command.\r\n";
constexpr const char *k_425 = "425 Use PORT or PASV first.\r\n";

const char *const k_writes[] = {"STOR", "APPE", "STOU", "DELE", "RMD",
                                "XRMD", "MKD",  "XMKD", "RNFR", "RNTO",
                                "SITE", "MFMT", "MFF",  nullptr};

const char *const k_months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Draws so far, kept modulo the port span so it never overflows; a reset
// leaves it alone, so ports keep moving for the life of the process.
constinit int32_t g_port_seq QNFTPC_GUARDED_BY(g_lock) = 0;

size_t first_line_len(const char *s) { return strcspn(s, "\r\n"); }

// ---- date and number formatting ----

struct civil {
  int64_t y;
  int mo, d, h, mi, s;
};

// Splits Unix seconds (negative taken as 0) into a UTC date in the
// proleptic Gregorian calendar (days-from-civil inverse, era based).
civil split_time(int64_t t) {
  if (t < 0) t = 0;
  int64_t days = t / 86400, secs = t % 86400;
  int64_t z = days + 719468;
  int64_t era = z / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  civil c = {};
  c.d = int(doy - (153 * mp + 2) / 5 + 1);
  c.mo = int(mp < 10 ? mp + 3 : mp - 9);
  c.y = yoe + era * 400 + (c.mo <= 2 ? 1 : 0);
  c.h = int(secs / 3600);
  c.mi = int(secs / 60 % 60);
  c.s = int(secs % 60);
  return c;
}

QNFTPC_PRINTF(1, 2) char *fmt(const char *f, ...) {
  va_list ap;
  va_start(ap, f);
  char tmp[512];
  int n = vsnprintf(tmp, sizeof tmp, f, ap);
  va_end(ap);
  if (n < 0) return nullptr;
  if (size_t(n) < sizeof tmp) return qnftpc_strdup(tmp);
  c_ptr<char> big(static_cast<char *>(malloc(size_t(n) + 1)));
  if (!big) return nullptr;
  va_start(ap, f);
  vsnprintf(big.get(), size_t(n) + 1, f, ap);
  va_end(ap);
  return big.release();
}

// Owned concatenation of three texts (b NULL reads as ""); NULL on memory.
char *cat3(const char *a, const char *b, const char *c) {
  buf_guard o;
  if (qnftpc_buf_adds(o.get(), a) != 0 ||
      qnftpc_buf_adds(o.get(), b ? b : "") != 0 ||
      qnftpc_buf_adds(o.get(), c) != 0)
    return nullptr;
  return o.release();
}

}  // namespace

// ---- command interpreter ----

namespace {

// One command line being answered. arg is NULL when the verb did not end
// at a space.
struct cmd {
  qnftpc_fsrv *f;
  const char *verb;
  const char *arg;
  int data_ready;
  qnftpc_fxfer *x;
  char **final;
};

using verb_fn = char *(*)(cmd &c);
struct verb_row {
  const char *verb;  // NULL marks the login-required line, then the end
  verb_fn run;
};

char *v_write(cmd &) {
  return qnftpc_strdup(
      "550 Permission denied (the fake server is read-only).\r\n");
}

char *v_quit(cmd &c) {
  c.f->quit = 1;
  return qnftpc_strdup("221 Goodbye.\r\n");
}

char *v_auth(cmd &c) QNFTPC_REQUIRES(g_lock) {
  if (opt_ll("tls", 0) != 0 && c.arg && qnftpc_casecmp(c.arg, "TLS") == 0) {
    c.f->auth_pending = 1;
    return qnftpc_strdup("234 Proceed with negotiation.\r\n");
  }
  return qnftpc_strdup(k_530);
}

// Control connections logged in now, for max_logins (a server that allows
// that many logins at a time, as many do per user or address).
std::atomic<int> g_logins{0};

void uncount(qnftpc_fsrv *f) {
  if (f->counted) g_logins--;
  f->counted = 0;
}

char *v_user(cmd &c) QNFTPC_REQUIRES(g_lock) {
  c.f->logged_in = 0;
  uncount(c.f);
  if (opt_ll("require_tls", 0) != 0 && !c.f->tls_on)
    return qnftpc_strdup("530 Non-anonymous sessions must use encryption.\r\n");
  copy_text(c.f->user, sizeof c.f->user, c.arg ? c.arg : "");
  const char *want = opt_locked("user");
  if (!want) want = "fakeuser";
  // "anonymous" is compared exactly, case included: "Anonymous" is an
  // ordinary user name here.
  c.f->user_ok =
      c.arg && (strcmp(c.arg, want) == 0 || (strcmp(c.arg, "anonymous") == 0 &&
                                             opt_ll("anonymous", 0) != 0));
  return qnftpc_strdup("331 Please specify the password.\r\n");
}

char *v_pass(cmd &c) QNFTPC_REQUIRES(g_lock) {
  const char *want = opt_locked("pass");
  if (!want) want = "mock-gatecode-9";
  bool ok = c.f->user_ok &&
            (strcmp(c.f->user, "anonymous") == 0 ||
             (c.arg && (strcmp(want, "*") == 0 || strcmp(want, c.arg) == 0)));
  if (!ok) return qnftpc_strdup("530 Login incorrect.\r\n");
  const int64_t most = opt_ll("max_logins", 0);
  if (most > 0 && g_logins >= most) {
    c.f->quit = 1;
    return qnftpc_strdup(
        "421 There are too many connections from your internet address.\r\n");
  }
  c.f->logged_in = 1;
  c.f->counted = 1;
  g_logins++;
  return qnftpc_strdup("230 Login successful.\r\n");
}

char *v_feat(cmd &) QNFTPC_REQUIRES(g_lock) {
  if (opt_is_locked("feat", "none")) return qnftpc_strdup(k_500);
  buf_guard b;
  bool ok = qnftpc_buf_adds(b.get(), "211-Features:\r\n") == 0;
  if (const char *feat = opt_locked("feat")) {
    std::string_view rest = feat;
    while (ok && !rest.empty()) {  // one piece per comma; no trailing piece
      size_t cut = rest.find(',');
      std::string_view piece = rest.substr(0, cut);
      rest.remove_prefix(cut == rest.npos ? rest.size() : cut + 1);
      ok = qnftpc_buf_add(b.get(), " ", 1) == 0 &&
           qnftpc_buf_add(b.get(), piece.data(), piece.size()) == 0 &&
           qnftpc_buf_add(b.get(), "\r\n", 2) == 0;
    }
  } else {
    // Listed even when "epsv", "rest" or "size" turn the commands off, as
    // servers that advertise more than they serve do.
    ok = ok && qnftpc_buf_adds(
                   b.get(), " EPSV\r\n PASV\r\n REST STREAM\r\n SIZE\r\n") == 0;
    if (ok && opt_ll("utf8", 1) != 0)
      ok = qnftpc_buf_adds(b.get(), " UTF8\r\n") == 0;
    if (ok &&
        (opt_is_locked("dialect", "mlsd") || opt_ll("mlsd_broken", 0) != 0))
      ok =
          qnftpc_buf_adds(b.get(), " MLST type*;size*;modify*;perm*;\r\n") == 0;
    if (ok && opt_ll("tls", 0) != 0)
      ok = qnftpc_buf_adds(b.get(), " AUTH TLS\r\n PBSZ\r\n PROT\r\n") == 0;
  }
  if (!ok || qnftpc_buf_adds(b.get(), "211 End\r\n") != 0) return nullptr;
  return b.release();
}

char *v_syst(cmd &) QNFTPC_REQUIRES(g_lock) {
  if (opt_is_locked("dialect", "dos"))
    return qnftpc_strdup("215 Windows_NT\r\n");
  return qnftpc_strdup("215 UNIX Type: L8\r\n");
}

char *v_opts(cmd &c) QNFTPC_REQUIRES(g_lock) {
  if (c.arg && qnftpc_casecmp(c.arg, "UTF8 ON") == 0 && opt_ll("utf8", 1) != 0)
    return qnftpc_strdup("200 Always in UTF8 mode.\r\n");
  return qnftpc_strdup("501 Option not understood.\r\n");
}

char *v_noop(cmd &) { return qnftpc_strdup("200 NOOP ok.\r\n"); }

char *v_abor(cmd &c) QNFTPC_REQUIRES(g_lock) {
  if (c.f->abor_silent) {
    // pure-ftpd already answered this ABOR when the transfer broke off.
    c.f->abor_silent = 0;
    return qnftpc_strdup("");
  }
  if (opt_is_locked("abor_style", "pureftpd"))
    return qnftpc_strdup(
        "150 0.301 seconds (measured here), 12.47 Mbytes per second\r\n"
        "226 Since you see this ABOR must've succeeded\r\n");
  if (opt_is_locked("abor_style", "proftpd"))
    return qnftpc_strdup("226 Abort successful\r\n");
  if (opt_is_locked("abor_style", "ftpsrv")) {
    // A server that handles commands concurrently answers ABOR late: a
    // command sent meanwhile gets its reply first.
    free(c.f->late);
    c.f->late =
        qnftpc_strdup("225 Data connection open; no transfer in progress\r\n");
    return c.f->late ? qnftpc_strdup("") : nullptr;
  }
  return qnftpc_strdup("225 No transfer to ABOR.\r\n");
}

char *v_pbsz(cmd &c) {
  if (c.f->tls_on) return qnftpc_strdup("200 PBSZ set to 0.\r\n");
  return qnftpc_strdup("503 PBSZ needs a secure connection.\r\n");
}

char *v_prot(cmd &c) {
  if (c.arg && qnftpc_casecmp(c.arg, "P") == 0 && c.f->tls_on) {
    c.f->prot_p = 1;
    return qnftpc_strdup("200 PROT now Private.\r\n");
  }
  return qnftpc_strdup("503 PROT needs a secure connection.\r\n");
}

char *v_type(cmd &) {
  return qnftpc_strdup("200 Switching to Binary mode.\r\n");
}

char *v_cwd(cmd &c) QNFTPC_REQUIRES(g_lock) {
  c_ptr<char> target(abs_path(c.f->cwd, c.arg));
  if (!target) return nullptr;
  if (strcmp(target.get(), "/") == 0) {
    copy_text(c.f->cwd, sizeof c.f->cwd, "/");
    return qnftpc_strdup("250 Directory successfully changed.\r\n");
  }
  const char *real = nullptr;
  const fnode *nd = resolve_locked(target.get(), &real);
  // Landing in the resolved path means CWD into a link to a folder ends in
  // the link's target, as pure-ftpd reports it.
  if (!nd || nd->kind != 1 || strlen(real) >= sizeof c.f->cwd)
    return qnftpc_strdup("550 Failed to change directory.\r\n");
  copy_text(c.f->cwd, sizeof c.f->cwd, real);
  return qnftpc_strdup("250 Directory successfully changed.\r\n");
}

char *v_pwd(cmd &c) {
  return cat3("257 \"", c.f->cwd, "\" is the current directory\r\n");
}

char *v_size(cmd &c) QNFTPC_REQUIRES(g_lock) {
  if (opt_ll("size", 1) == 0)
    return qnftpc_strdup("502 SIZE not implemented.\r\n");
  c_ptr<char> target(abs_path(c.f->cwd, c.arg));
  if (!target) return nullptr;
  const fnode *nd = resolve_locked(target.get(), nullptr);
  if (!nd || nd->kind != 0)
    return qnftpc_strdup("550 Could not get file size.\r\n");
  return fmt("213 %lld\r\n", (long long)nd->size);
}

char *v_rest(cmd &c) QNFTPC_REQUIRES(g_lock) {
  if (opt_ll("rest", 1) == 0)
    return qnftpc_strdup("502 REST not implemented.\r\n");
  int64_t pos = c.arg ? read_number(c.arg) : 0;
  c.f->rest = pos > 0 ? pos : 0;
  return fmt("350 Restart position accepted (%lld).\r\n", (long long)c.f->rest);
}

// Reserves the passive port of the next data connection.
int passive_setup_locked(qnftpc_fsrv *f) QNFTPC_REQUIRES(g_lock) {
  int port = f->next_port;
  if (port == 0) {
    port = k_port_base + g_port_seq;
    g_port_seq = (g_port_seq + 1) % k_port_span;
  }
  f->next_port = 0;
  f->pasv_port = port;
  return port;
}

char *v_epsv(cmd &c) QNFTPC_REQUIRES(g_lock) {
  if (opt_ll("epsv", 1) == 0) return qnftpc_strdup(k_500);
  int port = passive_setup_locked(c.f);
  return fmt("229 Entering Extended Passive Mode (|||%d|)\r\n", port);
}

// Reads "a.b.c.d" the way "%u.%u.%u.%u" would: numbers that cannot be read
// stay 0. Each number takes at most 10 digits.
void read_quad(const char *s, unsigned q[4]) {
  std::string_view v = s;
  q[0] = q[1] = q[2] = q[3] = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (v.empty() || v[0] != '.') return;
      v.remove_prefix(1);
    }
    while (!v.empty() && is_blank(v[0])) v.remove_prefix(1);
    if (!v.empty() && v[0] == '+') v.remove_prefix(1);
    uint64_t n = 0;
    size_t k = 0;
    while (k < v.size() && k < 10 && v[k] >= '0' && v[k] <= '9')
      n = n * 10 + uint64_t(v[k++] - '0');
    if (k == 0) return;
    q[i] = unsigned(n);
    v.remove_prefix(k);
  }
}

char *v_pasv(cmd &c) QNFTPC_REQUIRES(g_lock) {
  int port = passive_setup_locked(c.f);
  const char *ip = opt_locked("pasv_ip");
  if (!ip && c.f->next_ip[0]) ip = c.f->next_ip;
  if (!ip) ip = opt_locked("server_ip");
  if (!ip) ip = k_default_ip;
  unsigned q[4];
  read_quad(ip, q);
  return fmt("227 Entering Passive Mode (%u,%u,%u,%u,%d,%d).\r\n", q[0], q[1],
             q[2], q[3], port / 256, port % 256);
}

}  // namespace

// ---- listing text ----

namespace {

int add_unix_date(qnftpc_buf *b, int64_t t, const civil &c, int64_t now) {
  const char *mon = k_months[c.mo - 1];
  // As in ls -l, recent times show the time of day and the rest the year;
  // recent means the last 180 days, up to one day ahead for clock skew.
  // t is never negative, so the window is tested without passing either
  // end of the 64-bit range.
  bool after_start = now < 15552000 || t > now - 15552000;
  if (after_start && t - 86400 < now)
    return qnftpc_buf_addf(b, "%s %02d %02d:%02d", mon, c.d, c.h, c.mi);
  return qnftpc_buf_addf(b, "%s %02d  %04lld", mon, c.d, (long long)c.y);
}

int add_entry(qnftpc_buf *b, const char *dialect, const fnode &nd,
              const char *name, int64_t now) {
  int64_t t = nd.mtime < 0 ? 0 : nd.mtime;
  civil c = split_time(t);
  long long y = (long long)c.y;
  long long sz = (long long)nd.size;
  const char *link = nd.link ? nd.link : "";
  if (strcmp(dialect, "mlsd") == 0) {
    if (nd.kind == 0)
      return qnftpc_buf_addf(b,
                             "type=file;size=%lld;modify=%04lld%02d%02d%02d%"
                             "02d%02d;perm=r; %s\r\n",
                             sz, y, c.mo, c.d, c.h, c.mi, c.s, name);
    if (nd.kind == 1)
      return qnftpc_buf_addf(
          b, "type=dir;modify=%04lld%02d%02d%02d%02d%02d;perm=el; %s\r\n", y,
          c.mo, c.d, c.h, c.mi, c.s, name);
    return qnftpc_buf_addf(
        b, "type=OS.unix=slink:%s;modify=%04lld%02d%02d%02d%02d%02d; %s\r\n",
        link, y, c.mo, c.d, c.h, c.mi, c.s, name);
  }
  if (strcmp(dialect, "dos") == 0) {
    if (nd.kind == 2) return 0;  // DOS listings have no links
    int h12 = c.h % 12 == 0 ? 12 : c.h % 12;
    const char *ampm = c.h < 12 ? "AM" : "PM";
    int yy = int(c.y % 100);
    if (nd.kind == 0)
      return qnftpc_buf_addf(b, "%02d-%02d-%02d  %02d:%02d%s %20lld %s\r\n",
                             c.mo, c.d, yy, h12, c.mi, ampm, sz, name);
    return qnftpc_buf_addf(
        b, "%02d-%02d-%02d  %02d:%02d%s       <DIR>          %s\r\n", c.mo, c.d,
        yy, h12, c.mi, ampm, name);
  }
  if (strcmp(dialect, "eplf") == 0) {
    if (nd.kind == 2) return 0;
    unsigned long long id = qnftpc::seed_of(nd.path) % 1000000;
    if (nd.kind == 0)
      return qnftpc_buf_addf(b, "+i%llu,m%lld,r,s%lld,\t%s\r\n", id,
                             (long long)t, sz, name);
    return qnftpc_buf_addf(b, "+i%llu,m%lld,/,\t%s\r\n", id, (long long)t,
                           name);
  }
  int rc;
  if (nd.kind == 2) {
    rc = qnftpc_buf_addf(b, "lrwxrwxrwx    1 ftp      ftp      %8lu ",
                         (unsigned long)strlen(link));
  } else {
    bool dir = nd.kind == 1;
    rc = qnftpc_buf_addf(b, "%s    %s ftp      ftp      %8lld ",
                         dir ? "drwxr-xr-x" : "-rw-r--r--", dir ? "2" : "1",
                         dir ? 4096LL : sz);
  }
  if (rc != 0 || add_unix_date(b, t, c, now) != 0) return -1;
  if (nd.kind == 2) return qnftpc_buf_addf(b, " %s -> %s\r\n", name, link);
  return qnftpc_buf_addf(b, " %s\r\n", name);
}

// Builds the listing body of the resolved directory dir into b; 0, or
// non-zero when memory runs out. The caller holds g_lock.
int make_listing_locked(const char *dir, int mlsd, qnftpc_buf *b)
    QNFTPC_REQUIRES(g_lock) {
  const char *dialect = mlsd ? "mlsd" : opt_locked("dialect");
  if (!dialect) dialect = "unix";
  for (size_t i = 0; i < g_ln; ++i)
    if (strcmp(g_lists[i].path, dir) == 0)
      return qnftpc_buf_adds(b, g_lists[i].raw);
  int rc = qnftpc_buf_add(b, "", 0);
  if (rc == 0 && strcmp(dialect, "mlsd") == 0)
    rc = qnftpc_buf_adds(b,
                         "type=cdir;modify=20240101000000;perm=el; .\r\n"
                         "type=pdir;modify=20240101000000;perm=el; ..\r\n");
  else if (rc == 0 && strcmp(dialect, "unix") == 0)
    rc = qnftpc_buf_adds(b, "total 8\r\n");
  if (rc != 0) return rc;
  int64_t now = qnftpc_now();
  size_t dn = strcmp(dir, "/") == 0 ? 0 : strlen(dir);
  for (size_t i = 0; i < g_nn; ++i) {  // children in insertion order
    const fnode &nd = g_nodes[i];
    if (strncmp(nd.path, dir, dn) != 0 || nd.path[dn] != '/') continue;
    const char *name = nd.path + dn + 1;
    if (!*name || strchr(name, '/')) continue;
    if (add_entry(b, dialect, nd, name, now) != 0) return -1;
  }
  return 0;
}

// The directory a listing command names: "/" or a resolved directory
// path. *dir_out borrows from the tree or from *hold.
bool listing_dir_locked(cmd &c, c_ptr<char> *hold, const char **dir_out,
                        bool *oom) QNFTPC_REQUIRES(g_lock) {
  *oom = false;
  // ls-style options such as "-la" are not paths: list the current folder.
  const char *arg = c.arg && c.arg[0] != '-' ? c.arg : nullptr;
  hold->reset(abs_path(c.f->cwd, arg));
  if (!*hold) {
    *oom = true;
    return false;
  }
  if (strcmp(hold->get(), "/") == 0) {
    *dir_out = "/";
    return true;
  }
  const char *real = nullptr;
  const fnode *nd = resolve_locked(hold->get(), &real);
  if (!nd || nd->kind != 1) return false;
  *dir_out = real;
  return true;
}

char *run_listing(cmd &c, int mlsd) QNFTPC_REQUIRES(g_lock) {
  if (mlsd && opt_ll("mlsd_broken", 0) != 0) return qnftpc_strdup(k_500);
  c_ptr<char> hold;
  const char *dir = nullptr;
  bool oom = false;
  if (!listing_dir_locked(c, &hold, &dir, &oom))
    return oom ? nullptr : qnftpc_strdup("550 No such directory.\r\n");
  if (!c.data_ready || c.f->pasv_port == 0) return qnftpc_strdup(k_425);
  buf_guard body;
  if (make_listing_locked(dir, mlsd, body.get()) != 0)
    return qnftpc_strdup("451 Local error.\r\n");  // passive port stays
  c_ptr<char> reply(qnftpc_strdup("150 Here comes the directory listing.\r\n"));
  c_ptr<char> fin(qnftpc_strdup("226 Directory send OK.\r\n"));
  if (!reply || !fin) return nullptr;
  c.f->pasv_port = 0;
  c.x->active = 1;
  c.x->is_file = 0;
  c.x->len = body.b.n;
  c.x->buf = body.release();
  *c.final = fin.release();
  return reply.release();
}

char *v_list(cmd &c) QNFTPC_REQUIRES(g_lock) { return run_listing(c, 0); }
char *v_mlsd(cmd &c) QNFTPC_REQUIRES(g_lock) { return run_listing(c, 1); }

char *v_retr(cmd &c) QNFTPC_REQUIRES(g_lock) {
  c_ptr<char> target(abs_path(c.f->cwd, c.arg));
  int64_t rest = c.f->rest;
  c.f->rest = 0;  // consumed whatever happens next
  if (!target) return nullptr;
  const char *real = nullptr;
  const fnode *nd = resolve_locked(target.get(), &real);
  if (!nd || nd->kind != 0)
    return qnftpc_strdup("550 Failed to open file.\r\n");
  if (!c.data_ready || c.f->pasv_port == 0) return qnftpc_strdup(k_425);
  c_ptr<char> reply(
      fmt("150 Opening BINARY mode data connection for %s (%lld bytes).\r\n",
          c.arg ? c.arg : "", (long long)nd->size));
  c_ptr<char> fin(qnftpc_strdup("226 Transfer complete.\r\n"));
  if (!reply || !fin) return nullptr;
  c.f->pasv_port = 0;
  c.x->active = 1;
  c.x->is_file = 1;
  c.x->seed = qnftpc::seed_of(real);
  c.x->start = rest < nd->size ? rest : nd->size;
  c.x->end = nd->size;
  // Cut arming: "drop_times" transfers (all when negative) get cut.
  int64_t times = opt_ll("drop_times", 1);
  int64_t done = opt_ll("drops_done", 0);
  if (const char *after = opt_locked("drop_after");
      after && (times < 0 || done < times)) {
    c.x->drop_after = *after ? read_number(after) : -1;
    // "fin": the data connection just ends and the transfer is reported
    // complete, as when a relay cuts it cleanly after the server has
    // already pushed the rest into its socket buffers.
    const char *style = opt_locked("drop_style");
    c.x->drop_fin = style && strcmp(style, "fin") == 0     ? 1
                    : style && strcmp(style, "stall") == 0 ? 2
                                                           : 0;
    char num[24];
    snprintf(num, sizeof num, "%lld",
             (long long)(done < INT64_MAX ? done + 1 : done));
    set_opt_locked("drops_done", num);  // no memory: the cut still happens
  }
  *c.final = fin.release();
  return reply.release();
}

const verb_row k_verbs[] = {
    {"QUIT", v_quit}, {"AUTH", v_auth},   {"USER", v_user}, {"PASS", v_pass},
    {"FEAT", v_feat}, {"SYST", v_syst},   {"OPTS", v_opts}, {"NOOP", v_noop},
    {"ABOR", v_abor}, {nullptr, nullptr},  // every verb below needs a login
    {"PBSZ", v_pbsz}, {"PROT", v_prot},   {"TYPE", v_type}, {"CWD", v_cwd},
    {"PWD", v_pwd},   {"SIZE", v_size},   {"REST", v_rest}, {"EPSV", v_epsv},
    {"PASV", v_pasv}, {"LIST", v_list},   {"NLST", v_list}, {"MLSD", v_mlsd},
    {"RETR", v_retr}, {nullptr, nullptr},
};

// Answers a verb from the tables; the caller holds g_lock.
char *dispatch_locked(cmd &c) {
  for (const char *const *w = k_writes; *w; ++w)
    if (strcmp(c.verb, *w) == 0) return v_write(c);
  bool needs_login = false;
  for (const verb_row *r = k_verbs;; ++r) {
    if (!r->verb) {
      if (needs_login) break;
      needs_login = true;
      continue;
    }
    if (strcmp(c.verb, r->verb) != 0) continue;
    if (needs_login && !c.f->logged_in) return qnftpc_strdup(k_530);
    return r->run(c);
  }
  return qnftpc_strdup(c.f->logged_in ? k_500 : k_530);
}

}  // namespace

qnftpc_fsrv *qnftpc_fsrv_new(void) {
  auto *f = static_cast<qnftpc_fsrv *>(calloc(1, sizeof(qnftpc_fsrv)));
  if (f) f->cwd[0] = '/';
  return f;
}

void qnftpc_fsrv_free(qnftpc_fsrv *f) {
  if (f) uncount(f);
  if (f) free(f->late);
  free(f);
}

int qnftpc_fsrv_pasv_port(const qnftpc_fsrv *f) { return f ? f->pasv_port : 0; }

void qnftpc_fsrv_set_pasv_port(qnftpc_fsrv *f, int port, const char *ip) {
  if (!f) return;
  f->next_port = port;
  copy_text(f->next_ip, sizeof f->next_ip, ip ? ip : "");
}

int qnftpc_fsrv_tls(qnftpc_fsrv *f, int on) {
  if (!f || (on && !f->auth_pending)) return -1;
  f->auth_pending = 0;
  f->tls_on = on;
  return 0;
}

char *qnftpc_fsrv_greeting(qnftpc_fsrv *) {
  char text[512];
  if (!qnftpc_fake_option("greeting", text, sizeof text))
    return qnftpc_strdup(k_default_greeting);
  return cat3(text, "", "\r\n");
}

char *qnftpc_fsrv_command(qnftpc_fsrv *f, const char *line, int data_ready,
                          qnftpc_fxfer *xfer, char **final) {
  qnftpc_fxfer scratch_x = {};
  char *scratch_f = nullptr;
  if (!xfer) xfer = &scratch_x;
  if (!final) final = &scratch_f;
  qnftpc_fxfer_free(xfer);
  *final = nullptr;
  if (!f || !line) return nullptr;

  std::string_view l = line;
  size_t sp = l.find(' ');
  size_t vlen = sp == l.npos ? l.size() : sp;
  const char *arg = nullptr;
  if (vlen > k_max_verb) {
    vlen = k_max_verb;  // cut to 15 and no argument
  } else if (sp != l.npos) {
    arg = line + sp + 1;
  }
  char verb[k_max_verb + 1];
  for (size_t i = 0; i < vlen; ++i) {
    char ch = line[i];
    verb[i] = ch >= 'a' && ch <= 'z' ? char(ch - 'a' + 'A') : ch;
  }
  verb[vlen] = '\0';

  mutex_guard g(&g_lock);
  count_locked(std::string_view(verb, vlen));
  if (strcmp(verb, "PASS") == 0)
    log_locked("C: ", "PASS ***", 8);  // the password never reaches the log
  else
    log_locked("C: ", line, l.size());
  ++f->cmds;

  bool drop = false;
  if (opt_find_locked("drop_next")) {
    set_opt_locked("drop_next", nullptr);
    drop = true;
  } else {
    int64_t limit = opt_ll("close_after", 0);
    drop = limit > 0 && f->cmds > limit;
  }
  if (drop) {
    log_locked("S: ", "(connection dropped)", 20);
    return nullptr;
  }

  char key[6 + k_max_verb + 1];
  snprintf(key, sizeof key, "reply.%s", verb);
  char *reply;
  if (const char *over = opt_locked(key)) {
    reply = cat3(over, "", "\r\n");  // the verb's own effect does not happen
  } else {
    cmd c = {f, verb, arg, data_ready, xfer, final};
    reply = dispatch_locked(c);
  }
  if (!reply) {
    qnftpc_fxfer_free(xfer);
    free(*final);
    *final = nullptr;
    free(scratch_f);
    return nullptr;
  }
  log_locked("S: ", reply, first_line_len(reply));
  if (xfer == &scratch_x) qnftpc_fxfer_free(&scratch_x);
  free(scratch_f);
  return reply;
}

char *qnftpc_fsrv_xfer_end(qnftpc_fsrv *f, int completed, int is_file,
                           const char *final) {
  char style[32];
  if (!qnftpc_fake_option("abor_style", style, sizeof style)) style[0] = '\0';
  bool pure = strcmp(style, "pureftpd") == 0;
  if (!final) final = "226 OK\r\n";
  if (!completed) {
    if (strcmp(style, "ftpsrv") == 0)
      return qnftpc_strdup("551 Data connection reset\r\n");
    if (!pure) return qnftpc_strdup("426 Failure writing network stream.\r\n");
    // pure-ftpd answers the ABOR that follows right here, so that ABOR
    // itself gets no reply of its own.
    if (f) f->abor_silent = 1;
    return qnftpc_strdup(
        "426 ABORT\r\n226-Transfer aborted\r\n"
        "226 0.302 seconds (measured here), 13.25 Mbytes per second\r\n");
  }
  if (pure && is_file)
    return cat3("150 0.101 seconds (measured here), 9.90 Mbytes per second\r\n",
                final, "");
  return qnftpc_strdup(final);
}

int qnftpc_fsrv_swallows_after_abor(void) {
  char style[32];
  if (!qnftpc_fake_option("abor_style", style, sizeof style)) return 0;
  return strcmp(style, "pureftpd") == 0 ? 1 : 0;
}
