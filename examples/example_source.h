/* example_source.h: the server, user and password of the player examples,
 * taken the way the qnftpc tool takes them.
 *
 *   ftp://[user@]host[:port]/path/to/file
 *
 * user and path are percent-decoded; the path is the file's absolute path
 * on the server, handed to qnftpc_open as it is. A password is never taken
 * from the command line (it would stay in the shell history and show in
 * ps): it is the first line of --password-file FILE, else the environment
 * variable QNFTPC_PASSWORD; an anonymous login needs neither. */
#ifndef EXAMPLE_SOURCE_H
#define EXAMPLE_SOURCE_H

#include <stddef.h>

typedef struct example_source {
  char host[256];
  int port;
  char user[256]; /* empty: anonymous */
  char path[4096];
  char *pass; /* NULL: the library's default for anonymous */
} example_source;

/* example_source_parse reads url and the password; 0, or -1 with the reason
 * in msg. */
int example_source_parse(const char *url, const char *password_file,
                         example_source *out, char *msg, size_t mn);
/* example_source_connect logs in with qnftpc_connect; its result. */
int example_source_connect(const example_source *src);
/* example_source_free wipes and frees the password. */
void example_source_free(example_source *src);

#endif
