// qnftpc_ftp_int.h: what the FTP layer's own files share, and only they
// include (and the unit tests of the protocol): a session's replies, waits
// and data connections as its commands use them.
#ifndef QNFTPC_FTP_INT_H
#define QNFTPC_FTP_INT_H

#include <stddef.h>
#include <stdint.h>

#include "ftp/qnftpc_ftp.h"

// Size of a session's window of recent transfer bytes.
constexpr int64_t k_win = 262144;

namespace qnftpc {
// Reads one reply on the session's control connection with its limits and
// deadline, masking its password; on failure the session is marked dead.
int read_reply(qnftpc_sess *s, qnftpc_reply *r, char *msg, size_t mn);
// read_reply for a reply to verb: one that cannot answer it (reply_answers)
// says the stream is out of step, which ends the session: QNRCH_E_NETWORK,
// so that the call tries again on a new login.
int read_answer(qnftpc_sess *s, const char *verb, qnftpc_reply *r, char *msg,
                size_t mn);
// Whether a reply with code can answer verb (a command of k_ops): false
// for a positive reply whose code belongs to other commands, one due to an
// earlier command. One table, for every reply read on a session.
bool reply_answers(const char *verb, int code);
// The limits an operation on s uses.
qnftpc_limits_t lim_of(const qnftpc_sess *s);
// A wait of at most ms, cut to what is left of the call's deadline; 0 once
// it has passed: then no wait starts, and what would have waited fails as
// a time-out.
int32_t wait_ms(const qnftpc_sess *s, int32_t ms);
// What a time-out's message adds once the call's deadline has passed
// (": the call's time limit ran out"), else "".
const char *out_of_time(const qnftpc_sess *s);
// The code a refused reply r to what maps to, with "what: line" in msg (a
// 421 or a 522 on protected data also ends the session).
int fail_reply(qnftpc_sess *s, const char *what, const qnftpc_reply *r,
               int notfound_ok, char *msg, size_t mn);
// The features of a FEAT reply's text, set on s.
void parse_feat(qnftpc_sess *s, const char *text);
// Opens the passive data connection (EPSV, or PASV with the NAT rule), and
// starts its TLS on a protected session.
int open_data(qnftpc_sess *s, char *msg, size_t mn);
int data_tls(qnftpc_sess *s, char *msg, size_t mn);
// The final reply of a transfer by verb, after its preliminary ones.
int final_reply(qnftpc_sess *s, const char *verb, qnftpc_reply *r, char *msg,
                size_t mn);
// A receive on the running transfer's data connection gave n, no bytes: on
// a time-out or an error (the message says which) the transfer is aborted
// and the result is QNRCH_E_NETWORK; at the data's end (0, or
// QNFTPC_READ_CUT without TLS close_notify) RETR's final reply decides: 0
// for a complete transfer, else a negative code with the message.
int retr_data_end(qnftpc_sess *s, int n, char *msg, size_t mn);
}  // namespace qnftpc

#endif  // QNFTPC_FTP_INT_H
