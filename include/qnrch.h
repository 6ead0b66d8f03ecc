/* qnrch.h: the host's content-handler interface as this library implements
 * it. A host obtains one constant handler record from qnrch_get() and calls
 * its operations; every operation answers with JSON in a caller buffer.
 *
 * Compiles as C11 and as C++. */
#ifndef QNRCH_H
#define QNRCH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. Every operation returns 0 (or a non-negative count) on
 * success and one of the negative codes below on failure. */
enum {
  QNRCH_OK = 0,
  QNRCH_E_AUTH = -1,          /* the server refused the login */
  QNRCH_E_NOTFOUND = -2,      /* no such file or folder, or a folder */
  QNRCH_E_RATE = -3,          /* part of the interface; never returned */
  QNRCH_E_NETWORK = -4,       /* connection, time-out, transport failures */
  QNRCH_E_PROTOCOL = -5,      /* unexpected replies, bad listings, no memory */
  QNRCH_E_NOTSUPPORTED = -6,  /* download, writing, missing features */
  QNRCH_E_REFUSED_WRITE = -7, /* a command outside the read-only table */
  QNRCH_E_CONFIG = -8,        /* bad settings, paths, limits, transports */
  QNRCH_E_BUFFER = -9         /* output buffer missing or too small */
};

/* The host's I/O record (declared in lumetra-io.h); this handler never
 * reads it, so every operation accepts NULL. */
typedef struct lumetra_io lumetra_io;

/* The content-handler record. One constant instance, shared by all callers
 * and never modified.
 *
 * Every operation takes the source's settings as a NUL-terminated JSON text
 * and writes its answer, NUL-terminated, into out (cap bytes):
 *  - success: the result JSON and 0; when it does not fit (or out is NULL),
 *    an empty text in out, QNRCH_E_BUFFER, and the whole result available
 *    through qnftpc_result_json() on the same thread;
 *  - failure: {"error":"..."} and the negative code; when that does not fit,
 *    an empty text and still the operation's own code.
 * Error messages never contain the source password and are valid UTF-8. */
typedef struct qnrch_handler {
  const char *runtime_type; /* "FTP" */
  uint32_t caps;            /* 35 */
  int (*validate)(const lumetra_io *io, const char *settings_json, char *out,
                  int32_t cap);
  int (*list)(const lumetra_io *io, const char *settings_json,
              const char *folder_id, char *out, int32_t cap);
  int (*stream_url)(const lumetra_io *io, const char *settings_json,
                    const char *entry_json, char *out, int32_t cap);
  int (*download)(const lumetra_io *io, const char *settings_json,
                  const char *config_json, char *out, int32_t cap);
} qnrch_handler;

/* qnrch_get returns the library's constant handler record: the same
 * pointer on every call, valid for the library's lifetime. Thread-safe. */
#if defined(__cplusplus)
const qnrch_handler *qnrch_get(void) noexcept;
#else
const qnrch_handler *qnrch_get(void);
#endif

#ifdef __cplusplus
}
#endif

#endif /* QNRCH_H */
