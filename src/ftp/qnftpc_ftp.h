// qnftpc_ftp.h: the FTP layer: listing lines and bodies, the items writer,
// the reply reader, sessions and commands, the running transfer. It works
// through a transport record and knows nothing of which one, nor of the
// pool a session may sit in.
#ifndef QNFTPC_FTP_H
#define QNFTPC_FTP_H

#include <string_view>

#include "base/qnftpc_base.h"

// ---- qnftpc_list: listing lines, bodies, entry JSON ----

// Dialect codes.
enum {
  QNFTPC_D_NONE = 0,
  QNFTPC_D_UNIX = 1,
  QNFTPC_D_DOS = 2,
  QNFTPC_D_EPLF = 3,
  QNFTPC_D_MLSD = 4
};

struct qnftpc_entry {
  char *raw;       // name as sent, 1..1024 bytes, no "/" and no zero byte
  char *link;      // link target as sent, or NULL
  int32_t kind;    // 0 file, 1 folder, 2 link; negative: to be removed
  int32_t folder;  // 1 when the entry can be listed as a folder
  int64_t size;    // -1 when unknown
  int64_t mtime;   // Unix seconds, -1 when unknown
};

struct qnftpc_entries {
  qnftpc_entry *v;
  size_t n;
  size_t cap;
  int32_t rejected;  // non-blank lines no dialect recognised
  int32_t dialect;   // dialect of the first line that gave an entry
};

int qnftpc_parse_line(const char *line, size_t len, int hint, int64_t now,
                      qnftpc_entry *e, int *dialect);
void qnftpc_entry_free(qnftpc_entry *e);
void qnftpc_entries_free(qnftpc_entries *es);
int qnftpc_parse_body(const char *body, size_t len, int hint, int64_t now,
                      qnftpc_entries *out, char *msg, size_t mn);
// A body parsed as it arrives, piece by piece, with the same results as
// one qnftpc_parse_body over the whole: begin (which empties the carry and
// resets out's counts), feed each piece (0, or -1 when the unfinished line
// cannot be kept: out of memory), end (the body's result and message), and
// free. A failure while feeding is held and reported by end.
struct qnftpc_body_parser {
  qnftpc_entries *out;
  int hint;
  int64_t now;
  size_t nonblank, accepted, rejected;
  int rc;  // the first failure; the lines after it are not parsed
  char msg[96];
  qnftpc_buf carry;   // the unfinished last line, at most 8192 bytes of it
  size_t line_len;    // its length
  size_t cr_run;      // the CRs it ends in
  int32_t solid;      // 1 once it holds a byte other than space, tab or CR
  int32_t cr_inside;  // 1 once it holds a CR that a later byte follows
  size_t bytes;       // fed so far
  char last;          // the last byte fed
  // Set after begin: entries go to this writer instead of into out (whose
  // counts and dialect are still kept).
  struct qnftpc_items *items;
};
void qnftpc_body_begin(qnftpc_body_parser *bp, int hint, int64_t now,
                       qnftpc_entries *out);
int qnftpc_body_feed(qnftpc_body_parser *bp, const char *p, size_t n);
int qnftpc_body_end(qnftpc_body_parser *bp, char *msg, size_t mn);
void qnftpc_body_free(qnftpc_body_parser *bp);
int qnftpc_hidden(const char *raw);
const char *qnftpc_dialect_name(int d);
int qnftpc_entry_json(qnftpc_buf *b, const qnftpc_entry *e,
                      const char *path_raw, const char *host, int port);

// The item objects of one listing, written into one buffer while the body
// arrives, each exactly as qnftpc_entry_json writes it with the path
// dir + "/" + name. Every listing that hands items out writes them here.
// begin, add each entry (in listing order), end; reset goes back to the
// state after begin (a retry), free releases what the writer holds (not
// out). The functions return 0, or -1 when memory runs out.
struct qnftpc_items {
  // Set by begin.
  qnftpc_buf *out;   // items are appended from out->n on
  const char *dir;   // the folder's raw path, kept by the caller
  const char *host;  // for the items' ids, kept by the caller
  int32_t port;
  int32_t mark_hidden;  // 1: hidden entries carry "hidden":true, 0: left out
  int32_t one_text;     // 1: every item ends in a zero byte (a text each);
                        // 0: items are separated by ","
  size_t hold_links;    // links held back for probing: the first ones that
                        // are neither hidden nor hold CR or LF
  size_t start;         // out->n at begin
  // What the writer has seen.
  size_t given;    // entries added, hidden and held ones included
  size_t written;  // items in out
  // Held links, each to go where out ended when it came (held_at), once
  // probing has set its kind (negative: left out), folder and size.
  qnftpc_entries held;
  qnftpc_buf held_at;  // size_t offsets, one per held link
  qnftpc_buf starts;   // one_text: size_t offsets in out of the items
  // The part of every item's path and id that the folder fixes.
  int32_t fast;        // the folder is valid UTF-8: items skip the copies
  qnftpc_buf prefix;   // ,"path":" and the folder's escaped path with "/"
  uint64_t id_state;   // the id's hash after host, port and that path
  qnftpc_buf scratch;  // paths of the entries that take the long way
};
int qnftpc_items_begin(qnftpc_items *w, qnftpc_buf *out, const char *dir,
                       const char *host, int port, int mark_hidden,
                       int one_text, size_t hold_links);
// Takes over e's strings when it holds the entry back.
int qnftpc_items_add(qnftpc_items *w, qnftpc_entry *e);
int qnftpc_items_end(qnftpc_items *w);
void qnftpc_items_reset(qnftpc_items *w);
void qnftpc_items_free(qnftpc_items *w);

// ---- qnftpc_reply: streams and the FTP reply reader ----

// What another thread needs to cut a session's waits short: the reason,
// the connection a transport call is under way on and a connect under way,
// all under mu, which is held only to read or change them and to call the
// transport's wake slot (which never blocks): innermost, as the lock
// rules at the top of engine/qnftpc_pool.cc say. A zeroed record is ready (an
// all-zero pthread mutex is an unlocked one). Once why is set, no new
// transport call starts; cut says that a wake reached a call, whose
// connection then fails every later wait and must be dropped.
struct qnftpc_stopper {
  qnftpc_lock_t mu;
  int32_t why QNFTPC_GUARDED_BY(mu);
  int32_t cut QNFTPC_GUARDED_BY(mu);
  void *busy QNFTPC_GUARDED_BY(mu);
  void **pending QNFTPC_GUARDED_BY(mu);
};

// A connection and its receive buffer. The stream owns c.
struct qnftpc_stream {
  const qnftpc_transport *t;
  void *c;
  qnftpc_stopper *stop;  // its session's, or NULL: calls cannot be stopped
  char buf[4096];
  size_t pos;
  size_t len;
};

// One reply. line is the cleaned first line; text every raw line + "\n".
struct qnftpc_reply {
  int32_t code;
  char line[512];
  qnftpc_buf text;
};

void qnftpc_reply_free(qnftpc_reply *r);

// Milliseconds of a monotonic clock.
int64_t qnftpc_mono_ms(void);

namespace qnftpc {
// Trace switch: 1 when QNFTPC_TRACE asks for a trace (computed once).
int trace_on(void);
void trace(const char *fmt, ...) QNFTPC_PRINTF(1, 2);
// A wait of at most ms, cut to what is left until deadline
// (qnftpc_mono_ms); 0 once the deadline has passed, when no wait may start
// any more; ms itself when deadline is 0.
int32_t wait_left(int64_t deadline, int32_t ms);
// Transport calls on a stream, each a wait a stop can cut short (and
// refused once the stream's session is stopped: -1, or a failure).
int st_read(qnftpc_stream *st, void *buf, int cap, int timeout_ms);
int st_write(qnftpc_stream *st, const void *buf, int len, int timeout_ms);
int st_tls(qnftpc_stream *st, const char *sni, char *err, size_t errcap);
void stream_close(qnftpc_stream *st);
// Reads one line (up to 8 KiB, without its CR LF) into out, each receive
// waiting at most io_ms, cut to what is left until deadline (0: none).
// Once the deadline has passed the line ends as a time-out (QNRCH_E_NETWORK,
// "timed out waiting for the server"), however its bytes trickle in.
int stream_line(qnftpc_stream *st, qnftpc_buf *out, int32_t io_ms,
                int64_t deadline, char *msg, size_t mn);
// A server's line as text fit for a message: control characters (C0, DEL,
// the C1 controls U+0080-U+009F, the bidi controls U+202A-U+202E and
// U+2066-U+2069) become blanks, bytes that are not UTF-8 '?', the secret
// (when not NULL) masked.
void clean_line(char *dst, size_t dn, const char *src, const char *secret);
// The code of a line that starts like a reply: a digit 1 to 5, two digits,
// then a blank, a hyphen or the end; 0 for anything else.
int reply_code(std::string_view s);
// How a reply is read: each receive's wait (io_ms, cut to the deadline, 0
// for none), the secret masked in the texts, and whether lines are traced.
struct reply_wait {
  int32_t io_ms;
  int64_t deadline;
  const char *secret;
  bool trace;
};
// Reads one whole reply, single or multi-line (RFC 959 4.2), of at most
// 256 lines / 64 KiB, into r: 0, QNRCH_E_NETWORK when the connection
// fails, times out or closes, QNRCH_E_PROTOCOL for a line that is not a
// reply or a reply over the limits. Bytes after the reply stay in st.
int stream_reply(qnftpc_stream *st, const reply_wait &w, qnftpc_reply *r,
                 char *msg, size_t mn);
}  // namespace qnftpc

// ---- qnftpc_proto: session, control channel, login, data, commands ----

// Why a session's waits were cut short, and (QNFTPC_STOP_DISCONNECT) why a
// handle lost its session: the handle was closed, qnftpc_disconnect, a
// transport switch.
enum {
  QNFTPC_STOP_NONE = 0,
  QNFTPC_STOP_CLOSE = 1,
  QNFTPC_STOP_DISCONNECT = 2,
  QNFTPC_STOP_SWITCH = 3
};

// One logged-in session: the protocol's state of one server connection,
// and nothing of any pool it may sit in. Lock rules (stated at the top of
// engine/qnftpc_pool.cc): stop is guarded by its own lock (a stop comes from
// other threads); every other field belongs to the one thread that uses
// the session at a time. Whoever makes a session sets host, user, pass,
// port, tls and t, which never change after that, and hands down for each
// operation the limits and the deadline it runs with (lim, deadline).
struct qnftpc_sess {
  char *host;
  char *user;
  char *pass;
  int32_t port;
  int32_t tls;
  const qnftpc_transport *t;
  qnftpc_stream ctl;
  int32_t alive;
  // The control connection's peer address, or the host when the transport
  // could not tell it (peer_known 0).
  char peer[64];
  int32_t peer_known;
  int32_t f_mlst;
  int32_t f_utf8;
  int32_t f_utf8_on;
  int32_t f_size;
  int32_t f_rest;
  int32_t f_epsv;
  int32_t f_auth_tls;
  int32_t epsv_bad;
  int32_t prot_p;
  // The server completes a data connection's TLS handshake before it
  // answers the transfer command: learned on a transfer, or handed down by
  // whoever logs the session in when it knows the server; kept across the
  // record's logins, cleared when such a handshake fails.
  int32_t tls_data_first;
  // The server answered out of step with what was sent (a reply that cannot
  // answer its command): from then on it is sent one command at a time,
  // never several in one write. Kept across the record's logins, and
  // handed down by whoever logs the session in when it knows the server.
  int32_t serial;
  // The port of a passive data connection an open asked for ahead (EPSV
  // sent with SIZE), for the retrieval that follows, and when it was
  // answered (qnftpc_mono_ms); 0 when none waits. Any other command
  // forgets it.
  int32_t pasv_ahead;
  int64_t pasv_at;
  // A data connection of the current listing ran out of time: the server
  // is there but stalled, and a fresh login would wait as long again.
  int32_t stalled;
  char syst[128];
  int32_t dialect;
  int32_t rejected;
  qnftpc_stream data;
  // The running transfer and its window (qnftpc_xfer.cc): whether a RETR
  // is under way, the owner mark of the handle it reads for, and the file
  // offset of its next byte.
  int32_t xfer;
  int32_t xfer_owner;
  int64_t xfer_pos;
  // ABOR went out (qnftpc_abort_start) and its replies are still due: the
  // session's next command reads them first.
  int32_t abor_due;
  // The most recent bytes of the transfer, file offsets [win_lo, xfer_pos),
  // in a ring of k_win bytes indexed by offset, so that a read seeking back
  // into them is served from memory. NULL until a ranged read needs it;
  // released with the connections. win_gen is the generation of the handle
  // whose transfer filled it.
  char *win;
  int64_t win_lo;
  uint32_t win_gen;
  // Set when that handle sought back a short way into its own transfer:
  // from then on, until it seeks far, the bytes it reads are copied into the
  // window too. A handle that only reads forward never pays for the copy.
  int32_t win_keep;
  qnftpc_limits_t lim;  // copied when the current operation took the session
  // When the current call must end (qnftpc_mono_ms), 0 for none: no wait
  // runs past it.
  int64_t deadline;
  qnftpc_stopper stop;
};

extern const char *const k_ops[];  // the 21 verbs, NULL-terminated

int qnftpc_cmd(qnftpc_sess *s, const char *verb, const char *arg,
               qnftpc_reply *r, char *msg, size_t mn);
int qnftpc_map_reply(int code, int notfound_ok);

int qnftpc_sess_login(qnftpc_sess *s, char *msg, size_t mn);
// The session object of qnftpc_session_json ("connected" true or false,
// host, port, user, tls, peer, syst, features, epsv_refused, prot_p,
// dialect, rejected, transfer), members in a fixed order, appended to b:
// 0, or -1 when memory runs out. The password is not among them.
int qnftpc_sess_json(const qnftpc_sess *s, qnftpc_buf *b);
void qnftpc_sess_drop(qnftpc_sess *s, int quit);
namespace qnftpc {
// Drops s's broken connections (no QUIT) and logs it in again.
int relogin(qnftpc_sess *s, char *msg, size_t mn);
}  // namespace qnftpc

int qnftpc_ip_private(const char *ip);
int qnftpc_parse_pasv(const char *text, const char *control_ip, char *host_out,
                      size_t hn, int *nat_fixed, char *pasv_ip, size_t pn);
int qnftpc_parse_epsv(const char *text);

int qnftpc_do_list(qnftpc_sess *s, const char *dir_raw, qnftpc_entries *out,
                   char *msg, size_t mn);
// qnftpc_do_list, with the items written by items (begun by the caller,
// which is ended here once the held links are probed) and no entries kept.
int qnftpc_do_list_items(qnftpc_sess *s, const char *dir_raw,
                         qnftpc_items *items, char *msg, size_t mn);
// Whether s is logged in with a working control connection (a failure
// that leaves the connection out of step marks it dead).
bool qnftpc_sess_alive(const qnftpc_sess *s);
// Whether the last listing or size call failed because one of its data
// connection's waits ran out of time: the server is there but stalled, and
// a fresh login would wait as long again.
bool qnftpc_list_stalled(const qnftpc_sess *s);
int qnftpc_do_size(qnftpc_sess *s, const char *path_raw, int64_t *size,
                   char *msg, size_t mn);
// qnftpc_do_size for an open, whose retrieval is likely to follow: on a
// clear-text session EPSV goes out with SIZE, and its port is kept for the
// first RETR (pasv_ahead).
int qnftpc_do_open_size(qnftpc_sess *s, const char *path_raw, int64_t *size,
                        char *msg, size_t mn);
// Opens a data connection and sends REST (when off > 0) and RETR: 0 with
// the transfer running for owner from off, or a negative code.
int qnftpc_start_retr(qnftpc_sess *s, const char *path_raw, int64_t off,
                      int owner, char *msg, size_t mn);
int qnftpc_abort_xfer(qnftpc_sess *s, char *msg, size_t mn);
// Starts the abort of a running transfer without waiting for the server:
// the data connection is closed and ABOR sent; the session's next command
// (or qnftpc_abort_xfer) reads its replies first.
void qnftpc_abort_start(qnftpc_sess *s);

namespace qnftpc {
// Whether the call's deadline has passed (qnftpc_mono_ms; a session with
// none never passes it).
bool past_deadline(const qnftpc_sess *s);
// Cuts every wait of s short, from any thread, for reason why (a
// QNFTPC_STOP_* code; the first reason stays): the transport's wake slot
// on each open connection and on a connect under way. Without a wake slot
// only the reason is kept, which the waits see when they end.
void sess_stop(qnftpc_sess *s, int why);
// The reason s was stopped, 0 when it was not.
int stop_why(qnftpc_sess *s);
// Forgets the stop; returns whether it cut a call short.
bool stop_clear(qnftpc_sess *s);
}  // namespace qnftpc

// ---- qnftpc_xfer: the running transfer and its backward window ----

// Delivers up to n (> 0) bytes of the file path_raw at offset pos into buf
// for the handle whose transfers carry the owner mark owner and whose slot
// has generation gen: from the window, by reading on or skipping ahead in
// the handle's own transfer, or else by a new RETR from pos (logging in
// again first when the session died). Returns the count, 0 at the end of
// the file, or a negative code with the message.
int qnftpc_xfer_at(qnftpc_sess *s, const char *path_raw, int owner,
                   uint32_t gen, int64_t pos, void *buf, int n, char *msg,
                   size_t mn);
// Reads the next bytes of the running transfer into buf (up to len > 0)
// without keeping them in the window. Returns the count, 0 at the
// confirmed end (RETR's final reply read), or a negative code with the
// message.
int qnftpc_xfer_read(qnftpc_sess *s, void *buf, int len, char *msg, size_t mn);
// Frees the window of a session whose connections were dropped.
void qnftpc_xfer_forget(qnftpc_sess *s);

// What a ranged read asks of the running transfer between its reads.
// Whether the running transfer is the one of owner (a handle's mark).
bool qnftpc_xfer_of(const qnftpc_sess *s, int owner);
// Whether a read at pos by owner (generation gen) would abort the running
// transfer for a new RETR: a seek, which another idle session of the same
// server serves without waiting for this one's abort.
bool qnftpc_xfer_seeks(const qnftpc_sess *s, int owner, uint32_t gen,
                       int64_t pos);
// A transfer that ended (data closed, good final reply) short of the
// file's known size: a network failure, so the read retries from where
// the transfer stopped. QNRCH_E_NETWORK with the message.
int qnftpc_xfer_short(const qnftpc_sess *s, int64_t size, char *msg, size_t mn);
// Before a retry: owner's transfer is aborted (the failure's message is
// kept) and a session that died drops its connections.
void qnftpc_xfer_reset(qnftpc_sess *s, int owner);
// At the end of a file of size bytes: takes the end of owner's data and
// RETR's final reply now, so the session's next command need not abort.
void qnftpc_xfer_finish(qnftpc_sess *s, int owner, int64_t size);

// ---- guards ----
namespace qnftpc {

struct items_guard {
  qnftpc_items w = {};
  items_guard() = default;
  items_guard(const items_guard &) = delete;
  items_guard &operator=(const items_guard &) = delete;
  ~items_guard() { qnftpc_items_free(&w); }
};

struct reply_guard {
  qnftpc_reply r = {};
  reply_guard() = default;
  reply_guard(const reply_guard &) = delete;
  reply_guard &operator=(const reply_guard &) = delete;
  ~reply_guard() { qnftpc_reply_free(&r); }
  qnftpc_reply *get() { return &r; }
  qnftpc_reply *operator->() { return &r; }
};

struct entries_guard {
  qnftpc_entries e = {};
  entries_guard() = default;
  entries_guard(const entries_guard &) = delete;
  entries_guard &operator=(const entries_guard &) = delete;
  ~entries_guard() { qnftpc_entries_free(&e); }
  qnftpc_entries *get() { return &e; }
};

}  // namespace qnftpc

#endif  // QNFTPC_FTP_H
