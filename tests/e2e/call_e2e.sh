#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A whole call between two copies of the real program, each on a test host of its own (a network
# namespace with its own host name, address and sound server): brno types alba's address into
# its window and clicks "Call", alba answers by itself, a tone fed to each microphone is heard at
# its own frequency on the other side's speaker, the sound crosses the wire as 65-byte GSM 6.10
# blocks that sox decodes back to the tone, and "End Call" on brno ends the call on both sides
# with one ended datagram each way and "Connection ended." on both.
#
# Usage: call_e2e.sh PROGRAM  — PROGRAM is the vorela binary.
# Needs root; exits 77 (skipped) without it.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
# shellcheck source=../../scripts/lib/call.sh
. "$ROOT/scripts/lib/call.sh"
PROGRAM="${1:?usage: call_e2e.sh PROGRAM}"
check_start call_e2e
# This call is read on the plain wire: the sealed one is private_e2e.sh's.
# shellcheck disable=SC2034 # read by scripts/lib/phone.sh when it starts a copy
PHONE_OPTIONS=(--no-encryption)

CALLEE=alba CALLER=brno
CALLEE_HZ=500 CALLER_HZ=800

counted() { # counted NAME WAY SIZE WANTED
  local got
  got="$(host_udp_count "$1" "$2" "$3")"
  [ "$got" = "$4" ] || fail "$1 counted $got"
}
only_sound_and_control() { # every datagram NAME counted that WAY is a GSM block or control
  local all gsm control
  all="$(host_udp_count "$1" "$2" all)"
  gsm="$(host_udp_count "$1" "$2" "$PHONE_GSM_BYTES")"
  control="$(host_udp_count "$1" "$2" "$PHONE_CONTROL_BYTES")"
  [ "$all" = $((gsm + control)) ] ||
    fail "$all in all: $gsm of $PHONE_GSM_BYTES bytes, $control of $PHONE_CONTROL_BYTES"
}
sent_sound() { # the sound datagrams each side has sent so far, on one line
  echo "$(host_udp_count "$CALLEE" out "$PHONE_GSM_BYTES") $(host_udp_count "$CALLER" out "$PHONE_GSM_BYTES")"
}
is_png() { [ "$(head -c 8 "$1" 2>/dev/null | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ]; }
captured() { # captured SOURCE DEST TEXT WANTED — control datagrams with exactly that text
  local got
  got="$(printf '%s\n' "$CALL_WIRE_CONTROL" | awk -v s="$1" -v d="$2" -v want="$3" '
    { text = $0; sub(/^[^ ]+ [^ ]+ /, "", text) }
    $1 == s && $2 == d && text == want { n++ } END { print n + 0 }')"
  [ "$got" = "$4" ] || fail "found $got; captured: ${CALL_WIRE_CONTROL//$'\n'/; }"
}
# What phone_listen and call_read_wire found for a host.
heard_hz() { local v="HEARD_SPEAKER_HZ_${1^^}"; echo "${!v:-none}"; }
heard_rms() { local v="HEARD_SPEAKER_RMS_${1^^}"; echo "${!v:-none}"; }
wire_hz() { local v="CALL_WIRE_HZ_${1^^}"; echo "${!v:-none}"; }
wire_blocks() { local v="CALL_WIRE_BLOCKS_${1^^}"; echo "${!v:-0}"; }

hosts_down_on_exit
need "two hosts with both programs ready" call_up "$CHECK_RUNTIME" "$PROGRAM" "$CALLEE" "$CALLER"
CALLEE_ADDR="$(host_addr "$CALLEE")" CALLER_ADDR="$(host_addr "$CALLER")"
need "a $CALLEE_HZ Hz tone into $CALLEE's microphone, $CALLER_HZ Hz into $CALLER's" \
  call_feed_tones "$CALLEE_HZ" "$CALLER_HZ"

need "$CALLER types $CALLEE_ADDR and clicks \"Call\"" call_place
need "$CALLEE answers by itself (\"Get a call\"), $CALLER is told \"Connected\"" call_wait_answered
# 50 blocks of 40 ms each way: two seconds of sound, past the playback's start-up cushion.
need "sound datagrams flow both ways" call_wait_speech 50

check "both speakers record" phone_listen 4 speaker "$CALLEE" "$CALLER"
check "$CALLEE's speaker plays $CALLER's $CALLER_HZ Hz tone (heard $(heard_hz "$CALLEE") Hz)" \
  near "$(heard_hz "$CALLEE")" "$CALLER_HZ"
check "$CALLER's speaker plays $CALLEE's $CALLEE_HZ Hz tone (heard $(heard_hz "$CALLER") Hz)" \
  near "$(heard_hz "$CALLER")" "$CALLEE_HZ"
for name in "$CALLEE" "$CALLER"; do
  check "$name hears it loud enough (RMS $(heard_rms "$name"))" above "$(heard_rms "$name")" 0.02
done

for name in "$CALLEE" "$CALLER"; do
  check "a picture of $name's window during the call" \
    phone_ask "$name" "grab $CALL_DIR/$name.png"
  check "the picture of $name's window is a PNG" is_png "$CALL_DIR/$name.png"
done

need "\"End Call\" on $CALLER: \"Connection ended.\" on both" call_end
# Both sides have stopped their sound before they report the end: whatever they counted as
# sent is all they send. A host that went on streaming its microphone would show here.
BEFORE="$(sent_sound)"
sleep 1 # a window of observation: nothing may happen in it
AFTER="$(sent_sound)"
check "no sound is sent after the end (sent: $BEFORE, a second later: $AFTER)" \
  test "$BEFORE" = "$AFTER"
for name in "$CALLEE" "$CALLER"; do
  check "$name sums up the call's sound on standard error" \
    grep -q '^vorela: call quality: delay [0-9]* ms (capture buffer [0-9]*,' "$PHONE_DIR/$name.err"
done

# The counters see every datagram to the voice port: one invitation and one end from the
# caller, one answer and one end from the callee; everything else is sound, in GSM blocks.
for way in in out; do
  check "$CALLEE counted 2 control datagrams $way" counted "$CALLEE" "$way" "$PHONE_CONTROL_BYTES" 2
  check "$CALLER counted 2 control datagrams $way" counted "$CALLER" "$way" "$PHONE_CONTROL_BYTES" 2
  check "every datagram $CALLEE counted $way is $PHONE_GSM_BYTES or $PHONE_CONTROL_BYTES bytes" \
    only_sound_and_control "$CALLEE" "$way"
  check "every datagram $CALLER counted $way is $PHONE_GSM_BYTES or $PHONE_CONTROL_BYTES bytes" \
    only_sound_and_control "$CALLER" "$way"
done
check "what $CALLER sent, $CALLEE received" \
  test "$(host_udp_count "$CALLER" out all)" = "$(host_udp_count "$CALLEE" in all)"
check "what $CALLEE sent, $CALLER received" \
  test "$(host_udp_count "$CALLEE" out all)" = "$(host_udp_count "$CALLER" in all)"

need "the capture of $CALLEE's wire reads" call_read_wire
check "one invitation from $CALLER to $CALLEE, for GSM 6.10" \
  captured "$CALLER_ADDR" "$CALLEE_ADDR" "I${CALLER_ADDR}P${PHONE_VOICE_PORT}V2ZF@" 1
check "one answer from $CALLEE to $CALLER" \
  captured "$CALLEE_ADDR" "$CALLER_ADDR" "$PHONE_ACCEPTED_TEXT" 1
check "one ended datagram from $CALLER to $CALLEE" \
  captured "$CALLER_ADDR" "$CALLEE_ADDR" "$PHONE_ENDED_TEXT" 1
check "one ended datagram from $CALLEE to $CALLER" \
  captured "$CALLEE_ADDR" "$CALLER_ADDR" "$PHONE_ENDED_TEXT" 1
for name in "$CALLER" "$CALLEE"; do
  check "the capture holds $(wire_blocks "$name") GSM blocks from $name" \
    above "$(wire_blocks "$name")" 40
done
check "sox decodes $CALLER's blocks to its $CALLER_HZ Hz tone ($(wire_hz "$CALLER") Hz)" \
  near "$(wire_hz "$CALLER")" "$CALLER_HZ"
check "sox decodes $CALLEE's blocks to its $CALLEE_HZ Hz tone ($(wire_hz "$CALLEE") Hz)" \
  near "$(wire_hz "$CALLEE")" "$CALLEE_HZ"

check "$CALLER's window closes and the program ends with status 0" phone_quit "$CALLER"
check "$CALLEE's window closes and the program ends with status 0" phone_quit "$CALLEE"

hosts_down
report
