/* example_source.c: see example_source.h. */
#include "example_source.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qnftpc.h"

/* Gives the value of one hex digit in either case, or -1. A negative char or the NUL matches no
   range, so it also gives -1. */
static int hex(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* Decodes n bytes of s into dst (capacity dn); -1 for a bad escape, a NUL
 * or no room. */
static int decode(const char *s, size_t n, char *dst, size_t dn) {
  size_t o = 0;
  /* "%2F" takes three input bytes and writes one: 2 * 16 + 15 = 47, a '/'. */
  for (size_t i = 0; i < n; i++) {
    int c = (unsigned char)s[i];
    if (c == '%') {
      /* Both digits must lie inside n, since s need not end there: the user part is followed by
         '@'. */
      if (i + 2 >= n) return -1;
      int h = hex(s[i + 1]), l = hex(s[i + 2]);
      if (h < 0 || l < 0) return -1;
      c = h * 16 + l;
      i += 2;
    }
    /* The + 1 keeps a byte for the terminator, so dst holds at most dn - 1 decoded bytes. */
    if (c == 0 || o + 1 >= dn) return -1;
    dst[o++] = (char)c;
  }
  dst[o] = '\0';
  return 0;
}

static void wipe_free(char *p) {
  if (!p) return;
  /* Volatile keeps the compiler from dropping writes to memory that is about to be freed. */
  volatile char *v = p;
  while (*v) *v++ = 0;
  free(p);
}

/* The first line of the file, without its CR LF. */
static char *read_password(const char *file, char *msg, size_t mn) {
  FILE *f = strcmp(file, "-") == 0 ? stdin : fopen(file, "r");
  if (!f) {
    snprintf(msg, mn, "cannot read the password file %s", file);
    return NULL;
  }
  char line[1024] = {0};
  /* An empty file counts as an empty password, thanks to feof and the zeroed line; a read error
     does not. */
  int ok = fgets(line, sizeof line, f) != NULL || feof(f);
  if (f != stdin) fclose(f);
  line[strcspn(line, "\r\n")] = '\0';
  char *p = ok ? strdup(line) : NULL;
  volatile char *v = line;
  for (size_t i = 0; i < sizeof line; i++) v[i] = 0;
  if (!p) snprintf(msg, mn, "cannot read the password file %s", file);
  return p;
}

/* Returns 0, or -1 with the reason in msg. The memset drops any earlier pass pointer, so free a
   used struct before parsing into it again. */
int example_source_parse(const char *url, const char *password_file,
                         example_source *out, char *msg, size_t mn) {
  memset(out, 0, sizeof *out);
  out->port = 21;
  if (strncmp(url, "ftp://", 6) != 0) {
    snprintf(msg, mn, "not an ftp:// URL: %s", url);
    return -1;
  }
  const char *auth = url + 6;
  const char *slash = strchr(auth, '/');
  if (!slash || slash[1] == '\0') {
    snprintf(msg, mn, "the URL names no file");
    return -1;
  }
  size_t an = (size_t)(slash - auth);
  /* The search stops at the slash, so an '@' in the path is not taken for the end of a user. */
  const char *at = memchr(auth, '@', an);
  if (at) {
    /* Never echo the text: it may hold a password. */
    if (memchr(auth, ':', (size_t)(at - auth))) {
      snprintf(msg, mn,
               "a password in the URL is not accepted: use --password-file "
               "FILE or QNFTPC_PASSWORD");
      return -1;
    }
    if (decode(auth, (size_t)(at - auth), out->user, sizeof out->user) != 0) {
      snprintf(msg, mn, "bad user in the URL");
      return -1;
    }
    /* Must come before auth moves: for "bob@h:2121", an goes from 10 to 6, the length of "h:2121". */
    an -= (size_t)(at + 1 - auth);
    auth = at + 1;
  }
  const char *host = auth, *port = NULL;
  size_t hn = an;
  /* Brackets keep the colons of an IPv6 address from being read as the port separator. */
  if (an > 0 && auth[0] == '[') {
    const char *close = memchr(auth, ']', an);
    if (!close) {
      snprintf(msg, mn, "bad IPv6 address in the URL");
      return -1;
    }
    host = auth + 1;
    hn = (size_t)(close - host);
    if (close + 1 < slash && close[1] == ':') port = close + 2;
  } else {
    const char *colon = memchr(auth, ':', an);
    if (colon) {
      hn = (size_t)(colon - auth);
      port = colon + 1;
    }
  }
  if (hn == 0 || hn >= sizeof out->host) {
    snprintf(msg, mn, "bad host in the URL");
    return -1;
  }
  /* The terminator is already there: the memset zeroed host and hn is less than its size. */
  memcpy(out->host, host, hn);
  if (port) {
    int p = 0;
    const char *c = port;
    /* Six digits at most, so p cannot overflow. "70000" fails the range check, and an empty port
       leaves p at 0 and fails too. */
    for (; c < slash && c - port < 6 && *c >= '0' && *c <= '9'; c++)
      p = p * 10 + (*c - '0');
    if (c != slash || p < 1 || p > 65535) {
      snprintf(msg, mn, "bad port in the URL");
      return -1;
    }
    out->port = p;
  }
  if (decode(slash, strlen(slash), out->path, sizeof out->path) != 0) {
    snprintf(msg, mn, "bad path in the URL");
    return -1;
  }
  /* The password comes last, so no earlier error return has one to free. The file wins over the
     environment; with neither, an empty or anonymous user leaves pass NULL. */
  if (password_file) {
    out->pass = read_password(password_file, msg, mn);
    if (!out->pass) return -1;
  } else if (getenv("QNFTPC_PASSWORD")) {
    out->pass = strdup(getenv("QNFTPC_PASSWORD"));
    if (!out->pass) {
      snprintf(msg, mn, "out of memory");
      return -1;
    }
  } else if (out->user[0] != '\0' && strcmp(out->user, "anonymous") != 0) {
    snprintf(msg, mn,
             "no password for %s: use --password-file FILE or QNFTPC_PASSWORD",
             out->user);
    return -1;
  }
  return 0;
}

int example_source_connect(const example_source *src) {
  return qnftpc_connect(src->host, src->port, src->user[0] ? src->user : NULL,
                        src->pass, 0);
}

void example_source_free(example_source *src) {
  wipe_free(src->pass);
  /* Makes a second call harmless, as wipe_free ignores NULL. */
  src->pass = NULL;
}
