// qnftpc_exports.cc
#include "qnftpc_internal.h"
