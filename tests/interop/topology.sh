#!/bin/bash
# A router running miniupnpd between a LAN client and a WAN peer, in three
# network namespaces of their own, with no default route anywhere.
#
#   topology.sh up PREFIX        create everything and start miniupnpd
#   topology.sh down PREFIX      remove everything (also after a partial up)
#   topology.sh restart PREFIX   restart miniupnpd (its epoch starts again, it sends ANNOUNCE)
#   topology.sh announce PREFIX  SIGUSR1 to miniupnpd (ANNOUNCE, epoch starts again)
#   topology.sh nft PREFIX       print the router's nftables ruleset
#   topology.sh env PREFIX       print the names and addresses as shell assignments
#
#      client ns                 router ns                    wan ns
#   eth0 192.168.77.2/24 --- lan0 192.168.77.1/24
#        192.168.77.3/24         wan0 11.77.0.1/24 ------- eth0 11.77.0.2/24
#   (route 11.77.0.0/24 via .1)  miniupnpd, forwarding, nftables
#
# The namespaces are PREFIX-router, PREFIX-client and PREFIX-wan; the
# interfaces live only inside them, so runs with distinct prefixes never
# collide. State (config, log, pids) is kept in $ZV_INTEROP_DIR/PREFIX
# (default /tmp/zv-interop/PREFIX). Lines in $ZV_INTEROP_CONF_EXTRA are
# added to miniupnpd's config after the defaults (the last value of a key
# counts). Needs root, iproute2, nftables and miniupnpd (Debian's
# miniupnpd-nftables).
#
# With ZV_INTEROP_IPV6=yes the veths get IPv6 addresses as well (without
# duplicate address detection, so that they and the link-local addresses
# are usable at once): fd77::1/64 on lan0 and fd77::2/64 on the client,
# fd77:1::1/64 on wan0 and fd77:1::2/64 on the WAN peer; the client has a
# route to fd77:1::/64 through the router, which forwards IPv6. miniupnpd
# then answers PCP on IPv6 too (IPv6 mappings are pinholes in its forward
# chain) and sends its ANNOUNCE also from lan0's link-local address to
# ff02::1.
#
# The WAN side uses 11.77.0.0/24: miniupnpd 2.3.1 refuses every mapping
# (NO_RESOURCES) when its external address is private or reserved, and it
# has no option to allow that. The addresses never leave the namespaces.
set -euo pipefail

LAN_NET=192.168.77.0/24
LAN_ROUTER=192.168.77.1
LAN_CLIENT=192.168.77.2
LAN_OTHER=192.168.77.3
WAN_NET=11.77.0.0/24
WAN_ROUTER=11.77.0.1
WAN_PEER=11.77.0.2
PREFIXLEN=24
LAN6_ROUTER=fd77::1
LAN6_CLIENT=fd77::2
WAN6_NET=fd77:1::/64
WAN6_ROUTER=fd77:1::1
WAN6_PEER=fd77:1::2
IPV6=${ZV_INTEROP_IPV6:-no}

die() {
  echo "topology: $*" >&2
  exit 1
}

usage() {
  sed -n '2,10s/^# \{0,1\}//p' "$0" >&2
  exit 2
}

[ $# -eq 2 ] || usage
CMD=$1
PREFIX=$2
[[ "$PREFIX" =~ ^[A-Za-z0-9][A-Za-z0-9_.-]{0,39}$ ]] || die "bad prefix '$PREFIX' (letters, digits, _ . -; at most 40)"

NS_ROUTER=$PREFIX-router
NS_CLIENT=$PREFIX-client
NS_WAN=$PREFIX-wan
STATE=${ZV_INTEROP_DIR:-/tmp/zv-interop}/$PREFIX
CONF=$STATE/miniupnpd.conf
LOG=$STATE/miniupnpd.log
PIDFILE=$STATE/miniupnpd.pid

ns_exists() { [ -e "/run/netns/$1" ]; }
in_router() { ip netns exec "$NS_ROUTER" "$@"; }

# The recorded pid, if it is still our miniupnpd (pids are reused).
miniupnpd_pid() {
  local pid cmdline
  [ -f "$PIDFILE" ] || return 1
  pid=$(<"$PIDFILE")
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  cmdline=$({ tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null) || return 1
  [[ "$cmdline" == *miniupnpd*"$CONF"* ]] || return 1
  echo "$pid"
}

# Sends TERM to each pid, waits up to 5 s, then KILLs what is left.
stop_pids() {
  local pid i left
  [ $# -gt 0 ] || return 0
  kill -TERM "$@" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do
    left=()
    for pid in "$@"; do
      if kill -0 "$pid" 2>/dev/null && [ "$(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null)" != Z ]; then left+=("$pid"); fi
    done
    [ ${#left[@]} -gt 0 ] || return 0
    sleep 0.05
  done
  kill -KILL "${left[@]}" 2>/dev/null || true
}

stop_miniupnpd() {
  local pid
  if pid=$(miniupnpd_pid); then stop_pids "$pid"; fi
  rm -f "$PIDFILE"
}

# miniupnpd opens syslog with LOG_CONS: without a syslog daemon every line
# would go to /dev/console. It runs in a private mount namespace where
# /dev/console (and /dev/log, so the host's journal stays quiet) is
# /dev/null; -d keeps it in the foreground with its log on stderr.
start_miniupnpd() {
  local i pid
  echo "=== miniupnpd start $(date '+%F %T')" >>"$LOG"
  # shellcheck disable=SC2016 # expanded by the inner shell
  ip netns exec "$NS_ROUTER" unshare --mount --propagation private -- sh -c '
      for f in /dev/console /dev/log; do
        if [ -e "$f" ]; then mount --bind /dev/null "$f" || exit 1; fi
      done
      exec "$0" "$@"' \
    miniupnpd -d -f "$CONF" -P "$STATE/miniupnpd.pidfile" </dev/null >>"$LOG" 2>&1 &
  pid=$!
  echo "$pid" >"$PIDFILE"
  for ((i = 0; i < 200; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "topology: miniupnpd exited at start; its log:" >&2
      tail -n 20 "$LOG" >&2
      exit 1
    fi
    if [ -n "$(in_router ss -Hlnu src "$LAN_ROUTER:5351" 2>/dev/null)" ]; then return 0; fi
    sleep 0.05
  done
  die "miniupnpd does not listen on $LAN_ROUTER:5351 after 10 s (log: $LOG)"
}

write_config() {
  # miniupnpd keeps the last value of a key: the extra lines come last.
  cat >"$CONF" <<EOF
ext_ifname=wan0
listening_ip=lan0
enable_natpmp=yes
enable_upnp=no
min_lifetime=120
max_lifetime=86400
system_uptime=no
pcp_allow_thirdparty=yes
upnp_table_name=filter
upnp_nat_table_name=filter
upnp_forward_chain=miniupnpd
upnp_nat_chain=prerouting_miniupnpd
upnp_nat_postrouting_chain=postrouting_miniupnpd
${ZV_INTEROP_CONF_EXTRA:-}
allow 1024-65535 $LAN_NET 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
EOF
}

# miniupnpd's nftables backend only adds rules to chains that exist.
write_ruleset() {
  cat >"$STATE/ruleset.nft" <<EOF
table inet filter {
  chain forward {
    type filter hook forward priority filter; policy drop;
    ct state established,related accept
    iifname "lan0" accept
    jump miniupnpd
  }
  chain prerouting {
    type nat hook prerouting priority dstnat; policy accept;
    jump prerouting_miniupnpd
  }
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    jump postrouting_miniupnpd
  }
  chain miniupnpd {
  }
  chain prerouting_miniupnpd {
  }
  chain postrouting_miniupnpd {
  }
}
EOF
}

do_down() {
  local ns pids
  stop_miniupnpd
  for ns in "$NS_CLIENT" "$NS_WAN" "$NS_ROUTER"; do
    ns_exists "$ns" || continue
    # Whatever else runs inside (probes, the client under test) is ours.
    mapfile -t pids < <(ip netns pids "$ns" 2>/dev/null || true)
    stop_pids "${pids[@]}"
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "$STATE"
}

do_up() {
  for tool in ip nft ss unshare miniupnpd; do
    command -v "$tool" >/dev/null || die "$tool not found"
  done
  [ "$(id -u)" -eq 0 ] || die "needs root"
  for ns in "$NS_ROUTER" "$NS_CLIENT" "$NS_WAN"; do
    ! ns_exists "$ns" || die "namespace $ns exists already (topology.sh down $PREFIX)"
  done
  UP_OK=0
  trap '[ "$UP_OK" -eq 1 ] || do_down' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  mkdir -p "$STATE"
  : >"$LOG"

  ip netns add "$NS_ROUTER"
  ip netns add "$NS_CLIENT"
  ip netns add "$NS_WAN"
  if [ "$IPV6" = yes ]; then
    # Before the links exist, so that their link-local addresses skip it too.
    for ns in "$NS_ROUTER" "$NS_CLIENT" "$NS_WAN"; do
      ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0
    done
  fi
  ip -n "$NS_ROUTER" link add lan0 type veth peer name eth0 netns "$NS_CLIENT"
  ip -n "$NS_ROUTER" link add wan0 type veth peer name eth0 netns "$NS_WAN"
  ip -n "$NS_ROUTER" addr add "$LAN_ROUTER/$PREFIXLEN" dev lan0
  ip -n "$NS_ROUTER" addr add "$WAN_ROUTER/$PREFIXLEN" dev wan0
  ip -n "$NS_CLIENT" addr add "$LAN_CLIENT/$PREFIXLEN" dev eth0
  ip -n "$NS_CLIENT" addr add "$LAN_OTHER/$PREFIXLEN" dev eth0
  ip -n "$NS_WAN" addr add "$WAN_PEER/$PREFIXLEN" dev eth0
  for ns in "$NS_ROUTER" "$NS_CLIENT" "$NS_WAN"; do ip -n "$ns" link set lo up; done
  ip -n "$NS_ROUTER" link set lan0 up
  ip -n "$NS_ROUTER" link set wan0 up
  ip -n "$NS_CLIENT" link set eth0 up
  ip -n "$NS_WAN" link set eth0 up
  # The client reaches the WAN side through the router (for answers to
  # forwarded connections); there is no default route anywhere.
  ip -n "$NS_CLIENT" route add "$WAN_NET" via "$LAN_ROUTER"
  in_router sysctl -qw net.ipv4.ip_forward=1
  if [ "$IPV6" = yes ]; then
    ip -n "$NS_ROUTER" addr add "$LAN6_ROUTER/64" dev lan0 nodad
    ip -n "$NS_ROUTER" addr add "$WAN6_ROUTER/64" dev wan0 nodad
    ip -n "$NS_CLIENT" addr add "$LAN6_CLIENT/64" dev eth0 nodad
    ip -n "$NS_WAN" addr add "$WAN6_PEER/64" dev eth0 nodad
    ip -n "$NS_CLIENT" -6 route add "$WAN6_NET" via "$LAN6_ROUTER"
    in_router sysctl -qw net.ipv6.conf.all.forwarding=1
    : >"$STATE/ipv6"
  fi

  write_ruleset
  in_router nft -f "$STATE/ruleset.nft"
  write_config
  start_miniupnpd
  do_env >"$STATE/env"
  UP_OK=1
}

do_env() {
  cat <<EOF
NS_ROUTER=$NS_ROUTER
NS_CLIENT=$NS_CLIENT
NS_WAN=$NS_WAN
LAN_ROUTER=$LAN_ROUTER
LAN_CLIENT=$LAN_CLIENT
LAN_OTHER=$LAN_OTHER
WAN_ROUTER=$WAN_ROUTER
WAN_PEER=$WAN_PEER
MINIUPNPD_LOG=$LOG
MINIUPNPD_CONF=$CONF
EOF
  if [ -e "$STATE/ipv6" ]; then
    cat <<EOF
LAN6_ROUTER=$LAN6_ROUTER
LAN6_CLIENT=$LAN6_CLIENT
WAN6_ROUTER=$WAN6_ROUTER
WAN6_PEER=$WAN6_PEER
EOF
  fi
}

need_up() { ns_exists "$NS_ROUTER" || die "topology $PREFIX is not up"; }

case "$CMD" in
  up) do_up ;;
  down) do_down ;;
  restart)
    need_up
    stop_miniupnpd
    start_miniupnpd
    ;;
  announce)
    need_up
    pid=$(miniupnpd_pid) || die "miniupnpd is not running"
    kill -USR1 "$pid"
    ;;
  nft)
    need_up
    in_router nft list ruleset
    ;;
  env) do_env ;;
  *) usage ;;
esac
