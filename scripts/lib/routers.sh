# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash
# Commands for other shells are in single quotes.
# shellcheck disable=SC2016
# Variables named HOST_* and ROUTERS_* are the library's results, for the caller to read.
# shellcheck disable=SC2034
# Homes behind routers on this machine: each home is a test host on a LAN of its own behind a
# router that translates addresses, and the routers meet on an "internet" segment that also
# holds a STUN host. Source this file (bash; it sources hosts.sh and check.sh), then:
#
#   routers_up RUNTIME HOME...    build the internet, its STUN host and one home per HOME;
#                                 exits non-zero on any failure
#   routers_down_on_exit          tear everything down however the script ends
#   router_mapping_start NAME     start miniupnpd on NAME's router (UPnP-IGD and NAT-PMP for
#                                 UDP 8000 from its LAN); waits until it listens
#   router_mapping_stop NAME      stop it (it removes its mappings as it goes) and forget the
#                                 router's connections, so nothing it let in passes any more
#   router_maps NAME              true while NAME's router forwards UDP 8000 to NAME
#   routers_down [DIR]            tear down (idempotent; also from another shell with the
#                                 run's directory)
#
# A HOME is a host name with options joined by ":" (e.g. "alba:mapping", "brno:moved"):
#   mapping   the router runs miniupnpd from the start (router_mapping_start)
#   moved     the router moves its hosts' UDP source ports to 40000-49999 as it translates them
#             (Linux otherwise keeps a free source port, which hides that answers must go to
#             the port a datagram came from). Not with mapping: miniupnpd 2.3.1 fails to add
#             any mapping on a router whose ruleset holds such a port range.
#
# The picture for "alba:mapping" "brno:moved" (nothing touches the root namespace):
#
#   alba 192.168.10.2 -- lan0 192.168.10.1 [router] wan0 203.0.113.10 --+
#                                                                       +-- br0 -- stun
#   brno 192.168.20.2 -- lan0 192.168.20.1 [router] wan0 203.0.113.20 --+    203.0.113.100, .101
#   (a third home: 192.168.30.0/24 behind 203.0.113.30, and so on)
#
# Addresses: the Nth home's LAN is 192.168.(10N).0/24 (host .2, router .1), its router's
# internet address 203.0.113.(10N); the internet is 203.0.113.0/24, a documentation range, so no
# real host is ever reached. Each router forwards, translates what leaves its internet side
# (iptables MASQUERADE), and lets in from the internet only what belongs to a connection its
# home started, or what a mapping forwards: its nftables table "inet filter" has the chains
# miniupnpd fills (a forward chain jumping to "miniupnpd", nat chains jumping to
# "prerouting_miniupnpd" / "postrouting_miniupnpd"). miniupnpd takes its internet address from a
# STUN test against the STUN host: it refuses documentation addresses otherwise.
#
# Each home host is a test host as hosts.sh makes them, with its own namespace, host name, sound
# server and environment: host_run, host_start, host_feed_tone, host_record and host_count_udp
# work on it. After routers_up, for every home NAME (upper-cased in the variable names):
#   HOST_<NAME>_ADDR        its own (private) address, e.g. 192.168.10.2
#   HOST_<NAME>_PUBLIC      its router's internet address, e.g. 203.0.113.10
#   HOST_<NAME>_NS          its namespace; HOST_<NAME>_ROUTER_NS its router's
#   HOST_<NAME>_ENV         a file to source for its environment (as hosts.sh's)
#   HOST_<NAME>_DIR         its directory; the router's miniupnpd files are in DIR/router
# and ROUTERS_DIR, ROUTERS_RUN_ID, ROUTERS_HOMES.
#
# Every command that fails says why on standard error and in CHECK_ERROR. Needs root, iproute2,
# util-linux (unshare), iptables, nftables, conntrack, miniupnpd-nftables, python3,
# pulseaudio(-utils).

[ -z "${_ROUTERS_LIB:-}" ] || return 0
_ROUTERS_LIB="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
_ROUTERS_ROOT="$(cd "$_ROUTERS_LIB/../.." && pwd)"
# shellcheck source=hosts.sh
. "$_ROUTERS_LIB/hosts.sh"
_ROUTERS_NET=203.0.113
_ROUTERS_STUN=("$_ROUTERS_NET.100" "$_ROUTERS_NET.101")
_ROUTERS_PORT=8000

_routers_fail() { fail_aloud "routers: $*"; }

routers_up() {
  local runtime="${1:?usage: routers_up RUNTIME HOME...}" home name seen=" "
  shift
  [ "$#" -ge 1 ] || { _routers_fail "usage: routers_up RUNTIME HOME..."; return 1; }
  [ "$(id -u)" = 0 ] || { _routers_fail "needs root (network namespaces)"; return 1; }
  [ -z "${ROUTERS_DIR:-}" ] || { _routers_fail "homes are up already (routers_down first)"; return 1; }
  [ "$#" -le 9 ] || { _routers_fail "at most 9 homes"; return 1; }
  for home in "$@"; do
    name="${home%%:*}"
    if ! [[ "$name" =~ ^[a-z][a-z0-9]{0,11}$ ]] || [[ ":$home:" =~ :(inet|stun): ]]; then
      _routers_fail "bad home '$home'"
      return 1
    fi
    [[ "$seen" != *" $name "* ]] || { _routers_fail "home '$name' named twice"; return 1; }
    if [[ ":$home:" == *:mapping:* && ":$home:" == *:moved:* ]]; then
      _routers_fail "home '$name': a router that moves ports cannot map them"
      return 1
    fi
    seen+="$name "
  done

  _hosts_new_run "$runtime" routers r routers_down routers.sh || return 1
  export ROUTERS_RUN_ID="$_HOSTS_NEW_ID" ROUTERS_DIR="$_HOSTS_NEW_DIR" ROUTERS_HOMES=""

  if ! _routers_build "$@"; then
    routers_down
    return 1
  fi
}

_routers_ns_add() { _hosts_ns_add "$ROUTERS_DIR" "$1"; } # NAMESPACE

_routers_build() {
  local inet="vorela-$ROUTERS_RUN_ID-inet" stun="vorela-$ROUTERS_RUN_ID-stun" home n=0
  _routers_ns_add "$inet" &&
    ip -n "$inet" link add br0 type bridge &&
    ip -n "$inet" link set br0 up || return 1

  # The STUN host: two addresses, answering from either on request.
  _routers_ns_add "$stun" &&
    ip -n "$stun" link add eth0 type veth peer name stun netns "$inet" &&
    ip -n "$stun" addr add "${_ROUTERS_STUN[0]}/24" dev eth0 &&
    ip -n "$stun" addr add "${_ROUTERS_STUN[1]}/24" dev eth0 &&
    ip -n "$stun" link set eth0 up &&
    ip -n "$inet" link set stun master br0 &&
    ip -n "$inet" link set stun up || return 1
  ip netns exec "$stun" python3 "$_ROUTERS_ROOT/tests/e2e/stun_responder.py" \
    "${_ROUTERS_STUN[@]}" >"$ROUTERS_DIR/stun.log" 2>&1 </dev/null &
  poll 60 grep -q '^ready' "$ROUTERS_DIR/stun.log" ||
    { _routers_fail "the STUN host did not start: $(cat "$ROUTERS_DIR/stun.log")"; return 1; }

  for home in "$@"; do
    n=$((n + 1))
    _routers_home "$home" "$n" || return 1
  done
}

_routers_home() { # HOME N
  local home="$1" n="$2" name options
  name="${home%%:*}" options=":${home#"$name"}:"
  local ns="vorela-$ROUTERS_RUN_ID-$name" gw="vorela-$ROUTERS_RUN_ID-$name-gw"
  local inet="vorela-$ROUTERS_RUN_ID-inet" dir="$ROUTERS_DIR/$name"
  local lan="192.168.$((10 * n))" public="$_ROUTERS_NET.$((10 * n))"
  mkdir -p "$dir/router" || return 1
  ROUTERS_HOMES="${ROUTERS_HOMES:+$ROUTERS_HOMES }$name"

  # The router: wan0 on the internet, lan0 towards its home.
  _routers_ns_add "$gw" &&
    ip -n "$gw" link add wan0 type veth peer name "$name" netns "$inet" &&
    ip -n "$gw" addr add "$public/24" dev wan0 &&
    ip -n "$gw" link set wan0 up &&
    ip -n "$inet" link set "$name" master br0 &&
    ip -n "$inet" link set "$name" up || return 1
  # The home host, behind it.
  _routers_ns_add "$ns" &&
    ip -n "$ns" link add eth0 type veth peer name lan0 netns "$gw" &&
    ip -n "$ns" addr add "$lan.2/24" dev eth0 &&
    ip -n "$ns" link set eth0 up &&
    ip -n "$gw" addr add "$lan.1/24" dev lan0 &&
    ip -n "$gw" link set lan0 up &&
    ip -n "$ns" route add default via "$lan.1" || return 1

  ip netns exec "$gw" sysctl -q -w net.ipv4.ip_forward=1 || return 1
  ip netns exec "$gw" nft -f - <<'EOF' || return 1
table inet filter {
  chain forward {
    type filter hook forward priority 0; policy drop;
    jump miniupnpd
    iifname "lan0" accept
    ct state established,related accept
  }
  chain miniupnpd {
  }
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    jump prerouting_miniupnpd
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
  }
  chain prerouting_miniupnpd {
  }
  chain postrouting_miniupnpd {
  }
}
EOF
  if [[ "$options" == *:moved:* ]]; then
    ip netns exec "$gw" iptables -w -t nat -A POSTROUTING -o wan0 -p udp \
      -j MASQUERADE --to-ports 40000-49999 || return 1
  fi
  ip netns exec "$gw" iptables -w -t nat -A POSTROUTING -o wan0 -j MASQUERADE || return 1

  {
    echo "ext_ifname=wan0"
    echo "listening_ip=lan0"
    echo "http_port=0"
    echo "enable_upnp=yes"
    echo "enable_natpmp=yes"
    echo "secure_mode=yes"
    echo "system_uptime=yes"
    echo "lease_file=$dir/router/leases"
    echo "uuid=$(cat /proc/sys/kernel/random/uuid)"
    echo "ext_perform_stun=yes"
    echo "ext_stun_host=${_ROUTERS_STUN[0]}"
    echo "ext_stun_port=3478"
    echo "allow $_ROUTERS_PORT-$_ROUTERS_PORT $lan.0/24 $_ROUTERS_PORT-$_ROUTERS_PORT"
    echo "deny 0-65535 0.0.0.0/0 0-65535"
  } >"$dir/router/miniupnpd.conf" || return 1

  # The home host, as hosts.sh makes its hosts.
  _hosts_furnish "$name" "$ns" "$dir" "$lan.2" "127.0.0.1 localhost"$'\n'"$lan.2 $name"$'\n' ||
    return 1
  export "HOST_${name^^}_PUBLIC=$public" "HOST_${name^^}_ROUTER_NS=$gw"

  poll 10 ip netns exec "$ns" ping -c 1 -W 1 -q "${_ROUTERS_STUN[0]}" >/dev/null ||
    { _routers_fail "home $name does not reach the internet"; return 1; }
  if [[ "$options" == *:mapping:* ]]; then router_mapping_start "$name" || return 1; fi
}

router_mapping_start() {
  local name="${1:?usage: router_mapping_start NAME}" gw dir
  gw="$(_hosts_var "$name" ROUTER_NS)" && dir="$(_hosts_var "$name" DIR)" || return 1
  ip netns exec "$gw" miniupnpd -f "$dir/router/miniupnpd.conf" -d -P "$dir/router/pid" \
    >>"$dir/router/log" 2>&1 </dev/null &
  echo $! >"$dir/router/daemon"
  # SSDP (UPnP discovery) and NAT-PMP both listen once the STUN test has passed.
  if ! { poll 60 _hosts_listens_udp "$gw" 1900 &&
    poll 10 _hosts_listens_udp "$gw" 5351; }; then
    _routers_fail "miniupnpd on $name's router did not start: $(tail -5 "$dir/router/log")"
    return 1
  fi
}

router_mapping_stop() {
  local name="${1:?usage: router_mapping_stop NAME}" gw dir pid
  gw="$(_hosts_var "$name" ROUTER_NS)" && dir="$(_hosts_var "$name" DIR)" || return 1
  pid="$(cat "$dir/router/daemon" 2>/dev/null)" || return 0
  kill "$pid" 2>/dev/null
  poll 10 pids_ended "$pid" ||
    { _routers_fail "miniupnpd on $name's router did not stop"; return 1; }
  rm -f "$dir/router/daemon"
  # Flows its mappings let in would still pass, as on a router that restarted without them.
  ip netns exec "$gw" conntrack -F >/dev/null 2>&1 ||
    { _routers_fail "cannot clear the connections of $name's router"; return 1; }
}

# The router's forwarding of UDP 8000 to the home host: a rule miniupnpd put in its nat chain.
router_maps() {
  local name="${1:?usage: router_maps NAME}" gw addr
  gw="$(_hosts_var "$name" ROUTER_NS)" && addr="$(_hosts_var "$name" ADDR)" || return 1
  ip netns exec "$gw" nft list chain inet filter prerouting_miniupnpd 2>/dev/null |
    grep -q "dport $_ROUTERS_PORT dnat ip to $addr:$_ROUTERS_PORT"
}

# routers_down [DIR] — stops every process in the run's namespaces and the homes' sound
# servers, and removes the namespaces and their /etc/netns dirs. Safe to call twice, after a
# failed routers_up, from a trap, and from another shell with the run's directory.
# shellcheck disable=SC2120 # the run's directory comes from the hook, in another shell
routers_down() {
  local dir="${1:-${ROUTERS_DIR:-}}"
  if _hosts_teardown "$dir" && [ "$dir" = "${ROUTERS_DIR:-}" ]; then
    unset ROUTERS_DIR ROUTERS_RUN_ID ROUTERS_HOMES
  fi
  return 0
}

# routers_down_on_exit — tears the homes down when the script ends: normally, through a failed
# command under set -e, or by INT, TERM or HUP.
routers_down_on_exit() { check_at_exit routers_down; }
