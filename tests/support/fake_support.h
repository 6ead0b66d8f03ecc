// fake_support.h: small helpers shared by the tests of the simulated server.
#ifndef QNFTPC_TESTS_FAKE_SUPPORT_H
#define QNFTPC_TESTS_FAKE_SUPPORT_H

#include <stdint.h>

#include <string>

#include "qnftpc_internal.h"

namespace fake_support {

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
