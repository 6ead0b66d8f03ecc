// qnftpc_engine.cc
#include "qnftpc_internal.h"
