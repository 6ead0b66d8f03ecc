/* lumetra-io.h: the host's I/O record and the percent-encoder that content
 * handlers share. This FTP handler never calls the I/O record; it uses only
 * lumetra_percent_encode, for the user name in stream URLs.
 *
 * Compiles as C11 and as C++. */
#ifndef LUMETRA_IO_H
#define LUMETRA_IO_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h> /* malloc, for the inline encoder */

#ifdef __cplusplus
extern "C" {
#endif

/* The host's I/O services, handed to every handler operation. Buffers the
 * host hands out through the out-parameters are released with free_buf. */
typedef struct lumetra_io {
  void *ctx; /* opaque host pointer, passed back to every function */
  int (*http_get)(void *ctx, const char *url, char **body, long *body_len,
                  char **error);
  int (*http_post)(void *ctx, const char *url, const char *body,
                   const char *content_type, char **reply, long *reply_len,
                   char **error);
  void (*free_buf)(void *ctx, void *p);
} lumetra_io;

/* lumetra_percent_encode returns a new copy of s in which every byte other
 * than the ASCII letters, digits, "-", ".", "_" and "~" is written as "%"
 * and two upper-case hexadecimal digits. An empty s gives an empty text.
 * Returns NULL when memory runs out (or s is NULL); the caller frees the
 * result with free(). */
static inline char *lumetra_percent_encode(const char *s) {
  static const char k_hex[] = "0123456789ABCDEF";
  size_t n = 0, i = 0, j = 0;
  char *out;
  if (s == NULL) return NULL;
  for (i = 0; s[i] != '\0'; i++) {
    unsigned char c = (unsigned char)s[i];
    int plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                c == '~';
    n += plain ? 1 : 3;
  }
  out = (char *)malloc(n + 1);
  if (out == NULL) return NULL;
  for (i = 0; s[i] != '\0'; i++) {
    unsigned char c = (unsigned char)s[i];
    int plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                c == '~';
    if (plain) {
      out[j++] = (char)c;
    } else {
      out[j++] = '%';
      out[j++] = k_hex[c >> 4];
      out[j++] = k_hex[c & 15];
    }
  }
  out[j] = '\0';
  return out;
}

#ifdef __cplusplus
}
#endif

#endif /* LUMETRA_IO_H */
