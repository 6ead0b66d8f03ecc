// qnftpc_handler.cc
#include "qnftpc_internal.h"
