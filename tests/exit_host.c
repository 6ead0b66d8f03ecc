/* exit_host.c: a host that calls the library from its main thread only and
 * then returns from main. Every per-thread text the library keeps (result,
 * error, listing items, session text, the simulated server's log) is made
 * once, so that under LeakSanitizer the run shows whether they are all
 * freed or reachable at exit: the main thread runs no thread-exit
 * destructor. Built twice: loading the library with dlopen from the path
 * in argv[1], and linked against it (EXIT_HOST_LINKED). */
#include <stdio.h>
#include <string.h>

#include "qnftpc.h"

#ifdef EXIT_HOST_LINKED
#define L(name) name
static int load(const char *path) {
  (void)path;
  return 0;
}
#else
#include <dlfcn.h>

static struct {
  int (*qnftpc_use_fake)(void);
  int (*qnftpc_fake_add)(const char *, int32_t, int64_t, int64_t, const char *);
  int (*qnftpc_list_json)(const char *, const char *, char *, int32_t);
  int (*qnftpc_connect)(const char *, int32_t, const char *, const char *,
                        int32_t);
  int (*qnftpc_list)(const char *);
  const char *(*qnftpc_item_json)(int32_t);
  const char *(*qnftpc_session_json)(void);
  const char *(*qnftpc_fake_log)(void);
  const char *(*qnftpc_last_error)(void);
} g;
#define L(name) g.name

static int load(const char *path) {
  void *dl = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!dl) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return -1;
  }
#define SYM(name)                                \
  if (!(*(void **)&g.name = dlsym(dl, #name))) { \
    fprintf(stderr, "no symbol %s\n", #name);    \
    return -1;                                   \
  }
  SYM(qnftpc_use_fake);
  SYM(qnftpc_fake_add);
  SYM(qnftpc_list_json);
  SYM(qnftpc_connect);
  SYM(qnftpc_list);
  SYM(qnftpc_item_json);
  SYM(qnftpc_session_json);
  SYM(qnftpc_fake_log);
  SYM(qnftpc_last_error);
  return 0;
}
#endif

int main(int argc, char **argv) {
  if (load(argc > 1 ? argv[1] : "") != 0) return 1;
  static const char settings[] =
      "{\"HostName\":\"192.0.2.21\",\"UserName\":\"fakeuser\","
      "\"Password\":\"mock-gatecode-9\",\"Path\":\"/media\"}";
  char out[65536];
  L(qnftpc_use_fake)();
  L(qnftpc_fake_add)("/media/a.mp3", 0, 1000, 1577923200, NULL);
  L(qnftpc_fake_add)("/media/b.mkv", 0, 2000, 1577923200, NULL);
  int rc = L(qnftpc_list_json)(settings, "", out, (int32_t)sizeof out);
  if (rc != 0 || !strstr(out, "a.mp3")) {
    fprintf(stderr, "list_json: %d %s\n", rc, L(qnftpc_last_error)());
    return 1;
  }
  /* A failure leaves an error text behind. */
  if (L(qnftpc_list_json)(settings, "/nosuch", out, (int32_t)sizeof out) == 0) {
    fprintf(stderr, "listing a missing folder worked\n");
    return 1;
  }
  if (L(qnftpc_connect)("192.0.2.21", 21, "fakeuser", "mock-gatecode-9", 0) !=
          0 ||
      L(qnftpc_list)("/media") != 2 || !L(qnftpc_item_json)(1) ||
      !strstr(L(qnftpc_session_json)(), "\"connected\":true") ||
      !*L(qnftpc_fake_log)()) {
    fprintf(stderr, "flat session: %s\n", L(qnftpc_last_error)());
    return 1;
  }
  return 0; /* no disconnect: the pool and every text are left as they are */
}
