/* A host built against an installed TLS companion (found through
 * pkg-config): it makes a TLS transport, installs it in the core library
 * and goes back to plain sockets before freeing it. */
#include <stdio.h>

#include "qnftpc.h"
#include "qnftpc_tls.h"

int main(void) {
  qnftpc_tls_options o = {QNFTPC_TLS_ABI, NULL, NULL, NULL, 0};
  char err[256];
  qnftpc_transport *t = qnftpc_tls_new(&o, err, sizeof err);
  if (!t) {
    fprintf(stderr, "tls consumer: %s\n", err);
    return 1;
  }
  int rc = qnftpc_set_transport(t);
  qnftpc_use_sockets();
  qnftpc_tls_free(t);
  if (rc != 0) {
    fprintf(stderr, "tls consumer: qnftpc_set_transport gave %d\n", rc);
    return 1;
  }
  printf("TLS transport ok\n");
  return 0;
}
