// settings_fuzz.cc: the settings JSON, the entry JSON of the stream-URL
// operation and folder identifiers, through the handler frame. Every
// connection goes to the simulated server, so nothing leaves the process.
// Input: settings text, then optionally a zero byte and the entry JSON, then
// optionally a zero byte and a folder identifier to list.
#include "fuzz_check.h"

namespace {

// The settings' password as the settings parser reads it (an exact key
// first, else the first key equal ignoring ASCII case), or "" when none.
std::string password_of(std::string_view text) {
  std::string pass;
  yyjson_doc *d = yyjson_read(text.data(), text.size(), 0);
  yyjson_val *o = yyjson_doc_get_root(d);
  if (yyjson_is_obj(o)) {
    yyjson_val *v = yyjson_obj_get(o, "Password");
    if (!v) {
      size_t i, n;
      yyjson_val *k, *val;
      yyjson_obj_foreach(o, i, n, k, val) {
        if (qnftpc_casecmp(yyjson_get_str(k), "Password") == 0) {
          v = val;
          break;
        }
      }
    }
    if (yyjson_is_str(v))
      pass = yyjson_get_str(v);
    else if (yyjson_is_int(v))
      pass = std::to_string(yyjson_get_sint(v));
  }
  yyjson_doc_free(d);
  return pass;
}

// The same settings with the password changed (empty when the settings
// are not an object with a text or number password), to tell a leaked
// password from one that happens to spell a part of a fixed message.
std::string with_other_password(const std::string &text,
                                const std::string &pass) {
  std::string out;
  yyjson_doc *d = yyjson_read(text.data(), text.size(), 0);
  yyjson_mut_doc *m = d ? yyjson_doc_mut_copy(d, nullptr) : nullptr;
  yyjson_mut_val *o = m ? yyjson_mut_doc_get_root(m) : nullptr;
  if (yyjson_mut_is_obj(o)) {
    yyjson_mut_val *v = yyjson_mut_obj_get(o, "Password");
    if (!v) {
      yyjson_mut_obj_iter it = yyjson_mut_obj_iter_with(o);
      while (yyjson_mut_val *k = yyjson_mut_obj_iter_next(&it)) {
        if (qnftpc_casecmp(yyjson_mut_get_str(k), "Password") == 0) {
          v = yyjson_mut_obj_iter_get_val(k);
          break;
        }
      }
    }
    const char *other =
        pass.find("Zz9") == pass.npos ? "Zz9Zz9Zz9" : "Yy8Yy8Yy8";
    if (v && (yyjson_mut_is_str(v) || yyjson_mut_is_int(v))) {
      yyjson_mut_set_str(v, other);
      size_t n = 0;
      if (char *w = yyjson_mut_write(m, 0, &n)) {
        out.assign(w, n);
        free(w);
      }
    }
  }
  yyjson_mut_doc_free(m);
  yyjson_doc_free(d);
  return out;
}

size_t count(std::string_view s, std::string_view k) {
  size_t c = 0;
  for (size_t i = s.find(k); i != s.npos; i = s.find(k, i + 1)) ++c;
  return c;
}

// A message may quote the ServerPort text (at most 32 bytes of it) and
// nothing else from the settings; a password written into ServerPort too
// shows there by design.
// Only published messages must be whole UTF-8: "%.32s" may cut a character
// of the ServerPort text, and publishing repairs it. again gives the message
// of the same call with another password: a password that spells part of
// the fixed text shows there as often.
template <class F>
void check_message(std::string_view msg, const std::string &pass,
                   bool published, F again) {
  fuzz::require(!published || fuzz::utf8(msg), "message is not UTF-8", msg);
  if (msg.substr(0, 12) == "ServerPort \"" || !fuzz::leaks(msg, pass)) return;
  std::string m(msg);
  std::string other = again();
  fuzz::require(count(m, pass) <= count(other, pass),
                "message carries the password", m);
}

void check_cfg(const std::string &text, const std::string &pass) {
  qnftpc::cfg_guard c;
  char msg[512] = "";
  int rc = qnftpc_cfg_parse(text.c_str(), c.get(), msg, sizeof msg);
  if (rc != 0) {
    fuzz::require(rc == QNRCH_E_CONFIG,
                  "settings failure is not a config error", msg);
    fuzz::require(msg[0] != '\0', "settings failure without a message");
    check_message(msg, pass, false, [&] {
      qnftpc::cfg_guard c2;
      char m2[512] = "";
      qnftpc_cfg_parse(with_other_password(text, pass).c_str(), c2.get(), m2,
                       sizeof m2);
      return std::string(m2);
    });
    return;
  }
  const qnftpc_cfg &g = *c.get();
  fuzz::require(g.host && g.host[0], "empty host", text);
  fuzz::require(g.port >= 1 && g.port <= 65534, "port outside 1..65534", text);
  fuzz::require(g.user && g.user[0] && g.pass, "credentials", text);
  fuzz::require(!strpbrk(g.user, "\r\n") && !strpbrk(g.pass, "\r\n"),
                "CR or LF in the credentials", text);
  fuzz::require(g.root && fuzz::normal_path(g.root), "root is not normalised",
                g.root ? g.root : "");
  fuzz::require(g.id == nullptr || g.id[0], "empty ID kept", text);
  fuzz::require(g.tls == 0 || g.tls == 1, "tls flag", text);
  fuzz::require(pass == g.pass || strcmp(g.pass, "guestuser@") == 0,
                "password read differently", text);
}

// An answer in the caller's buffer: empty, or JSON.
template <class F>
void check_answer(int rc, const char *out, const std::string &pass, F again) {
  // Copies first: again() makes a call of its own.
  std::string err = qnftpc_last_error();
  std::string result = qnftpc_result_json();
  check_message(err, pass, true, again);
  if (*out) fuzz::require_json(out, "answer is not JSON");
  if (rc == 0) fuzz::require(result == out && *out, "success without its JSON");
  if (rc == QNRCH_E_BUFFER) {
    fuzz::require(*out == '\0', "a too-small buffer kept text");
    fuzz::require_json(result, "kept result is not JSON");
  }
  if (rc < 0 && rc != QNRCH_E_BUFFER)
    fuzz::require(!err.empty(), "failure without a message");
}

void stream_url(const std::string &settings, const std::string &entry,
                const std::string &pass) {
  static char out[8192];
  for (int32_t cap : {int32_t(sizeof out), 40}) {
    out[0] = '\0';
    int rc = qnftpc_stream_url(settings.c_str(), entry.c_str(), out, cap);
    check_answer(rc, out, pass, [&] {
      static char o2[8192];
      qnftpc_stream_url(with_other_password(settings, pass).c_str(),
                        entry.c_str(), o2, cap);
      return std::string(qnftpc_last_error());
    });
    if (rc != 0) continue;
    yyjson_doc *d = fuzz::json(out, "stream URL answer");
    yyjson_val *o = yyjson_doc_get_root(d);
    const char *url = yyjson_get_str(yyjson_obj_get(o, "url"));
    yyjson_val *size = yyjson_obj_get(o, "size");
    fuzz::require(url && strncmp(url, "ftp://", 6) == 0, "URL scheme", out);
    const char *path = strchr(url + 6, '/');
    fuzz::require(
        path && strncmp(path, "/%2F", 4) == 0 && !strpbrk(path, " \"\r\n"),
        "URL path", url);
    fuzz::require(yyjson_is_int(size) && yyjson_get_sint(size) >= 0, "URL size",
                  out);
    // The user part is percent-encoded, so ":password@" cannot occur unless
    // the password went into the URL.
    fuzz::require(pass.size() < 3 || !strstr(url, (":" + pass + "@").c_str()),
                  "password in the URL", url);
    yyjson_doc_free(d);
  }
}

void list(const std::string &settings, const std::string &folder,
          const std::string &pass) {
  static char out[65536];
  out[0] = '\0';
  int rc = qnftpc_list_json(settings.c_str(), folder.c_str(), out, sizeof out);
  check_answer(rc, out, pass, [&] {
    static char o2[65536];
    qnftpc_list_json(with_other_password(settings, pass).c_str(),
                     folder.c_str(), o2, sizeof o2);
    return std::string(qnftpc_last_error());
  });
  if (rc != 0) return;
  yyjson_doc *d = fuzz::json(out, "list answer");
  yyjson_val *items = yyjson_obj_get(yyjson_doc_get_root(d), "items");
  fuzz::require(yyjson_is_arr(items), "list answer without items", out);
  size_t i, n;
  yyjson_val *it;
  yyjson_arr_foreach(items, i, n, it) {
    const char *path = yyjson_get_str(yyjson_obj_get(it, "path"));
    const char *name = yyjson_get_str(yyjson_obj_get(it, "name"));
    fuzz::require(path && path[0] == '/' && name && name[0] != '.',
                  "listed item", out);
  }
  yyjson_doc_free(d);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qnftpc_use_fake();
  qnftpc_fake_set("anonymous", "1");
  qnftpc_fake_set("user", "bob");
  qnftpc_fake_set("pass", "*");
  qnftpc_fake_add("/pub/a b.mp3", 0, 1234, 1700000000, nullptr);
  qnftpc_fake_add("/pub/\xC4\xE3.mp3", 0, 7, 1700000000, nullptr);
  qnftpc_fake_add("/pub/Music", 1, 0, 1600000000, nullptr);
  qnftpc_fake_add("/pub/.hidden", 0, 1, 0, nullptr);
  qnftpc_fake_add("/pub/ln", 2, 0, 0, "a b.mp3");
  qnftpc_fake_add("/a.txt", 0, 0, -1, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> p = fuzz::split(data, size, 3);
  const std::string &settings = p[0];
  std::string pass = password_of(settings);
  check_cfg(settings, pass);
  stream_url(settings, p.size() > 1 ? p[1] : "{\"path\":\"a b.mp3\"}", pass);
  if (p.size() > 2) list(settings, p[2], pass);
  return 0;
}
