/* The zorivazed runtime: event loop, timers, retransmission, sockets,
 * memory, logging, IPC bus, serialiser, commands, files, netlink. */
#ifndef ZVRT_ZVRT_H
#define ZVRT_ZVRT_H

#include "zvrt/addr.h"
#include "zvrt/aicmd.h"
#include "zvrt/config.h"
#include "zvrt/csock.h"
#include "zvrt/filestr.h"
#include "zvrt/genetlink.h"
#include "zvrt/ipc.h"
#include "zvrt/log.h"
#include "zvrt/loop.h"
#include "zvrt/mem.h"
#include "zvrt/timer.h"
#include "zvrt/transmit.h"
#include "zvrt/util.h"

#endif
