/* zorivazed: Port Control Protocol client library (RFC 6887, RFC 7220,
 * RFC 7753). */
#ifndef ZORIVAZED_PCP_H
#define ZORIVAZED_PCP_H

#include <zvrt/addr.h>

#endif
