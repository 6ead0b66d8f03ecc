// qnftpc_settings.h: the source settings, the part of the api layer that
// needs nothing but base: the settings JSON parsed into a record, and a
// folder identifier resolved against its root. The command-line tool uses
// it (and links qnftpc_settings.cc) to follow the library's own rules.
#ifndef QNFTPC_SETTINGS_H
#define QNFTPC_SETTINGS_H

#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include "base/qnftpc_base.h"

struct yyjson_val;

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

namespace qnftpc {

struct cfg_guard {
  qnftpc_cfg c = {};
  cfg_guard() = default;
  cfg_guard(const cfg_guard &) = delete;
  cfg_guard &operator=(const cfg_guard &) = delete;
  ~cfg_guard() { qnftpc_cfg_free(&c); }
  qnftpc_cfg *get() { return &c; }
};

// The raw path of a folder identifier (an item's "path"; NULL or "" for
// the root, relative to the root unless it starts with "/"), a new text
// the caller frees: 0, or QNRCH_E_CONFIG with the message in msg (512
// bytes).
int resolve(const qnftpc_cfg *c, const char *folder_id, char **raw, char *msg);
// A port of 1..65534 from n bytes (blanks and a sign allowed): 0, or -1.
int parse_port(const char *s, size_t n, int *port);
// Whether host (a server's name as written, up to any "/") is an IPv6
// address without brackets: two or more ":" and nothing but hex digits,
// "." and ":". Every ":" is then the address's own, so it carries no port.
// HostName and the tool's server argument both follow this rule.
bool ipv6_unbracketed(std::string_view host);

// Reading the JSON the host passes in: a string without a "\u0000" inside
// (cut short once it is a C string: a password or path silently shortened
// is worse than a refusal), and a key equal to k (fold: ignoring ASCII
// case).
bool str_whole(yyjson_val *v);
bool key_is(yyjson_val *key, const char *k, bool fold);

}  // namespace qnftpc

#endif  // QNFTPC_SETTINGS_H
