// qnftpc_fake.h: the simulated server: its state, its command interpreter
// and the transport that puts it behind a transport record, on base alone
// (a transport like the socket one).
#ifndef QNFTPC_FAKE_H
#define QNFTPC_FAKE_H

#include "base/qnftpc_base.h"

// ---- qnftpc_fake: simulated server ----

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
  int32_t user_ok;
  int32_t tls_on;
  int32_t prot_p;
  int32_t auth_pending;
  int32_t quit;
  int32_t abor_silent;
  int32_t cmds;
  int64_t rest;
  int32_t next_port;
  char next_ip[64];
  int32_t pasv_port;
  char cwd[4097];
  char user[128];
};

const qnftpc_transport *qnftpc_fake_transport(void);
// Empties the server's state (options, tree, listings, counters, log), as
// qnftpc_fake_reset does once the sessions on it are gone.
void qnftpc_fake_clear(void);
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
uint64_t seed_of(const char *path);
uint8_t fbyte(uint64_t seed, int64_t i);
}  // namespace qnftpc

#endif  // QNFTPC_FAKE_H
