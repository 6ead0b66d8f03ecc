/* The public headers compile as C11 and the library links from C. */
#include <stdio.h>
#include <string.h>

#include "lumetra-io.h"
#include "qnftpc.h"
#include "qnrch.h"

static int fails;
/* Counts a failure and carries on, so one run reports every failed check; the do/while (0) makes
   it a single statement after an if. */
#define CHECK(c)                                              \
  do {                                                        \
    if (!(c)) {                                               \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #c); \
      fails++;                                                \
    }                                                         \
  } while (0)

int main(void) {
  const qnrch_handler *h = qnrch_get();
  char out[200];
  char *enc;
  CHECK(h == qnrch_get());
  CHECK(strcmp(h->runtime_type, "FTP") == 0);
  CHECK(h->caps == 35u && qnftpc_caps() == 35u);
  CHECK(strcmp(qnftpc_version(), "1.0.0") == 0);
  /* The refusal must also leave its reason in out, which the next check reads. */
  CHECK(h->download(NULL, "{}", "{}", out, (int32_t)sizeof out) ==
        QNRCH_E_NOTSUPPORTED);
  CHECK(strstr(out, "no download capability") != NULL);
  CHECK(qnftpc_allow_writes(1) == QNRCH_E_NOTSUPPORTED);
  /* The caller owns the returned string and frees it; space becomes %20 and @ becomes %40. */
  enc = lumetra_percent_encode("a b@c");
  CHECK(enc != NULL && strcmp(enc, "a%20b%40c") == 0);
  free(enc);
  if (fails == 0) printf("c_abi_test: ok\n");
  /* Returns 1, not the count, since an exit status keeps only 8 bits on POSIX and 256 failures
     would read as 0. */
  return fails ? 1 : 0;
}
