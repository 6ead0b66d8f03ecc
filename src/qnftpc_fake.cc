// qnftpc_fake.cc
#include "qnftpc_internal.h"
