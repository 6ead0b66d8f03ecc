// qnftpc_fake_int.h: what the simulated server's own files share, and only
// they include (and its unit tests): the interpreter that answers a control
// connection's lines, the generated file contents, its records, the lock
// over its state, and the state's helpers that the interpreter and the
// transport use.
#ifndef QNFTPC_FAKE_INT_H
#define QNFTPC_FAKE_INT_H

#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include "fake/qnftpc_fake.h"

// ---- the interpreter (qnftpc_fake_interp.cc) and generated contents ----

// What a data connection of the simulated server sends.
struct qnftpc_fxfer {
  int32_t active;
  int32_t is_file;
  char *buf;
  size_t len;
  int64_t start;
  int64_t end;
  uint64_t seed;
  int64_t drop_after;  // -1: never cut
  int32_t drop_fin;    // 1: the cut ends the data cleanly, with the 226;
                       // 2: the data goes silent instead (waits run out)
};

// Protocol state of one simulated control connection.
struct qnftpc_fsrv {
  int32_t logged_in;
  int32_t counted;  // among the logins that max_logins limits
  int32_t user_ok;
  int32_t tls_on;
  int32_t prot_p;
  int32_t auth_pending;
  int32_t quit;
  int32_t abor_silent;
  // A reply held back (abor_style=ftpsrv: ABOR's): it goes out after the
  // reply to the next command, or as soon as the client waits with nothing
  // else to read.
  char *late;
  int32_t cmds;
  int64_t rest;
  int32_t next_port;
  char next_ip[64];
  int32_t pasv_port;
  char cwd[4097];
  char user[128];
};

// The value of option key (cut to n bytes) into out: 1, or 0 when absent.
int qnftpc_fake_option(const char *key, char *out, size_t n);
size_t qnftpc_fxfer_read(const qnftpc_fxfer *x, int64_t pos, void *out,
                         size_t n);
void qnftpc_fxfer_free(qnftpc_fxfer *x);

qnftpc_fsrv *qnftpc_fsrv_new(void);
void qnftpc_fsrv_free(qnftpc_fsrv *f);
int qnftpc_fsrv_pasv_port(const qnftpc_fsrv *f);
void qnftpc_fsrv_set_pasv_port(qnftpc_fsrv *f, int port, const char *ip);
int qnftpc_fsrv_tls(qnftpc_fsrv *f, int on);
char *qnftpc_fsrv_greeting(qnftpc_fsrv *f);
char *qnftpc_fsrv_command(qnftpc_fsrv *f, const char *line, int data_ready,
                          qnftpc_fxfer *xfer, char **final);
char *qnftpc_fsrv_xfer_end(qnftpc_fsrv *f, int completed, int is_file,
                           const char *final);
int qnftpc_fsrv_swallows_after_abor(void);

namespace qnftpc {
// The generated contents of a file: the seed of its path, and its byte i.
uint64_t seed_of(const char *path);
uint8_t fbyte(uint64_t seed, int64_t i);
}  // namespace qnftpc

namespace qnftpc::fake {

struct fopt {
  char *k;  // unique, compared exactly
  char *v;
};

struct fnode {
  char *path;     // normal absolute path, never "/"
  int32_t kind;   // 0 file, 1 directory, 2 symbolic link
  int64_t size;   // -1 for a directory or link
  int64_t mtime;  // Unix seconds
  char *link;     // target of a link, else NULL
};

struct flisting {
  char *path;  // exactly as the host gave it
  char *raw;   // the whole listing body
};

constexpr size_t k_max_verb = 15;  // a verb's characters kept and counted
constexpr const char *k_default_ip = "192.0.2.21";

// The lock over the server's process-wide state (qnftpc_fake_state.cc), and
// the tree and listing overrides the interpreter lists. Lock rules: g_lock
// guards all of that state. It is one of the transports' innermost locks
// (see the library's lock rules, at the top of engine/qnftpc_pool.cc): it
// is taken by the interpreter inside transport calls (under the
// transport's g_conns) and by the control functions, and no lock is taken
// under it.
extern qnftpc_lock_t g_lock;
extern fnode *g_nodes QNFTPC_GUARDED_BY(g_lock);
extern size_t g_nn QNFTPC_GUARDED_BY(g_lock);
extern flisting *g_lists QNFTPC_GUARDED_BY(g_lock);
extern size_t g_ln QNFTPC_GUARDED_BY(g_lock);

// Options: the entry of key k, its value (NULL when absent), whether it is
// value, as a number (dflt when absent or empty); setting, replacing or (v
// NULL) removing it (0, or -1 when memory runs out).
fopt *opt_find_locked(const char *k) QNFTPC_REQUIRES(g_lock);
const char *opt_locked(const char *k) QNFTPC_REQUIRES(g_lock);
bool opt_is_locked(const char *k, const char *value) QNFTPC_REQUIRES(g_lock);
int64_t opt_ll(const char *k, int64_t dflt) QNFTPC_REQUIRES(g_lock);
int set_opt_locked(const char *k, const char *v) QNFTPC_REQUIRES(g_lock);
bool is_blank(char c);
// Reads a decimal number the lenient way options and REST are read:
// leading blanks and a sign, digits up to the first other byte, no digits
// reads as 0. Values beyond the 64-bit range saturate instead of wrapping.
int64_t read_number(const char *s);

// The tree: the absolute normal path of a command argument against cwd
// (NULL only when memory runs out), and the node a path leads to after
// following links (NULL for none; *real, when given, is that node's path,
// valid while g_lock is held).
char *abs_path(const char *cwd, const char *arg);
const fnode *resolve_locked(const char *path, const char **real)
    QNFTPC_REQUIRES(g_lock);

// Counters and the protocol log: counting a verb (upper case, at most
// k_max_verb bytes), and appending one line (prefix, n bytes of text) with
// or without g_lock held.
void count_locked(std::string_view verb) QNFTPC_REQUIRES(g_lock);
void log_locked(const char *prefix, const char *text, size_t n)
    QNFTPC_REQUIRES(g_lock);
void log_line(const char *prefix, const char *text, size_t n)
    QNFTPC_EXCLUDES(g_lock);
void log_str(const char *text) QNFTPC_EXCLUDES(g_lock);

}  // namespace qnftpc::fake

#endif  // QNFTPC_FAKE_INT_H
