// Retransmission profiles: {units per second, initial interval, largest
// interval, largest count, largest duration, spread, flags, growth}.
#include "lifecycle/renewal.h"

// Requests: RFC 6887 section 8.1.1, IRT 3 s doubling up to MRT 1024 s,
// without count or duration limit, each interval spread by up to a tenth
// of itself either way.
const uint32_t pcpc_rt_profile[8] = {1000, 3000, 1024000, 0, 0, 100, 2, 2};
// Renewals of a held mapping: the same schedule from 4.5 s on, so that
// even with the spread (4.05 to 4.95 s) no two requests of a renewal are
// less than 4 s apart (RFC 6887 section 11.2.1) and none meets a renewal
// point held back to 4 s exactly.
const uint32_t pcpc_renew_rt_profile[8] = {1000, 4500, 1024000, 0, 0, 100, 2, 2};
// Errorcheck retries: 4 s doubling without end, spread by 2 s; the send
// count goes on across restarts.
const uint32_t pcpc_ec_profile[8] = {1000, 4000, 0, 0, 0, 2000, 1, 2};
// Reopening a failed server socket: 2 s doubling up to 10 s.
const uint32_t pcpc_reopen_profile[8] = {1, 2, 10, 0, 0, 0, 0, 2};
