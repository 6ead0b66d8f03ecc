// qnftpc_internal.h: every layer's header at once, for the unit tests and
// benchmarks, which reach into any layer. The library's own files include
// only their layer's header.
#ifndef QNFTPC_INTERNAL_H
#define QNFTPC_INTERNAL_H

#include "api/qnftpc_api.h"
#include "net/qnftpc_net.h"

#endif  // QNFTPC_INTERNAL_H
