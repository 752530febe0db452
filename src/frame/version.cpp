// Version of the PCP library.
#include "zorivazed/pcp.h"

extern "C" __attribute__((visibility("default"))) const char *libpcp_version(void) { return "0.1.0"; }
