// qnftpc_base_int.h: what the base layer's own files share, and only they
// include.
#ifndef QNFTPC_BASE_INT_H
#define QNFTPC_BASE_INT_H

#include <stddef.h>

namespace qnftpc {
// Length of the valid UTF-8 sequence at s (n bytes left, n >= 1), or 0 when
// none starts there. Strict RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
size_t utf8_seq(const unsigned char *s, size_t n);
}  // namespace qnftpc

#endif  // QNFTPC_BASE_INT_H
