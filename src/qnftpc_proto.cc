// qnftpc_proto.cc
#include "qnftpc_internal.h"
