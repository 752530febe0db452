#!/bin/bash
# Checks the interoperability topology with the raw probe: miniupnpd grants a
# MAP with the router's WAN address, installs forwarding rules that really
# forward, deletes them, honours THIRD_PARTY, refuses ports outside its
# allow rule, and starts its epoch again (with an ANNOUNCE) on restart.
#
#   smoke_test.sh PATH/TO/pcp_probe
#
# Exit 77 (skipped) without root, miniupnpd or network namespaces.
set -euo pipefail

PROBE=${1:?usage: smoke_test.sh PATH/TO/pcp_probe}
HERE=$(cd "$(dirname "$0")" && pwd)
TOPOLOGY=$HERE/topology.sh

skip() {
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root"
command -v miniupnpd >/dev/null || skip "miniupnpd is not installed (apt-get install --no-install-recommends miniupnpd-nftables)"
command -v nft >/dev/null || skip "nft is not installed"
PREFIX=zvsmoke$$
ip netns add "$PREFIX-check" 2>/dev/null || skip "cannot create network namespaces"
ip netns del "$PREFIX-check"

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
finish() {
  local rc=$?
  if [ $rc -ne 0 ] || [ $failures -ne 0 ]; then
    echo "--- router ruleset"
    "$TOPOLOGY" nft "$PREFIX" 2>/dev/null || true
    echo "--- end of miniupnpd's log"
    grep -v 'permission rule .* rejected' "${MINIUPNPD_LOG:-/dev/null}" 2>/dev/null | tail -n 40 || true
  fi
  "$TOPOLOGY" down "$PREFIX" || true
  [ $failures -eq 0 ] || exit 1
  exit $rc
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

"$TOPOLOGY" down "$PREFIX"  # leftovers of a killed run that had our pid
"$TOPOLOGY" up "$PREFIX"
eval "$("$TOPOLOGY" env "$PREFIX")"

# One MAP request from the client; prints the probe's answer line.
map() { ip netns exec "$NS_CLIENT" "$PROBE" map "$LAN_ROUTER" "$@" || true; }
# The value of KEY in a probe answer line.
field() {
  if [[ " $2 " =~ \ $1=([^ ]*)\  ]]; then echo "${BASH_REMATCH[1]}"; fi
}
expect() {
  local what=$1 line=$2 key want got
  shift 2
  for kv in "$@"; do
    key=${kv%%=*}
    want=${kv#*=}
    got=$(field "$key" "$line")
    [ "$got" = "$want" ] || fail "$what: $key is '$got', expected '$want' (answer: $line)"
  done
}
# Waits (at most 5 s) until a background probe writing to FILE is ready.
wait_listening() {
  for _ in $(seq 100); do
    if grep -q listening "$1"; then return 0; fi
    sleep 0.05
  done
}
ruleset() { "$TOPOLOGY" nft "$PREFIX"; }
has_rule() { ruleset | grep -F -- "$1" >/dev/null; }
# After a restart miniupnpd replaces the rules it reloads (delete, then
# add), so a rule may be missing for a moment: look again for up to 10 s.
sees_rule() {
  local i
  for i in $(seq 1 50); do
    has_rule "$1" && return 0
    sleep 0.2
  done
  return 1
}

echo "# MAP TCP 40000: granted with the WAN address, lifetime clamped up to 120 s"
a=$(map --port 40000 --ext-port 40000 --lifetime 60)
echo "$a"
expect "map" "$a" result=0 external_address="$WAN_ROUTER" external_port=40000 lifetime=120 options=-
nonce=$(field nonce "$a")
has_rule "dnat ip to $LAN_CLIENT:40000" || fail "no DNAT rule for $LAN_CLIENT:40000"

echo "# the mapping forwards: the WAN peer reaches the client"
accepted=$(mktemp)
ip netns exec "$NS_CLIENT" "$PROBE" accept 40000 --timeout 5000 >"$accepted" &
acceptor=$!
wait_listening "$accepted"
ip netns exec "$NS_WAN" "$PROBE" connect "$WAN_ROUTER" 40000 --timeout 3000 || fail "no connection through the mapping"
wait $acceptor || true
grep -q "accepted from=$WAN_PEER:" "$accepted" || fail "client saw no connection from $WAN_PEER: $(cat "$accepted")"
rm -f "$accepted"

echo "# lifetime 0 with the mapping's nonce deletes it"
a=$(map --port 40000 --ext-port 40000 --lifetime 0 --nonce "$nonce")
echo "$a"
expect "delete" "$a" result=0 lifetime=0
! has_rule "dnat ip to $LAN_CLIENT:40000" || fail "DNAT rule for 40000 still there after deletion"

echo "# THIRD_PARTY for another LAN host: the rule points at that host, the option is echoed"
a=$(map --port 40001 --ext-port 40001 --third-party "$LAN_OTHER")
echo "$a"
expect "third party" "$a" result=0 external_port=40001 lifetime=600 options="THIRD_PARTY:$LAN_OTHER"
tp_nonce=$(field nonce "$a")
has_rule "dnat ip to $LAN_OTHER:40001" || fail "no DNAT rule for $LAN_OTHER:40001"

echo "# an internal port outside the allow rule is refused with NOT_AUTHORIZED"
# miniupnpd tries every external port against its rules before it refuses,
# logging each: seconds on a loaded machine, hence the longer wait.
a=$(map --port 80 --ext-port 80 --timeout 30000)
echo "$a"
expect "refused" "$a" result=2 lifetime=0
! has_rule "th dport 80 " || fail "a rule for port 80 appeared"

echo "# a restart sends ANNOUNCE and the epoch starts again; the rules stay"
sleep 2  # let the epoch grow so that its restart is visible
a=$(map --port 40001 --ext-port 40001 --third-party "$LAN_OTHER" --nonce "$tp_nonce")
expect "refresh" "$a" result=0
before=$(field epoch "$a")
[ "${before:-0}" -ge 2 ] || fail "epoch $before has not grown after 2 s"
announced=$(mktemp)
ip netns exec "$NS_CLIENT" "$PROBE" announce --timeout 5000 >"$announced" &
listener=$!
wait_listening "$announced"
"$TOPOLOGY" restart "$PREFIX"
wait $listener || fail "no ANNOUNCE after the restart"
cat "$announced"
ann=$(grep '^pcp ' "$announced" | tail -n 1)
expect "announce" "$ann" from="$LAN_ROUTER" opcode=0 response=1 result=0 epoch=0
rm -f "$announced"
a=$(map --port 40001 --ext-port 40001 --third-party "$LAN_OTHER" --nonce "$tp_nonce")
echo "$a"
expect "after restart" "$a" result=0 external_port=40001
after=$(field epoch "$a")
[ "${after:-99999}" -lt "$before" ] || fail "epoch $after after the restart is not below $before"
sees_rule "dnat ip to $LAN_OTHER:40001" || fail "the THIRD_PARTY rule is gone after the restart"

if [ $failures -eq 0 ]; then echo "PASS"; fi
