// qnftpc_exports.cc: the constant exports, the per-thread string getters,
// the flat wrappers of the handler operations, putting the simulated server
// behind the engine and resetting it, and the diagnostics that answer
// without a server.
#include <string.h>

#include "api/qnftpc_api.h"

namespace {

using qnftpc::buf_guard;
using qnftpc::c_ptr;

constexpr char k_oom[] = "out of memory";
constexpr char k_too_small[] = "output buffer too small";

bool has_buf(const char *out, int32_t cap) { return out && cap > 0; }

bool fits(size_t len, int32_t cap) { return len < size_t(cap); }

// The probe rule: a caller without a buffer gets 0 for a success and reads
// the answer from qnftpc_result_json(), where emit left it.
template <class Op>
int probe(char *out, int32_t cap, Op op) {
  if (has_buf(out, cap)) return op(out, cap);
  int rc = op(nullptr, 0);
  if (rc != QNRCH_E_BUFFER) return rc;
  if (*qnftpc_thread_result()) {
    qnftpc_clear_error();
    return 0;
  }
  return QNRCH_E_BUFFER;
}

int failed(int rc, const char *err) {
  qnftpc_publish(rc, err, nullptr);
  return rc;
}

}  // namespace

// ---- constants and per-thread strings ----

extern "C" QNFTPC_API const char *qnftpc_version(void) noexcept {
  return "1.0.0";
}

extern "C" QNFTPC_API const char *qnftpc_runtime_type(void) noexcept {
  return k_handler.runtime_type;
}

extern "C" QNFTPC_API uint32_t qnftpc_caps(void) noexcept {
  return k_handler.caps;
}

extern "C" QNFTPC_API const char *qnftpc_result_json(void) noexcept {
  return qnftpc_thread_result();
}

extern "C" QNFTPC_API const char *qnftpc_last_error(void) noexcept {
  return qnftpc_thread_error();
}

// ---- handler operations without the host record ----

extern "C" QNFTPC_API int qnftpc_validate(const char *settings_json,
                                          char *out_json,
                                          int32_t cap) noexcept {
  return probe(out_json, cap, [&](char *o, int32_t n) {
    return k_handler.validate(nullptr, settings_json, o, n);
  });
}

extern "C" QNFTPC_API int qnftpc_list_json(const char *settings_json,
                                           const char *folder_id,
                                           char *out_json,
                                           int32_t cap) noexcept {
  return probe(out_json, cap, [&](char *o, int32_t n) {
    return k_handler.list(nullptr, settings_json, folder_id, o, n);
  });
}

extern "C" QNFTPC_API int qnftpc_stream_url(const char *settings_json,
                                            const char *entry_json,
                                            char *out_json,
                                            int32_t cap) noexcept {
  return probe(out_json, cap, [&](char *o, int32_t n) {
    return k_handler.stream_url(nullptr, settings_json, entry_json, o, n);
  });
}

extern "C" QNFTPC_API int qnftpc_download(const char *settings_json,
                                          const char *config_json,
                                          char *out_json,
                                          int32_t cap) noexcept {
  return probe(out_json, cap, [&](char *o, int32_t n) {
    return k_handler.download(nullptr, settings_json, config_json, o, n);
  });
}

// ---- the simulated server behind the engine ----

extern "C" QNFTPC_API int qnftpc_use_fake(void) noexcept {
  qnftpc::switch_transport(qnftpc_fake_transport());
  return 0;
}

extern "C" QNFTPC_API void qnftpc_fake_reset(void) noexcept {
  {
    // Let go of before the server's lock is taken, which is innermost (the
    // lock rules at the top of qnftpc_pool.cc).
    qnftpc::mutex_guard e(&qnftpc_engine_lock);
    if (qnftpc_transport_current() == qnftpc_fake_transport())
      qnftpc_pool_clear();
  }
  qnftpc_fake_clear();
}

// ---- diagnostics ----
// No lock and no network: each call only replaces the thread's strings.

extern "C" QNFTPC_API int qnftpc_allow_writes(int enable) noexcept {
  if (enable != 0)
    return failed(QNRCH_E_NOTSUPPORTED,
                  "FTP is read-only: the engine has no write operation");
  qnftpc_publish(0, nullptr, nullptr);
  return 0;
}

extern "C" QNFTPC_API int qnftpc_parse_list_line(const char *line,
                                                 int dialect_hint) noexcept {
  if (!line) return failed(QNFTPC_E_ARG, "line is NULL");
  qnftpc_entry e = {};
  int dialect = 0;
  int kind = qnftpc_parse_line(line, strlen(line), dialect_hint, qnftpc_now(),
                               &e, &dialect);
  if (kind < 0) {
    qnftpc_entry_free(&e);
    return failed(QNRCH_E_PROTOCOL, "no listing dialect accepts this line");
  }
  if (kind == 3) {
    qnftpc_entry_free(&e);
    qnftpc_publish(0, nullptr, "{\"skip\":true}");
    return 3;
  }
  buf_guard b;
  int rc = qnftpc_entry_json(b.get(), &e, nullptr, "", 0);
  qnftpc_entry_free(&e);
  // The object's closing "}" makes way for the dialect.
  if (rc != 0 || b.get()->n == 0) return failed(QNRCH_E_PROTOCOL, k_oom);
  b.get()->p[--b.get()->n] = '\0';
  if (qnftpc_buf_addf(b.get(), ",\"dialect\":\"%s\"}",
                      qnftpc_dialect_name(dialect)) != 0)
    return failed(QNRCH_E_PROTOCOL, k_oom);
  qnftpc_publish(0, nullptr, b.c_str());
  return kind;
}

extern "C" QNFTPC_API int qnftpc_parse_listing(const char *body,
                                               int dialect_hint, char *out,
                                               int32_t cap) noexcept {
  if (!body) return failed(QNFTPC_E_ARG, "body is NULL");
  // Items (hidden ones marked, paths from the root, no server in the ids)
  // are written as the body is parsed; the dialect and count that head
  // them are known only at its end.
  buf_guard items;
  qnftpc::items_guard w;
  if (qnftpc_items_begin(&w.w, items.get(), "/", "", 0, 1, 0, 0) != 0)
    return failed(QNRCH_E_PROTOCOL, k_oom);
  qnftpc_entries counts = {};
  qnftpc_body_parser bp = {};
  qnftpc_body_begin(&bp, dialect_hint, qnftpc_now(), &counts);
  bp.items = &w.w;
  char msg[256] = "";
  int rc = QNRCH_E_PROTOCOL;
  if (qnftpc_body_feed(&bp, body, strlen(body)) == 0)
    rc = qnftpc_body_end(&bp, msg, sizeof msg);
  else
    snprintf(msg, sizeof msg, "%s", k_oom);
  qnftpc_body_free(&bp);
  if (rc != 0) return failed(rc, msg);
  buf_guard b;
  if (qnftpc_items_end(&w.w) != 0 ||
      qnftpc_buf_addf(
          b.get(), "{\"dialect\":\"%s\",\"rejected\":%d,\"items\":[",
          qnftpc_dialect_name(counts.dialect), int(counts.rejected)) != 0 ||
      qnftpc_buf_add(b.get(), items.get()->p, items.get()->n) != 0 ||
      qnftpc_buf_adds(b.get(), "]}") != 0)
    return failed(QNRCH_E_PROTOCOL, k_oom);
  // Unlike the two exports below, a listing that does not fit stays in the
  // result text, so a caller can read it without parsing again.
  if (has_buf(out, cap)) {
    if (!fits(b.get()->n, cap)) {
      out[0] = '\0';
      qnftpc_publish(QNRCH_E_BUFFER, k_too_small, b.c_str());
      return QNRCH_E_BUFFER;
    }
    memcpy(out, b.c_str(), b.get()->n + 1);
  }
  qnftpc_publish(0, nullptr, b.c_str());
  return 0;
}

extern "C" QNFTPC_API int qnftpc_pasv_target(const char *reply,
                                             const char *control_ip,
                                             char *host_out,
                                             int32_t cap) noexcept {
  if (!reply) return failed(QNFTPC_E_ARG, "reply is NULL");
  char host[64] = "";
  char pasv_ip[32] = "";
  int nat = 0;
  int port;
  if (strncmp(reply, "229", 3) == 0) {
    port = qnftpc_parse_epsv(reply);
    const char *ctl = control_ip ? control_ip : "";
    size_t n = strnlen(ctl, sizeof host - 1);
    memcpy(host, ctl, n);
    host[n] = '\0';
  } else {
    port = qnftpc_parse_pasv(reply, control_ip, host, sizeof host, &nat,
                             pasv_ip, sizeof pasv_ip);
  }
  if (port <= 0)
    return failed(QNRCH_E_PROTOCOL, "no passive address in the reply");
  // The host may be the caller's control address, cut at 63 bytes: the
  // JSON shows it repaired, host_out gets it as it is.
  char shown[sizeof host];
  memcpy(shown, host, sizeof host);
  qnftpc_utf8_fix(shown);
  buf_guard b;
  bool ok = qnftpc_buf_adds(b.get(), "{\"host\":") == 0 &&
            qnftpc_buf_json_str(b.get(), shown) == 0 &&
            qnftpc_buf_addf(b.get(), ",\"port\":%d,\"pasv_ip\":", port) == 0 &&
            qnftpc_buf_json_str(b.get(), pasv_ip) == 0 &&
            qnftpc_buf_addf(b.get(), ",\"nat_fixed\":%s}",
                            nat ? "true" : "false") == 0;
  if (!ok) return failed(QNRCH_E_PROTOCOL, k_oom);
  if (has_buf(host_out, cap)) {
    size_t n = strlen(host);
    if (!fits(n, cap)) {
      host_out[0] = '\0';
      return failed(QNRCH_E_BUFFER, k_too_small);
    }
    memcpy(host_out, host, n + 1);
  }
  qnftpc_publish(0, nullptr, b.c_str());
  return port;
}

extern "C" QNFTPC_API int qnftpc_decode_name(const char *raw, char *out,
                                             int32_t cap) noexcept {
  if (!raw) return failed(QNFTPC_E_ARG, "raw is NULL");
  c_ptr<char> name(qnftpc_name_display(raw, strlen(raw)));
  if (!name) return failed(QNRCH_E_PROTOCOL, k_oom);
  size_t n = strlen(name.get());
  if (has_buf(out, cap)) {
    if (!fits(n, cap)) {
      out[0] = '\0';
      return failed(QNRCH_E_BUFFER, k_too_small);
    }
    memcpy(out, name.get(), n + 1);
  }
  qnftpc_publish(0, nullptr, name.get());
  return int(n);
}
