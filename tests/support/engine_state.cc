// engine_state.cc: see engine_state.h.
#include "engine_state.h"

#include "qnftpc.h"
#include "qnftpc_internal.h"

namespace qnftpc_test {

void engine_reset() {
  for (int h = 1; h <= k_max_handles; h++) qnftpc_close(h);
  qnftpc_disconnect();
  qnftpc_use_sockets();
  qnftpc_fake_reset();
  qnftpc_set_limits(10000, 30000, 3, 1000);
}

}  // namespace qnftpc_test
