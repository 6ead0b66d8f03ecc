// qnftpc_sock.cc
#include "qnftpc_internal.h"
