#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# netdelay on real links between test hosts (scripts/lib/link.sh), measured from numbered,
# timestamped datagrams that cross them (probe.py), all three links at once:
#
#   alba -> brno   "internet": 40 +- 15 ms, 2 % lost in bursts of 2     50 a second
#   brno -> alba   "wifi": 5 +- 5 ms, 1 % lost                         50 a second
#   alba -> cluj   loss alone: 2 % in bursts of 2, no delay            1000 a second
#
# The delays: the median near the delay, the middle half of them as wide as the jitter (a
# uniform draw in +-J puts it between -J/2 and +J/2), nothing reordered or doubled, and the
# median hold netdelay itself reports is the median the receiver saw. The receiver's own
# wake-up adds to each delay, by tens of ms now and then on a busy machine: these figures stay
# clear of that, and the bounds leave more room above than below. The losses: netdelay's own
# counters match what went missing, and on the fast link (enough datagrams to tell) the rate
# and the mean burst are near the figures asked, so bursts of 1 for 2 asked fail. Fixed seeds
# make the drops the same on every run. Then a clean link adds next to nothing, a stopped
# netdelay lets through what it held at once, and a killed one leaves the link open (the
# rule's --queue-bypass).
#
# Usage: netdelay_selftest.sh NETDELAY   — NETDELAY is the program (bench/netdelay).
# Needs root; exits 77 (skipped) without it.
# shellcheck disable=SC2317 # functions that run through check
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
export NETDELAY="${1:?usage: netdelay_selftest.sh NETDELAY}"
PROBE="$ROOT/tests/netdelay/probe.py"
PORT=9000

# shellcheck source=../../scripts/lib/link.sh
. "$ROOT/scripts/lib/link.sh"
check_start netdelay_selftest
SCRATCH="$(mktemp -d "$CHECK_RUNTIME/netdelay-selftest.XXXXXX")"
# The hosts go down however the script ends; the scratch folder stays where a check failed.
remove_scratch() { [ "$CHECK_FAILED" != 0 ] || rm -rf "$SCRATCH"; }
check_at_exit hosts_down remove_scratch
left_where() { echo "what the links left (logs, probes' records): $SCRATCH"; }
CHECK_ON_FAILURE+=(left_where)

hosts_up "$CHECK_RUNTIME" alba brno cluj

# receive HOST NAME [recv options] — a receiver on HOST writing $SCRATCH/NAME.txt, in the
# background, once it listens; RECEIVER is its process.
receive() {
  local host="$1" name="$2"
  shift 2
  host_start "$host" "$SCRATCH/$name.log" python3 "$PROBE" recv "$PORT" "$SCRATCH/$name.txt" "$@"
  RECEIVER=$HOSTS_LAST_PID
  host_wait_udp "$host" "$PORT" 10
}
# send FROM TO RATE COUNT — in the background; SENDER is its process.
send() {
  host_start "$1" "$SCRATCH/send-$1-$2.log" python3 "$PROBE" send "$(host_addr "$2")" "$PORT" "$3" "$4"
  SENDER=$HOSTS_LAST_PID
}
# figure NAME COUNT KEY — one of probe.py's figures for the link NAME.
figure() {
  [ -f "$SCRATCH/$1.figures" ] || python3 "$PROBE" figures "$SCRATCH/$1.txt" "$2" >"$SCRATCH/$1.figures"
  awk -v k="$3" '$1 == k { print $2 }' "$SCRATCH/$1.figures"
}
# counted HOST NAME COUNT — netdelay's counters on HOST agree with what the receiver saw.
counted() {
  local counters expected
  counters="$(link_counters "$1")" || return 1
  expected="passed $(figure "$2" "$3" received) dropped $(figure "$2" "$3" lost) bursts $(figure "$2" "$3" bursts)"
  echo "  netdelay on $1: $counters; receiver: $expected"
  [ "$counters" = "$expected" ]
}

# held HOST NAME COUNT — the median hold netdelay on HOST reports is the receiver's median
# delay, less what the receiver's own wake-up adds (a few ms on a busy machine).
held() {
  local own theirs
  own="$(link_held "$1")" || return 1
  theirs="$(figure "$2" "$3" median_ms)"
  echo "  netdelay on $1 held: $own ms; receiver: median $theirs ms"
  own="${own#median }"
  between "${own%% *}" "$(awk -v m="$theirs" 'BEGIN { print m - 5 }')" \
    "$(awk -v m="$theirs" 'BEGIN { print m + 0.2 }')"
}

SLOW=500   # 10 s at 50 a second
FAST=10000 # 10 s at 1000 a second
link_profile brno internet 11
link_profile alba wifi 12
link_impair cluj 0 0 2 2 13
check "netdelay names its queue and seed" grep -q '^ready queue 0 seed 11$' "$HOST_BRNO_DIR/netdelay.log"

receive brno internet --count "$SLOW" --idle 1
receivers=("$RECEIVER")
receive alba wifi --count "$SLOW" --idle 1
receivers+=("$RECEIVER")
receive cluj fast --count "$FAST" --idle 1
receivers+=("$RECEIVER")
send alba brno 50 "$SLOW"
senders=("$SENDER")
send brno alba 50 "$SLOW"
senders+=("$SENDER")
send alba cluj 1000 "$FAST"
senders+=("$SENDER")
check "the senders finish" wait "${senders[@]}"
check "the receivers finish" wait "${receivers[@]}"
for host in alba brno cluj; do link_clear "$host"; done

for link in internet wifi fast; do
  count=$SLOW
  [ "$link" = fast ] && count=$FAST
  figure "$link" "$count" received >/dev/null
  echo "  $link: $(tr '\n' ' ' <"$SCRATCH/$link.figures")"
done

#      link      datagrams  figure      low    high
while read -r link count name low high; do
  value="$(figure "$link" "$count" "$name")"
  check "$link: $name $value is in [$low, $high]" between "${value:-none}" "$low" "$high"
done <<EOF
internet  $SLOW  median_ms   37     45
internet  $SLOW  iqr_ms      11     20
internet  $SLOW  loss_pct    0.3    5
internet  $SLOW  reordered   0      0
internet  $SLOW  duplicates  0      0
wifi      $SLOW  median_ms   3.5    8
wifi      $SLOW  iqr_ms      3.5    8
wifi      $SLOW  loss_pct    0.1    3
wifi      $SLOW  reordered   0      0
fast      $FAST  loss_pct    1.5    2.5
fast      $FAST  mean_burst  1.6    2.5
fast      $FAST  median_ms   0      3
fast      $FAST  reordered   0      0
EOF
check "internet: netdelay counted what the receiver missed" counted brno internet "$SLOW"
check "wifi: netdelay counted what the receiver missed" counted alba wifi "$SLOW"
check "fast: netdelay counted what the receiver missed" counted cluj fast "$FAST"
check "internet: netdelay's own median hold is the delay the receiver saw" held brno internet "$SLOW"
check "wifi: netdelay's own median hold is the delay the receiver saw" held alba wifi "$SLOW"

# A clean link: nothing lost, next to no delay.
receive cluj clean --count 50 --idle 1
send alba cluj 50 50
wait "$SENDER" "$RECEIVER" || true
check "clean: nothing lost" test "$(figure clean 50 lost)" = 0
check "clean: median delay $(figure clean 50 median_ms) ms is under 2 ms" \
  between "$(figure clean 50 median_ms)" 0 2

# queued HOST N — netdelay on HOST holds N datagrams (the kernel's count for its queue).
queued() {
  [ "$(ip netns exec "$(host_ns "$1")" cat /proc/net/netfilter/nfnetlink_queue |
    awk '$1 == 0 { print $3 }')" = "$2" ]
}

# Stopped while it holds datagrams for 9 s: they go through at once.
link_impair cluj 9000 0 0 1
receive cluj held --count 5 --deadline 30
send alba cluj 50 5
check "netdelay holds the 5 datagrams" poll 5 queued cluj 5
link_clear cluj
wait "$SENDER" "$RECEIVER" || true
check "stopped: all 5 held datagrams arrive" test "$(figure held 5 received)" = 5
check "stopped: they were let go early ($(figure held 5 p95_ms) ms, not 9000)" \
  between "$(figure held 5 p95_ms)" 0 8000
check "stopped: netdelay counted them as passed" test "$(link_counters cluj)" = "passed 5 dropped 0 bursts 0"

# Killed outright: the rule stays, the datagrams pass unimpaired.
link_impair cluj 9000 0 0 1
killed="$(cat "$HOST_CLUJ_DIR/netdelay.pid")"
kill -KILL "$killed"
wait "$killed" 2>/dev/null || true
receive cluj open --count 5 --deadline 30
send alba cluj 50 5
wait "$SENDER" "$RECEIVER" || true
check "killed: the rule is still in place" \
  ip netns exec "$HOST_CLUJ_NS" iptables -w -C INPUT -i eth0 -p udp -j VORELA_LINK
check "killed: all 5 datagrams pass" test "$(figure open 5 received)" = 5
check "killed: without the hold ($(figure open 5 p95_ms) ms)" between "$(figure open 5 p95_ms)" 0 1000
link_clear cluj
no_chain() { ! ip netns exec "$(host_ns "$1")" iptables -w -n -L VORELA_LINK >/dev/null 2>&1; }
check "cleared: no rule is left" no_chain cluj

hosts_down
report
