#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The test hosts of scripts/lib/hosts.sh, checked end to end: two hosts reach each other by name
# over the bridge, each knows its own name and address, each has a sound server of its own (a
# tone in one host's microphone is heard there and nowhere else), the datagram counters count
# by size and way, a program started on a host listens in that host only, and teardown leaves
# nothing behind, also when the script using the hosts fails half-way or is stopped.
#
# Usage: hosts_selftest.sh [PROGRAM]  — PROGRAM (the vorela binary) is started on a host too.
# Needs root; exits 77 (skipped) without it.
# shellcheck disable=SC2016 # commands for other shells are in single quotes
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
# shellcheck source=../../scripts/lib/hosts.sh
. "$ROOT/scripts/lib/hosts.sh"
PROGRAM="${1:-}"
check_start hosts_selftest
SCRATCH="$(mktemp -d "$CHECK_RUNTIME/hosts-selftest.XXXXXX")"
left_where() { echo "what the hosts left (logs, recordings): $CHECK_RUNTIME"; }
CHECK_ON_FAILURE+=(left_where)

# What a run leaves behind, given its run id, directory and the processes it started; prints
# each leftover and fails if there is any.
leftovers() {
  local id="$1" dir="$2" found=0 pid ns
  shift 2
  for ns in $(ip netns list | awk '{ print $1 }' | grep "^vorela-$id-"); do
    echo "  namespace left: $ns"
    found=1
  done
  for ns in /etc/netns/vorela-"$id"-*; do
    [ -e "$ns" ] && { echo "  dir left: $ns"; found=1; }
  done
  # One that has ended counts as gone even before whoever adopted it has reaped it.
  for pid in "$@"; do
    pid_alive "$pid" && { echo "  process left: $pid $(tr '\0' ' ' </proc/"$pid"/cmdline)"; found=1; }
  done
  [ -e "$CHECK_RUNTIME/cleanup.d/hosts-$id" ] && { echo "  cleanup hook left"; found=1; }
  [ ! -e "$dir/run-id" ] || { echo "  run still marked up"; found=1; }
  return $found
}

# The processes a run started outside its namespaces: the sound servers and their helpers.
server_pids() {
  local name
  for name in $HOSTS_NAMES; do cat "$(_hosts_var "$name" DIR)/pulse/pids"; done
}

# --- Teardown when the script using the hosts fails or is stopped ------------------------------
# A script that builds two hosts, starts a program on one, notes what it made and then fails
# (a failing command under set -e) or waits until it is stopped with TERM.
cat >"$SCRATCH/hosts-victim.sh" <<'EOF'
set -euo pipefail
. "$1"
hosts_down_on_exit
hosts_up "$2" alba brno
host_start alba "$HOSTS_DIR/sleep.log" sleep 300
host_feed_tone brno 440 300
# The program and the tone are running once their namespaces list them.
running() { [ -n "$(ip netns pids "$HOST_ALBA_NS")" ] && [ -n "$(ip netns pids "$HOST_BRNO_NS")" ]; }
poll 30 running || true
{
  echo "ID=$HOSTS_RUN_ID"
  echo "DIR=$HOSTS_DIR"
  echo "ON_HOSTS='$(ip netns pids "$HOST_ALBA_NS") $(ip netns pids "$HOST_BRNO_NS")'"
  echo "SERVERS='$(cat "$HOST_ALBA_DIR/pulse/pids" "$HOST_BRNO_DIR/pulse/pids")'"
} >"$3.tmp"
mv "$3.tmp" "$3"
if [ "$4" = fail ]; then
  false
fi
host_run alba sleep 300 &
wait $!
EOF

# The victim has noted what it made, or has ended before it could.
noted_or_gone() { [ -f "$1" ] || ! kill -0 "$2" 2>/dev/null; } # STATE PID
for how in fail term; do
  state="$SCRATCH/hosts-victim-$how.state"
  bash "$SCRATCH/hosts-victim.sh" "$ROOT/scripts/lib/hosts.sh" "$CHECK_RUNTIME" "$state" "$how" \
    >"$SCRATCH/hosts-victim-$how.log" 2>&1 &
  victim=$!
  poll 120 noted_or_gone "$state" "$victim" || true
  [ "$how" = term ] && [ -f "$state" ] && kill -TERM "$victim"
  status=0
  wait "$victim" || status=$?
  check "a script that ends by '$how' built its hosts" test -f "$state"
  if [ -f "$state" ]; then
    ID="" DIR="" ON_HOSTS="" SERVERS=""
    # shellcheck disable=SC1090 # written by the script above
    . "$state"
    check "a script that ends by '$how' ended with an error ($status)" test "$status" != 0
    check "a script that ends by '$how' had processes on its hosts" test -n "${ON_HOSTS// /}"
    # shellcheck disable=SC2086 # lists of process ids
    check "a script that ends by '$how' leaves nothing behind" \
      leftovers "$ID" "$DIR" $ON_HOSTS $SERVERS
  else
    sed 's/^/  /' "$SCRATCH/hosts-victim-$how.log"
  fi
done

# --- Two hosts ------------------------------------------------------------------------------
root_net() { ip -o link show | sed 's/ state .*//'; ip route show; ip -6 route show; }
ROOT_NET_BEFORE="$(root_net)"
hosts_down_on_exit
hosts_up "$CHECK_RUNTIME" alba brno
ID="$HOSTS_RUN_ID"
DIR="$HOSTS_DIR"
SERVERS="$(server_pids)"

check "addresses in order" test "$HOST_ALBA_ADDR $HOST_BRNO_ADDR" = "192.0.2.1 192.0.2.2"
for name in alba brno; do
  addr="$(host_addr "$name")"
  check "$name is called $name" test "$(host_run "$name" hostname)" = "$name"
  check "$name's own name is its own address" \
    test "$(host_run "$name" getent ahostsv4 "$name" | awk 'NR == 1 { print $1 }')" = "$addr"
  check "$name has its address on its own interface" \
    bash -c "ip -n '$(host_ns "$name")' -4 -o addr show dev eth0 | grep -q ' $addr/24 '"
done
pings() { host_run "$1" ping -c 2 -W 2 -q "$2" >/dev/null; }
check "alba pings brno by name" pings alba brno
check "brno pings alba by name" pings brno alba
check "the root namespace's interfaces and routes are as they were" \
  test "$(root_net)" = "$ROOT_NET_BEFORE"

alba_server="$(host_run alba pactl info | awk -F': ' '/^Server String/ { print $2 }')"
brno_server="$(host_run brno pactl info | awk -F': ' '/^Server String/ { print $2 }')"
check "alba has a sound server in its own dir ($alba_server)" \
  test "$alba_server" = "unix:$HOST_ALBA_DIR/pulse/runtime/native"
check "brno has a sound server in its own dir ($brno_server)" \
  test "$brno_server" = "unix:$HOST_BRNO_DIR/pulse/runtime/native"
check "the caller's sound server does not leak into a host" \
  test "$(PULSE_SERVER=unix:/nonexistent host_run alba printenv PULSE_SERVER)" = "$alba_server"

# A tone into alba's microphone is recorded from alba's mic at its frequency; brno's mic,
# recorded at the same time, stays silent.
host_feed_tone alba 600 4
tone=$HOSTS_LAST_PID
host_record brno 2 "$DIR/brno-mic.wav" mic &
brno_rec=$!
check "alba's mic records" host_record alba 2 "$DIR/alba-mic.wav" mic
check "brno's mic records" wait "$brno_rec"
wait "$tone" || true
freq="$(wav_frequency "$DIR/alba-mic.wav" || echo none)"
check "alba's mic hears the tone at 600 Hz (heard $freq Hz)" \
  awk -v f="$freq" 'BEGIN { exit !(f >= 590 && f <= 610) }'
rms="$(wav_rms "$DIR/alba-mic.wav")"
check "alba's mic hears it loud (RMS $rms)" awk -v r="$rms" 'BEGIN { exit !(r > 0.05) }'
rms="$(wav_rms "$DIR/brno-mic.wav")"
check "brno's mic hears nothing of it (RMS $rms)" awk -v r="$rms" 'BEGIN { exit !(r < 0.001) }'

# Datagrams by size and way: alba sends to brno's port 8000, nothing listens there.
host_count_udp alba 8000 150 81
host_count_udp brno 8000 150 81
host_run alba bash -c 'send() { head -c "$1" /dev/zero >/dev/udp/brno/8000; }
  for _ in 1 2 3 4 5; do send 150; done; for _ in 1 2 3; do send 81; done; send 10; send 10'
counts() { # NAME WAY -> "150:n 81:n all:n"
  echo "150:$(host_udp_count "$1" "$2" 150) 81:$(host_udp_count "$1" "$2" 81)" \
    "all:$(host_udp_count "$1" "$2" all)"
}
check "alba counts what it sent ($(counts alba out))" test "$(counts alba out)" = "150:5 81:3 all:10"
check "brno counts what came in ($(counts brno in))" test "$(counts brno in)" = "150:5 81:3 all:10"
check "nothing went the other way ($(counts alba in), $(counts brno out))" \
  test "$(counts alba in) $(counts brno out)" = "150:0 81:0 all:0 150:0 81:0 all:0"

# The program starts on a host under the host's sound server and listens there only.
if [ -n "$PROGRAM" ]; then
  host_start alba "$DIR/vorela.log" "$PROGRAM"
  program=$HOSTS_LAST_PID
  check "the program listens on alba's voice port" host_wait_udp alba 8000 20
  check "the program listens on alba's ping port" host_wait_udp alba 8001 5
  check "nothing listens on brno" test -z "$(ip netns exec "$HOST_BRNO_NS" ss -H -lun)"
  check "the program is still running" kill -0 "$program"
  if [ "$CHECK_FAILED" != 0 ]; then sed 's/^/  vorela: /' "$DIR/vorela.log"; fi
fi

PROCESSES="$(ip netns pids "$HOST_ALBA_NS") $(ip netns pids "$HOST_BRNO_NS")"
hosts_down
# shellcheck disable=SC2086 # lists of process ids
check "teardown leaves nothing behind" leftovers "$ID" "$DIR" $PROCESSES $SERVERS
check "teardown twice is harmless" hosts_down
check "the host variables are gone" test -z "${HOST_ALBA_ADDR:-}${HOSTS_DIR:-}"

report
rm -rf "$SCRATCH"
