# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash
# An impaired link into a test host of scripts/lib/hosts.sh: the UDP datagrams the host
# receives from its wire (eth0) pass through netdelay (bench/netdelay), which holds each for a
# delay with jitter, never reordering, and drops some in bursts. Each host impairs what it
# receives, so each direction of a call gets its own figures. Source this file (bash; it
# sources hosts.sh and check.sh), then:
#
#   link_impair HOST DELAY_MS JITTER_MS LOSS_PCT BURST [SEED]
#                            hold DELAY_MS +- JITTER_MS (uniform), drop LOSS_PCT % in bursts
#                            of BURST datagrams on average; SEED repeats the same drops
#   link_profile HOST NAME [SEED]
#                            a named link: clean (nothing), wifi (5 +- 5 ms, 1 %),
#                            internet (40 +- 15 ms, 2 % in bursts of 2)
#   link_clear HOST          stop it: the held datagrams go through, the rule goes away
#   link_counters HOST       "passed N dropped N bursts N" of the host's last netdelay, once
#                            cleared
#   link_held HOST           "median MS p95 MS" of what the host's last netdelay really held
#                            the datagrams that passed (the link's own delay), once cleared
#
# netdelay is $NETDELAY, or build/bench/netdelay/netdelay of this tree. The firewall rule is in
# the host's own namespace and carries --queue-bypass: while no netdelay is bound (also if one
# dies) datagrams pass unimpaired. hosts_down stops every netdelay with the rest of the host
# and its namespace takes the rule with it, however the script ends.
#
# Every command that fails says why on standard error and in CHECK_ERROR. Needs root, iptables
# and what hosts.sh needs.

[ -z "${_LINK_LIB:-}" ] || return 0
_LINK_LIB="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
_LINK_ROOT="$(cd "$_LINK_LIB/../.." && pwd)"
# shellcheck source=hosts.sh
. "$_LINK_LIB/hosts.sh"
_LINK_QUEUE=0
_LINK_CHAIN=VORELA_LINK

_link_fail() { fail_aloud "link: $*"; }

# link_impair HOST DELAY_MS JITTER_MS LOSS_PCT BURST [SEED]
link_impair() {
  local name="${1:?usage: link_impair HOST DELAY_MS JITTER_MS LOSS_PCT BURST [SEED]}"
  local delay="${2:?}" jitter="${3:?}" loss="${4:?}" burst="${5:?}" seed="${6:-}"
  local ns dir program pid
  ns="$(host_ns "$name")" && dir="$(_hosts_var "$name" DIR)" || return 1
  [ ! -f "$dir/netdelay.pid" ] || { _link_fail "$name is impaired already (link_clear first)"; return 1; }
  program="${NETDELAY:-$_LINK_ROOT/build/bench/netdelay/netdelay}"
  [ -x "$program" ] || { _link_fail "no netdelay at $program (build it, or set NETDELAY)"; return 1; }

  local args=(--queue "$_LINK_QUEUE" --delay "$delay" --jitter "$jitter" --loss "$loss"
    --burst "$burst")
  [ -z "$seed" ] || args+=(--seed "$seed")
  ip netns exec "$ns" "$program" "${args[@]}" >"$dir/netdelay.log" 2>&1 </dev/null &
  pid=$!
  echo "$pid" >"$dir/netdelay.pid"
  # The rule goes in once the queue has its reader, so that nothing bypasses it meanwhile.
  if ! poll_alive 10 "$pid" grep -qs '^ready' "$dir/netdelay.log"; then
    _link_fail "netdelay did not start on $name:"
    sed 's/^/  /' "$dir/netdelay.log" >&2
    link_clear "$name"
    return 1
  fi
  if ! { ip netns exec "$ns" iptables -w -N "$_LINK_CHAIN" &&
    ip netns exec "$ns" iptables -w -A "$_LINK_CHAIN" -j NFQUEUE --queue-num "$_LINK_QUEUE" \
      --queue-bypass &&
    ip netns exec "$ns" iptables -w -I INPUT -i eth0 -p udp -j "$_LINK_CHAIN"; }; then
    link_clear "$name"
    return 1
  fi
}

# link_profile HOST clean|wifi|internet [SEED]
link_profile() {
  local name="${1:?usage: link_profile HOST clean|wifi|internet [SEED]}"
  case "${2:-}" in
    clean) host_ns "$name" >/dev/null ;;
    wifi) link_impair "$name" 5 5 1 1 "${3:-}" ;;
    internet) link_impair "$name" 40 15 2 2 "${3:-}" ;;
    *) _link_fail "unknown link profile '${2:-}' (clean, wifi, internet)" ;;
  esac
}

# link_clear HOST — idempotent; also after a netdelay died or never started.
link_clear() {
  # Every step is tried whatever the one before did, also under the caller's set -e.
  local -
  set +e
  local name="${1:?usage: link_clear HOST}" ns dir pid
  ns="$(host_ns "$name")" && dir="$(_hosts_var "$name" DIR)" || return 1
  # No new datagrams for the queue first, then let netdelay hand back what it holds.
  if ip netns exec "$ns" iptables -w -n -L "$_LINK_CHAIN" >/dev/null 2>&1; then
    ip netns exec "$ns" iptables -w -D INPUT -i eth0 -p udp -j "$_LINK_CHAIN" 2>/dev/null
    ip netns exec "$ns" iptables -w -F "$_LINK_CHAIN"
    ip netns exec "$ns" iptables -w -X "$_LINK_CHAIN"
  fi
  [ -f "$dir/netdelay.pid" ] || return 0
  pid="$(cat "$dir/netdelay.pid")"
  stop_processes 5 "$pid"
  wait "$pid" 2>/dev/null
  rm -f "$dir/netdelay.pid"
  return 0
}

# link_counters HOST — the counters the host's last netdelay printed when it ended.
link_counters() {
  local name="${1:?usage: link_counters HOST}" dir
  dir="$(_hosts_var "$name" DIR)" || return 1
  grep '^passed ' "$dir/netdelay.log" 2>/dev/null | tail -n 1 | grep . ||
    { _link_fail "no counters from netdelay on $name"; return 1; }
}

# link_held HOST — the holds the host's last netdelay printed when it ended.
link_held() {
  local name="${1:?usage: link_held HOST}" dir
  dir="$(_hosts_var "$name" DIR)" || return 1
  sed -n 's/^held \(median [0-9.]* p95 [0-9.]*\) ms$/\1/p' "$dir/netdelay.log" 2>/dev/null |
    tail -n 1 | grep . || { _link_fail "no holds from netdelay on $name"; return 1; }
}
