#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A stranger throws everything at one side of a running call: brno has called alba through its
# window, alba has answered by itself, a tone plays into each microphone; then a third host sends
# alba's voice port and ping port datagrams of every size from 0 to 2048 bytes and larger ones up
# to 65507, crafted invitations, control texts and pings, and random ones (tests/attack/flood.py).
# Twice: first while nobody closes the boxes this brings (no more open than the window allows at
# once), then while a person presses OK on both windows every few tenths of a second (boxes of
# every kind open and close under the flood). Then a stray sender on brno's own host (its
# address, another port), which alba takes for its peer, sends the same minus the control-sized
# ones: garbage of every size that alba decodes and plays as sound, with no box on either side
# and nothing sent back to it. Afterwards both programs are the processes that were started,
# both still do what their control channel says, the call goes on (each speaker still plays the
# other side's tone and no noise, sound still flows both ways), the stranger was sent nothing,
# and both programs end normally when told to.
#
# Usage: malformed.sh PROGRAM  — PROGRAM is the vorela binary.
# Needs root; exits 77 (skipped) without it.
# shellcheck disable=SC2016 # awk programs are in single quotes
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=lib.sh
. "$HERE/lib.sh"
attack_start malformed "${1:?usage: malformed.sh PROGRAM}"

# The most boxes the window keeps open at once.
MAX_OPEN_BOXES=8
# How much a program's resident memory may grow over the three rounds, in kB. What is kept of
# received sound is bounded (a quarter of a second waits to be played at most); a program that
# kept the garbage, or what it decodes to, would grow by tens of MB. Under AddressSanitizer freed
# memory is held back for a while, so there the leak check at the end stands in for this one.
MAX_RSS_GROWTH=16384
# The part of the callee's speaker's power near the caller's tone after the attack, at least: a
# tone alone, coded and played, brings about 0.95; the stray sender's garbage still playing
# would bring it well down.
MIN_TONE_SHARE=0.8

CALLEE_ADDR="$(host_addr "$CALLEE")"

rss() { # NAME — its program's resident memory, in kB
  awk '/^VmRSS:/ { print $2 }' "/proc/$(phone_pid "$1")/status"
}
udp_errors() { # NAME — the receive errors of the host's UDP: buffer full, and in all
  ip netns exec "$(host_ns "$1")" awk '
    /^Udp:/ && !names { for (i = 1; i <= NF; i++) key[i] = $i; names = 1; next }
    /^Udp:/ { for (i = 1; i <= NF; i++) v[key[i]] = $i
              print v["RcvbufErrors"] + 0, v["InErrors"] + 0 }
  ' /proc/net/snmp
}
RSS_BEFORE="$(rss "$CALLEE") $(rss "$CALLER")"
SENT_IN_ALL=0

# flood FROM SEED [OPTION...] — flood.py on host FROM, run to its end; then everything it sent
# has reached the callee's host and both programs have read what waited for them. FLOOD_SENT and
# FLOOD_RECEIVED are what it sent and what came back to its socket.
flood() {
  local from="$1" seed="$2" out="$ATTACK_DIR/flood-$2.out" from_before errors_before
  local full_before err_before full_after err_after arrived
  shift 2
  from_before="$(attack_received "$CALLEE" "$from" udp)"
  errors_before="$(udp_errors "$CALLEE")"
  echo "$from sends to $CALLEE_ADDR ports $PHONE_VOICE_PORT and $PHONE_PING_PORT:"
  check "the sender on $from runs to its end" run_flood "$from" "$seed" "$out" "$@"
  sed 's/^/  /' "$out"
  FLOOD_SENT="$(awk '/^sent / { print $2 }' "$out")"
  FLOOD_RECEIVED="$(awk '/^received / { print $2 }' "$out")"
  arrived=$(($(attack_received "$CALLEE" "$from" udp) - from_before))
  if [ "$from" = "$THIRD" ]; then
    check "$CALLEE's host took in all ${FLOOD_SENT:-none} datagrams (counted $arrived)" \
      test "$arrived" = "${FLOOD_SENT:-none}"
  else # the call's own sound comes from there too
    check "$CALLEE's host took in all ${FLOOD_SENT:-none} datagrams, and sound (counted $arrived)" \
      test "$arrived" -ge "${FLOOD_SENT:-1000000000}"
  fi
  check "$CALLEE read everything that waited on its ports" attack_drained "$CALLEE"
  check "$CALLER read everything that waited on its ports" attack_drained "$CALLER"
  read -r full_before err_before <<<"$errors_before"
  read -r full_after err_after <<<"$(udp_errors "$CALLEE")"
  echo "  $CALLEE's UDP receive errors meanwhile: $((full_after - full_before)) for a full" \
    "buffer, $((err_after - err_before)) in all"
  for name in "$CALLEE" "$CALLER"; do
    check "the program on $name is the process started, still running" phone_alive "$name"
  done
}
run_flood() { # FROM SEED OUT [OPTION...]
  local from="$1" seed="$2" out="$3"
  shift 3
  host_run "$from" python3 "$HERE/flood.py" malformed "$CALLEE_ADDR" --seed "$seed" "$@" \
    >"$out" 2>&1
}
boxes_since() { # NAME LINE — the boxes the window showed from its output's line LINE on, by kind
  tail -n "+$2" "$ATTACK_DIR/$1.out" | { grep '^box ' || true; } | sort | uniq -c | sed "s/^/    $1: /"
}
lines() { wc -l <"$ATTACK_DIR/$1.out"; }

# --- First round: nobody closes the boxes --------------------------------------------------------
# However much comes in, no more boxes open than the window keeps open at once.
BOXES_BEFORE="$(phone_boxes "$CALLEE") $(phone_boxes "$CALLER")"
flood "$THIRD" 1
SENT_IN_ALL=$((SENT_IN_ALL + ${FLOOD_SENT:-0}))
read -r CALLEE_BOXES CALLER_BOXES <<<"$BOXES_BEFORE"
CALLEE_BOXES=$(($(phone_boxes "$CALLEE") - CALLEE_BOXES))
CALLER_BOXES=$(($(phone_boxes "$CALLER") - CALLER_BOXES))
check "$CALLEE showed no more than $MAX_OPEN_BOXES boxes ($CALLEE_BOXES)" \
  test "$CALLEE_BOXES" -le "$MAX_OPEN_BOXES"
check "$CALLER showed no more than $MAX_OPEN_BOXES boxes ($CALLER_BOXES)" \
  test "$CALLER_BOXES" -le "$MAX_OPEN_BOXES"
# Both windows still do what they are told: the boxes close, and then the address box takes
# typing again.
for name in "$CALLEE" "$CALLER"; do
  check "$name closes its boxes" phone_ask "$name" close-boxes
  check "$name's window takes commands again" phone_ask "$name" "clear"
done

# --- Second round: a person presses OK on every box as it comes ---------------------------------
# Boxes of every kind the stranger can bring open and close while datagrams keep arriving.
STOP="$ATTACK_DIR/closer.stop"
keep_closing() {
  local presses=0 name
  while [ ! -e "$STOP" ]; do
    for name in "$CALLEE" "$CALLER"; do phone_tell "$name" close-boxes; done
    presses=$((presses + 1))
    sleep 0.3 # a person's pace
  done
  echo "$presses" >"$STOP.presses"
}
declare -A FROM_LINE CLOSED_BEFORE
for name in "$CALLEE" "$CALLER"; do
  FROM_LINE[$name]=$(($(lines "$name") + 1))
  CLOSED_BEFORE[$name]="$(phone_answers "$name" close-boxes)"
done
keep_closing &
CLOSER=$!
flood "$THIRD" 2
SENT_IN_ALL=$((SENT_IN_ALL + ${FLOOD_SENT:-0}))
touch "$STOP"
wait "$CLOSER"
PRESSES="$(cat "$STOP.presses")"
for name in "$CALLEE" "$CALLER"; do
  check "$name answered all $PRESSES presses of OK" \
    phone_wait_answers "$name" close-boxes $((CLOSED_BEFORE[$name] + PRESSES))
done
echo "  boxes shown while the person pressed OK $PRESSES times:"
for name in "$CALLEE" "$CALLER"; do boxes_since "$name" "${FROM_LINE[$name]}"; done
for name in "$CALLEE" "$CALLER"; do
  check "$name closes its boxes" phone_ask "$name" close-boxes
  check "$name's window takes commands again" phone_ask "$name" "clear"
done
echo "the stranger sent $SENT_IN_ALL datagrams in all"

# --- Third round: garbage from the peer's own address --------------------------------------------
# A stray sender on the caller's host (its address, another port) is taken for the peer: what it
# sends that is not control-sized is sound to the callee, which decodes and plays it. Garbage of
# every size goes through the decoder and the sound server's stream; nothing of it is a box, and
# the callee goes on sending to the peer's port, not to the stray one.
BOXES_BEFORE="$(phone_boxes "$CALLEE") $(phone_boxes "$CALLER")"
flood "$CALLER" 3 --no-control
check "no box on either side" \
  test "$(phone_boxes "$CALLEE") $(phone_boxes "$CALLER")" = "$BOXES_BEFORE"
check "the stray sender was sent nothing (got ${FLOOD_RECEIVED:-none})" \
  test "${FLOOD_RECEIVED:-none}" = 0
echo "$CALLER's stray sender sent ${FLOOD_SENT:-none} datagrams"

# --- The call goes on ----------------------------------------------------------------------------
SOUND_CALLEE="$(attack_received "$CALLEE" "$CALLER" "$PHONE_GSM_BYTES")"
SOUND_CALLER="$(attack_received "$CALLER" "$CALLEE" "$PHONE_GSM_BYTES")"
check "sound still flows to $CALLEE" \
  attack_wait_more "$CALLEE" "$CALLER" "$PHONE_GSM_BYTES" "$SOUND_CALLEE" 50
check "sound still flows to $CALLER" \
  attack_wait_more "$CALLER" "$CALLEE" "$PHONE_GSM_BYTES" "$SOUND_CALLER" 50
check "both speakers record after the attack" phone_listen 3 after "$CALLEE" "$CALLER"
hears after "$CALLEE" "$CALLER_HZ"
hears after "$CALLER" "$CALLEE_HZ"
SHARE_BEFORE="$(wav_band_share "$ATTACK_DIR/before-$CALLEE.wav" "$CALLER_HZ" || echo none)"
SHARE_AFTER="$(wav_band_share "$ATTACK_DIR/after-$CALLEE.wav" "$CALLER_HZ" || echo none)"
check "after: $CALLEE plays the tone, no noise (share $SHARE_AFTER, before $SHARE_BEFORE)" \
  above "$SHARE_AFTER" "$MIN_TONE_SHARE"

for name in "$CALLEE" "$CALLER"; do
  got="$(attack_received "$THIRD" "$name" ip)"
  check "the stranger got nothing from $name ($got packets)" test "$got" = 0
done
RSS_AFTER="$(rss "$CALLEE") $(rss "$CALLER")"
echo "  resident memory (kB) of $CALLEE and $CALLER: before $RSS_BEFORE, after $RSS_AFTER"
if ! grep -q libasan "/proc/$(phone_pid "$CALLEE")/maps"; then
  read -r CALLEE_RSS CALLER_RSS <<<"$RSS_BEFORE"
  read -r CALLEE_RSS_AFTER CALLER_RSS_AFTER <<<"$RSS_AFTER"
  check "$CALLEE's memory grew by less than $MAX_RSS_GROWTH kB" \
    test $((CALLEE_RSS_AFTER - CALLEE_RSS)) -lt "$MAX_RSS_GROWTH"
  check "$CALLER's memory grew by less than $MAX_RSS_GROWTH kB" \
    test $((CALLER_RSS_AFTER - CALLER_RSS)) -lt "$MAX_RSS_GROWTH"
fi

attack_end
