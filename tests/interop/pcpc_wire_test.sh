#!/bin/bash
# pcpc against miniupnpd, checked on the wire as the daemon sees it (see
# README.md): `pcp_probe watch lan0` in the router namespace prints every
# PCP datagram with the kernel's timestamp.
#
# 1. A refused port is not asked again before the error's lifetime is over:
#    another LAN host holds the only external port the permission rules
#    allow for internal port 41000, so miniupnpd answers NO_RESOURCES with
#    lifetime 30 (after a scan of its port range). pcpc's next request for
#    it comes no earlier than 30 s after that answer, and it comes; the
#    request after that retry is not sent right behind it.
# 2. IPv6 mappings are sent again after a restart: with IPv6 on the veths
#    a pinhole is made through pcpc; miniupnpd is restarted (its epoch
#    starts again, it sends its ANNOUNCE from lan0's link-local address to
#    ff02::1) and pcpc sends the mapping again, the same nonce suggesting
#    the assigned endpoint, long before its renewal: the restarted daemon
#    logs the mapping as added and its pinhole is in the ruleset. An IPv4
#    mapping of a second pcpc comes back the same way.
#
#   pcpc_wire_test.sh PATH/TO/pcpc PATH/TO/pcp_probe
#
# Times are checked as lower bounds (a request not before T), which a
# loaded machine cannot break; waits for something to happen are generous
# (60 s where the client is expected to react within 5 s). Exit 77
# (skipped) without root, miniupnpd or network namespaces.
set -euo pipefail

PCPC=$(realpath "${1:?usage: pcpc_wire_test.sh PATH/TO/pcpc PATH/TO/pcp_probe}")
PROBE=$(realpath "${2:?usage: pcpc_wire_test.sh PATH/TO/pcpc PATH/TO/pcp_probe}")
HERE=$(cd "$(dirname "$0")" && pwd)
TOPOLOGY=$HERE/topology.sh

PREFIX=zvwire$$
# shellcheck source=tests/interop/harness.sh
source "$HERE/harness.sh"

# The value of KEY=VALUE in a line of the watch.
field() { # LINE KEY
  local w
  for w in $1; do
    if [[ "$w" == "$2="* ]]; then
      echo "${w#*=}"
      return 0
    fi
  done
  return 1
}
# The watch's lines from time T on (the first datagram at or after T).
watch_from() { # T
  awk -v t="$1" '{ split($1, a, "="); if (a[2] + 0 >= t + 0) print }' "$OUT/watch.log"
}
# Seconds from A to B (watch timestamps), to the millisecond.
secs_between() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f\n", b - a }'; }
# Non-zero unless A >= B (decimal numbers).
at_least() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a + 0 >= b + 0) }'; }
ruleset() { "$TOPOLOGY" nft "$PREFIX"; }
sees_rule() {
  local i
  for i in $(seq 1 50); do
    ruleset | grep -F -- "$1" >/dev/null && return 0
    sleep 0.2
  done
  return 1
}
# miniupnpd's log since its last start.
since_restart() { awk '/^=== miniupnpd start/ { n = NR } { line[NR] = $0 } END { for (i = n; i <= NR; i++) print line[i] }' "$MINIUPNPD_LOG"; }
# Sets NS_*, LAN_*, LAN6_* (with IPv6), MINIUPNPD_LOG ... from the topology.
up() {
  "$TOPOLOGY" down "$PREFIX" # leftovers of a killed run that had our pid
  "$TOPOLOGY" up "$PREFIX"
  eval "$("$TOPOLOGY" env "$PREFIX")"
  : "${NS_ROUTER:?}" "${LAN_ROUTER:?}"
  start_in "$NS_ROUTER" watch "$PROBE" watch lan0 --timeout 600000
  wait_line watch '^watching ' 10 >/dev/null || fail "the watch on lan0 did not start"
}

echo "=== 1. a refused port, NO_RESOURCES with a lifetime"
# Internal port 41000 may only use external port 41000; the other LAN host
# takes it first.
ZV_INTEROP_CONF_EXTRA=$'allow 41000 192.168.77.0/24 41000\ndeny 0-65535 192.168.77.0/24 41000' up
line=$(ip netns exec "$NS_CLIENT" "$PROBE" map "$LAN_ROUTER" --port 41000 --bind "$LAN_OTHER" --lifetime 3600) || true
echo "other host: $line"
[[ "$line" == *"result_name=SUCCESS"*"external_port=41000 "* ]] || fail "the other host did not get external port 41000"

start_in "$NS_CLIENT" refused "$PCPC" map -s "$LAN_ROUTER" tcp:41000
wait_line refused 'code NO_RESOURCES, retrying' 30 || fail "pcpc did not report NO_RESOURCES as a short-term error"
# The daemon's answer, and the first request of the mapping after it.
ans_re="dir=out from=$LAN_ROUTER:5351 to=$LAN_CLIENT:[0-9]+ version=2 opcode=1 response=1 .*result_name=NO_RESOURCES .* internal_port=41000 "
req_re="dir=in from=$LAN_CLIENT:[0-9]+ to=$LAN_ROUTER:5351 version=2 opcode=1 response=0 lifetime=[1-9][0-9]* .* internal_port=41000 "
if ! answer=$(wait_line watch "$ans_re" 30); then
  fail "no NO_RESOURCES answer on the wire"
else
  echo "answer:  $answer"
  t_answer=$(field "$answer" t)
  error_lifetime=$(field "$answer" lifetime)
  [ "$error_lifetime" -gt 0 ] || fail "miniupnpd's NO_RESOURCES carries no lifetime"
  first=$(grep -E -- "$req_re" "$OUT/watch.log" | head -n 1)
  # The retry: the first request after the answer. It may take the error's
  # lifetime and the daemon's scan; 90 s is far beyond that.
  retry=""
  for ((i = 0; i < 900; i++)); do
    retry=$(watch_from "$t_answer" | grep -E -- "$req_re" | head -n 1 || true)
    [ -z "$retry" ] || break
    sleep 0.1
  done
  if [ -z "$retry" ]; then
    fail "pcpc never asked for port 41000 again"
  else
    echo "retry:   $retry"
    gap=$(secs_between "$t_answer" "$(field "$retry" t)")
    echo "measured: retry $gap s after the error answer (its lifetime $error_lifetime s)"
    # The client holds back from the moment it read the answer, which is
    # after the kernel saw it leave; 0.2 s covers the clocks' rounding.
    at_least "$gap" "$(awk -v l="$error_lifetime" 'BEGIN { print l - 0.2 }')" ||
      fail "port 41000 asked again $gap s after the refusal, before the error's lifetime ($error_lifetime s)"
    [ "$(field "$retry" nonce)" = "$(field "$first" nonce)" ] || fail "the retry has another nonce than the first request"
    # The retry is refused again; the next request may come only with a new
    # hold or a retransmission, never right behind the retry.
    t_retry=$(field "$retry" t)
    if wait_line watch "$ans_re" 30 2 >/dev/null; then
      sleep 3
      next=$(watch_from "$t_retry" | grep -E -- "$req_re" | sed -n 2p || true)
      if [ -n "$next" ]; then
        echo "next:    $next"
        at_least "$(secs_between "$t_retry" "$(field "$next" t)")" 1.9 ||
          fail "a second request right behind the retry: $next"
      fi
    else
      fail "no answer to the retry on the wire"
    fi
  fi
fi
grep -E 'MAP tcp [0-9.]+:41000: active' "$OUT/refused.log" && fail "port 41000 became active"
stop_all

echo "=== 2. a restart: the IPv6 (and IPv4) mappings are sent again"
"$TOPOLOGY" down "$PREFIX"
ZV_INTEROP_IPV6=yes up
[ -n "${LAN6_ROUTER:-}" ] || fail "the topology has no IPv6"
start_in "$NS_CLIENT" v6 "$PCPC" map -s "$LAN6_ROUTER" tcp:40006
V6_PID=$LAST_PID
start_in "$NS_CLIENT" v4 "$PCPC" map -s "$LAN_ROUTER" tcp:40007
pinhole="th dport 40006 @nh,192,128 0xfd770000000000000000000000000002"
if line=$(wait_line v6 ': active ' 30); then
  echo "$line"
  [[ "$line" == *"MAP tcp [$LAN6_CLIENT]:40006: active [$LAN6_CLIENT]:40006, lifetime "* ]] ||
    fail "unexpected active line: $line"
  [[ "$line" =~ renewing\ in\ ([0-9]+)\ s ]] && renew_in=${BASH_REMATCH[1]} || renew_in=0
  # The check below waits up to 60 s: a renewal cannot be what it sees.
  ((renew_in > 120)) || fail "renewal in $renew_in s, too soon for this check"
else
  fail "the IPv6 mapping did not become active"
fi
wait_line v4 ': active ' 30 >/dev/null || fail "the IPv4 mapping did not become active"
sees_rule "$pinhole" || fail "no pinhole for [$LAN6_CLIENT]:40006"
# The epoch must have grown beyond the client check's slack of 2 s for its
# restart (epoch 0 again) to be visible.
sleep 3
t_restart=$(date +%s.%N)
"$TOPOLOGY" restart "$PREFIX"

# Per family: the ANNOUNCE of the restarted daemon, and the mapping's request.
declare -A ANN_RE MAP_RE
ANN_RE[6]="dir=out from=fe80::[0-9a-f:]+:5351 to=ff02::1:5350 version=2 opcode=0 response=1 .*epoch=0"
ANN_RE[4]="dir=out from=$LAN_ROUTER:5351 to=224.0.0.1:5350 version=2 opcode=0 response=1 .*epoch=0"
MAP_RE[6]="dir=in from=$LAN6_CLIENT:[0-9]+ to=$LAN6_ROUTER:5351 version=2 opcode=1 response=0 lifetime=[1-9][0-9]* .* internal_port=40006 "
MAP_RE[4]="dir=in from=$LAN_CLIENT:[0-9]+ to=$LAN_ROUTER:5351 version=2 opcode=1 response=0 lifetime=[1-9][0-9]* .* internal_port=40007 "
again=""
for ((i = 0; i < 600; i++)); do
  if since_restart | grep -F -- "added mapping TCP 40006->$LAN6_CLIENT:40006" >/dev/null; then
    again=yes
    break
  fi
  sleep 0.1
done
[ -n "$again" ] || fail "the restarted miniupnpd did not get the IPv6 mapping again within 60 s"
for fam in 6 4; do
  ann=$(watch_from "$t_restart" | grep -E -- "${ANN_RE[$fam]}" | head -n 1 || true)
  if [ -z "$ann" ]; then
    fail "no IPv$fam ANNOUNCE with epoch 0 after the restart"
    continue
  fi
  t_ann=$(field "$ann" t)
  for ((i = 0; i < 600; i++)); do
    map=$(watch_from "$t_ann" | grep -E -- "${MAP_RE[$fam]}" | head -n 1 || true)
    [ -z "$map" ] || break
    sleep 0.1
  done
  if [ -z "$map" ]; then
    fail "the IPv$fam mapping was not sent again after the ANNOUNCE"
    continue
  fi
  echo "announce: $ann"
  echo "again:    $map"
  echo "measured: IPv$fam mapping sent again $(secs_between "$t_ann" "$(field "$map" t)") s after the ANNOUNCE"
  first=$(grep -E -- "${MAP_RE[$fam]}" "$OUT/watch.log" | head -n 1)
  [ "$(field "$map" nonce)" = "$(field "$first" nonce)" ] || fail "IPv$fam: sent again with another nonce"
  [ "$(field "$map" external_port)" != 0 ] || fail "IPv$fam: sent again without the assigned external port"
done
grep -E "MAP tcp \[$LAN6_CLIENT\]:40006: error" "$OUT/v6.log" && fail "the IPv6 mapping failed after the restart"
sees_rule "$pinhole" || fail "the pinhole for 40006 is gone after the restart"

# Recorded, not checked: miniupnpd 2.3.1 refuses (NOT_AUTHORIZED) to delete
# a pinhole that was made before its restart, its nonce notwithstanding.
kill -INT "$V6_PID" 2>/dev/null || true
sleep 1
echo "after SIGINT: $(grep -E 'deleted|interrupted' "$OUT/v6.log" | tr '\n' ' ')"

if [ $failures -eq 0 ]; then echo "PASS"; fi
