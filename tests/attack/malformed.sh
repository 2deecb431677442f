#!/usr/bin/env bash
# A stranger throws everything at one side of a running call: brno has called alba through its
# window, alba has answered by itself, a tone plays into each microphone; then a third host sends
# alba's voice port and ping port datagrams of every size from 0 to 2048 bytes and larger ones up
# to 65507, crafted invitations, control texts and pings, and random ones (tests/attack/flood.py).
# Twice: first while nobody closes the boxes this brings (no more open than the window allows at
# once), then while a person presses OK on both windows every few tenths of a second (boxes of
# every kind open and close under the flood). Afterwards both programs are the processes that
# were started, both still do what their control channel says, the call goes on (each speaker
# still plays the other side's tone, sound still flows both ways), the stranger was sent nothing,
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

# flood SEED — the stranger's sender, run to its end; then everything it sent has reached the
# callee's host and both programs have read what waited for them.
flood() {
  local out="$ATTACK_DIR/flood-$1.out" from_before errors_before full_before err_before
  local full_after err_after sent arrived
  from_before="$(attack_received "$CALLEE" "$THIRD" udp)"
  errors_before="$(udp_errors "$CALLEE")"
  echo "the stranger sends to $CALLEE_ADDR ports $PHONE_VOICE_PORT and $PHONE_PING_PORT:"
  check "the stranger's sender runs to its end" run_flood "$1" "$out"
  sed 's/^/  /' "$out"
  sent="$(awk '/^sent / { print $2 }' "$out")"
  SENT_IN_ALL=$((SENT_IN_ALL + ${sent:-0}))
  arrived=$(($(attack_received "$CALLEE" "$THIRD" udp) - from_before))
  check "$CALLEE's host took in all ${sent:-none} datagrams (counted $arrived)" \
    test "$arrived" = "${sent:-none}"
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
run_flood() { # SEED OUT
  host_run "$THIRD" python3 "$HERE/flood.py" malformed "$CALLEE_ADDR" --seed "$1" >"$2" 2>&1
}
boxes_since() { # NAME LINE — the boxes the window showed from its output's line LINE on, by kind
  tail -n "+$2" "$ATTACK_DIR/$1.out" | grep '^box ' | sort | uniq -c | sed "s/^/    $1: /"
}
lines() { wc -l <"$ATTACK_DIR/$1.out"; }

# --- First round: nobody closes the boxes --------------------------------------------------------
# However much comes in, no more boxes open than the window keeps open at once.
BOXES_BEFORE="$(phone_boxes "$CALLEE") $(phone_boxes "$CALLER")"
flood 1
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
flood 2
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

for name in "$CALLEE" "$CALLER"; do
  got="$(attack_received "$THIRD" "$name" ip)"
  check "the stranger got nothing from $name ($got packets)" test "$got" = 0
done
RSS_AFTER="$(rss "$CALLEE") $(rss "$CALLER")"
echo "  resident memory (kB) of $CALLEE and $CALLER: before $RSS_BEFORE, after $RSS_AFTER"

attack_end
