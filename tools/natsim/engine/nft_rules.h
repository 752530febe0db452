// The nftables ruleset of natsim's table, as the JSON input of `nft -j -f -`.
// Everything in it is made of numbers and addresses formatted here; no text
// of a request (the description) ever goes into it.
//
// The table (family inet, a name of its own) holds one chain "prerouting"
// (nat, hook prerouting, priority dstnat). For every MAP mapping with an
// internal port there is one DNAT rule per external port of its block
// (the external port E + i goes to the internal port P + i) and per
// filter (the filter's prefix as a match on the source address, its port
// as a match on the source port). A mapping of all ports (protocol 0, or
// internal port 0) gets one rule without port matches. Mappings of a whole
// prefix get no rule (a 1:1 prefix translation is not what a port mapping
// is); PEER mappings get none either.
#pragma once

#include <string>
#include <vector>

#include "table.h"

namespace natsim {

inline constexpr const char *kChain = "prerouting";

// True for a name nft takes as a table name without quoting: a letter,
// then letters, digits, '_' or '-', at most 32 characters.
bool valid_table_name(const std::string &name);

// Creates the table and its chain; fails (in nft) when the table exists.
std::string nft_create(const std::string &table);
// Replaces the chain's rules by the rules of `maps` in one transaction.
std::string nft_replace(const std::string &table, const std::vector<Mapping> &maps);
// Removes the table with everything in it.
std::string nft_delete(const std::string &table);

// The rules of one mapping, each a JSON object {"rule": ...}.
std::vector<std::string> nft_rules(const std::string &table, const Mapping &m);

}  // namespace natsim
