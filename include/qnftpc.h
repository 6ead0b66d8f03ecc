/* qnftpc.h: a read-only FTP client library for media hosts.
 *
 * The library lists folders of FTP servers as JSON items, gives players a
 * stream URL for a file, and reads any byte range of a remote file through
 * pooled, logged-in connections. Only 21 reading FTP verbs can ever reach
 * the wire. It also carries an in-process simulated FTP server that can
 * stand in for the network.
 *
 * Conventions for every function below:
 *  - Results: 0 or a non-negative count on success, a negative QNRCH_E_*
 *    code (qnrch.h) or QNFTPC_E_ARG on failure.
 *  - Per-thread strings: exports that can fail leave their outcome in the
 *    calling thread's strings, read with qnftpc_last_error() and
 *    qnftpc_result_json(); after a failure the result is empty, after a
 *    success the error is empty.
 *  - Returned texts: a pointer that an export returns (these strings, items,
 *    the session text, the simulated server's log) belongs to the calling
 *    thread and stays valid until that thread's next call of the same kind
 *    or until the thread ends, whichever comes first; the library frees
 *    every such text when its thread ends.
 *  - What a listing's text costs: qnftpc_list_json and qnftpc_list write
 *    their items while the listing arrives, into the one text they return
 *    (a folder of 64,000 entries with 1,000-byte names gives about 137 MB
 *    of JSON). One call peaks at that text's size plus a fixed part of at
 *    most 16 MB (the piece being received, an unfinished line, up to 256
 *    links waiting for their probe); afterwards the calling thread holds
 *    the text itself (and, for qnftpc_list, one pointer per item), with the
 *    lifetime above: until its next call of the same kind or its end. An
 *    out_json buffer receives a copy of it.
 *  - Messages never contain the source password and are valid UTF-8.
 *  - Threads: every function may be called from any thread. Work on
 *    different connections runs in parallel; one connection is used by one
 *    thread at a time, and no lock is held while waiting for the network.
 *
 * Compiles as C11 and as C++. */
#ifndef QNFTPC_H
#define QNFTPC_H

#include <stddef.h>
#include <stdint.h>

#include "qnrch.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(QNFTPC_BUILDING)
#define QNFTPC_API __attribute__((visibility("default")))
#else
#define QNFTPC_API
#endif

/* The exports never throw; C++ callers see it in the declarations. */
#if defined(__cplusplus)
#define QNFTPC_NOEXCEPT noexcept
#else
#define QNFTPC_NOEXCEPT
#endif

/* The library's own result code: a flat export got a NULL or out-of-range
 * argument, a handle that is not open, no current session, or a full
 * handle table. */
#define QNFTPC_E_ARG (-10)

/* ---- transports ----
 * Every byte the library exchanges with a server goes through one of these
 * records. A host may install its own with qnftpc_set_transport, for
 * example one that offers TLS through start_tls. The library calls such a
 * host record with abi 1 one operation at a time (one lock around all of
 * its calls, on whichever host thread does the work), so it needs no
 * locking of its own; a call that blocks holds up the other connections of
 * that record. A record with abi 2 has the same operations and declares
 * them safe to call at once on different connections (one connection is
 * still used by one thread at a time); it is called without that lock.
 * A record with abi 3 is an abi 2 record that may also fill in wake, the
 * last field: with it, qnftpc_close, qnftpc_disconnect and a transport
 * switch cut a blocked wait short. The waits of an abi 1 or 2 record (or
 * of an abi 3 record without wake) cannot be cut short: a stop then takes
 * effect when the transport's own time-out ends the wait. For abi 1 and 2
 * the library reads no field after start_tls, so records built against
 * older versions of this header stay valid.
 * A timeout_ms bounds the whole operation, every wait inside it (the
 * pieces of a write, the pieces of a TLS record a read needs): the library
 * gives what is left of the call's time limit, and a transport that waits
 * timeout_ms per piece lets a server that trickles its bytes hold a call
 * past it.
 * The operations must not call back into the library. */
typedef struct qnftpc_transport {
  uint32_t abi; /* interface version: 1, 2 or 3 (see above); 0 is refused */
  void *ctx;    /* passed unchanged as the first argument of every operation */
  /* Opens a TCP connection within timeout_ms. 0 with *conn set and err
   * empty; negative with *conn NULL and a one-line reason in err. */
  int (*connect)(void *ctx, const char *host, int port, int timeout_ms,
                 void **conn, char *err, size_t errcap);
  /* Sends all len bytes; returns len, anything else is a failure. */
  int (*write)(void *ctx, void *conn, const void *buf, int len, int timeout_ms);
  /* Receives at most cap bytes: the count, 0 at end of stream, -2 when
   * nothing arrived within timeout_ms, another negative value on error.
   * A data connection over TLS that ends without close_notify (a FIN, or
   * a record cut short) may answer QNFTPC_READ_CUT instead of 0: the
   * library then takes a listing or a file transfer as cut, never as
   * complete, whatever the control connection says after it. */
  int (*read)(void *ctx, void *conn, void *buf, int cap, int timeout_ms);
  /* Closes the connection and releases the handle; NULL is ignored. */
  void (*close)(void *ctx, void *conn);
  /* Optional. Numeric address of the remote end into out; 0 on success. */
  int (*peer_ip)(void *ctx, void *conn, char *out, size_t cap);
  /* Optional. TLS client handshake on conn with server name sni; 0 on
   * success, afterwards read and write carry TLS; -2 when the handshake
   * did not finish in time, another non-zero value on other failures.
   * Without it a source that asks for TLS is refused before anything is
   * sent. */
  int (*start_tls)(void *ctx, void *conn, const char *sni, char *err,
                   size_t errcap);
  /* abi 3 only, optional. Called from another thread, while an operation
   * may be blocked, to end the waits of one connection: conn is an open
   * connection (then pending is NULL), or conn is NULL and pending is the
   * conn argument given to a connect still under way. The wait in progress
   * and every later one on that connection end at once as failures (read
   * and write -1, connect and start_tls a failure with a reason) until it
   * is closed; a pending that belongs to no connect under way is ignored.
   * It must not block. The library never calls it with a connection it
   * has closed. */
  void (*wake)(void *ctx, void *conn, void **pending);
} qnftpc_transport;

/* What a transport's read answers for a data connection that ended
 * without the clean end its protocol has (TLS close_notify). */
#define QNFTPC_READ_CUT (-3)

/* ---- constants and per-thread strings ---- */

/* qnftpc_version returns "1.0.0". */
QNFTPC_API const char *qnftpc_version(void) QNFTPC_NOEXCEPT;
/* qnftpc_runtime_type returns "FTP". */
QNFTPC_API const char *qnftpc_runtime_type(void) QNFTPC_NOEXCEPT;
/* qnftpc_caps returns the handler record's capability word, 35. */
QNFTPC_API uint32_t qnftpc_caps(void) QNFTPC_NOEXCEPT;
/* qnftpc_result_json returns the calling thread's last result text ("" when
 * none); valid until the thread's next publishing call or its end. */
QNFTPC_API const char *qnftpc_result_json(void) QNFTPC_NOEXCEPT;
/* qnftpc_last_error returns the calling thread's last error message ("" when
 * none); valid until the thread's next publishing call or its end. */
QNFTPC_API const char *qnftpc_last_error(void) QNFTPC_NOEXCEPT;

/* ---- handler operations without the host record ----
 * Each calls the matching slot of qnrch_get() with a NULL io. Probe rule:
 * with a NULL out_json or cap <= 0, a successful operation returns 0 and
 * its JSON is read from qnftpc_result_json(). */

/* qnftpc_validate logs in and requires a non-empty root folder. Result:
 * {"RuntimeType":"FTP"} plus "ID" with a new GUID when the settings have
 * none. */
QNFTPC_API int qnftpc_validate(const char *settings_json, char *out_json,
                               int32_t cap) QNFTPC_NOEXCEPT;
/* qnftpc_list_json lists one folder as {"items":[...]}; folder_id is an
 * item's "path", NULL or "" for the root, relative to the root unless it
 * starts with "/". Hidden entries are left out. */
QNFTPC_API int qnftpc_list_json(const char *settings_json,
                                const char *folder_id, char *out_json,
                                int32_t cap) QNFTPC_NOEXCEPT;
/* qnftpc_stream_url answers {"url":...,"size":N,"range":"rest"} for an item
 * object of an earlier listing. The URL never carries the password. For a
 * source with "FtpEncryption":"explicit" the answer ends with
 * ,"tls":"explicit" instead: the URL stays a plain ftp:// one (a host
 * matches on it), and a player that opens it with its own FTP stack must
 * use explicit TLS (AUTH TLS, PBSZ 0, PROT P), or it logs in in the
 * clear. */
QNFTPC_API int qnftpc_stream_url(const char *settings_json,
                                 const char *entry_json, char *out_json,
                                 int32_t cap) QNFTPC_NOEXCEPT;
/* qnftpc_download is always refused with QNRCH_E_NOTSUPPORTED. */
QNFTPC_API int qnftpc_download(const char *settings_json,
                               const char *config_json, char *out_json,
                               int32_t cap) QNFTPC_NOEXCEPT;

/* ---- engine settings ---- */

/* qnftpc_set_transport installs a copy of t (the record need not outlive
 * the call) and closes every pooled session. NULL means the socket
 * transport. A record with abi 0 or without connect, write, read or close
 * returns QNRCH_E_CONFIG and changes nothing. Calls busy on other threads
 * are woken, not waited for (see the transports above): their waits end
 * at once, open handles fail their reads from then on, and a login under
 * way starts again on the new transport. */
QNFTPC_API int qnftpc_set_transport(const qnftpc_transport *t) QNFTPC_NOEXCEPT;
/* qnftpc_use_sockets switches to the built-in TCP transport (closing every
 * pooled session, waking busy calls as qnftpc_set_transport does) and
 * returns 0. */
QNFTPC_API int qnftpc_use_sockets(void) QNFTPC_NOEXCEPT;
/* qnftpc_set_limits sets the connect time-out, the per-wait I/O time-out,
 * the retries of one qnftpc_read_at and the pause before the second and
 * later retries. -1 keeps a value. connect_ms and io_ms must be > 0,
 * retries 0..100, retry_delay_ms 0..600000; otherwise QNRCH_E_CONFIG and
 * nothing changes. Defaults: 10000, 30000, 3, 1000.
 * Each wait restarts its own time-out, but no call runs longer than
 * connect_ms + io_ms * (retries + 2) in all, however a server trickles its
 * bytes: the waits are cut to what is left, and at the limit the call ends
 * (QNRCH_E_NETWORK, "the call's time limit ran out"; a qnftpc_read_at that
 * has bytes by then returns them, and its transfer runs on for the next
 * read). After a stalled transfer the abort waits for the
 * reply to ABOR at most 2000 ms (io_ms when shorter), then the session is
 * dropped and logged in again. */
QNFTPC_API int qnftpc_set_limits(int32_t connect_ms, int32_t io_ms,
                                 int32_t retries,
                                 int32_t retry_delay_ms) QNFTPC_NOEXCEPT;
/* qnftpc_set_clock pins the library clock to unix_now seconds (used for
 * year-less listing dates); 0 or negative follows the system clock again.
 * Returns 0. */
QNFTPC_API int qnftpc_set_clock(int64_t unix_now) QNFTPC_NOEXCEPT;

/* ---- flat session API ----
 * One current session, shared by all threads; listing items are kept per
 * thread. */

/* qnftpc_connect logs in (or reuses a pooled login) and makes it the current
 * session. A NULL or empty user is "anonymous" with pass or "guestuser@".
 * QNFTPC_E_ARG for a bad host (empty, or with a blank, "/" or "@"), a port
 * outside 1..65535, or CR/LF in user or pass. tls asks for explicit TLS. */
QNFTPC_API int qnftpc_connect(const char *host, int32_t port, const char *user,
                              const char *pass, int32_t tls) QNFTPC_NOEXCEPT;
/* qnftpc_list lists the escaped path (NULL is "/") of the current session and
 * returns the number of visible items, read with qnftpc_item_json. */
QNFTPC_API int qnftpc_list(const char *path) QNFTPC_NOEXCEPT;
/* qnftpc_item_json returns item i of the calling thread's last listing, or
 * NULL when i is out of range; valid until the thread's next qnftpc_list or
 * qnftpc_disconnect, or its end. */
QNFTPC_API const char *qnftpc_item_json(int32_t i) QNFTPC_NOEXCEPT;
/* qnftpc_disconnect says QUIT to the current session and releases it; its
 * open handles fail their reads from then on, wherever a seek moved them
 * (the server's idle second session goes too). A call waiting on that
 * session in another thread is woken and returns at once with
 * QNRCH_E_NETWORK (not on transports whose waits cannot be cut short). */
QNFTPC_API void qnftpc_disconnect(void) QNFTPC_NOEXCEPT;
/* qnftpc_session_json describes the current session ({"connected":false}
 * without one); the text belongs to the calling thread until its next call
 * or its end. Never contains the password. */
QNFTPC_API const char *qnftpc_session_json(void) QNFTPC_NOEXCEPT;

/* ---- file handles and ranged reads ---- */

/* qnftpc_open opens the escaped absolute path on the current session and
 * returns a handle 1..64. The handle keeps its server: when the pool
 * evicts its idle session to make room, its next read logs in again. */
QNFTPC_API int qnftpc_open(const char *path) QNFTPC_NOEXCEPT;
/* qnftpc_size returns the size found at open (-1 when unknown), or
 * QNFTPC_E_ARG for a handle that is not open. */
QNFTPC_API int64_t qnftpc_size(int h) QNFTPC_NOEXCEPT;
/* qnftpc_read_at reads up to len bytes at offset off into buf and returns
 * the count, 0 at or past the end. Sequential reads continue one transfer;
 * network failures are retried within the limits. Bytes delivered win over
 * a later error. */
QNFTPC_API int qnftpc_read_at(int h, int64_t off, void *buf,
                              int32_t len) QNFTPC_NOEXCEPT;
/* qnftpc_close closes a handle; a handle that is not open is ignored. A
 * qnftpc_read_at of the handle blocked in another thread (on a connect,
 * data, a reply, a TLS handshake or its retry pause) returns at once with
 * QNRCH_E_NETWORK and "handle closed during the read" (or "... during a
 * retry"), or with the bytes it already had; its session is left usable
 * or dropped (to log in again when next used), never held for an ABOR
 * reply. On a
 * transport whose waits cannot be cut short, the read ends when its wait
 * does. A player's stop, seek or skip can call it from its UI thread. */
QNFTPC_API void qnftpc_close(int h) QNFTPC_NOEXCEPT;

/* ---- diagnostics (no network, no lock) ---- */

/* qnftpc_allow_writes: a non-zero enable is refused with
 * QNRCH_E_NOTSUPPORTED (the library is read-only); 0 returns 0. */
QNFTPC_API int qnftpc_allow_writes(int enable) QNFTPC_NOEXCEPT;
/* qnftpc_parse_list_line parses one listing line (dialect_hint 0 none,
 * 1 unix, 2 dos, 3 eplf, 4 mlsd only) and returns the kind (0 file,
 * 1 folder, 2 link) with the entry JSON as result, or 3 and {"skip":true}
 * for a line without an entry. */
QNFTPC_API int qnftpc_parse_list_line(const char *line,
                                      int dialect_hint) QNFTPC_NOEXCEPT;
/* qnftpc_parse_listing parses a whole listing body into
 * {"dialect":...,"rejected":N,"items":[...]}, hidden entries marked. The JSON
 * is copied into out when given; when it does not fit, QNRCH_E_BUFFER with
 * the JSON still in the result text. */
QNFTPC_API int qnftpc_parse_listing(const char *body, int dialect_hint,
                                    char *out, int32_t cap) QNFTPC_NOEXCEPT;
/* qnftpc_pasv_target interprets a 227 or 229 reply seen on a control
 * connection to control_ip and returns the data port, the host to connect
 * to in host_out (when given) and {"host","port","pasv_ip","nat_fixed"} as
 * result. "pasv_ip" is the address a 227 reply advertises ("" for 229) and
 * "host" the one dialled: control_ip whatever the reply names (a server
 * could otherwise send the data connection to any host and port), or the
 * advertised address when control_ip is NULL or empty. "nat_fixed" is true
 * whenever the advertised address was not used, i.e. it is not control_ip. */
QNFTPC_API int qnftpc_pasv_target(const char *reply, const char *control_ip,
                                  char *host_out, int32_t cap) QNFTPC_NOEXCEPT;
/* qnftpc_decode_name turns raw name bytes into display UTF-8 (UTF-8 kept,
 * GBK decoded, anything else repaired) and returns its length; the name is
 * the result text and is copied into out when given. */
QNFTPC_API int qnftpc_decode_name(const char *raw, char *out,
                                  int32_t cap) QNFTPC_NOEXCEPT;

/* ---- simulated FTP server ----
 * Process-wide state: options, a file tree, listing overrides, command
 * counters and a protocol log. File contents are generated from the path
 * and offset, so files of any size cost nothing. */

/* qnftpc_use_fake routes every connection to the simulated server (closing
 * every pooled session, waking busy calls as qnftpc_set_transport does)
 * and returns 0. */
QNFTPC_API int qnftpc_use_fake(void) QNFTPC_NOEXCEPT;
/* qnftpc_fake_reset clears every option, node, override, counter and the log
 * (and the pool, while the simulated transport is current). */
QNFTPC_API void qnftpc_fake_reset(void) QNFTPC_NOEXCEPT;
/* qnftpc_fake_add adds or updates a node: kind 0 file (size >= 0), 1 folder,
 * 2 link (link_target required, absolute or relative to the link's folder).
 * path is the server's raw path: only '/' separates, a backslash is a byte
 * of a name. Missing parents become folders. QNFTPC_E_ARG for bad
 * arguments. */
QNFTPC_API int qnftpc_fake_add(const char *path, int32_t kind, int64_t size,
                               int64_t mtime_unix,
                               const char *link_target) QNFTPC_NOEXCEPT;
/* qnftpc_fake_set sets an option; a NULL value removes it. */
QNFTPC_API int qnftpc_fake_set(const char *key,
                               const char *value) QNFTPC_NOEXCEPT;
/* qnftpc_fake_listing makes raw the whole listing body of folder path. */
QNFTPC_API int qnftpc_fake_listing(const char *path,
                                   const char *raw) QNFTPC_NOEXCEPT;
/* qnftpc_fake_calls counts command lines received: all of them for NULL, else
 * those with the verb cmd (any case). */
QNFTPC_API int32_t qnftpc_fake_calls(const char *cmd) QNFTPC_NOEXCEPT;
/* qnftpc_fake_log returns the protocol log; the text belongs to the calling
 * thread until its next call or its end. Passwords appear as "PASS ***". */
QNFTPC_API const char *qnftpc_fake_log(void) QNFTPC_NOEXCEPT;
/* qnftpc_fake_expect writes the bytes a correct read of the file at path
 * (exact node path; links followed) from offset off must return, and gives
 * their count; QNRCH_E_NOTFOUND when path is not a file. */
QNFTPC_API int32_t qnftpc_fake_expect(const char *path, int64_t off, void *buf,
                                      int32_t len) QNFTPC_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* QNFTPC_H */
