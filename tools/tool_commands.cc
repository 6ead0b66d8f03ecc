// tool_commands.cc: the commands other than get and cat, and what a
// "not found" answer means.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/qnftpc_base.h"
#include "tool.h"

namespace tool {

namespace {

// A host hands a buffer of its own. When the answer does not fit, the
// library keeps it in the thread's result text; a tool can just read it.
template <class Op>
int call_handler(Op op, std::string *json) {
  // A 64 KiB buffer takes the usual answer; a longer one still succeeds through the branch on
  // QNRCH_E_BUFFER below, so callers never see a difference.
  std::vector<char> out(65536);
  int rc = op(out.data(), int32_t(out.size()));
  // The kept text must be non-empty for this to count as success; otherwise the code falls through
  // and is reported like other errors.
  if (rc == QNRCH_E_BUFFER && *L.result_json()) {
    *json = L.result_json();
    return 0;
  }
  // On failure json receives the message instead of an answer, which is why callers can throw
  // failure{exit_for(rc), j} with the same string.
  if (rc != 0) {
    *json = lib_message(rc, out.data());
    return rc;
  }
  *json = out.data();
  return 0;
}

// folder may be null: cmd_ls without an argument and cmd_validate pass it so, and treat the result
// as the listing of the source's root.
int list_folder(const source &s, const char *folder, std::string *json) {
  return call_handler(
      [&](char *out, int32_t cap) {
        return L.h->list(nullptr, s.settings.c_str(), folder, out, cap);
      },
      json);
}

// Gives "/Music" for "/Music/a.flac", and "/" both for "/Music" and for a name without a slash. A
// trailing slash must be trimmed first, since "/Music/" would give "/Music", the folder itself.
std::string parent_of(const std::string &p) {
  size_t slash = p.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return p.substr(0, slash);
}

// Drops all trailing slashes but keeps a lone "/", so the root stays a valid path; "/Music//"
// becomes "/Music". An empty string stays empty.
std::string trimmed(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// What the parent folder's listing says about path: "file", "folder",
// "link" (one whose target cannot be reached), "" when it is not listed,
// or "no parent" when the parent cannot be listed either.
std::string kind_in_parent(const source &s, const std::string &path) {
  std::string parent = parent_of(trimmed(path)), j;
  int rc = list_folder(s, parent.c_str(), &j);
  // Only "not found" proves the parent missing. Any other error returns "", the same as an
  // unlisted name, and leaves explain_not_found to probe further.
  if (rc == QNRCH_E_NOTFOUND) return "no parent";
  if (rc != 0) return "";
  json_doc d;
  d.d = yyjson_read_opts(j.data(), j.size(), 0, nullptr, nullptr);
  // Text that does not parse leaves items null, and yyjson's array loop makes no pass over null,
  // so the result is then "".
  yyjson_val *items = d.d ? yyjson_obj_get(d.root(), "items") : nullptr;
  size_t i, n;
  yyjson_val *it;
  yyjson_arr_foreach(items, i, n, it) {
    // Both sides are trimmed, so a folder matches whether or not either path ends in a slash.
    if (trimmed(jstr(it, "path")) != trimmed(path)) continue;
    if (jflag(it, "folder")) return "folder";
    // A missing size reads as -1, so a link without a usable size counts as unreachable; a link
    // with a size of 0 or more is reported as a file.
    if (jstr(it, "kind") == "link" && jnum(it, "size", -1) < 0) return "link";
    return "file";
  }
  return "";
}

// With --connect-timeout, the login is made first within it (the handler
// operation then takes the pooled session): the library's own wait for a
// greeting is bounded by the I/O time-out alone.
void within_connect_timeout(const opts &o, const source &s) {
  // Without a positive time-out or without settings nothing is connected here, and the handler
  // operation makes its own login.
  if (o.connect_ms > 0 && s.settings.size()) {
    connect_or_fail(s);
  }
}

// Lines of a listing the library could not take (longer than it reads,
// holding a zero byte or a "/" in the name, in no format it knows) are
// left out of the items, and the session that listed counts them: the
// handler's listing left it in the pool, where the flat API finds it.
void say_rejected(const opts &o, const source &s, const std::string &folder) {
  // The note is only extra information: when the session cannot be had again, the listing already
  // fetched is still printed and the command does not fail.
  if (o.quiet || connect_source(s) != 0) return;
  std::string j = L.session_json();
  json_doc d;
  d.d = yyjson_read_opts(j.data(), j.size(), 0, nullptr, nullptr);
  int64_t n = d.d ? jnum(d.root(), "rejected", 0) : 0;
  if (n > 0)
    note(o, std::to_string(n) + (n == 1 ? " line" : " lines") +
                " of the listing of " + display_path(folder) +
                " could not be read and " + (n == 1 ? "is" : "are") +
                " not shown (too long, a zero byte or a / in a name, or in "
                "no listing format the library knows)");
}

}  // namespace

// Looks for another entry in the same parent folder that is shown under the name and is of the
// wanted kind, and returns its real path. Returns "" when there is none, and throws when several
// fit, as picking one would be a guess. shown replaces the last part of path as the name to look
// for; listed, when given, tells whether path itself is in the listing.
std::string path_by_shown_name(const source &s, const std::string &path,
                               bool want_folder, bool *listed,
                               const std::string *shown) {
  if (listed) *listed = false;
  std::string p = trimmed(path);
  size_t slash = p.find_last_of('/');
  // Without a slash there is no parent to list, and a name with * or ? is left for
  // explain_not_found to explain.
  if (slash == std::string::npos || p.find_first_of("*?") != p.npos) return "";
  std::string parent = parent_of(p),
              name = shown ? *shown : p.substr(slash + 1), j;
  // A failed listing counts as no match, so the caller goes on with the path or the error it
  // already has.
  if (list_folder(s, parent.c_str(), &j) != 0) return "";
  json_doc d;
  d.d = yyjson_read_opts(j.data(), j.size(), 0, nullptr, nullptr);
  yyjson_val *items = d.d ? yyjson_obj_get(d.root(), "items") : nullptr;
  std::vector<std::string> hits;
  size_t i, n;
  yyjson_val *it;
  yyjson_arr_foreach(items, i, n, it) {
    // Tested before the name and kind filter, because the entry at this exact path may be shown
    // under another name or be of the other kind.
    if (listed && jstr(it, "path") == p) *listed = true;
    if (jstr(it, "name") != name || jflag(it, "folder") != want_folder)
      continue;
    std::string q = jstr(it, "path");
    // The path the caller already has is no alternative: trying it again would bring the same
    // answer, and it would make a single real match look ambiguous.
    if (q != p) hits.push_back(q);
  }
  if (hits.size() > 1)
    throw failure{exit_for(QNRCH_E_NOTFOUND),
                  std::to_string(hits.size()) + " names in " +
                      display_path(parent) + " are shown as " + visible(name) +
                      " (names that are not UTF-8 on the server, shown "
                      "repaired): give the \"path\" that 'qnftpc ls' "
                      "prints for the one you mean"};
  return hits.empty() ? "" : hits[0];
}

namespace {

// A word with its escape characters written out (\uef81), as a terminal
// shows them as nothing or as a box.
std::string escapes_written_out(const std::string &w) {
  std::string out;
  for (size_t i = 0; i < w.size();) {
    // A length of 0 marks a byte that starts no valid UTF-8 sequence; it is copied alone below.
    size_t n = utf8_seq(w, i);
    // A three-byte character counts as an escape when path_unescape turns it into a single byte;
    // ordinary three-byte characters, such as Chinese ones, are copied as they are.
    if (n == 3 && path_unescape(w.substr(i, 3)).size() == 1) {
      auto u = [&](size_t k) {
        return unsigned(static_cast<unsigned char>(w[k]));
      };
      // Rebuilds the code point from its 4, 6 and 6 payload bits: bytes EE BE 81 give E000 + F80 +
      // 1 = EF81. The text takes six characters and the terminating zero, so it fits.
      char b[8];
      snprintf(
          b, sizeof b, "\\u%04x",
          ((u(i) & 0x0F) << 12) | ((u(i + 1) & 0x3F) << 6) | (u(i + 2) & 0x3F));
      out += b;
    } else {
      // Moving on by at least one byte keeps the loop from standing still on invalid input.
      n = n ? n : 1;
      out.append(w, i, n);
    }
    i += n;
  }
  return visible(out);
}

}  // namespace

// A typed word with escape characters can be read as a path or as a shown name. The path wins if
// no other entry is shown by that name, the shown name wins if the path is not listed, and if both
// exist the command stops instead of choosing.
std::string path_of_word(const source &s, const std::string &path,
                         const std::string &word, bool want_folder) {
  std::string p = trimmed(path), w = trimmed(word);
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole word is taken.
  std::string last = w.substr(w.find_last_of('/') + 1);
  // Raw bytes, or no escape character: one reading only.
  if (!qnftpc_utf8_ok(last.data(), last.size()) || path_unescape(last) == last)
    return path;
  bool listed = false;
  std::string alt = path_by_shown_name(s, p, want_folder, &listed, &last);
  // The path is returned even when it is not listed either, so that the caller's own request
  // produces the "not found" answer.
  if (alt.empty()) return path;
  if (!listed) return alt;
  throw failure{
      exit_for(QNRCH_E_NOTFOUND),
      "\"" + escapes_written_out(last) + "\" names two " +
          (want_folder ? "folders" : "files") + " in " +
          display_path(parent_of(p)) +
          ": one is shown by this name, and it is the \"path\" of another "
          "(whose name is not UTF-8 or holds a backslash): give the \"path\" "
          "'qnftpc ls' prints for the first, or the name it shows for the "
          "second"};
}

// Turns "not found" into the most exact reason it can establish and always throws. The cheap tests
// on the message and the path come first, then the parent's listing, and last a probe of path as
// the opposite kind. The exit status comes from rc whatever the wording, and the library's message
// ends the text.
[[noreturn]] void explain_not_found(const source &s, const std::string &path,
                                    bool want_folder, int rc,
                                    const std::string &lib_msg) {
  std::string shown = display_path(path);
  // The library reads a reply to CWD or SIZE that is neither a success
  // nor a busy server's or a login's as "not found". One that is no
  // refusal at all (a 120 to CWD) says nothing about the path, and the
  // server's other answers would be as odd: said so, not called a missing
  // file (the status stays the library's result).
  for (const char *verb : {"CWD", "SIZE"}) {
    int code = reply_code_in(lib_msg, verb);
    // 0 means there is no reply code for this verb in the message, and 400 or more is a real
    // refusal; both leave the question to the checks below.
    if (code == 0 || code >= 400) continue;
    std::string m = "the server answered ";
    m.append(verb).append(" for ").append(shown).append(" with ");
    m.append(std::to_string(code)).append(", which is no answer to ");
    m.append(verb).append(": whether it is there is not known \xE2\x80\x94 ");
    throw failure{exit_for(rc), m + lib_msg};
  }
  std::string what;
  if (path.find_first_of("*?") != std::string::npos) {
    what = shown +
           " names no file: * and ? are not expanded (list the "
           "folder with ls and give one name)";
  } else {
    std::string k = kind_in_parent(s, path);
    if (k.empty()) {
      // Not listed (hidden, say): ask the server the other way round.
      if (want_folder) {
        // A folder was wanted, so path is opened as a file: success proves that it is one. The
        // connection made for this is dropped again before the failure is thrown.
        int crc = connect_source(s);
        int h = crc == 0 ? L.open(path.c_str()) : -1;
        if (h > 0) {
          k = "file";
          L.close(h);
        }
        if (crc == 0) L.disconnect();
      } else {
        std::string j;
        // A file was wanted, so listing path as a folder is the test; the items are not used.
        if (list_folder(s, path.c_str(), &j) == 0) k = "folder";
      }
    }
    if (k == "file" && want_folder)
      what = shown + " is a file, not a folder (use get or cat)";
    else if (k == "folder" && !want_folder)
      what = shown + " is a folder, not a file (use ls)";
    else if (k == "link")
      what = shown + " is a link whose target does not exist";
    else if (k == "no parent")
      what = "no folder " + display_path(parent_of(trimmed(path))) +
             ", so no " + shown;
    else
      what = "no " + std::string(want_folder ? "folder " : "file ") + shown +
             " (nothing by that name is listed in " +
             display_path(parent_of(trimmed(path))) +
             "; a link that points nowhere is not listed either)";
  }
  throw failure{exit_for(rc), what + " \xE2\x80\x94 " + lib_msg};
}

int cmd_validate(const opts &o) {
  source s;
  resolve_source(o, &s, false);
  within_connect_timeout(o, s);
  std::string j;
  int rc = call_handler(
      [&](char *out, int32_t cap) {
        return L.h->validate(nullptr, s.settings.c_str(), out, cap);
      },
      &j);
  if (rc == QNRCH_E_NOTFOUND) {
    // A root that lists, but lists nothing, is there: it is only empty.
    std::string listed;
    // The null folder lists the root again without the demand that it has entries, which tells an
    // empty root from a missing one.
    if (list_folder(s, nullptr, &listed) == 0)
      throw failure{exit_for(rc),
                    "the root folder " + display_path(s.root) +
                        " is there but empty: a source must list at least "
                        "one entry to be valid \xE2\x80\x94 " +
                        j};
    explain_not_found(s, s.root, true, rc, j);
  }
  if (rc != 0) throw failure{exit_for(rc), j};
  json_doc d;
  // The lines below are for the human view; when human_view returns false there is nothing left to
  // print.
  if (!human_view(o, j, &d)) return 0;
  print_line("valid: logged in, and the root folder lists entries");
  print_line("runtime type  " + visible(jstr(d.root(), "RuntimeType")));
  if (yyjson_obj_get(d.root(), "ID"))
    print_line("new source ID " + visible(jstr(d.root(), "ID")));
  return 0;
}

int cmd_ls(const opts &o) {
  source s;
  resolve_source(o, &s, false);
  within_connect_timeout(o, s);
  std::string folder_arg =
      o.pos.empty() ? std::string() : path_arg(o.pos[0], s.root);
  if (!folder_arg.empty()) {
    // Lookups need an absolute path, so a relative one is put under the root: "Music" becomes
    // "/Music" with root "/" and "/srv/Music" with root "/srv".
    std::string whole =
        folder_arg[0] == '/'
            ? folder_arg
            : s.root + (s.root.back() == '/' ? "" : "/") + folder_arg;
    std::string one = path_of_word(s, whole, o.pos[0], true);
    // The argument is replaced only when the word proved to be a shown name; otherwise the library
    // gets it in its own form, relative or not.
    if (one != whole) folder_arg = one;
  }
  // No argument must reach the library as null, not as an empty string, as it means the source's
  // root.
  const char *folder = o.pos.empty() ? nullptr : folder_arg.c_str();
  std::string j;
  int rc = list_folder(s, folder, &j);
  if (rc == QNRCH_E_NOTFOUND) {
    std::string p = folder_arg.empty() ? s.root : folder_arg;
    if (!p.empty() && p[0] != '/')
      p = s.root + (s.root.back() == '/' ? "" : "/") + p;
    std::string alt = folder ? path_by_shown_name(s, p, true) : "";
    // rc and j are overwritten by the second try, so the checks below judge that result, or the
    // first one when no other name was found.
    if (!alt.empty()) rc = list_folder(s, alt.c_str(), &j);
    if (rc == QNRCH_E_NOTFOUND)
      explain_not_found(s, alt.empty() ? p : alt, true, rc, j);
  }
  if (rc != 0) throw failure{exit_for(rc), j};
  say_rejected(o, s, folder ? folder : s.root);
  json_doc d;
  if (!human_view(o, j, &d)) return 0;
  yyjson_val *items = yyjson_obj_get(d.root(), "items");
  if (!yyjson_is_arr(items))
    throw failure{k_exit_tool, "the library's listing has no items: " + j};
  print_items(items, folder ? folder : s.root);
  return 0;
}

int cmd_url(const opts &o) {
  source s;
  resolve_source(o, &s, false);
  within_connect_timeout(o, s);
  std::string path =
      o.pos.empty() ? file_path(o, &s) : path_arg(o.pos[0], s.root);
  if (!path.empty() && path[0] != '/')
    path = s.root + (s.root.back() == '/' ? "" : "/") + path;
  // Only a word typed as an argument can be a shown name; a path from file_path is used unchanged.
  if (!o.pos.empty()) path = path_of_word(s, path, o.pos[0], false);
  std::string entry = entry_json(path);
  std::string j;
  int rc = call_handler(
      [&](char *out, int32_t cap) {
        return L.h->stream_url(nullptr, s.settings.c_str(), entry.c_str(), out,
                               cap);
      },
      &j);
  if (rc == QNRCH_E_NOTFOUND) {
    // A name that is not UTF-8 on the server, asked for as it is shown.
    std::string alt = path_by_shown_name(s, path, false);
    if (alt.empty()) explain_not_found(s, path, false, rc, j);
    // The entry holds the path, so the second request needs a new one made from the alternative.
    // If that is not found either, the explanation is about the alternative.
    std::string again = entry_json(alt);
    rc = call_handler(
        [&](char *out, int32_t cap) {
          return L.h->stream_url(nullptr, s.settings.c_str(), again.c_str(),
                                 out, cap);
        },
        &j);
    if (rc == QNRCH_E_NOTFOUND) explain_not_found(s, alt, false, rc, j);
  }
  if (rc != 0) throw failure{exit_for(rc), j};
  json_doc d;
  if (!human_view(o, j, &d)) return 0;
  print_line("url    " + visible(jstr(d.root(), "url")));
  int64_t size = jnum(d.root(), "size", -1);
  print_line("size   " + std::to_string(size) + " (" + human_size(size) + ")");
  print_line("range  " + visible(jstr(d.root(), "range")));
  std::string tls = visible(jstr(d.root(), "tls"));
  if (!tls.empty()) print_line("tls    " + tls + " (a player must use it too)");
  return 0;
}

int cmd_session(const opts &o) {
  source s;
  resolve_source(o, &s, true);
  connect_or_fail(s);
  // The session text is copied before disconnecting, while there is still a session to describe.
  std::string j = L.session_json();
  L.disconnect();
  return print_object(o, j);
}

int cmd_cert(const opts &o) {
  if (o.url.empty()) usage_fail("'cert' needs the server as ftp://HOST[:PORT]");
  // Only the address matters: the probe never logs in.
  std::string h;
  // The FTP port is set beforehand and stands unless url_address stores another.
  int port = 21;
  url_address(o, &h, &port);
  load_tls(o);
  qnftpc_tls_options t = tls_options(o);
  std::vector<char> out(65536);
  char err[512] = "";
  // Without --connect-timeout the probe is limited to 10000 ms.
  int ms = o.connect_ms > 0 ? o.connect_ms : 10000;
  int rc =
      T.probe(&t, h.c_str(), port, ms, out.data(), out.size(), err, sizeof err);
  if (rc != 0) throw failure{exit_for(rc), err};
  std::string j = out.data();
  json_doc d;
  parse_answer(j, &d);
  // A certificate that does not verify is no failure of this command: the note tells how to pin
  // it, and the details are printed all the same.
  if (!jflag(d.root(), "verified"))
    note(o, "the certificate is not accepted as it is: " +
                visible(jstr(d.root(), "verify_error")) +
                " (pin it with --pin-sha256 " + jstr(d.root(), "sha256") +
                " once you have checked it)");
  return print_object(o, j);
}

// ---- diagnostics: no server ----

namespace {

int dialect_of(const opts &o) {
  // No --dialect gives 0, the same value as "none".
  if (o.dialect.empty()) return 0;
  static const char *k_names[] = {"none", "unix", "dos", "eplf", "mlsd"};
  // The position in the table is the value the library gets, so the order matters: "mlsd" and "4"
  // both give 4.
  for (int i = 0; i < 5; i++)
    if (o.dialect == k_names[i] || o.dialect == std::to_string(i)) return i;
  usage_fail("--dialect \"" + o.dialect +
             "\" is not 0-4 or none, unix, dos, eplf, mlsd");
}

// "0x" followed by hex digits (blanks and colons between bytes allowed) is
// a byte string; anything else is taken as the text itself.
std::string name_bytes(const opts &o) {
  const std::string &a = o.pos[0];
  // --text forces the literal reading even for a name that begins with 0x, and "0x" with nothing
  // after it is also literal.
  if (o.text || !(a.size() > 2 && a[0] == '0' && (a[1] == 'x' || a[1] == 'X')))
    return a;
  std::string raw;
  // Holds the first digit of a pair until the second arrives; -1 means that the next digit starts
  // a new byte.
  int hi = -1;
  for (size_t i = 2; i < a.size(); i++) {
    char c = a[i];
    if (c == ' ' || c == ':') {
      // Separators may stand between bytes but not inside one: "0xc4 e3" is accepted, "0xc 4e3" is
      // not.
      if (hi >= 0) usage_fail("odd number of hex digits in " + a);
      continue;
    }
    int d = hex_digit(c);
    if (d < 0)
      usage_fail("\"" + a + "\" is neither 0x and hex digits nor --text");
    if (hi < 0) {
      hi = d;
      continue;
    }
    // The bytes go to the library as a C string, which a zero byte would cut short.
    if (hi == 0 && d == 0) usage_fail("a name cannot contain the byte 00");
    // For "c4" this is 12 * 16 + 4 = 196.
    raw.push_back(char(hi * 16 + d));
    hi = -1;
  }
  if (hi >= 0) usage_fail("odd number of hex digits in " + a);
  return raw;
}

}  // namespace

int cmd_parse_line(const opts &o) {
  int d = dialect_of(o);
  int rc = L.parse_list_line(o.pos[0].c_str(), d);
  if (rc < 0) lib_fail(rc);
  return print_object(o, L.result_json());
}

int cmd_parse_listing(const opts &o) {
  int d = dialect_of(o);
  std::string body = read_file(o.pos[0], "listing file");
  // The body is passed on as a C string, so everything after a zero byte would be dropped
  // silently.
  if (body.find('\0') != std::string::npos)
    usage_fail("listing file " + o.pos[0] + " contains a zero byte");
  // No output buffer is given; the answer is read from result_json afterwards.
  int rc = L.parse_listing(body.c_str(), d, nullptr, 0);
  if (rc < 0) {
    // Names alone, one a line, are what curl --list-only (NLST) gives.
    bool names_only = body.find_first_not_of(" \r\n") != std::string::npos;
    for (size_t b = 0; names_only && b < body.size();) {
      size_t e = body.find('\n', b);
      if (e == std::string::npos) e = body.size();
      std::string line = body.substr(b, e - b);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // One space or tab in any line ends the search, since LIST lines have columns. "a.mp3" and
      // "b.mp3" on two lines pass as bare names; empty lines do not count against them.
      names_only = line.find_first_of(" \t") == std::string::npos;
      // Steps over the line feed; after a last line without one, b lies past the end and the loop
      // stops.
      b = e + 1;
    }
    std::string m = lib_message(rc, nullptr);
    if (names_only)
      m += "\nqnftpc: these lines are bare names (as curl --list-only or "
           "NLST gives them), not a listing: give the LIST output (curl "
           "without --list-only)";
    throw failure{exit_for(rc), m};
  }
  std::string j = L.result_json();
  json_doc doc;
  if (!human_view(o, j, &doc)) return 0;
  print_line("dialect   " + visible(jstr(doc.root(), "dialect")));
  print_line("rejected  " + visible(jstr(doc.root(), "rejected")));
  yyjson_val *items = yyjson_obj_get(doc.root(), "items");
  if (yyjson_is_arr(items)) print_items(items, "");
  return 0;
}

int cmd_pasv(const opts &o) {
  // The optional second argument is the control connection's peer address; null leaves it unknown.
  const char *ip = o.pos.size() > 1 ? o.pos[1].c_str() : nullptr;
  char host[64];
  int rc = L.pasv_target(o.pos[0].c_str(), ip, host, int32_t(sizeof host));
  if (rc < 0) lib_fail(rc);
  json_doc d;
  if (!human_view(o, L.result_json(), &d)) return 0;
  print_members(d.root());
  // Which address the reply named and which one is dialled: a server can
  // name any host in a 227 reply.
  std::string to = visible(jstr(d.root(), "host")),
              adv = visible(jstr(d.root(), "pasv_ip")),
              port = std::to_string(jnum(d.root(), "port", 0));
  // An empty host means that the reply gave no address to dial, so the peer of the control
  // connection is named instead.
  std::string dialled = to.empty()
                            ? "the control connection's peer, port " + port
                            : host_port(to, int(jnum(d.root(), "port", 0)));
  if (adv.empty())
    print_line("the reply names a port only: the data connection goes to " +
               dialled);
  else if (adv == to)
    print_line("the reply advertises " + adv +
               ", and the data connection goes there: " + dialled);
  else
    print_line(
        "the reply advertises " + adv +
        ", which is not used: the data connection goes to " + dialled +
        (ip && to == visible(ip) ? " (the control connection's peer)" : ""));
  return 0;
}

int cmd_decode_name(const opts &o) {
  std::string raw = name_bytes(o);
  // A result of 0 or more is the length of the decoded name in bytes, printed below next to the
  // raw length.
  int rc = L.decode_name(raw.c_str(), nullptr, 0);
  if (rc < 0) lib_fail(rc);
  std::string name = L.result_json();
  if (!o.human) {
    // As it is for a script; on a terminal, as a table shows it.
    print_line(stdout_is_terminal() ? visible(name) : name);
    return 0;
  }
  std::string hex;
  // unsigned char matters here: a signed byte such as c4 would be widened to a negative int and
  // printed as ffffffc4.
  for (unsigned char c : raw) {
    char b[4];
    snprintf(b, sizeof b, "%s%02x", hex.empty() ? "" : " ", c);
    hex += b;
  }
  print_line("name   " + visible(name));
  print_line("bytes  " + std::to_string(rc) + " (from " +
             std::to_string(raw.size()) + " raw: " + hex + ")");
  return 0;
}

int cmd_version(const opts &) {
  json_out j;
  // yyjson keeps only the pointers of strings added this way, so they must stay valid until the
  // text is made; the library path is added by its length and copied.
  yyjson_mut_obj_add_str(j.m, j.root, "version", L.version());
  yyjson_mut_obj_add_str(j.m, j.root, "runtime_type",
                         L.h->runtime_type ? L.h->runtime_type : "");
  yyjson_mut_obj_add_uint(j.m, j.root, "caps", L.h->caps);
  yyjson_mut_obj_add_strncpy(j.m, j.root, "library", L.path.data(),
                             L.path.size());
  print_json(j.text());
  return 0;
}

// ---- demo ----

namespace {

// Counts the demo's steps and keeps its exit status. A failed step does not end the demo, and the
// status is that of the first failure; later ones are only printed.
struct demo_run {
  int step = 0;
  int total;
  int status = 0;
  explicit demo_run(int n) : total(n) {}
  void title(const std::string &t) {
    printf("\n[%d/%d] %s\n", ++step, total, t.c_str());
    // Flushed so that the title can be seen while its step is still running, even when the output
    // is not a terminal.
    fflush(stdout);
  }
  void failed(int code, const std::string &why) {
    printf("  FAILED: %s\n", why.c_str());
    if (status == 0) status = code;
  }
};

const char k_demo_file[] = "/Music/The Quiet Harbour/01 - Low Tide.flac";

// Reads [off, off+len) in player-sized pieces and compares every byte with
// what the simulated server must have sent.
bool demo_read(demo_run *d, int h, int64_t off, int64_t len) {
  std::vector<char> got, want(size_t(len) + 1);
  std::vector<char> buf(65536);
  int64_t pos = off;
  while (pos < off + len) {
    // The limit is taken in 64 bits before narrowing. A range of 300000 needs, if no read falls
    // short, four pieces of 65536 and a last one of 37856.
    int32_t n =
        int32_t(std::min<int64_t>(int64_t(buf.size()), off + len - pos));
    int r = L.read_at(h, pos, buf.data(), n);
    if (r < 0) {
      d->failed(exit_for(r), lib_message(r, nullptr));
      return false;
    }
    // 0 is the end of the file; whether stopping there was right is decided by the comparison of
    // lengths below.
    if (r == 0) break;
    got.insert(got.end(), buf.data(), buf.data() + r);
    pos += r;
  }
  int32_t w = L.fake_expect(k_demo_file, off, want.data(), int32_t(len));
  if (w < 0) {
    d->failed(exit_for(w), lib_message(w, nullptr));
    return false;
  }
  // The lengths are compared first, so std::equal never reads past the expected bytes.
  if (got.size() != size_t(w) ||
      !std::equal(got.begin(), got.end(), want.begin())) {
    d->failed(k_exit_mismatch, "read " + std::to_string(got.size()) +
                                   " bytes that differ from the " +
                                   std::to_string(w) + " expected");
    return false;
  }
  printf("  bytes %lld-%lld: %zu bytes read, identical to the server's file\n",
         (long long)off, (long long)(off + len - 1), got.size());
  return true;
}

}  // namespace

int cmd_demo(const opts &) {
  setup_simulated(true, true);
  // The six steps are one validation, two listings, the stream URL, the reads and the session;
  // adding a title means raising this number.
  demo_run d(6);
  printf("qnftpc %s demo against the built-in simulated FTP server\n",
         L.version());
  source s;
  s.simulated = true;
  s.host = k_sim_host;
  // The settings are made from s, so its fields have to be filled in before this.
  s.settings = settings_json(s);
  printf("settings: %s\n", s.settings.c_str());

  d.title("validate the source");
  std::string vj;
  int vrc = call_handler(
      [&](char *out, int32_t cap) {
        return L.h->validate(nullptr, s.settings.c_str(), out, cap);
      },
      &vj);
  if (vrc != 0)
    d.failed(exit_for(vrc), vj);
  else
    printf("  %s\n", vj.c_str());

  // The path is taken from the listing because the shown name is repaired and need not be the path
  // the server's file is asked for by.
  std::string gbk_path;
  for (const char *folder : {"/", "/Music"}) {
    d.title(std::string("list ") + folder);
    std::string j;
    int rc = list_folder(s, folder, &j);
    if (rc != 0) {
      d.failed(exit_for(rc), j);
      continue;
    }
    json_doc doc;
    parse_answer(j, &doc);
    yyjson_val *items = yyjson_obj_get(doc.root(), "items");
    if (!yyjson_is_arr(items)) {
      d.failed(k_exit_tool, "no items in " + j);
      continue;
    }
    print_items(items, folder);
    size_t i, n;
    yyjson_val *it;
    yyjson_arr_foreach(items, i, n, it) {
      if (jstr(it, "name") == "\xE4\xB8\xAD\xE6\x96\x87\xE6\xAD\x8C.mp3")
        gbk_path = jstr(it, "path");
    }
  }

  d.title("stream URL of a file with a GBK name");
  if (gbk_path.empty()) {
    d.failed(k_exit_mismatch,
             "the GBK-named file was not listed as 中文歌.mp3");
  } else {
    std::string entry = entry_json(gbk_path);
    std::string j;
    int rc = call_handler(
        [&](char *out, int32_t cap) {
          return L.h->stream_url(nullptr, s.settings.c_str(), entry.c_str(),
                                 out, cap);
        },
        &j);
    if (rc != 0)
      d.failed(exit_for(rc), j);
    else
      printf("  %s\n", j.c_str());
  }

  d.title(std::string("ranged reads of ") + k_demo_file);
  // The reads use a connection of their own through the flat API, apart from the handler calls
  // above.
  int rc = L.connect(k_sim_host, 21, nullptr, nullptr, 0);
  std::string session;
  if (rc != 0) {
    d.failed(exit_for(rc), lib_message(rc, nullptr));
  } else {
    int h = L.open(k_demo_file);
    if (h < 0) {
      d.failed(exit_for(h), lib_message(h, nullptr));
    } else {
      // The size also places the last read, which covers the final 4096 bytes.
      int64_t size = L.size(h);
      printf("  opened as handle %d, size %lld (%s)\n", h, (long long)size,
             human_size(size).c_str());
      // A player's pattern: the start, a seek into the middle, the end.
      if (demo_read(&d, h, 0, 300000) && demo_read(&d, h, 12000000, 500000))
        demo_read(&d, h, size - 4096, 4096);
      L.close(h);
    }
    // Taken while connected. It stays empty when the connection failed, and the last step then
    // reports that there is no session.
    session = L.session_json();
  }

  d.title("session");
  if (session.empty())
    d.failed(k_exit_tool, "no session to show");
  else
    printf("  %s\n", session.c_str());
  L.disconnect();

  printf("\n%s\n",
         d.status == 0 ? "demo: every step worked" : "demo: some steps FAILED");
  return d.status;
}

}  // namespace tool
