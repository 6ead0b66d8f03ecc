/* A host built against an installed qnftpc: it links the library (found
 * through pkg-config or find_package), calls qnrch_get, and loads the
 * library again by its bare name, which must give the same, already loaded
 * object (its SONAME is that name). */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "qnftpc.h"
#include "qnrch.h"

int main(void) {
  const qnrch_handler *h = qnrch_get();
  if (!h || strcmp(h->runtime_type, "FTP") != 0 || h->caps != 35) {
    fprintf(stderr, "consumer: unexpected handler record\n");
    return 1;
  }
  void *lib =
      dlopen("liblumetra-quenlo-ftp-file-client.so", RTLD_NOW | RTLD_NOLOAD);
  if (!lib) {
    fprintf(stderr, "consumer: not loaded under its bare name: %s\n",
            dlerror());
    return 1;
  }
  const qnrch_handler *(*get)(void) =
      (const qnrch_handler *(*)(void))dlsym(lib, "qnrch_get");
  if (!get || get() != h) {
    fprintf(stderr, "consumer: dlopen by name gave another library\n");
    return 1;
  }
  printf("%s %u %s\n", h->runtime_type, (unsigned)h->caps, qnftpc_version());
  return 0;
}
