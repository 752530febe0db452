# shellcheck shell=bash disable=SC2034  # sourced: PIDS, LAST_PID, failures are its users' variables
# What the pcpc interop tests share, sourced after they set PREFIX (the
# names of their namespaces, unique per process) and TOPOLOGY: the checks
# that skip a run (exit 77) without root, miniupnpd, nft or network
# namespaces; the output directory OUT; background programs in PIDS, ended
# and their logs shown on failure when the script exits; fail, start_in and
# wait_line.
skip() {
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root"
command -v miniupnpd >/dev/null || skip "miniupnpd is not installed (apt-get install --no-install-recommends miniupnpd-nftables)"
command -v nft >/dev/null || skip "nft is not installed"
ip netns add "$PREFIX-check" 2>/dev/null || skip "cannot create network namespaces"
ip netns del "$PREFIX-check"

OUT=$(mktemp -d "/tmp/zv-$PREFIX.XXXXXX")
PIDS=()
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
stop_all() {
  local pid
  for pid in "${PIDS[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  PIDS=()
}
finish() {
  local rc=$? f
  stop_all
  if [ $rc -ne 0 ] || [ $failures -ne 0 ]; then
    for f in "$OUT"/*.log; do
      [ -e "$f" ] || continue
      echo "--- $(basename "$f")"
      cat "$f"
    done
    echo "--- router ruleset"
    "$TOPOLOGY" nft "$PREFIX" 2>/dev/null || true
    echo "--- end of miniupnpd's log"
    grep -v 'permission rule .* rejected' "${MINIUPNPD_LOG:-/dev/null}" 2>/dev/null | tail -n 40 || true
  fi
  "$TOPOLOGY" down "$PREFIX" || true
  rm -rf "$OUT"
  [ $failures -eq 0 ] || exit 1
  exit $rc
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A program in namespace NS, in the background, its output in OUT/NAME.log.
start_in() { # NS NAME PROGRAM ARGS...
  local ns=$1 name=$2
  shift 2
  ip netns exec "$ns" "$@" >"$OUT/$name.log" 2>&1 &
  PIDS+=($!)
  LAST_PID=$!
}
# Waits until the COUNT-th line of OUT/NAME.log matching PATTERN (ERE)
# appears, at most SECS seconds; prints that line.
wait_line() {
  local name=$1 pattern=$2 secs=$3 count=${4:-1} deadline line
  deadline=$((SECONDS + secs))
  while :; do
    line=$(grep -E -- "$pattern" "$OUT/$name.log" 2>/dev/null | sed -n "${count}p" || true)
    if [ -n "$line" ]; then
      echo "$line"
      return 0
    fi
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}
