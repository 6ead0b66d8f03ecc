// qnftpc_fake.h: the simulated server, on base alone (a transport like the
// socket one): what the layer above needs of it, its transport record and
// emptying it. Its control exports are in the public header qnftpc.h; its
// state, interpreter and transport share qnftpc_fake_int.h.
#ifndef QNFTPC_FAKE_H
#define QNFTPC_FAKE_H

#include "base/qnftpc_base.h"

// The transport record of the simulated server (qnftpc_use_fake puts it
// behind the engine).
const qnftpc_transport *qnftpc_fake_transport(void);
// Empties the server's state (options, tree, listings, counters, log), as
// qnftpc_fake_reset does once the sessions on it are gone.
void qnftpc_fake_clear(void);

#endif  // QNFTPC_FAKE_H
