#!/bin/bash
# pcpc against miniupnpd (see README.md): a MAP becomes active with the
# router's WAN address and installs its nftables rule, SIGINT deletes it, a
# THIRD_PARTY mapping points its rule at the other LAN host, a lifetime
# below the server's minimum is granted the minimum and renewed, not early, a
# restart of miniupnpd makes pcpc send the mapping again, the mapping
# kept, a port outside the allow rule is refused with NOT_AUTHORIZED and
# retried as a short-term error, a mapping of all protocols goes out with
# port 0, and the DESCRIPTION refusal of miniupnpd 2.3.1 is recorded.
#
#   pcpc_interop_test.sh PATH/TO/pcpc
#
# Two runs of the topology: the first with the configuration of
# topology.sh (min_lifetime=120), the second with min_lifetime=20 so that a
# renewal comes after 10 s rather than a minute. Exit 77 (skipped) without
# root, miniupnpd or network namespaces.
set -euo pipefail

PCPC=${1:?usage: pcpc_interop_test.sh PATH/TO/pcpc}
PCPC=$(realpath "$PCPC")
HERE=$(cd "$(dirname "$0")" && pwd)
TOPOLOGY=$HERE/topology.sh

PREFIX=zvpcpc$$
# shellcheck source=tests/interop/harness.sh
source "$HERE/harness.sh"

# pcpc ARGS... in the client namespace, in the background, its output in
# OUT/NAME.log.
start_pcpc() { # NAME ARGS...
  local name=$1
  shift
  start_in "$NS_CLIENT" "$name" "$PCPC" "$@"
}
# pcpc in the client namespace in the foreground; its exit code in RC.
run_pcpc() { # NAME ARGS...
  local name=$1
  shift
  RC=0
  timeout 20 ip netns exec "$NS_CLIENT" "$PCPC" "$@" >"$OUT/$name.log" 2>&1 || RC=$?
}
# Waits for a process of ours to end, at most SECS seconds; its exit code in RC.
wait_exit() {
  local pid=$1 secs=$2 i
  RC=-1
  for ((i = 0; i < secs * 20; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then
      RC=0
      wait "$pid" || RC=$?
      return 0
    fi
    sleep 0.05
  done
  return 1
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

up() {
  "$TOPOLOGY" down "$PREFIX" # leftovers of a killed run that had our pid
  "$TOPOLOGY" up "$PREFIX"
  eval "$("$TOPOLOGY" env "$PREFIX")"
}

echo "=== miniupnpd with min_lifetime=120"
up

echo "# MAP TCP 40000 asking for 60 s: active with the WAN address, granted 120 s, its rule installed"
start_pcpc map map --max-lifetime 60 -s "$LAN_ROUTER" tcp:40000
MAP_PID=$LAST_PID
if line=$(wait_line map ": active " 30); then
  echo "$line"
  [[ "$line" == *"MAP tcp $LAN_CLIENT:40000: active $WAN_ROUTER:40000, lifetime 120 s, renewing in "* ]] ||
    fail "unexpected active line: $line"
  # The renewal is due at half the granted lifetime plus up to an eighth.
  [[ "$line" =~ renewing\ in\ ([0-9]+)\ s ]] && in=${BASH_REMATCH[1]} || in=-1
  ((in >= 59 && in <= 75)) || fail "renewal in $in s, expected 60 to 75"
else
  fail "MAP 40000 not active within 30 s"
fi
has_rule "dnat ip to $LAN_CLIENT:40000" || fail "no DNAT rule for $LAN_CLIENT:40000"

echo "# THIRD_PARTY for $LAN_OTHER: the rule points at that host"
start_pcpc third map -s "$LAN_ROUTER" -i "$LAN_OTHER" tcp:40001
THIRD_PID=$LAST_PID
wait_line third "MAP tcp $LAN_OTHER:40001: active $WAN_ROUTER:40001" 30 || fail "THIRD_PARTY mapping not active"
has_rule "dnat ip to $LAN_OTHER:40001" || fail "no DNAT rule for $LAN_OTHER:40001"

echo "# port 80 is outside the allow rule: NOT_AUTHORIZED, a short-term error"
run_pcpc refused map --once -s "$LAN_ROUTER" tcp:80
cat "$OUT/refused.log"
[ "$RC" -eq 1 ] || fail "pcpc --once for port 80 exited $RC, expected 1"
grep -q 'MAP tcp .*:80: error result "error" code NOT_AUTHORIZED, retrying' "$OUT/refused.log" ||
  fail "no NOT_AUTHORIZED retry line"
! has_rule "th dport 80 " || fail "a rule for port 80 appeared"

echo "# all protocols: pcpc refuses a port with them; all:0 goes out with internal port 0 and is answered"
run_pcpc allport map --once -s "$LAN_ROUTER" all:80
[ "$RC" -eq 2 ] || fail "pcpc map all:80 exited $RC, expected 2"
run_pcpc all map --once -s "$LAN_ROUTER" all:0
cat "$OUT/all.log"
# miniupnpd 2.3.1 answers MALFORMED_REQUEST after its scan of the port
# range (it maps no protocol 0); the request itself is the RFC's form.
grep -qE 'MAP all [0-9.]+:0: (active|error result)' "$OUT/all.log" || fail "no answer to all:0"

echo "# DESCRIPTION of 3 bytes: miniupnpd 2.3.1 refuses it (MALFORMED_OPTION), a long-term error"
run_pcpc desc map --once -s "$LAN_ROUTER" -d abc tcp:40003
cat "$OUT/desc.log"
grep -q 'code MALFORMED_OPTION, gave up' "$OUT/desc.log" || fail "the DESCRIPTION refusal was not a long-term error"

echo "# a restart of miniupnpd: pcpc sends again long before the renewal, the mapping stays"
# The epoch must have grown beyond the client check's slack of 2 s for its
# restart (epoch 0 again) to be visible.
sleep 3
"$TOPOLOGY" restart "$PREFIX"
# The client reacts 0.1 to 5 s after the ANNOUNCE (timed on the manual clock
# in the library's tests). Here what the restarted daemon sees counts: the
# mapping made again, well before its renewal point (67 s). pcpc itself may
# show nothing, since a refresh that changes nothing gives no new line.
since_restart() { awk '/^=== miniupnpd start/ { n = NR } { line[NR] = $0 } END { for (i = n; i <= NR; i++) print line[i] }' "$MINIUPNPD_LOG"; }
again=""
deadline=$((SECONDS + 60))
while [ $SECONDS -lt $deadline ]; do
  if since_restart | grep -F -- "added mapping TCP 40000->$LAN_CLIENT:40000" >/dev/null; then
    again=yes
    break
  fi
  sleep 0.1
done
[ -n "$again" ] || fail "pcpc did not send the mapping again within 60 s of the restart"
! grep -E "MAP tcp $LAN_CLIENT:40000: error" "$OUT/map.log" || fail "the mapping failed after the restart"
sees_rule "dnat ip to $LAN_CLIENT:40000" || fail "the DNAT rule for 40000 is gone after the restart"

echo "# SIGINT deletes the mappings and pcpc exits 0; the rules go"
for pid in "$MAP_PID" "$THIRD_PID"; do kill -INT "$pid"; done
wait_exit "$MAP_PID" 30 || fail "pcpc (40000) still runs 30 s after SIGINT"
[ "$RC" -eq 0 ] || fail "pcpc (40000) exited $RC after SIGINT"
wait_exit "$THIRD_PID" 30 || fail "pcpc (THIRD_PARTY) still runs 30 s after SIGINT"
[ "$RC" -eq 0 ] || fail "pcpc (THIRD_PARTY) exited $RC after SIGINT"
grep -q "MAP tcp $LAN_CLIENT:40000: deleted (ok)" "$OUT/map.log" || fail "no deleted line for 40000"
! has_rule "dnat ip to $LAN_CLIENT:40000" || fail "DNAT rule for 40000 still there after deletion"
! has_rule "dnat ip to $LAN_OTHER:40001" || fail "DNAT rule for $LAN_OTHER:40001 still there after deletion"
stop_all

echo "=== miniupnpd with min_lifetime=20"
"$TOPOLOGY" down "$PREFIX"
ZV_INTEROP_CONF_EXTRA=min_lifetime=20 up

echo "# asking for 10 s: granted 20 s, renewed no earlier than 10 s"
start_pcpc renew map --max-lifetime 10 -s "$LAN_ROUTER" tcp:40002
RENEW_PID=$LAST_PID
if line=$(wait_line renew ": active " 30); then
  echo "$line"
  activated=$SECONDS
  [[ "$line" =~ active\ $WAN_ROUTER:40002,\ lifetime\ 20\ s,\ renewing\ in\ 1[0-2]\ s ]] ||
    fail "unexpected active line: $line"
  # When it is due the line above said; here only that it is not early
  # (a loaded machine may be late, never early) and that it comes at all
  # before the 20 s grant would have run out twice over.
  if line=$(wait_line renew ": active .*renewed" 40); then
    echo "$line"
    took=$((SECONDS - activated))
    ((took >= 9)) || fail "renewed after $took s, expected no earlier than 10"
  else
    fail "no renewal within 40 s"
  fi
else
  fail "MAP 40002 not active within 30 s"
fi
kill -INT "$RENEW_PID"
wait_exit "$RENEW_PID" 30 || fail "pcpc (40002) still runs 30 s after SIGINT"
! has_rule "dnat ip to $LAN_CLIENT:40002" || fail "DNAT rule for 40002 still there after deletion"

if [ $failures -eq 0 ]; then echo "PASS"; fi
