// qnftpc_internal.h: declarations shared by the library's source files and
// its unit tests. Sections follow the source files: util, list, reply,
// proto, xfer, sock, engine, handler, exports, fake.
#ifndef QNFTPC_INTERNAL_H
#define QNFTPC_INTERNAL_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string_view>

#include "lumetra-io.h"
#include "qnftpc.h"
#include "qnrch.h"

#define QNFTPC_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

// ---- shared types ----

// The engine's time-out and retry settings. One instance, qnftpc_limits,
// read and written only under qnftpc_engine_lock (the library's lock rules
// are stated once, at the top of qnftpc_engine.cc).
struct qnftpc_limits_t {
  int32_t connect_ms;  // opening a control or data connection
  int32_t io_ms;       // every single transport read or write wait
  int32_t retries;     // network failures one qnftpc_read_at may retry
  int32_t retry_ms;    // pause before the second and later retries
};

// Lock annotations, checked by clang's -Wthread-safety (make lint): which
// lock guards which data, and which functions expect a lock held. Other
// compilers ignore them.
#if defined(__clang__)
#define QNFTPC_TSA(x) __attribute__((x))
#else
#define QNFTPC_TSA(x)
#endif
#define QNFTPC_GUARDED_BY(m) QNFTPC_TSA(guarded_by(m))
#define QNFTPC_PT_GUARDED_BY(m) QNFTPC_TSA(pt_guarded_by(m))
#define QNFTPC_REQUIRES(...) QNFTPC_TSA(requires_capability(__VA_ARGS__))
#define QNFTPC_EXCLUDES(...) QNFTPC_TSA(locks_excluded(__VA_ARGS__))
#define QNFTPC_ACQUIRE(...) QNFTPC_TSA(acquire_capability(__VA_ARGS__))
#define QNFTPC_RELEASE(...) QNFTPC_TSA(release_capability(__VA_ARGS__))
#define QNFTPC_SCOPED_LOCK QNFTPC_TSA(scoped_lockable)
#define QNFTPC_NO_LOCK_CHECK QNFTPC_TSA(no_thread_safety_analysis)

// A mutex the analysis knows as one: initialise with QNFTPC_LOCK_INIT or
// pthread_mutex_init(&l.m, ...).
struct QNFTPC_TSA(capability("mutex")) qnftpc_lock_t {
  pthread_mutex_t m;
};
#define QNFTPC_LOCK_INIT \
  { PTHREAD_MUTEX_INITIALIZER }

extern qnftpc_lock_t qnftpc_engine_lock;
extern qnftpc_limits_t qnftpc_limits QNFTPC_GUARDED_BY(qnftpc_engine_lock);
namespace qnftpc {
// A copy of qnftpc_limits, for code that does not hold the engine lock
// (it takes it).
qnftpc_limits_t limits_now(void) QNFTPC_EXCLUDES(qnftpc_engine_lock);
}  // namespace qnftpc

// ---- qnftpc_util: buffer, JSON strings, text repair, paths, ids ----

// Growable byte buffer, always zero-terminated after a successful append.
// A zeroed record is empty; cap is 0 or 256 * 2^k.
struct qnftpc_buf {
  char *p;
  size_t n;
  size_t cap;
};

int qnftpc_buf_add(qnftpc_buf *b, const void *s, size_t n);
int qnftpc_buf_adds(qnftpc_buf *b, const char *s);
// Room for n more bytes and the terminator, for a writer that fills
// b->p + b->n itself and then moves n on (and terminates).
int qnftpc_buf_reserve(qnftpc_buf *b, size_t n);
int qnftpc_buf_addf(qnftpc_buf *b, const char *fmt, ...) QNFTPC_PRINTF(2, 3);
int qnftpc_buf_json_str(qnftpc_buf *b, const char *s);
void qnftpc_buf_free(qnftpc_buf *b);
char *qnftpc_strndup(const char *s, size_t n);
char *qnftpc_strdup(const char *s);
int qnftpc_casecmp(const char *a, const char *b);
int qnftpc_ncasecmp(const char *a, const char *b, size_t n);

// Overwrites n bytes with zeros in a way the optimiser cannot drop (no
// explicit_bzero on older Android C libraries).
void qnftpc_wipe(void *p, size_t n);
// Wipes a zero-terminated secret and frees it. NULL is fine.
void qnftpc_free_secret(char *s);

int qnftpc_utf8_ok(const char *s, size_t n);
void qnftpc_utf8_fix(char *s);
char *qnftpc_name_display(const char *raw, size_t n);
void qnftpc_scrub(char *s, const char *secret);

char *qnftpc_path_escape(const char *raw, size_t n);
char *qnftpc_path_unescape(const char *path, char *msg, size_t mn);
int qnftpc_path_norm(const char *in, qnftpc_buf *out);
int qnftpc_path_join(qnftpc_buf *out, const char *dir, const char *name);
int qnftpc_url_path(qnftpc_buf *b, const char *raw);
void qnftpc_item_id(const char *host, int port, const char *raw_path,
                    char out[17]);
// The two ends of qnftpc_item_id, for a caller that hashes many paths
// of one server: the hash after host and port (continued over the raw path
// with qnftpc_fnv1a), and its 16 hexadecimal digits.
uint64_t qnftpc_item_id_start(const char *host, int port);
void qnftpc_item_id_hex(uint64_t h, char out[17]);
void qnftpc_guid(char out[37]);
// FNV-1a's 64-bit step over n bytes, continuing from h.
uint64_t qnftpc_fnv1a(uint64_t h, const void *p, size_t n);
// SplitMix64: its state increment and its output function.
constexpr uint64_t k_splitmix_gamma = 0x9e3779b97f4a7c15ull;
uint64_t qnftpc_mix64(uint64_t z);
int64_t qnftpc_now(void);
void qnftpc_sleep_ms(int ms);

namespace qnftpc {
// Writes a message into msg (mn bytes) as snprintf does; nothing when msg
// is NULL or mn is 0.
void say(char *msg, size_t mn, const char *fmt, ...) QNFTPC_PRINTF(3, 4);
// Copies src (NULL reads as "") into dst, cut to dn - 1 bytes.
void copy_text(char *dst, size_t dn, const char *src);
}  // namespace qnftpc

// Longest normalised path, in bytes.
constexpr size_t k_max_path = 4096;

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
// rules at the top of qnftpc_engine.cc say. A zeroed record is ready (an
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
// A wait of at most ms, cut to what is left until deadline (qnftpc_mono_ms,
// at least 1 ms); ms itself when deadline is 0.
int32_t wait_left(int64_t deadline, int32_t ms);
// Transport calls on a stream, each a wait a stop can cut short (and
// refused once the stream's session is stopped: -1, or a failure).
int st_read(qnftpc_stream *st, void *buf, int cap, int timeout_ms);
int st_write(qnftpc_stream *st, const void *buf, int len, int timeout_ms);
int st_tls(qnftpc_stream *st, const char *sni, char *err, size_t errcap);
void stream_close(qnftpc_stream *st);
// Reads one line (up to 8 KiB, without its CR LF) into out, one wait of
// at most io_ms for each receive.
int stream_line(qnftpc_stream *st, qnftpc_buf *out, int32_t io_ms, char *msg,
                size_t mn);
// A server's line as text fit for a message: control characters become
// blanks, bytes that are not UTF-8 '?', the secret (when not NULL) masked.
void clean_line(char *dst, size_t dn, const char *src, const char *secret);
// The code of a line that starts like a reply: a digit 1 to 5, two digits,
// then a blank, a hyphen or the end; 0 for anything else.
int reply_code(std::string_view s);
// How a reply is read: each line's wait (io_ms, cut to the deadline, 0 for
// none), the secret masked in the texts, and whether lines are traced.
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

// One logged-in session. Lock rules (stated at the top of
// qnftpc_engine.cc): owner, lru, next, doomed and hold are guarded by
// qnftpc_engine_lock; stop by its own lock (a stop comes from other
// threads); every other field belongs to the thread that holds the session
// (whose mark is in owner), and host, user, pass, port, tls and t never
// change after creation.
struct qnftpc_sess {
  char *host;
  char *user;
  char *pass;
  int32_t port;
  int32_t tls;
  const qnftpc_transport *t;
  qnftpc_stream ctl;
  int32_t alive;
  char peer[64];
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
  // answers the transfer command (learned once per login).
  int32_t tls_data_first;
  // A data connection of the current listing ran out of time: the server
  // is there but stalled, and a fresh login would wait as long again.
  int32_t stalled;
  char syst[128];
  int32_t dialect;
  int32_t rejected;
  uint64_t lru QNFTPC_GUARDED_BY(qnftpc_engine_lock);
  qnftpc_stream data;
  // The running transfer and its window (qnftpc_xfer.cc): whether a RETR
  // is under way, the owner mark of the handle it reads for, and the file
  // offset of its next byte.
  int32_t xfer;
  int32_t xfer_owner;
  int64_t xfer_pos;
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
  // The handle (owner id) whose read holds the session, 0 for other work.
  int32_t hold QNFTPC_GUARDED_BY(qnftpc_engine_lock);
  // The mark of the thread using it, 0 when idle.
  uintptr_t owner QNFTPC_GUARDED_BY(qnftpc_engine_lock);
  // Released while busy: its user frees it.
  int32_t doomed QNFTPC_GUARDED_BY(qnftpc_engine_lock);
  // One more than the pool slot it is in, 0 when it is not pooled.
  int32_t pslot QNFTPC_GUARDED_BY(qnftpc_engine_lock);
  // Every session the engine made, pooled or not.
  qnftpc_sess *next QNFTPC_GUARDED_BY(qnftpc_engine_lock);
};

extern const char *const k_ops[];  // the 21 verbs, NULL-terminated

int qnftpc_cmd(qnftpc_sess *s, const char *verb, const char *arg,
               qnftpc_reply *r, char *msg, size_t mn);
int qnftpc_map_reply(int code, int notfound_ok);

int qnftpc_sess_login(qnftpc_sess *s, char *msg, size_t mn);
void qnftpc_sess_drop(qnftpc_sess *s, int quit);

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
int qnftpc_do_size(qnftpc_sess *s, const char *path_raw, int64_t *size,
                   char *msg, size_t mn);
// Opens a data connection and sends REST (when off > 0) and RETR: 0 with
// the transfer running for owner from off, or a negative code.
int qnftpc_start_retr(qnftpc_sess *s, const char *path_raw, int64_t off,
                      int owner, char *msg, size_t mn);
int qnftpc_abort_xfer(qnftpc_sess *s, char *msg, size_t mn);

namespace qnftpc {
// Reads one reply on the session's control connection with its limits and
// deadline, masking its password; on failure the session is marked dead.
int read_reply(qnftpc_sess *s, qnftpc_reply *r, char *msg, size_t mn);
// The limits an operation on s uses.
qnftpc_limits_t lim_of(const qnftpc_sess *s);
// A wait of at most ms, cut to what is left of the call's deadline (at
// least 1 ms), and whether that deadline has passed.
int32_t wait_ms(const qnftpc_sess *s, int32_t ms);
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
int fail_reply(qnftpc_sess *s, const char *what, const qnftpc_reply *r,
               int notfound_ok, char *msg, size_t mn);
void parse_feat(qnftpc_sess *s, const char *text);
int open_data(qnftpc_sess *s, char *msg, size_t mn);
int data_tls(qnftpc_sess *s, char *msg, size_t mn);
int final_reply(qnftpc_sess *s, qnftpc_reply *r, char *msg, size_t mn);
// A receive on the running transfer's data connection gave n, no bytes: on
// a time-out or an error (the message says which) the transfer is aborted
// and the result is QNRCH_E_NETWORK; at the data's end (0, or
// QNFTPC_READ_CUT without TLS close_notify) RETR's final reply decides: 0
// for a complete transfer, else a negative code with the message.
int retr_data_end(qnftpc_sess *s, int n, char *msg, size_t mn);
}  // namespace qnftpc

// ---- qnftpc_xfer: the running transfer and its backward window ----

// Size of a session's window of recent transfer bytes.
constexpr int64_t k_win = 262144;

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

// ---- qnftpc_sock: the TCP transport ----

const qnftpc_transport *qnftpc_sock_transport(void);

namespace qnftpc {
// The socket transport's TCP pieces on a bare descriptor, shared with the
// TLS companion library (which compiles qnftpc_sock.cc too). Descriptors
// are non-blocking and close-on-exec. Each time-out bounds one wait, and a
// signal restarts the wait with the full time-out. wfd, when not -1, is a
// wake descriptor (tcp_waker) polled beside the socket: once tcp_wake was
// called on it, every wait ends at once as a failure (-3 from tcp_wait).
// Opens a connection: 0 with *fd_out set and err "", or -1 with the reason.
int tcp_connect(const char *host, int port, int timeout_ms, int *fd_out,
                char *err, size_t errcap, int wfd = -1);
// Waits for events on fd: 1 ready, 0 timed out, -3 woken, -1 failed.
int tcp_wait(int fd, short events, int timeout_ms, int wfd = -1);
// Sends all len bytes: len, or -1 (a time-out or a wake too).
int tcp_send(int fd, const void *buf, int len, int timeout_ms, int wfd = -1);
// Receives up to cap bytes: the count, 0 at end of stream, -2 timed out,
// -1 failed or woken.
int tcp_recv(int fd, void *buf, int cap, int timeout_ms, int wfd = -1);
// Numeric address of the peer (IPv4-mapped addresses as dotted IPv4).
int tcp_peer_ip(int fd, char *out, size_t cap);
// A new wake descriptor (an eventfd), or -1.
int tcp_waker(void);
// Wakes every present and later wait on wfd; safe from any thread.
void tcp_wake(int wfd);
bool tcp_woken(int wfd);
// A connect under way, known by key (the conn argument the transport's
// connect was given) so that another thread can wake it through the wake
// slot before any connection exists.
struct tcp_pending {
  void **key;
  int wfd;
  tcp_pending *next;
};
void tcp_pending_add(tcp_pending *p);
void tcp_pending_remove(tcp_pending *p);
void tcp_pending_wake(void **key);
// tcp_connect as a transport's connect: registered under key while it
// waits; on success the connection's wake descriptor is in *wfd_out (-1
// when none could be made), the caller's to close with the socket.
int tcp_connect_wakeable(const char *host, int port, int timeout_ms, void **key,
                         int *fd_out, int *wfd_out, char *err, size_t errcap);
}  // namespace qnftpc

// ---- qnftpc_engine: transport choice, pool, handles, engine calls ----

constexpr int k_max_handles = 64;
constexpr int k_pool_size = 8;

// What a read needs of an open handle. The engine's handle table keeps one
// per handle, under qnftpc_engine_lock; a read copies it out and works on
// the copy, since the handle may be closed meanwhile.
struct hslot {
  int32_t used;
  char *path;    // raw path, owned by the table's record
  int64_t size;  // -1 when the server reported none
  uint32_t gen;  // bumped on every open and close of the slot, so a
                 // retry that paused can tell its handle from a new one
};

const qnftpc_transport *qnftpc_transport_current(void)
    QNFTPC_REQUIRES(qnftpc_engine_lock);
void qnftpc_pool_clear(void) QNFTPC_REQUIRES(qnftpc_engine_lock);

namespace qnftpc {

// The one way to use a session: a hold, taken from the pool (pool_take,
// or the engine's current-session and handle lookups) and given back to
// it, by the thread that took it (its holder). While a thread holds a
// session, no other thread touches its connections, transfer or features
// (the lock rules at the top of qnftpc_engine.cc). A hold gives its
// session back when it ends, taking the engine lock for that, so a scope
// that holds the engine lock at that point calls release_locked first.
class sess_hold {
 public:
  sess_hold() = default;
  sess_hold(sess_hold &&o) noexcept : s_(o.s_), holder_(o.holder_) {
    o.s_ = nullptr;
    o.holder_ = 0;
  }
  sess_hold &operator=(sess_hold &&o) noexcept QNFTPC_NO_LOCK_CHECK {
    if (this != &o) {
      release();
      s_ = o.s_;
      holder_ = o.holder_;
      o.s_ = nullptr;
      o.holder_ = 0;
    }
    return *this;
  }
  sess_hold(const sess_hold &) = delete;
  sess_hold &operator=(const sess_hold &) = delete;
  ~sess_hold() QNFTPC_NO_LOCK_CHECK { release(); }

  qnftpc_sess *get() const { return s_; }
  qnftpc_sess *operator->() const { return s_; }
  explicit operator bool() const { return s_ != nullptr; }
  // The mark of the thread that took it (0 when empty).
  uintptr_t holder() const { return holder_; }

  // Gives the session back (nothing when empty). The _locked form is for a
  // caller that holds the engine lock; no network wait follows, except the
  // QUIT of a session disconnected meanwhile, made without the lock.
  void release_locked() QNFTPC_REQUIRES(qnftpc_engine_lock);
  void release() QNFTPC_EXCLUDES(qnftpc_engine_lock);

 private:
  friend struct hold_maker;  // the engine, which alone fills holds
  qnftpc_sess *s_ = nullptr;
  uintptr_t holder_ = 0;
};

// Takes the engine lock itself.
void switch_transport(const qnftpc_transport *t)
    QNFTPC_EXCLUDES(qnftpc_engine_lock);
int relogin(qnftpc_sess *s, char *msg, size_t mn);
// A session of that server, logged in, into *out (which must be empty):
// an idle pooled one, else a new login; the engine lock is let go of for
// every login and wait. The caller holds the engine lock and no session.
int pool_take(const char *host, int port, const char *user, const char *pass,
              int tls, sess_hold *out, char *msg, size_t mn)
    QNFTPC_REQUIRES(qnftpc_engine_lock);
}  // namespace qnftpc

namespace qnftpc {
// The engine's state as tests and diagnostics see it, read through the
// engine rather than its tables. Session pointers are for comparing and
// reading a session the caller knows to be idle, never for keeping.
// Slot i of the pool (0..k_pool_size - 1), NULL when empty.
qnftpc_sess *pool_at_locked(int i) QNFTPC_REQUIRES(qnftpc_engine_lock);
// The current session of the flat API, NULL when none.
qnftpc_sess *cur_locked(void) QNFTPC_REQUIRES(qnftpc_engine_lock);
// Makes a pooled session current.
void set_cur_locked(qnftpc_sess *s) QNFTPC_REQUIRES(qnftpc_engine_lock);
// The pool's use counter: the lru value of the session used last.
uint64_t lru_clock_locked(void) QNFTPC_REQUIRES(qnftpc_engine_lock);
// Opens handle h (1..k_max_handles) on pooled session s with no path and
// no server record, as a test sets one up; qnftpc_close frees it.
void handle_attach_locked(int h, qnftpc_sess *s, int64_t size)
    QNFTPC_REQUIRES(qnftpc_engine_lock);
// Whether handle h is open, and the pooled session it reads through (NULL
// when it has none: evicted, disconnected, switched, or not open).
bool handle_open_locked(int h) QNFTPC_REQUIRES(qnftpc_engine_lock);
qnftpc_sess *handle_sess_locked(int h) QNFTPC_REQUIRES(qnftpc_engine_lock);
}  // namespace qnftpc

int qnftpc_eng_list(qnftpc_sess *s, const char *dir_raw, qnftpc_entries *out,
                    char *msg, size_t mn);
int qnftpc_eng_list_items(qnftpc_sess *s, const char *dir_raw,
                          qnftpc_items *items, char *msg, size_t mn);
int qnftpc_eng_size(qnftpc_sess *s, const char *path_raw, int64_t *size,
                    char *msg, size_t mn);

// ---- qnftpc_handler: settings, emit, handler operations ----

// Parsed source settings; every text owned.
struct qnftpc_cfg {
  char *host;
  int32_t port;
  char *user;
  char *pass;
  char *root;  // normalised escaped path
  char *id;    // NULL when absent or empty
  int32_t tls;
};

int qnftpc_cfg_parse(const char *settings_json, qnftpc_cfg *c, char *msg,
                     size_t mn);
void qnftpc_cfg_free(qnftpc_cfg *c);

// Sets the calling thread's error and result strings.
void qnftpc_publish(int rc, const char *err, const char *json);
// The calling thread's result and error texts ("" when absent), valid until
// its next publishing call; and clearing the error alone, for a flat wrapper
// whose buffer-less call found its answer waiting in the result.
// qnftpc_publish, with json (not NULL, from malloc) taken over as the
// result text instead of copied.
void qnftpc_publish_text(int rc, const char *err, char *json);
const char *qnftpc_thread_result(void);
const char *qnftpc_thread_error(void);
void qnftpc_clear_error(void);

// Called by every function before it touches one of the library's
// thread-locals: the first such call on a thread registers the thread with
// one pthread key, whose destructor frees that thread's texts when it ends
// (and, on the main thread, keeps its block reachable: keep_main_block).
// Cheap after the first call. The destructor calls the two functions below,
// each of which frees its file's thread-locals and leaves them empty.
void qnftpc_thread_owns(void);
void qnftpc_engine_thread_end(void);
void qnftpc_fake_thread_end(void);

namespace qnftpc {
// In a library loaded with dlopen, the loader allocates each thread's
// block of the library's thread-locals on first use and frees it when the
// thread ends, except for the main thread's, which lives until the process
// exits and is referred to only from loader memory that leak checkers do
// not scan. One pointer to it in the library's own data keeps that block,
// and the texts it points to, visibly reachable. `tls_var` is a
// thread-local of the calling library; `anchor` one global per library.
inline void keep_main_block(const void *tls_var, const void **anchor) {
  if (gettid() == getpid()) __atomic_store_n(anchor, tls_var, __ATOMIC_RELAXED);
}
}  // namespace qnftpc

extern const qnrch_handler k_handler;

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

// ---- C++ helpers ----
namespace qnftpc {

struct free_deleter {
  void operator()(void *p) const { std::free(p); }
};
template <class T>
using c_ptr = std::unique_ptr<T, free_deleter>;

struct secret_deleter {
  void operator()(char *p) const { qnftpc_free_secret(p); }
};
using secret_ptr = std::unique_ptr<char, secret_deleter>;

// Owns a qnftpc_buf for one scope.
struct buf_guard {
  qnftpc_buf b = {};
  buf_guard() = default;
  buf_guard(const buf_guard &) = delete;
  buf_guard &operator=(const buf_guard &) = delete;
  ~buf_guard() { qnftpc_buf_free(&b); }
  qnftpc_buf *get() { return &b; }
  const char *c_str() const { return b.p ? b.p : ""; }
  char *release() {  // the caller frees the text
    char *p = b.p;
    b = {};
    return p;
  }
};

// Gives back the room a finished buffer does not use (its text stays);
// nothing changes when the system cannot.
void shrink(qnftpc_buf *b);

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

struct cfg_guard {
  qnftpc_cfg c = {};
  cfg_guard() = default;
  cfg_guard(const cfg_guard &) = delete;
  cfg_guard &operator=(const cfg_guard &) = delete;
  ~cfg_guard() { qnftpc_cfg_free(&c); }
  qnftpc_cfg *get() { return &c; }
};

// Holds a mutex for one scope; unlock()/lock() let go in plain sight.
class QNFTPC_SCOPED_LOCK mutex_guard {
 public:
  explicit mutex_guard(qnftpc_lock_t *m) QNFTPC_ACQUIRE(m) : m_(m) { lock(); }
  mutex_guard(const mutex_guard &) = delete;
  mutex_guard &operator=(const mutex_guard &) = delete;
  ~mutex_guard() QNFTPC_RELEASE() QNFTPC_NO_LOCK_CHECK {
    if (held_) pthread_mutex_unlock(&m_->m);
  }
  void lock() QNFTPC_ACQUIRE() QNFTPC_NO_LOCK_CHECK {
    pthread_mutex_lock(&m_->m);
    held_ = true;
  }
  void unlock() QNFTPC_RELEASE() QNFTPC_NO_LOCK_CHECK {
    held_ = false;
    pthread_mutex_unlock(&m_->m);
  }
  bool held() const { return held_; }

 private:
  qnftpc_lock_t *m_;
  bool held_ = false;
};

// Internal pieces of the handler frame and settings, visible to tests.
int emit(int rc, const char *msg, const char *json, char *out, int32_t cap,
         const qnftpc_cfg *c);
// emit's success, for a finished JSON text that becomes the thread's result
// as it is (json is left empty).
int emit_text(qnftpc_buf *json, char *out, int32_t cap);
int resolve(const qnftpc_cfg *c, const char *folder_id, char **raw, char *msg);
int parse_port(const char *s, size_t n, int *port);

}  // namespace qnftpc

#endif  // QNFTPC_INTERNAL_H
