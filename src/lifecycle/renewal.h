// Item timer, renewal points and the retransmission profiles.
#pragma once

#include <cstdint>

#include "core/records.h"

// One row of the renewal table: the point is lasttime + num*L/den plus a
// random part below rnum*L/rden (L the granted lifetime).
struct pcpc_renewal_row {
  uint32_t num;
  uint32_t den;
  uint32_t rnum;
  uint32_t rden;
};
// Rows in the order they are tried; the last row has num 0.
extern const pcpc_renewal_row pcpc_renewal_table[5];

// Retransmission profiles (see zvrt/transmit.h for the words).
extern const uint32_t pcpc_rt_profile[8];        // "pcp_rt": outstanding request
extern const uint32_t pcpc_renew_rt_profile[8];  // "pcp_rt" of a renewal
extern const uint32_t pcpc_ec_profile[8];        // "pcp_ec": errorcheck retries
extern const uint32_t pcpc_reopen_profile[8];    // "pcpc_reopen": failed socket

// Arms the item timer: the next renewal point or the end of the wanted
// lifetime, or with proxy the end of the granted lifetime. 0 armed, -1 not
// (no renewal point left), PCPC_TIMER_FAILED when the timer could not be
// armed (logged).
enum : int { PCPC_TIMER_FAILED = -2 };
int pcpitem_set_timer(pcpitem *item);

// Handler of the item timer.
void pcpc_item_timer(ctimer *timer, void *item);
// Tick and timeout handlers of the request runtime.
void pcpc_item_rt_handler(ctransmit_runtime *runtime, void *item);
void pcpc_item_rt_timeout_handler(ctransmit_runtime *runtime, void *item);
// Tick handler of the errorcheck runtime.
void pcpc_item_ec_handler(ctransmit_runtime *runtime, void *item);

// Renewal requests of one mapping are never less than this apart.
enum : uint64_t { PCPC_RENEW_GAP_MS = 4000 };
// Milliseconds from now until the item may send its next renewal; 0 when
// it may now.
uint64_t pcpc_item_renew_wait_ms(const pcpitem *item);

// Starts the request runtime of the item (the renewal schedule when the
// item is renewing).
void pcpc_item_start_rt(pcpitem *item);
// Stops and restarts the errorcheck runtime of the item.
void pcpc_item_restart_ec(pcpitem *item);
