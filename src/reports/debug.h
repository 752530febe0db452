// The library's debug categories.
#pragma once

// Obtains the handles of the six categories "pcp", "pcptrace",
// "pcptimer", "pcpfilter", "pcpannounce" and "pcperrorcheck", each once
// per process.
void pcpc_debug_register();
