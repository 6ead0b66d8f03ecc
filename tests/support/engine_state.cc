// engine_state.cc: see engine_state.h.
#include "engine_state.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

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

void thread_strings_stay() {
  qnftpc_list("/..");
#if defined(__SANITIZE_ADDRESS__)
  __lsan_ignore_object(qnftpc_result_json());
  __lsan_ignore_object(qnftpc_last_error());
#endif
}

}  // namespace qnftpc_test
