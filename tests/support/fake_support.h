// fake_support.h: small helpers shared by the tests of the simulated server.
#ifndef QNFTPC_TESTS_FAKE_SUPPORT_H
#define QNFTPC_TESTS_FAKE_SUPPORT_H

#include <stdint.h>

#include <string>

#include "qnftpc_internal.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace fake_support {

// A thread's copy of the log is never freed at thread exit (thread-locals
// stay trivially destructible); tell the leak checker so.
inline void outlives_thread(const char *copy) {
#if defined(__SANITIZE_ADDRESS__)
  if (*copy) __lsan_ignore_object(copy);
#else
  (void)copy;
#endif
}

// The bytes a correct read of len bytes at off must give ("" when the
// simulated server has no such file).
inline std::string expected(const char *path, int64_t off, size_t len) {
  std::string s(len, '\0');
  int32_t n = qnftpc_fake_expect(path, off, s.data(), int32_t(len));
  s.resize(n > 0 ? size_t(n) : 0);
  return s;
}

}  // namespace fake_support

#endif
