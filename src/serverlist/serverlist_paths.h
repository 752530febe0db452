// Where the server list lives.
#pragma once

inline constexpr const char *kServerListPath = "/var/tmp/pcpserver";
inline constexpr const char *kServerListTmpPath = "/var/tmp/pcpserver.new";
