# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash
# Commands for other shells are in single quotes; HOSTS_LAST_PID is for the caller.
# shellcheck disable=SC2016,SC2034
# Test hosts on this machine: each one a network namespace with its own address, host name and
# private sound server, all joined by one bridge. Source this file (bash), then:
#
#   hosts_up RUNTIME_DIR alba brno      # build the hosts; exits non-zero on any failure
#   hosts_down_on_exit                  # tear them down however the script ends
#   host_run alba CMD ARGS...           # run a command on a host (add & for the background)
#   hosts_down                          # tear down (idempotent)
#
# The picture (nothing touches the root namespace's interfaces, routes or firewall):
#
#   vorela-<run>-alba             vorela-<run>-wire              vorela-<run>-brno
#   lo, eth0 192.0.2.1/24 <-veth-> alba --- br0 --- brno <-veth-> eth0 192.0.2.2/24, lo
#
# Host names are short names of our own: a lower-case letter, then up to 11 letters or digits.
# The first host gets 192.0.2.1, the next .2, and so on (a documentation range: no real host
# is ever reached). Each host's /etc/hosts, bind-mounted by `ip netns exec` from
# /etc/netns/<namespace>/hosts, names every host of the run; its own name is its own address.
# Every command runs under `unshare --uts` with the host's name set.
#
# Each host's sound server is started by scripts/testenv/pulse.sh (speaker, micfeed, mic) with a
# runtime dir of its own; the server itself runs in the root namespace (clients reach it
# through a unix socket), one per host.
#
# After hosts_up, for every host NAME (upper-cased in the variable names):
#   HOST_<NAME>_ADDR   its address, e.g. 192.0.2.1
#   HOST_<NAME>_NS     its network namespace
#   HOST_<NAME>_ENV    a file to source for its environment: PULSE_* of its sound server, a
#                      private XDG_RUNTIME_DIR, QT_QPA_PLATFORM=offscreen
#   HOST_<NAME>_DIR    its directory (sound server, runtime dir, logs of host_start), in HOSTS_DIR
# and HOSTS_NAMES (the names, in order), HOSTS_RUN_ID, HOSTS_DIR. The same facts are printed by
# host_addr/host_ns/host_env NAME.
#
# Checks:
#   host_start NAME LOG CMD...          host_run in the background, output to LOG; sets
#                                       HOSTS_LAST_PID
#   host_wait_udp NAME PORT [SECONDS]   wait until something on the host listens on UDP PORT
#   host_feed_tone NAME HZ SECONDS      play a tone into the host's microphone (background;
#                                       sets HOSTS_LAST_PID)
#   host_record NAME SECONDS WAV [SRC]  record SRC (default speaker.monitor) to a WAV, 8 kHz mono
#   wav_record SRC SECONDS WAV          the same from this machine's own sound server
#   wav_frequency WAV                   the dominant frequency in Hz
#   wav_rms WAV                         the RMS amplitude, 0 to 1
#   host_count_udp NAME PORT SIZE...    count UDP datagrams to PORT (each way) by payload size
#   host_udp_count NAME in|out SIZE|all how many were counted so far
#
# Every command that fails says why on standard error and in CHECK_ERROR (scripts/lib/check.sh,
# which this file sources). Needs root, iproute2, util-linux (unshare), iptables,
# pulseaudio(-utils) and sox.

[ -z "${_HOSTS_LIB:-}" ] || return 0
_HOSTS_LIB="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
_HOSTS_ROOT="$(cd "$_HOSTS_LIB/../.." && pwd)"
# shellcheck source=check.sh
. "$_HOSTS_LIB/check.sh"
_HOSTS_NET=192.0.2
# Payload size to the length iptables matches: IPv4 header and UDP header.
_HOSTS_UDP_OVERHEAD=28

# A failure of the hosts is said on standard error too: a script that builds hosts under set -e
# and stops at the failure still tells why.
_hosts_fail() { fail_aloud "hosts: $*"; }

_hosts_var() { # _hosts_var NAME FIELD -> the value of HOST_<NAME>_<FIELD>
  local var="HOST_${1^^}_$2"
  [ -n "${!var:-}" ] || { _hosts_fail "no host '$1' in this run"; return 1; }
  printf '%s\n' "${!var}"
}
host_addr() { _hosts_var "$1" ADDR; }
host_ns() { _hosts_var "$1" NS; }
host_env() { _hosts_var "$1" ENV; }

# _hosts_new_run RUNTIME KIND PREFIX DOWN LIB — a run id no namespace on this machine uses yet
# (PREFIX and hex digits), so that parallel runs never meet, and its directory RUNTIME/KIND-ID
# with the id written down and a hook in RUNTIME/cleanup.d that tears the run down (DOWN DIR,
# after sourcing LIB of this folder). Whatever is made from here on is written down first, so
# that the teardown (also from another shell, through the hook, or after a failure half-way)
# finds all of it: each namespace in DIR/namespaces (_hosts_ns_add), each host's name in
# DIR/names (its sound server in DIR/NAME). Sets _HOSTS_NEW_ID and _HOSTS_NEW_DIR.
_hosts_new_run() {
  local runtime="$1" kind="$2" prefix="$3" down="$4" lib="$5" id hook
  mkdir -p "$runtime/cleanup.d" || { _hosts_fail "cannot make $runtime/cleanup.d"; return 1; }
  while :; do
    id="$(printf '%s%x%04x' "$prefix" "$$" "$RANDOM")"
    ! ip netns list | grep -q "^vorela-$id-" && mkdir "$runtime/$kind-$id" 2>/dev/null && break
  done
  _HOSTS_NEW_ID="$id" _HOSTS_NEW_DIR="$runtime/$kind-$id"
  hook="$runtime/cleanup.d/$kind-$id"
  : >"$_HOSTS_NEW_DIR/namespaces"
  : >"$_HOSTS_NEW_DIR/names"
  echo "$id" >"$_HOSTS_NEW_DIR/run-id"
  printf '#!/usr/bin/env bash\n. %q\n%s %q\n' "$_HOSTS_LIB/$lib" "$down" "$_HOSTS_NEW_DIR" >"$hook"
  chmod +x "$hook"
  echo "$hook" >"$_HOSTS_NEW_DIR/hook"
}

# _hosts_ns_add DIR NAMESPACE — a namespace of the run in DIR, with its loopback up.
_hosts_ns_add() {
  echo "$2" >>"$1/namespaces"
  ip netns add "$2" && ip -n "$2" link set lo up
}

# _hosts_furnish NAME NAMESPACE DIR ADDR HOSTS_FILE — what makes a namespace with its address a
# test host: the hosts file `ip netns exec` shows it, a sound server of its own in DIR (a folder
# of the run's directory), the environment file, and the HOST_<NAME>_* variables.
_hosts_furnish() {
  local name="$1" ns="$2" dir="$3" addr="$4" hosts="$5"
  echo "$name" >>"$(dirname "$dir")/names"
  mkdir -p "$dir/xdg" && chmod 0700 "$dir/xdg" || return 1
  mkdir -p "/etc/netns/$ns" && printf '%s' "$hosts" >"/etc/netns/$ns/hosts" || return 1
  bash "$_HOSTS_ROOT/scripts/testenv/pulse.sh" "$dir" || return 1
  {
    # Nothing of the caller's own sound server or display may leak in.
    echo "unset PULSE_SERVER PULSE_SINK PULSE_SOURCE PULSE_PROP PULSE_RUNTIME_PATH PULSE_COOKIE"
    echo "unset PULSE_CLIENTCONFIG DISPLAY WAYLAND_DISPLAY"
    cat "$dir/env.d/pulse"
    printf 'export XDG_RUNTIME_DIR=%q\n' "$dir/xdg"
    echo "export QT_QPA_PLATFORM=offscreen"
  } >"$dir/env" || return 1
  export "HOST_${name^^}_ADDR=$addr" "HOST_${name^^}_NS=$ns" "HOST_${name^^}_ENV=$dir/env" \
    "HOST_${name^^}_DIR=$dir"
}

hosts_up() {
  local runtime="${1:?usage: hosts_up RUNTIME_DIR NAME...}"
  shift
  [ "$#" -ge 1 ] || { _hosts_fail "usage: hosts_up RUNTIME_DIR NAME..."; return 1; }
  [ "$(id -u)" = 0 ] || { _hosts_fail "needs root (network namespaces)"; return 1; }
  [ -z "${HOSTS_DIR:-}" ] || { _hosts_fail "hosts are up already (hosts_down first)"; return 1; }
  local name seen=" "
  for name in "$@"; do
    if ! [[ "$name" =~ ^[a-z][a-z0-9]{0,11}$ ]] || [ "$name" = wire ]; then
      _hosts_fail "bad host name '$name'"
      return 1
    fi
    [[ "$seen" != *" $name "* ]] || { _hosts_fail "host '$name' named twice"; return 1; }
    seen+="$name "
  done
  [ "$#" -le 254 ] || { _hosts_fail "at most 254 hosts"; return 1; }

  _hosts_new_run "$runtime" hosts "" hosts_down hosts.sh || return 1
  export HOSTS_RUN_ID="$_HOSTS_NEW_ID" HOSTS_DIR="$_HOSTS_NEW_DIR" HOSTS_NAMES="$*"

  if ! _hosts_build "$@"; then
    hosts_down
    return 1
  fi
}

_hosts_build() {
  local wire="vorela-$HOSTS_RUN_ID-wire" name ns dir addr i=0 hosts
  _hosts_ns_add "$HOSTS_DIR" "$wire" &&
    ip -n "$wire" link add br0 type bridge &&
    ip -n "$wire" link set br0 up || return 1

  hosts="127.0.0.1 localhost"$'\n'
  for name in "$@"; do
    i=$((i + 1))
    hosts+="$_HOSTS_NET.$i $name"$'\n'
  done

  i=0
  for name in "$@"; do
    i=$((i + 1))
    ns="vorela-$HOSTS_RUN_ID-$name"
    dir="$HOSTS_DIR/$name"
    addr="$_HOSTS_NET.$i"
    _hosts_ns_add "$HOSTS_DIR" "$ns" &&
      ip -n "$ns" link add eth0 type veth peer name "$name" netns "$wire" &&
      ip -n "$ns" addr add "$addr/24" dev eth0 &&
      ip -n "$ns" link set eth0 up &&
      ip -n "$wire" link set "$name" master br0 &&
      ip -n "$wire" link set "$name" up || return 1
    _hosts_furnish "$name" "$ns" "$dir" "$addr" "$hosts" || return 1
  done

  # The bridge forwards once its ports are up; wait until every host reaches the first one.
  for name in "$@"; do
    poll 30 ip netns exec "vorela-$HOSTS_RUN_ID-$name" \
      ping -c 1 -W 1 -q "$_HOSTS_NET.1" >/dev/null ||
      { _hosts_fail "host $name does not reach $_HOSTS_NET.1"; return 1; }
  done
}

# host_run NAME CMD ARGS... — runs CMD on the host, in the foreground; the exit status is
# CMD's. Add & to run it in the background: hosts_down stops it.
host_run() {
  local name="${1:?usage: host_run NAME CMD...}" ns env
  shift
  ns="$(host_ns "$name")" && env="$(host_env "$name")" || return 1
  ip netns exec "$ns" unshare --uts -- \
    bash -c 'hostname "$1" && . "$2" && shift 2 && exec "$@"' host "$name" "$env" "$@"
}

# host_start NAME LOG CMD ARGS... — host_run in the background with its output in LOG;
# HOSTS_LAST_PID is its process.
host_start() {
  local name="${1:?usage: host_start NAME LOG CMD...}" log="${2:?usage: host_start NAME LOG CMD...}"
  shift 2
  host_ns "$name" >/dev/null || return 1
  host_run "$name" "$@" >"$log" 2>&1 </dev/null &
  HOSTS_LAST_PID=$!
}

_hosts_listens_udp() { # NAMESPACE PORT — something in the namespace listens on UDP PORT
  ip netns exec "$1" ss -H -lun "sport = :$2" | grep -q .
}

# host_wait_udp NAME PORT [SECONDS] — true once a socket on the host listens on UDP PORT.
host_wait_udp() {
  local ns
  ns="$(host_ns "$1")" || return 1
  poll "${3:-10}" _hosts_listens_udp "$ns" "$2"
}

# host_feed_tone NAME HZ SECONDS — plays a sine tone into the host's microphone (its micfeed
# sink), in the background; HOSTS_LAST_PID is the player.
host_feed_tone() {
  local name="${1:?usage: host_feed_tone NAME HZ SECONDS}" hz="${2:?}" seconds="${3:?}"
  host_ns "$name" >/dev/null || return 1
  host_run "$name" bash -c 'sox -q -n -t raw -r 8000 -e signed -b 16 -c 1 - \
      synth "$1" sine "$2" vol 0.3 |
    pacat --raw --format=s16le --rate=8000 --channels=1 --latency-msec=40 -d micfeed' \
    tone "$seconds" "$hz" </dev/null &
  HOSTS_LAST_PID=$!
}

# What records BYTES of a source as a WAV, for bash -c with SOURCE BYTES WAV. parec ends on the
# broken pipe once head has all it wants; what counts is that the file holds all of it.
_HOSTS_RECORDER='parec --raw --format=s16le --rate=8000 --channels=1 --latency-msec=20 -d "$1" \
    2>/dev/null | head -c "$2" | sox -q -t raw -r 8000 -e signed -b 16 -c 1 - "$3"'
_hosts_recorded() { # WAV BYTES WHAT
  [ "$(soxi -s "$1" 2>/dev/null)" = $(($2 / 2)) ] || _hosts_fail "recording $3 came out short"
}

# host_record NAME SECONDS WAV [SOURCE] — records SECONDS of SOURCE (default the speaker's
# monitor: what the host plays) as an 8 kHz mono WAV.
host_record() {
  local name="${1:?usage: host_record NAME SECONDS WAV [SOURCE]}" seconds="${2:?}" wav="${3:?}"
  local source="${4:-speaker.monitor}" bytes
  host_ns "$name" >/dev/null || return 1
  bytes=$(awk -v s="$seconds" 'BEGIN { printf "%d", s * 8000 * 2 }')
  host_run "$name" bash -c "$_HOSTS_RECORDER" record "$source" "$bytes" "$wav" </dev/null || true
  _hosts_recorded "$wav" "$bytes" "$source on $name"
}

# wav_record SOURCE SECONDS WAV — the same from this machine's own sound server (the one
# PULSE_SERVER names), giving up after SECONDS and ten more.
wav_record() {
  local source="${1:?usage: wav_record SOURCE SECONDS WAV}" seconds="${2:?}" wav="${3:?}" bytes
  bytes=$(awk -v s="$seconds" 'BEGIN { printf "%d", s * 8000 * 2 }')
  timeout $((${seconds%.*} + 10)) bash -c "$_HOSTS_RECORDER" record "$source" "$bytes" "$wav" \
    </dev/null || true
  _hosts_recorded "$wav" "$bytes" "$source"
}

# wav_frequency WAV — the dominant frequency of the recording, in whole Hz: the strongest bin
# of sox's spectrum, summed over the whole file.
wav_frequency() {
  sox "${1:?usage: wav_frequency WAV}" -n stat -freq 2>&1 |
    awk 'NF == 2 && $1 ~ /^[0-9.]+$/ && $2 ~ /^[0-9.e+-]+$/ { power[$1] += $2 }
         END { for (f in power) if (power[f] > best) { best = power[f]; at = f }
               if (best > 0) printf "%d\n", at + 0.5; else exit 1 }'
}

# wav_rms WAV — the RMS amplitude, 0 (silence) to 1 (full scale).
wav_rms() {
  sox "${1:?usage: wav_rms WAV}" -n stat 2>&1 | awk '/^RMS +amplitude:/ { print $3 }'
}

# host_count_udp NAME PORT SIZE... — from now on, counts the host's UDP datagrams to PORT,
# incoming and outgoing, one counter per payload SIZE and one for all of them. Firewall rules
# in the host's own namespace; they only count.
host_count_udp() {
  local name="${1:?usage: host_count_udp NAME PORT SIZE...}" port="${2:?}" ns size way chain
  shift 2
  ns="$(host_ns "$name")" || return 1
  for way in in out; do
    chain="VORELA_UDP_${way^^}"
    ip netns exec "$ns" iptables -w -N "$chain" || return 1
    ip netns exec "$ns" iptables -w -A "$chain" -m comment --comment all || return 1
    for size in "$@"; do
      ip netns exec "$ns" iptables -w -A "$chain" -m length \
        --length $((size + _HOSTS_UDP_OVERHEAD)) -m comment --comment "size $size" || return 1
    done
  done
  ip netns exec "$ns" iptables -w -I INPUT -p udp --dport "$port" -j VORELA_UDP_IN &&
    ip netns exec "$ns" iptables -w -I OUTPUT -p udp --dport "$port" -j VORELA_UDP_OUT
}

# host_udp_count NAME in|out SIZE|all — datagrams counted so far that way, of that payload size.
host_udp_count() {
  local name="${1:?usage: host_udp_count NAME in|out SIZE|all}" way="${2:?}" size="${3:?}" ns
  local comment="size $size"
  [ "$size" = all ] && comment=all
  ns="$(host_ns "$name")" || return 1
  ip netns exec "$ns" iptables -w -L "VORELA_UDP_${way^^}" -n -v -x |
    awk -v c="/* $comment */" 'index($0, c) { print $1; found = 1 } END { exit !found }'
}

_hosts_namespace_pids() { # NAMESPACE... — every process running in them
  local ns
  for ns in "$@"; do ip netns pids "$ns" 2>/dev/null; done
}
_hosts_namespaces_empty() { [ -z "$(_hosts_namespace_pids "$@")" ]; }

# _hosts_stop_namespaces NAMESPACE... — everything running in a host's namespace belongs to the
# host: ask it to stop, then make it.
_hosts_stop_namespaces() {
  local pids
  pids="$(_hosts_namespace_pids "$@")"
  [ -z "$pids" ] && return 0
  # shellcheck disable=SC2086 # a list of process ids
  kill $pids 2>/dev/null
  poll 3 _hosts_namespaces_empty "$@" && return 0
  # shellcheck disable=SC2046 # a list of process ids
  kill -9 $(_hosts_namespace_pids "$@") 2>/dev/null
  return 0
}

# _hosts_teardown DIR — stops every process in the run's namespaces and its hosts' sound
# servers, forgets the hosts' variables, removes the namespaces and their /etc/netns dirs and the
# run's hook, and marks the run down. False when DIR is no run that is up.
_hosts_teardown() {
  # Every step is tried whatever the one before did, also under the caller's set -e.
  local -
  set +e
  local dir="$1" ns name namespaces=()
  [ -n "$dir" ] && [ -f "$dir/run-id" ] || return 1
  while read -r ns; do [ -n "$ns" ] && namespaces+=("$ns"); done <"$dir/namespaces"
  _hosts_stop_namespaces "${namespaces[@]}"
  while read -r name; do
    [ -n "$name" ] || continue
    [ -x "$dir/$name/cleanup.d/pulse" ] && "$dir/$name/cleanup.d/pulse"
    # shellcheck disable=SC2046 # the names of the host's variables
    unset $(compgen -v "HOST_${name^^}_")
  done <"$dir/names"
  for ns in "${namespaces[@]}"; do
    ip netns del "$ns" 2>/dev/null
    rm -rf "/etc/netns/$ns"
  done
  [ -f "$dir/hook" ] && rm -f "$(cat "$dir/hook")"
  rm -f "$dir/run-id"
  return 0
}

# hosts_down [HOSTS_DIR] — stops every process on the hosts, their sound servers, and removes
# the namespaces and their /etc/netns dirs. Safe to call twice, after a failed hosts_up, from a
# trap, and from another shell with the run's directory.
# shellcheck disable=SC2120 # the run's directory comes from the hook, in another shell
hosts_down() {
  local dir="${1:-${HOSTS_DIR:-}}"
  if _hosts_teardown "$dir" && [ "$dir" = "${HOSTS_DIR:-}" ]; then
    unset HOSTS_DIR HOSTS_RUN_ID HOSTS_NAMES
  fi
  return 0
}

# hosts_down_on_exit — tears the hosts down when the script ends: normally, through a failed
# command under set -e, or by INT, TERM or HUP.
hosts_down_on_exit() { check_at_exit hosts_down; }
