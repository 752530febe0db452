#!/bin/bash
# A packet goes through natsim's rules: a router with a LAN and a WAN
# interface and forwarding on, a host on each side, in network namespaces
# of this test's own; natsim --nft and pcpc on the router, a TCP service
# on the LAN host. pcpc maps it over netlink (another host's address:
# THIRD_PARTY); a connection from the WAN host to the router's WAN
# address and the external port reaches the service and exchanges a line;
# after the deletion it is refused; a filter that leaves out the WAN
# host's address blocks it while another address of that host gets
# through; a command from another user is refused; natsim leaves nothing
# in nftables when it ends.
#
#   packet_test.sh NATSIM PCPC TCP_LINE NL_COMMAND
#
#      lan ns                  router ns                      wan ns
#   eth0 192.168.78.2 --- lan0 192.168.78.1
#                         wan0 11.78.0.1 ------------- eth0 11.78.0.2, 11.78.0.3
#   (default via .1)      natsim --nft, pcpc
#
# Needs root, iproute2 and nft; exits 77 (skipped) otherwise. Names carry
# the pid; the whole test runs in a mount namespace of its own with a
# private /var/tmp (the server list pcpc writes).
set -euo pipefail
[ -z "${ZV_TRACE:-}" ] || set -x

[ $# -eq 4 ] || { echo "usage: $0 NATSIM PCPC TCP_LINE NL_COMMAND" >&2; exit 2; }
NATSIM=$1 PCPC=$2 TCP_LINE=$3 NL_COMMAND=$4

if [ "$(id -u)" -ne 0 ]; then echo "skipped: needs root"; exit 77; fi
for tool in ip nft unshare mount; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool not found"; exit 77; }
done

# Once: into a mount namespace of our own with a private /var/tmp and
# /run/netns (the namespace files vanish with it).
if [ -z "${ZV_NATSIM_PACKET_INNER:-}" ]; then
  export ZV_NATSIM_PACKET_INNER=1
  exec unshare --mount --propagation private -- "$0" "$@"
fi
mount -t tmpfs tmpfs /var/tmp
mkdir -p /run/netns
mount -t tmpfs tmpfs /run/netns

P=znp$$
R=$P-r L=$P-l W=$P-w
TABLE=natsim$$
DIR=$(mktemp -d /var/tmp/natsim-packet.XXXXXX)
PIDS=()

fail() {
  echo "FAIL: $*" >&2
  for f in "$DIR"/*.out; do
    [ -f "$f" ] || continue
    echo "--- $(basename "$f")" >&2
    tail -n 30 "$f" >&2
  done
  exit 1
}

cleanup() {
  local pid ns
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  for ns in "$L" "$W" "$R"; do ip netns del "$ns" 2>/dev/null || true; done
}
trap cleanup EXIT

# Waits up to 20 s for a line of FILE matching the extended regex.
wait_for() {
  local file=$1 pattern=$2 i
  for ((i = 0; i < 400; i++)); do
    if grep -Eq -- "$pattern" "$file" 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  fail "no line /$pattern/ in $(basename "$file")"
}

# Not for processes started in the background: $! must be the process.
in_r() { ip netns exec "$R" "$@"; }

ip netns add "$R"
ip netns add "$L"
ip netns add "$W"
ip -n "$R" link add lan0 type veth peer name eth0 netns "$L"
ip -n "$R" link add wan0 type veth peer name eth0 netns "$W"
ip -n "$R" addr add 192.168.78.1/24 dev lan0
ip -n "$R" addr add 11.78.0.1/24 dev wan0
ip -n "$L" addr add 192.168.78.2/24 dev eth0
ip -n "$W" addr add 11.78.0.2/24 dev eth0
ip -n "$W" addr add 11.78.0.3/24 dev eth0
for ns in "$R" "$L" "$W"; do
  ip -n "$ns" link set lo up
  for dev in lan0 wan0 eth0; do ip -n "$ns" link set "$dev" up 2>/dev/null || true; done
done
ip -n "$L" route add default via 192.168.78.1
in_r sysctl -qw net.ipv4.ip_forward=1

# natsim on the router, the service on the LAN host.
ip netns exec "$R" "$NATSIM" --nft "$TABLE" --external 11.78.0.1 --lifetime 60 --json >"$DIR/natsim.out" 2>&1 &
NATSIM_PID=$!
PIDS+=("$NATSIM_PID")
wait_for "$DIR/natsim.out" '"event":"listening"'
ip netns exec "$L" "$TCP_LINE" listen 0.0.0.0 8080 >"$DIR/service.out" 2>&1 &
PIDS+=($!)
wait_for "$DIR/service.out" '^listening'

ask() {  # ask SOURCE LINE: prints the answer, refused or timeout
  ip netns exec "$W" "$TCP_LINE" connect 11.78.0.1 18080 "$2" "$1" 3000 || true
}

echo "== before any mapping: nothing answers at 11.78.0.1:18080"
out=$(ask 11.78.0.2 early)
[ "$out" = refused ] || [ "$out" = timeout ] || fail "before the mapping: '$out'"

in_r env ZVRT_GENETLINK_STANDIN= "$PCPC" server netlink 192.168.78.1 >/dev/null 2>&1 || fail "pcpc server netlink"

map() {  # map NAME [pcpc options]: starts pcpc map and waits for active
  local name=$1
  shift
  ip netns exec "$R" env ZVRT_GENETLINK_STANDIN= "$PCPC" map --json -i 192.168.78.2 -x :18080 "$@" tcp:8080 \
    >"$DIR/$name.out" 2>"$DIR/$name.err" &
  MAP_PID=$!
  PIDS+=("$MAP_PID")
  wait_for "$DIR/$name.out" '"event":"active".*"external":"11.78.0.1:18080"'
}

echo "== another user's command is refused while natsim programs the rules"
if command -v setpriv >/dev/null; then
  out=$(ip netns exec "$R" setpriv --reuid=65534 --regid=65534 --clear-groups \
    "$NL_COMMAND" 0x7a760001 192.168.78.1 192.168.78.2 8080 18080)
  [ "$out" = "error -1" ] || fail "another user's MAP command: '$out'"
  in_r nft list table inet "$TABLE" | grep -q dnat && fail "another user's command made a rule"
  # The same command from root is taken, and deleted again.
  out=$(in_r "$NL_COMMAND" 0x7a760001 192.168.78.1 192.168.78.2 8080 18080)
  [ "$out" = "result 0" ] || fail "root's MAP command: '$out'"
  out=$(in_r "$NL_COMMAND" 0x7a760001 192.168.78.1 192.168.78.2 8080 18080 0)
  [ "$out" = "result 0" ] || fail "root's deletion: '$out'"
fi

echo "== the mapping made over netlink lets the connection through"
map pcpc
wait_for "$DIR/natsim.out" '"event":"mapping","action":"created".*"internal":"192.168.78.2:8080"'
rules=$(in_r nft list table inet "$TABLE")
grep -q 'dnat ip to 192.168.78.2:8080' <<<"$rules" || fail "no DNAT rule: $rules"
out=$(ask 11.78.0.2 hello)
[ "$out" = "echo: hello" ] || fail "through the mapping: '$out'"
# The service saw the WAN host itself: a DNAT, no proxy in between.
wait_for "$DIR/service.out" '^from 11\.78\.0\.2: hello$'

echo "== after the deletion the connection is refused"
kill -INT "$MAP_PID"
wait "$MAP_PID" || fail "pcpc map did not end with 0"
grep -q '"event":"deleted"' "$DIR/pcpc.out" || fail "pcpc saw no deletion"
wait_for "$DIR/natsim.out" '"event":"mapping","action":"deleted"'
in_r nft list table inet "$TABLE" | grep -q dnat && fail "a rule is left after the deletion"
out=$(ask 11.78.0.2 late)
[ "$out" = refused ] || [ "$out" = timeout ] || fail "after the deletion: '$out'"

echo "== a filter that leaves out 11.78.0.2 blocks it; 11.78.0.3 gets through"
map filtered -f 11.78.0.3/32
wait_for "$DIR/natsim.out" '"action":"created".*"filters":\[\{"prefix_length":32,"port":0,"address":"11.78.0.3"\}\]'
out=$(ask 11.78.0.2 filtered)
[ "$out" = refused ] || [ "$out" = timeout ] || fail "past the filter: '$out'"
out=$(ask 11.78.0.3 allowed)
[ "$out" = "echo: allowed" ] || fail "the filter's own address: '$out'"
kill -INT "$MAP_PID"
wait "$MAP_PID" || fail "pcpc map (filtered) did not end with 0"

echo "== natsim leaves nothing behind"
kill -INT "$NATSIM_PID"
wait "$NATSIM_PID" || fail "natsim did not end with 0"
left=$(in_r nft list ruleset)
[ -z "$left" ] || fail "ruleset after natsim: $left"
grep -q "nft: table inet $TABLE removed" "$DIR/natsim.out" || fail "natsim did not say it removed its table"
echo "PASS"
