#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Private calls between two homes, each a test host behind a router that translates addresses
# and forwards only UDP 8000 (scripts/lib/routers.sh, both routers mapping), with every datagram
# between the two routers' internet addresses captured on the internet between them:
#
# 1. Two copies as they start: they agree keys by themselves over their ping ports (each side's
#    first datagram opens its own router for the answer); both windows show the lock and the
#    same four characters; each speaker plays the other's tone; on the internet no plain GSM
#    block crosses, and the sealed ones, decoded as a listener on the path would, do not give
#    back either tone.
# 2. The same with the caller started with --no-encryption: the call works, both windows say it
#    is not encrypted, and the captured blocks decode back to each tone (which shows that the
#    check of the first session can fail).
#
# The callee answers calls from the internet by itself (--answer-everyone): what is checked here
# is the call's privacy; a call that rings until "Answer" agrees its keys the same way (the
# routers test answers such calls, the telephone's tests check their keys).
#
# Usage: private_e2e.sh PROGRAM  — PROGRAM is the vorela binary.
# Needs root; exits 77 (skipped) without it.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
PROGRAM="${1:?usage: private_e2e.sh PROGRAM}"
# shellcheck source=../../scripts/lib/routers.sh
. "$ROOT/scripts/lib/routers.sh"
# shellcheck source=../../scripts/lib/phone.sh
. "$ROOT/scripts/lib/phone.sh"
check_start private_e2e
check_tools private_e2e miniupnpd nft iptables tcpdump sox || exit 1

CALLEE=alba CALLER=brno
declare -A HZ=([alba]=500 [brno]=800)
DOT=$'\u00B7'
LOCK=$'\U0001F512'
WIRE="$ROOT/scripts/lib/wire.py"

heard_hz() { local v="HEARD_SPEAKER_HZ_${1^^}"; echo "${!v:-none}"; }
public_of() { local v="HOST_${1^^}_PUBLIC"; echo "${!v}"; }

_shows() { STATUS="$(phone_status "$1")" && [[ "$STATUS" == *"$2"* ]]; } # NAME TEXT
shows() { # NAME TEXT [SECONDS] — until the status line holds TEXT
  poll "${3:-30}" _shows "$1" "$2" || fail "$1 shows \"${STATUS:-}\", not \"...$2...\""
}
same_words() {
  local a b
  a="$(phone_words "$CALLEE")" b="$(phone_words "$CALLER")"
  if [ -z "$a" ] || [ "$a" != "$b" ]; then fail "$CALLEE shows \"$a\", $CALLER \"$b\""; fi
}

session=0
start_programs() { # CALLER'S OPTIONS...
  session=$((session + 1))
  phone_setup "$PROGRAM" "$ROUTERS_DIR/session-$session" &&
    phone_start "$CALLEE" --answer-everyone && phone_start "$CALLER" "$@" &&
    phone_ready "$CALLEE" && phone_ready "$CALLER"
}
quit_both() { phone_quit "$CALLER" && phone_quit "$CALLEE"; }
maps() { poll 30 router_maps "$1" || fail "$1's router does not map UDP 8000"; }
both_map() { maps "$CALLEE" && maps "$CALLER"; }

# Everything between the two routers' internet addresses, as the internet carries it.
PCAP=""
CAPTURE_PID=""
_capturing() { grep -q "listening on" "$PCAP.err" 2>/dev/null; }
capture_start() {
  PCAP="$ROUTERS_DIR/session-$session/internet.pcap"
  ip netns exec "vorela-$ROUTERS_RUN_ID-inet" tcpdump -i br0 -n -U -Z root -w "$PCAP" \
    "udp and host $(public_of "$CALLEE") and host $(public_of "$CALLER")" >/dev/null \
    2>"$PCAP.err" &
  CAPTURE_PID=$!
  poll 30 _capturing || fail "the capture did not start: $(cat "$PCAP.err")"
}
capture_stop() {
  kill -INT "$CAPTURE_PID" 2>/dev/null
  wait "$CAPTURE_PID" 2>/dev/null || true
  [ -s "$PCAP" ] || fail "the capture is empty"
}

_speech() { # SINCE_CALLEE SINCE_CALLER
  [ "$(phone_sound_in "$CALLEE")" -ge $(($1 + 50)) ] &&
    [ "$(phone_sound_in "$CALLER")" -ge $(($2 + 50)) ]
}
call_through() {
  local since_callee since_caller
  since_callee="$(phone_sound_in "$CALLEE")" since_caller="$(phone_sound_in "$CALLER")"
  phone_place "$CALLER" "$CALLEE" "$(public_of "$CALLEE")" &&
    phone_wait_answered "$CALLEE" "$CALLER" &&
    { poll 60 _speech "$since_callee" "$since_caller" || fail "too little sound"; }
}
hears_each_other() {
  phone_listen 4 speaker "$CALLEE" "$CALLER" || return 1
  near "$(heard_hz "$CALLEE")" "${HZ[$CALLER]}" ||
    { fail "$CALLEE heard $(heard_hz "$CALLEE") Hz, not $CALLER's ${HZ[$CALLER]}"; return 1; }
  near "$(heard_hz "$CALLER")" "${HZ[$CALLEE]}" ||
    fail "$CALLER heard $(heard_hz "$CALLER") Hz, not $CALLEE's ${HZ[$CALLEE]}"
}
end_call() {
  phone_hang_up "$CALLER" && phone_wait_line "$CALLER" "$PHONE_BOX_ENDED" 1 60 &&
    phone_wait_line "$CALLEE" "$PHONE_BOX_ENDED" 1 60
}

# wire_tone KIND NAME — WIRE_HZ, the frequency of what NAME's router sent decoded as GSM 6.10,
# and WIRE_BLOCKS, how many blocks: KIND gsm the plain blocks, sealed the sealed blocks' bytes
# where a plain block would be.
WIRE_BLOCKS=0 WIRE_HZ=none
wire_tone() {
  local dir="$ROUTERS_DIR/session-$session" wav
  wav="$dir/$2-$1.wav" WIRE_HZ=none
  WIRE_BLOCKS="$(python3 "$WIRE" "$1" "$PCAP" "$(public_of "$2")" "$dir/$2-$1.gsm.wav")" || return 1
  [ "$WIRE_BLOCKS" -gt 0 ] || return 0
  sox -q "$dir/$2-$1.gsm.wav" -e signed -b 16 "$wav" 2>/dev/null || return 0
  WIRE_HZ="$(wav_frequency "$wav" || echo none)"
}
no_plain_blocks() {
  local n
  n="$(python3 "$WIRE" count "$PCAP" "$PHONE_GSM_BYTES")"
  [ "$n" = 0 ] || fail "$n plain GSM blocks crossed the internet"
}
sealed_blocks() {
  local n
  n="$(python3 "$WIRE" count "$PCAP" "$PHONE_SEALED_GSM_BYTES")"
  above "$n" 100 || fail "only $n sealed blocks crossed the internet"
}
sealed_hide() { # NAME
  wire_tone sealed "$1" || { fail "cannot read the capture"; return 1; }
  above "$WIRE_BLOCKS" 50 || { fail "only $WIRE_BLOCKS sealed blocks from $1"; return 1; }
  ! near "$WIRE_HZ" "${HZ[$1]}" ||
    fail "what $1 sent decodes to its ${HZ[$1]} Hz tone ($WIRE_HZ Hz)"
}
plain_shows() { # NAME
  wire_tone gsm "$1" || { fail "cannot read the capture"; return 1; }
  near "$WIRE_HZ" "${HZ[$1]}" ||
    fail "what $1 sent decodes to $WIRE_HZ Hz in $WIRE_BLOCKS blocks, not its ${HZ[$1]} Hz tone"
}

routers_down_on_exit
need "two homes whose routers map only UDP 8000" routers_up "$CHECK_RUNTIME" alba:mapping brno:mapping
for name in alba brno; do
  need "sound datagrams counted on $name" phone_count_datagrams "$name"
  need "a ${HZ[$name]} Hz tone into $name's microphone" host_feed_tone "$name" "${HZ[$name]}" 600
done

echo "--- two copies: a private call"
need "alba's and brno's programs ready" start_programs
need "both routers map UDP 8000" both_map
need "the internet between the routers captured" capture_start
need "brno calls alba's router; alba answers; sound flows both ways" call_through
check "alba's window shows the lock" shows alba "$DOT $LOCK "
check "brno's window shows the lock" shows brno "$DOT $LOCK "
check "both windows show the same words" same_words
check "each side hears the other's tone" hears_each_other
need "\"End Call\": \"Connection ended.\" on both" end_call
need "both programs end" quit_both
need "the capture ends" capture_stop
check "no plain GSM block crossed the internet" no_plain_blocks
check "the sound crossed sealed" sealed_blocks
check "what alba sent does not decode to alba's tone" sealed_hide alba
check "what brno sent does not decode to brno's tone" sealed_hide brno

echo "--- the caller with --no-encryption: a plain call"
need "alba's program, and brno's with --no-encryption, ready" start_programs --no-encryption
need "both routers map UDP 8000" both_map
need "the internet between the routers captured" capture_start
need "brno calls alba's router; alba answers; sound flows both ways" call_through
check "alba's window says the call is not encrypted" shows alba "$DOT not encrypted"
check "brno's window says the call is not encrypted" shows brno "$DOT not encrypted"
check "each side hears the other's tone" hears_each_other
need "\"End Call\": \"Connection ended.\" on both" end_call
need "both programs end" quit_both
need "the capture ends" capture_stop
check "what alba sent decodes to alba's tone on the internet" plain_shows alba
check "what brno sent decodes to brno's tone on the internet" plain_shows brno

routers_down
report
