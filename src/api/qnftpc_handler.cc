// qnftpc_handler.cc: the content-handler record, the answer contract (emit)
// and the per-thread strings, and the three working handler operations
// (validate, list, stream URL). The settings they parse are
// qnftpc_settings.cc's.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <yyjson.h>

#include <string_view>

#include "api/qnftpc_api.h"

namespace {

using qnftpc::buf_guard;
using qnftpc::c_ptr;
using qnftpc::cfg_guard;
using qnftpc::entries_guard;
using qnftpc::key_is;
using qnftpc::mutex_guard;
using qnftpc::str_whole;

// Every internal message buffer of the handler and the engine.
constexpr size_t k_mn = 512;
// emit works on a copy of this size, so a message is cut to 639 bytes.
constexpr size_t k_emit_copy = 640;

constexpr char k_download_refused[] =
    "FTP has no download capability (the legacy DownloadAsync returned null)";
constexpr char k_empty_root[] =
    "connected and logged in, but Path lists no entries (legacy rule: an "
    "empty folder does not validate)";
constexpr char k_bad_entry[] = "entry_json is not an item with a \"path\"";
constexpr char k_entry_folder[] =
    "entry is a folder: a folder has no stream URL";
constexpr char k_oom[] = "out of memory";
constexpr char k_too_small[] = "output buffer too small";

// Per-thread answers, replaced by the next publishing call. Plain pointers:
// what they own is freed when the thread ends (texts_end, through
// qnftpc::thread_owns), not by a C++ thread_local destructor.
constinit thread_local char *t_result = nullptr;
constinit thread_local char *t_error = nullptr;

void texts_end() {
  free(t_result);
  t_result = nullptr;
  free(t_error);
  t_error = nullptr;
}
constinit qnftpc::thread_hook g_texts_hook = {texts_end};

struct doc_deleter {
  void operator()(yyjson_doc *d) const { yyjson_doc_free(d); }
};
using doc_ptr = std::unique_ptr<yyjson_doc, doc_deleter>;

// ---- handler operations ----

// An operation holds its session from taking it out of the pool to the end
// of its one engine call; the engine lock only while taking and giving it
// back. Settings and JSON stay outside both.
template <class Call>
int with_session(const qnftpc_cfg *c, char *msg, size_t mn, Call call) {
  qnftpc::sess_hold s;
  int rc;
  {
    mutex_guard g(&qnftpc_engine_lock);
    rc = qnftpc::pool_take(c->host, c->port, c->user, c->pass, c->tls, &s, msg,
                           mn);
  }
  if (rc != 0) return rc;
  rc = call(s.get());
  s.release();
  return rc;
}

// What validate and list share: parse the settings, resolve the folder and
// list it. msg holds k_mn bytes. A refused settings text leaves c zeroed,
// so the caller can always emit with c: the password is scrubbed whenever
// it is known.
int folder_start(const char *settings_json, const char *folder_id,
                 qnftpc_cfg *c, c_ptr<char> *raw, char *msg) {
  int rc = qnftpc_cfg_parse(settings_json, c, msg, k_mn);
  if (rc != 0) return rc;
  char *r = nullptr;
  rc = qnftpc::resolve(c, folder_id, &r, msg);
  raw->reset(r);
  return rc;
}

int list_start(const char *settings_json, const char *folder_id, qnftpc_cfg *c,
               c_ptr<char> *raw, qnftpc_entries *es, char *msg) {
  int rc = folder_start(settings_json, folder_id, c, raw, msg);
  if (rc != 0) return rc;
  return with_session(c, msg, k_mn, [&](qnftpc_sess *s) {
    return qnftpc_eng_list(s, raw->get(), es, msg, k_mn);
  });
}

int h_validate(const lumetra_io *, const char *settings_json, char *out,
               int32_t cap) noexcept {
  char msg[k_mn] = "";
  cfg_guard cg;
  c_ptr<char> raw;
  entries_guard es;
  int rc = list_start(settings_json, "", cg.get(), &raw, es.get(), msg);
  const qnftpc_cfg *c = cg.get();
  if (rc != 0) return qnftpc::emit(rc, msg, nullptr, out, cap, c);
  // Hidden entries count here: a root holding only ".profile" is a root.
  if (es.get()->n == 0)
    return qnftpc::emit(QNRCH_E_NOTFOUND, k_empty_root, nullptr, out, cap, c);

  buf_guard b;
  bool ok = qnftpc_buf_adds(b.get(), "{\"RuntimeType\":\"FTP\"") == 0;
  if (ok && !c->id) {
    char guid[37];
    qnftpc_guid(guid);
    ok = qnftpc_buf_addf(b.get(), ",\"ID\":\"%s\"", guid) == 0;
  }
  ok = ok && qnftpc_buf_adds(b.get(), "}") == 0;
  if (!ok) return qnftpc::emit(QNRCH_E_PROTOCOL, k_oom, nullptr, out, cap, c);
  return qnftpc::emit(0, nullptr, b.c_str(), out, cap, c);
}

// The items are written into the answer while the listing arrives.
int h_list(const lumetra_io *, const char *settings_json, const char *folder_id,
           char *out, int32_t cap) noexcept {
  char msg[k_mn] = "";
  cfg_guard cg;
  c_ptr<char> raw;
  int rc = folder_start(settings_json, folder_id, cg.get(), &raw, msg);
  const qnftpc_cfg *c = cg.get();
  if (rc != 0) return qnftpc::emit(rc, msg, nullptr, out, cap, c);
  buf_guard b;
  qnftpc::items_guard w;
  if (qnftpc_buf_adds(b.get(), "{\"items\":[") != 0 ||
      qnftpc_items_begin(&w.w, b.get(), raw.get(), c->host, c->port, 0, 0, 0) !=
          0)
    return qnftpc::emit(QNRCH_E_PROTOCOL, k_oom, nullptr, out, cap, c);
  rc = with_session(c, msg, k_mn, [&](qnftpc_sess *s) {
    return qnftpc_eng_list_items(s, raw.get(), &w.w, msg, k_mn);
  });
  if (rc != 0) return qnftpc::emit(rc, msg, nullptr, out, cap, c);
  if (qnftpc_buf_adds(b.get(), "]}") != 0)
    return qnftpc::emit(QNRCH_E_PROTOCOL, k_oom, nullptr, out, cap, c);
  return qnftpc::emit_text(b.get(), out, cap);
}

int bad_entry(char *msg, size_t mn) {
  qnftpc::say(msg, mn, "%s", k_bad_entry);
  return QNRCH_E_CONFIG;
}

// Takes the "path" of an item object of an earlier listing. 0, or
// QNRCH_E_CONFIG / QNRCH_E_NOTFOUND with the message in msg.
int entry_path(const char *entry_json, char **path, char *msg, size_t mn) {
  *path = nullptr;
  if (!entry_json) return bad_entry(msg, mn);
  doc_ptr doc(yyjson_read(entry_json, strlen(entry_json), 0));
  yyjson_val *root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
  if (!yyjson_is_obj(root) || yyjson_obj_size(root) == 0)
    return bad_entry(msg, mn);
  yyjson_val *p = nullptr;
  bool folder = false;
  yyjson_obj_iter it = yyjson_obj_iter_with(root);
  yyjson_val *key;
  while ((key = yyjson_obj_iter_next(&it)) != nullptr) {
    yyjson_val *v = yyjson_obj_iter_get_val(key);
    if (!p && key_is(key, "path", false)) p = v;
    if (key_is(key, "folder", false) && yyjson_is_true(v)) folder = true;
  }
  if (!yyjson_is_str(p) || yyjson_get_len(p) == 0 || !str_whole(p))
    return bad_entry(msg, mn);
  if (folder) {
    snprintf(msg, mn, "%s", k_entry_folder);
    return QNRCH_E_NOTFOUND;
  }
  *path = qnftpc_strdup(yyjson_get_str(p));
  if (!*path) {
    snprintf(msg, mn, "%s", k_oom);
    return QNRCH_E_PROTOCOL;
  }
  return 0;
}

// "ftp://[user@]host:port/%2F..." for the player; never the password.
int stream_url(const qnftpc_cfg *c, const char *raw, qnftpc_buf *b) {
  if (qnftpc_buf_adds(b, "ftp://") != 0) return -1;
  if (!c->user) return -1;  // a parsed record always has one
  if (strcmp(c->user, "anonymous") != 0) {
    c_ptr<char> user(lumetra_percent_encode(c->user));
    if (!user || qnftpc_buf_adds(b, user.get()) != 0 ||
        qnftpc_buf_adds(b, "@") != 0)
      return -1;
  }
  // An IPv6 address needs its brackets back; the port is always written.
  int rc = strchr(c->host, ':')
               ? qnftpc_buf_addf(b, "[%s]:%d", c->host, int(c->port))
               : qnftpc_buf_addf(b, "%s:%d", c->host, int(c->port));
  if (rc != 0) return -1;
  return qnftpc_url_path(b, raw);
}

int h_stream_url(const lumetra_io *, const char *settings_json,
                 const char *entry_json, char *out, int32_t cap) noexcept {
  char msg[k_mn] = "";
  cfg_guard cg;
  int rc = qnftpc_cfg_parse(settings_json, cg.get(), msg, sizeof msg);
  if (rc != 0) return qnftpc::emit(rc, msg, nullptr, out, cap, nullptr);
  const qnftpc_cfg *c = cg.get();

  char *p = nullptr;
  rc = entry_path(entry_json, &p, msg, sizeof msg);
  c_ptr<char> path(p);
  if (rc != 0) return qnftpc::emit(rc, msg, nullptr, out, cap, c);
  char *r = nullptr;
  rc = qnftpc::resolve(c, path.get(), &r, msg);
  c_ptr<char> raw(r);
  if (rc != 0) return qnftpc::emit(rc, msg, nullptr, out, cap, c);

  int64_t size = -1;
  rc = with_session(c, msg, sizeof msg, [&](qnftpc_sess *s) {
    return qnftpc_eng_size(s, raw.get(), &size, msg, sizeof msg);
  });
  if (rc != 0) return qnftpc::emit(rc, msg, nullptr, out, cap, c);

  buf_guard url;
  buf_guard b;
  bool ok =
      stream_url(c, raw.get(), url.get()) == 0 &&
      qnftpc_buf_adds(b.get(), "{\"url\":") == 0 &&
      qnftpc_buf_json_str(b.get(), url.c_str()) == 0 &&
      qnftpc_buf_addf(b.get(), ",\"size\":%lld,\"range\":\"rest\"",
                      (long long)size) == 0 &&
      // A player opening the URL with its own FTP stack must use
      // explicit TLS too: the URL is plain ftp:// either way.
      qnftpc_buf_adds(b.get(), c->tls ? ",\"tls\":\"explicit\"}" : "}") == 0;
  if (!ok) return qnftpc::emit(QNRCH_E_PROTOCOL, k_oom, nullptr, out, cap, c);
  return qnftpc::emit(0, nullptr, b.c_str(), out, cap, c);
}

int h_download(const lumetra_io *, const char *, const char *, char *out,
               int32_t cap) noexcept {
  return qnftpc::emit(QNRCH_E_NOTSUPPORTED, k_download_refused, nullptr, out,
                      cap, nullptr);
}

}  // namespace

// ---- the handler record ----

extern const qnrch_handler k_handler = {
    "FTP",
    35,  // bits 0, 1 and 5 of the host's capability word
    h_validate, h_list, h_stream_url, h_download,
};

static_assert(offsetof(qnrch_handler, runtime_type) == 0);
static_assert(offsetof(qnrch_handler, caps) == sizeof(void *));
static_assert(offsetof(qnrch_handler, validate) == 2 * sizeof(void *));
static_assert(offsetof(qnrch_handler, download) == 5 * sizeof(void *));

extern "C" QNFTPC_API const qnrch_handler *qnrch_get(void) noexcept {
  return &k_handler;
}

// ---- per-thread strings and the answer contract ----

void qnftpc_publish(int rc, const char *err, const char *json) {
  // Copied before anything is freed: json may be the thread's current text.
  qnftpc_publish_text(rc, err, qnftpc_strdup(json ? json : ""));
}

void qnftpc_publish_text(int rc, const char *err, char *json) {
  qnftpc::thread_owns(&g_texts_hook);
  // Copy before freeing: err may be the thread's current text.
  char *e = qnftpc_strdup(rc != 0 && err ? err : "");
  free(t_error);
  t_error = e;
  qnftpc_utf8_fix(t_error);
  free(t_result);
  t_result = json;
}

const char *qnftpc_thread_result(void) {
  qnftpc::thread_owns(&g_texts_hook);
  return t_result ? t_result : "";
}
const char *qnftpc_thread_error(void) {
  qnftpc::thread_owns(&g_texts_hook);
  return t_error ? t_error : "";
}

void qnftpc_clear_error(void) {
  qnftpc::thread_owns(&g_texts_hook);
  char *e = qnftpc_strdup("");
  free(t_error);
  t_error = e;
}

namespace qnftpc {

int emit(int rc, const char *msg, const char *json, char *out, int32_t cap,
         const qnftpc_cfg *c) {
  char copy[k_emit_copy];
  size_t n = msg ? strnlen(msg, sizeof copy - 1) : 0;
  if (n) memcpy(copy, msg, n);
  copy[n] = '\0';
  if (c && c->pass) qnftpc_scrub(copy, c->pass);
  qnftpc_utf8_fix(copy);
  bool has_buf = out && cap > 0;

  if (rc != 0) {
    buf_guard b;
    bool ok = qnftpc_buf_adds(b.get(), "{\"error\":") == 0 &&
              qnftpc_buf_json_str(b.get(), copy) == 0 &&
              qnftpc_buf_adds(b.get(), "}") == 0;
    if (has_buf) {
      if (ok && b.get()->n < size_t(cap))
        memcpy(out, b.get()->p, b.get()->n + 1);
      else
        out[0] = '\0';
    }
    qnftpc_publish(rc, copy, nullptr);
    return rc;  // never turned into QNRCH_E_BUFFER: the caller needs why
  }

  if (!json) json = "";
  size_t len = strlen(json);
  if (has_buf && len < size_t(cap)) {
    memcpy(out, json, len + 1);
    qnftpc_publish(0, nullptr, json);
    return 0;
  }
  if (has_buf) out[0] = '\0';
  qnftpc_publish(QNRCH_E_BUFFER, k_too_small, json);
  return QNRCH_E_BUFFER;
}

int emit_text(qnftpc_buf *json, char *out, int32_t cap) {
  if (!json->p && qnftpc_buf_add(json, "", 0) != 0)
    return emit(QNRCH_E_PROTOCOL, k_oom, nullptr, out, cap, nullptr);
  const size_t len = json->n;
  int rc = 0;
  if (out && cap > 0 && len < size_t(cap)) {
    memcpy(out, json->p, len + 1);
  } else {
    if (out && cap > 0) out[0] = '\0';
    rc = QNRCH_E_BUFFER;
  }
  // The text becomes the thread's result as it is, without a copy.
  shrink(json);
  qnftpc_buf text = *json;
  *json = {};
  qnftpc_publish_text(rc, rc ? k_too_small : nullptr, text.p);
  return rc;
}

}  // namespace qnftpc
