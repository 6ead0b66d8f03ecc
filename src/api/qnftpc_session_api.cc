// qnftpc_session_api.cc: the flat session API's exports (connect, list,
// items, disconnect, session state, open, size, ranged reads, close) and
// the per-thread texts they leave. The engine does the work; this checks
// the arguments and publishes what it hands back.
#include <stdlib.h>
#include <string.h>

#include "api/qnftpc_api.h"

namespace {

// Every message buffer of these calls; a read's may carry the count of
// retries after the engine's own 512 bytes.
constexpr size_t k_msg = 512;
constexpr size_t k_read_msg = 600;

// The calling thread's last listing and session text, replaced by the
// thread's next call. Plain pointers: texts_end frees them when the thread
// ends (qnftpc::thread_owns).
// A listing's items are one text, each ending in a zero byte; t_items
// points at each, so the first one is where the text starts. (No thread
// local of its own for the text: the library's thread-local block stays
// as small as it was, for hosts that load the library late.)
thread_local const char **t_items;
thread_local int32_t t_nitems;
thread_local char *t_session;

void texts_end();
constinit qnftpc::thread_hook g_texts_hook = {texts_end};

void items_clear() {
  qnftpc::thread_owns(&g_texts_hook);
  if (t_nitems > 0) free(const_cast<char *>(t_items[0]));  // the text
  free(t_items);
  t_items = nullptr;
  t_nitems = 0;
}

void texts_end() {
  items_clear();
  free(t_session);
  t_session = nullptr;
}

// Makes a listing's count items, written into text by w, the thread's
// items, and returns their count. The caller has cleared the items; on
// failure it clears them again.
int keep_items(qnftpc_items *w, qnftpc_buf *text, size_t count, char *msg,
               size_t mn) {
  qnftpc::thread_owns(&g_texts_hook);
  t_items =
      static_cast<const char **>(calloc(count ? count : 1, sizeof(char *)));
  if (!t_items) {
    qnftpc::say(msg, mn, "out of memory");
    return QNRCH_E_PROTOCOL;
  }
  qnftpc::shrink(text);
  const size_t *at = reinterpret_cast<const size_t *>(w->starts.p);
  // The first item starts the text (at[0] is 0), so t_items[0] owns it;
  // without items the text goes with its guard.
  const char *all = nullptr;
  if (count > 0) {
    all = text->p;
    *text = {};
  }
  for (size_t i = 0; i < count; i++) t_items[i] = all + at[i];
  t_nitems = int32_t(count);
  return t_nitems;
}

// A host name goes to the transport unchanged (IPv6 without brackets), so
// refuse only what could never be one: blanks and line ends would corrupt
// the trace and messages, "/" and "@" mean a URL was passed by mistake.
bool host_ok(const char *host) {
  return host && *host && !strpbrk(host, " \t\r\n/@");
}

bool no_line_end(const char *s) { return !s || !strpbrk(s, "\r\n"); }

}  // namespace

extern "C" QNFTPC_API int qnftpc_connect(const char *host, int32_t port,
                                         const char *user, const char *pass,
                                         int32_t tls) noexcept {
  if (!host_ok(host) || port < 1 || port > 65535 || !no_line_end(user) ||
      !no_line_end(pass)) {
    qnftpc_publish(QNFTPC_E_ARG, "qnftpc_connect: bad host, port or credential",
                   "");
    return QNFTPC_E_ARG;
  }
  if (!user || !*user) {
    user = "anonymous";
    if (!pass || !*pass) pass = "guestuser@";
  } else if (!pass) {
    pass = "";
  }
  char msg[k_msg] = "";
  int rc =
      qnftpc::connect_current(host, port, user, pass, tls, msg, sizeof msg);
  qnftpc_publish(rc, msg, "");
  return rc;
}

extern "C" QNFTPC_API int qnftpc_list(const char *path) noexcept {
  items_clear();  // a failing call leaves no items behind
  char msg[k_msg] = "";
  qnftpc::buf_guard text;
  qnftpc::items_guard w;
  int rc = qnftpc::list_current(path, &w.w, text.get(), msg, sizeof msg);
  if (rc >= 0) rc = keep_items(&w.w, text.get(), size_t(rc), msg, sizeof msg);
  if (rc < 0) items_clear();
  qnftpc_publish(rc < 0 ? rc : 0, msg, "");
  return rc;
}

extern "C" QNFTPC_API const char *qnftpc_item_json(int32_t i) noexcept {
  qnftpc::thread_owns(&g_texts_hook);
  if (i < 0 || i >= t_nitems) return nullptr;
  return t_items[i];
}

extern "C" QNFTPC_API void qnftpc_disconnect(void) noexcept {
  qnftpc::disconnect_current();
  items_clear();
}

extern "C" QNFTPC_API const char *qnftpc_session_json(void) noexcept {
  qnftpc::buf_guard b;
  int rc = qnftpc::current_json(b.get());
  qnftpc::thread_owns(&g_texts_hook);
  free(t_session);
  t_session = rc == 0 ? b.release() : nullptr;
  return t_session ? t_session : "{}";
}

extern "C" QNFTPC_API int qnftpc_open(const char *path) noexcept {
  char msg[k_msg] = "";
  int rc = qnftpc::open_file(path, msg, sizeof msg);
  qnftpc_publish(rc < 0 ? rc : 0, msg, "");
  return rc;
}

extern "C" QNFTPC_API int64_t qnftpc_size(int h) noexcept {
  return qnftpc::file_size(h);
}

extern "C" QNFTPC_API int qnftpc_read_at(int h, int64_t off, void *buf,
                                         int32_t len) noexcept {
  if (off < 0 || !buf || len < 0) {
    qnftpc_publish(QNFTPC_E_ARG,
                   "qnftpc_read_at: NULL buffer or negative length / offset",
                   "");
    return QNFTPC_E_ARG;
  }
  char msg[k_read_msg] = "";
  int n = qnftpc::read_file(h, off, buf, len, msg, sizeof msg);
  // Bytes delivered win over a later error.
  qnftpc_publish(n < 0 ? n : 0, n < 0 ? msg : nullptr, "");
  return n;
}

extern "C" QNFTPC_API void qnftpc_close(int h) noexcept {
  qnftpc::close_file(h);
}
