/* host_test.c: the library seen from a host written in C. Nothing of the
 * library is linked: it is loaded with dlopen from the path given as the
 * first argument, the handler record comes from qnrch_get, and every flat
 * export is looked up with dlsym. Several threads then validate, list and
 * ask stream URLs at once against the built-in simulated server, through
 * the record with their own buffers, with no buffer, and through the flat
 * wrappers' probe rule. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qnftpc.h"
#include "qnrch.h"

typedef const qnrch_handler *(*get_fn)(void);
typedef const char *(*text_fn)(void);
typedef int (*validate_fn)(const char *, char *, int32_t);
typedef int (*list_fn)(const char *, const char *, char *, int32_t);
typedef int (*url_fn)(const char *, const char *, char *, int32_t);
typedef int (*void_int_fn)(void);
typedef void (*void_fn)(void);
typedef int (*add_fn)(const char *, int32_t, int64_t, int64_t, const char *);
typedef int (*set_fn)(const char *, const char *);
typedef int32_t (*calls_fn)(const char *);

static struct {
  void *dl;
  get_fn get;
  text_fn result_json, last_error;
  validate_fn validate;
  list_fn list_json;
  url_fn stream_url;
  void_int_fn use_fake, use_sockets;
  void_fn fake_reset;
  add_fn fake_add;
  set_fn fake_set;
  calls_fn fake_calls;
} L;

/* POSIX guarantees that a dlsym result converts to a function pointer;
 * ISO C does not, so the copy goes through the object representation. */
static int sym(void *slot, size_t n, const char *name) {
  void *p = dlsym(L.dl, name);
  if (p == NULL) {
    fprintf(stderr, "host_test: the library does not export %s\n", name);
    return -1;
  }
  memcpy(slot, &p, n);
  return 0;
}
#define SYM(field, name) sym(&L.field, sizeof L.field, name)

enum { k_threads = 8, k_rounds = 25 };

/* The source a host has saved: the simulated server's address, a root
 * folder, and an ID, so that validation answers exactly
 * {"RuntimeType":"FTP"}. */
static const char k_settings[] =
    "{\"HostName\":\"192.0.2.21\",\"Path\":\"/media\",\"ID\":\"host-test\"}";
static const char k_url_b[] =
    "{\"url\":\"ftp://192.0.2.21:21/%2Fmedia/b%20b.flac\",\"size\":5000,"
    "\"range\":\"rest\"}";

struct worker {
  int id;
  int fails;
};

#define CHECK(w, c)                                                          \
  do {                                                                       \
    if (!(c)) {                                                              \
      fprintf(stderr, "%s:%d: thread %d: %s\n", __FILE__, __LINE__, (w)->id, \
              #c);                                                           \
      (w)->fails++;                                                          \
    }                                                                        \
  } while (0)

static int count_items(const char *json) {
  int n = 0;
  const char *p = json;
  while ((p = strstr(p, "{\"name\":")) != NULL) {
    n++;
    p++;
  }
  return n;
}

/* One round of what a host does with a source. Even threads browse the
 * root, odd ones the subfolder, so an answer that leaked from another
 * thread's strings would show up as the wrong listing. */
static void round_trip(struct worker *w) {
  const qnrch_handler *h = L.get();
  char out[4096];
  char small[8];
  const char *folder = (w->id % 2) ? "sub" : "";
  const char *mine = (w->id % 2) ? "\"name\":\"c.mp3\"" : "\"name\":\"a.mp3\"";
  const char *other = (w->id % 2) ? "\"name\":\"a.mp3\"" : "\"name\":\"c.mp3\"";
  int rc;

  /* validate through the record, with a buffer */
  rc = h->validate(NULL, k_settings, out, (int32_t)sizeof out);
  CHECK(w, rc == 0);
  CHECK(w, strcmp(out, "{\"RuntimeType\":\"FTP\"}") == 0);

  /* list through the record: hidden entries left out */
  rc = h->list(NULL, k_settings, folder, out, (int32_t)sizeof out);
  CHECK(w, rc == 0);
  CHECK(w, strncmp(out, "{\"items\":[", 10) == 0);
  CHECK(w, strstr(out, mine) != NULL && strstr(out, other) == NULL);
  CHECK(w, strstr(out, ".hidden") == NULL);
  CHECK(w, count_items(out) == ((w->id % 2) ? 1 : 3));

  /* the record with no buffer: -9, the answer waits in the result text */
  {
    char copy[4096];
    snprintf(copy, sizeof copy, "%s", out);
    rc = h->list(NULL, k_settings, folder, NULL, 0);
    CHECK(w, rc == QNRCH_E_BUFFER);
    CHECK(w, strcmp(L.result_json(), copy) == 0);
    CHECK(w, strcmp(L.last_error(), "output buffer too small") == 0);
  }

  /* a buffer too small: -9 and an empty text in it */
  memset(small, 'x', sizeof small);
  rc = h->stream_url(NULL, k_settings, "{\"path\":\"b b.flac\"}", small,
                     (int32_t)sizeof small);
  CHECK(w, rc == QNRCH_E_BUFFER && small[0] == '\0');
  CHECK(w, strcmp(L.result_json(), k_url_b) == 0);

  /* stream URL through the record, with a buffer */
  rc = h->stream_url(NULL, k_settings, "{\"path\":\"/media/b b.flac\"}", out,
                     (int32_t)sizeof out);
  CHECK(w, rc == 0);
  CHECK(w, strcmp(out, k_url_b) == 0);

  /* failures answer {"error":...} and leave no result */
  rc = h->stream_url(NULL, k_settings,
                     "{\"path\":\"/media/sub\",\"folder\":true}", out,
                     (int32_t)sizeof out);
  CHECK(w, rc == QNRCH_E_NOTFOUND);
  CHECK(w, strcmp(out,
                  "{\"error\":\"entry is a folder: a folder has no "
                  "stream URL\"}") == 0);
  CHECK(w, strcmp(L.result_json(), "") == 0);
  rc = h->stream_url(NULL, k_settings, "{\"path\":\"/media/none.mp3\"}", out,
                     (int32_t)sizeof out);
  CHECK(w, rc == QNRCH_E_NOTFOUND && strncmp(out, "{\"error\":", 9) == 0);
  rc = h->download(NULL, k_settings, "{}", NULL, 0);
  CHECK(w, rc == QNRCH_E_NOTSUPPORTED);

  /* the flat wrappers' probe rule: no buffer, 0, the answer in the result */
  rc = L.validate(k_settings, NULL, 0);
  CHECK(w, rc == 0);
  CHECK(w, strcmp(L.last_error(), "") == 0);
  CHECK(w, strcmp(L.result_json(), "{\"RuntimeType\":\"FTP\"}") == 0);
  rc = L.list_json(k_settings, folder, NULL, 0);
  CHECK(w, rc == 0);
  CHECK(w, strstr(L.result_json(), mine) != NULL);
  rc = L.stream_url(k_settings, "{\"path\":\"b b.flac\"}", NULL, 0);
  CHECK(w, rc == 0);
  CHECK(w, strcmp(L.result_json(), k_url_b) == 0);
  /* a failure through a wrapper stays a failure */
  rc = L.stream_url(k_settings, "[]", NULL, 0);
  CHECK(w, rc == QNRCH_E_CONFIG);
  CHECK(w, strcmp(L.last_error(),
                  "entry_json is not an item with a \"path\"") == 0);
  CHECK(w, strcmp(L.result_json(), "") == 0);
}

/* The library keeps each thread's result and error texts for the life of
 * the thread and does not free them when it ends, so the workers behave
 * like a host's thread pool: they report and then stay parked until the
 * process exits, their strings still reachable. */
static pthread_barrier_t g_done;
static pthread_mutex_t g_park_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_park = PTHREAD_COND_INITIALIZER;

static void *run_worker(void *arg) {
  struct worker *w = (struct worker *)arg;
  int i;
  for (i = 0; i < k_rounds; i++) round_trip(w);
  pthread_barrier_wait(&g_done);
  pthread_mutex_lock(&g_park_lock);
  for (;;) pthread_cond_wait(&g_park, &g_park_lock);
  return NULL;
}

static int setup_server(void) {
  if (L.use_fake() != 0) return -1;
  L.fake_reset();
  if (L.fake_add("/media/a.mp3", 0, 1234, 1700000000, NULL) != 0 ||
      L.fake_add("/media/b b.flac", 0, 5000, 1700000000, NULL) != 0 ||
      L.fake_add("/media/.hidden", 0, 3, 1700000000, NULL) != 0 ||
      L.fake_add("/media/sub/c.mp3", 0, 77, 1700000000, NULL) != 0)
    return -1;
  /* the settings log in anonymously */
  return L.fake_set("anonymous", "1");
}

int main(int argc, char **argv) {
  struct worker w[k_threads];
  pthread_t t[k_threads];
  const qnrch_handler *h;
  int i, fails = 0;
  char out[256];

  if (argc < 2) {
    fprintf(stderr, "usage: host_test LIBRARY\n");
    return 2;
  }
  L.dl = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (L.dl == NULL) {
    fprintf(stderr, "host_test: %s\n", dlerror());
    return 1;
  }
  if (SYM(get, "qnrch_get") || SYM(result_json, "qnftpc_result_json") ||
      SYM(last_error, "qnftpc_last_error") ||
      SYM(validate, "qnftpc_validate") || SYM(list_json, "qnftpc_list_json") ||
      SYM(stream_url, "qnftpc_stream_url") ||
      SYM(use_fake, "qnftpc_use_fake") ||
      SYM(use_sockets, "qnftpc_use_sockets") ||
      SYM(fake_reset, "qnftpc_fake_reset") ||
      SYM(fake_add, "qnftpc_fake_add") || SYM(fake_set, "qnftpc_fake_set") ||
      SYM(fake_calls, "qnftpc_fake_calls"))
    return 1;
  /* internal names stay inside the library */
  if (dlsym(L.dl, "qnftpc_cfg_parse") != NULL ||
      dlsym(L.dl, "qnftpc_buf_add") != NULL) {
    fprintf(stderr, "host_test: internal symbols are exported\n");
    fails++;
  }

  h = L.get();
  if (h == NULL || h != L.get() || strcmp(h->runtime_type, "FTP") != 0 ||
      h->caps != 35u) {
    fprintf(stderr, "host_test: qnrch_get gave a wrong record\n");
    return 1;
  }
  /* a thread that never called the library reads empty texts */
  if (strcmp(L.result_json(), "") != 0 || strcmp(L.last_error(), "") != 0) {
    fprintf(stderr, "host_test: fresh thread strings are not empty\n");
    fails++;
  }
  if (setup_server() != 0) {
    fprintf(stderr, "host_test: cannot set up the simulated server\n");
    return 1;
  }

  /* without an ID, every validation makes a new GUID */
  {
    const char *s = "{\"HostName\":\"192.0.2.21\",\"Path\":\"/media\"}";
    char first[sizeof out];
    if (h->validate(NULL, s, out, (int32_t)sizeof out) != 0 ||
        strncmp(out, "{\"RuntimeType\":\"FTP\",\"ID\":\"", 27) != 0 ||
        strlen(out) != 27 + 36 + 2) {
      fprintf(stderr, "host_test: validate without ID: %s\n", out);
      fails++;
    }
    snprintf(first, sizeof first, "%s", out);
    if (h->validate(NULL, s, out, (int32_t)sizeof out) != 0 ||
        strcmp(first, out) == 0) {
      fprintf(stderr, "host_test: the same GUID twice: %s\n", out);
      fails++;
    }
  }

  pthread_barrier_init(&g_done, NULL, k_threads + 1);
  for (i = 0; i < k_threads; i++) {
    w[i].id = i;
    w[i].fails = 0;
    if (pthread_create(&t[i], NULL, run_worker, &w[i]) != 0) {
      fprintf(stderr, "host_test: pthread_create failed\n");
      return 1;
    }
  }
  pthread_barrier_wait(&g_done);
  for (i = 0; i < k_threads; i++) fails += w[i].fails;
  /* logged-in sessions were reused, not made anew for every call */
  if (L.fake_calls("PASS") >= k_threads * k_rounds) {
    fprintf(stderr, "host_test: %d logins for %d rounds\n",
            (int)L.fake_calls("PASS"), k_threads * k_rounds);
    fails++;
  }
  L.fake_reset();
  L.use_sockets();
  if (fails == 0) printf("host_test: ok\n");
  return fails ? 1 : 0;
}
