/* The installed headers alone, as a host that dlopens the library sees
 * them: they compile, and link to nothing of the library. */
#include "lumetra-io.h"
#include "qnftpc.h"
#include "qnrch.h"

int main(void) {
  qnftpc_transport t = {0};
  return (int)t.abi + (QNRCH_OK == 0 ? 0 : 1);
}
