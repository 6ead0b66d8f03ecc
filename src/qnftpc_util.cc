// qnftpc_util.cc
#include "qnftpc_internal.h"
