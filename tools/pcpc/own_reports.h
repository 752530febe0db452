// The reports of pcpc's own server context (-s, or the default router).
//
// The library's command "show pcpinfo" and its dump file report the
// contexts of the server list only, so a pcpc that keeps its mappings on a
// context of its own would show none of them. pcpc therefore answers "show
// pcpinfo" itself (its command table is registered before the library's,
// so the registry finds it first) with the same report and its own context
// after the server list's, and adds its own context's report to the end of
// each dump file the library writes for the thread.
#pragma once

#include <zorivazed/pcp.h>

namespace pcpc {

using OwnCtxGetter = pcpc_ctx *(*)();

// Before libpcp_init. The getter gives the own context when asked (null:
// none).
void own_reports_start(OwnCtxGetter own);
void own_reports_stop();

}  // namespace pcpc
