// qnftpc_list.cc
#include "qnftpc_internal.h"
