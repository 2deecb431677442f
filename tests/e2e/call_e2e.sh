#!/usr/bin/env bash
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
PROGRAM="${1:?usage: call_e2e.sh PROGRAM}"

if [ "$(id -u)" != 0 ]; then
  echo "call_e2e: skipped: network namespaces need root"
  exit 77
fi
. "$ROOT/scripts/lib/hosts.sh"
. "$ROOT/scripts/lib/call.sh"

# Under scripts/test the hosts' cleanup hooks land where the suite's cleanup runs them.
RUNTIME="${VORELA_TEST_RUNTIME:-}"
OWN_RUNTIME=""
if [ -z "$RUNTIME" ]; then
  RUNTIME="$(mktemp -d /tmp/vorela-e2e.XXXXXX)"
  OWN_RUNTIME="$RUNTIME"
fi

CALLEE=alba CALLER=brno
CALLEE_HZ=500 CALLER_HZ=800

passed=0
failed=0
report() {
  hosts_down
  echo "$passed passed, $failed failed"
  if [ "$failed" != 0 ] && [ -n "${CALL_DIR:-}" ]; then
    for name in "$CALLEE" "$CALLER"; do
      sed "s/^/  $name says: /" "$CALL_DIR/$name.out" 2>/dev/null || true
      sed "s/^/  $name on stderr: /" "$CALL_DIR/$name.err" 2>/dev/null || true
    done
    echo "what the call left (outputs, recordings, the capture): $CALL_DIR"
  elif [ -n "$OWN_RUNTIME" ]; then
    rm -rf "$OWN_RUNTIME"
  fi
}
check() { # check WHAT CMD... — one line per check
  local what="$1"
  shift
  if "$@"; then
    echo "ok: $what"
    passed=$((passed + 1))
  else
    echo "FAILED: $what${CALL_ERROR:+ ($CALL_ERROR)}"
    failed=$((failed + 1))
  fi
  CALL_ERROR=""
}
need() { # need WHAT CMD... — a check the rest of the call depends on
  check "$@"
  if [ "$failed" != 0 ]; then
    report
    exit 1
  fi
}
near() { # near HZ WANTED — within 3 %
  awk -v f="$1" -v w="$2" 'BEGIN { exit !(f + 0 > 0 && f >= w * 0.97 && f <= w * 1.03) }'
}
above() { awk -v x="$1" -v min="$2" 'BEGIN { exit !(x + 0 > min) }'; }
is_png() { [ "$(head -c 8 "$1" 2>/dev/null | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ]; }
counted() { # counted NAME WAY SIZE WANTED
  local got
  got="$(call_count "$1" "$2" "$3")"
  [ "$got" = "$4" ] || { CALL_ERROR="$1 counted $got"; return 1; }
}
only_sound_and_control() { # every datagram NAME counted that WAY is a GSM block or control
  local all gsm control
  all="$(call_count "$1" "$2" all)"
  gsm="$(call_count "$1" "$2" "$CALL_GSM_BYTES")"
  control="$(call_count "$1" "$2" "$CALL_CONTROL_BYTES")"
  [ "$all" = $((gsm + control)) ] ||
    { CALL_ERROR="$all in all: $gsm of $CALL_GSM_BYTES bytes, $control of $CALL_CONTROL_BYTES"
      return 1; }
}
sent_sound() { # NAME
  local n
  n="$(call_count "$1" out "$CALL_GSM_BYTES")"
  SENT_SOUND="$SENT_SOUND $n"
}
captured() { # captured SOURCE DEST TEXT WANTED — control datagrams with exactly that text
  local got
  got="$(printf '%s\n' "$CALL_WIRE_CONTROL" | awk -v s="$1" -v d="$2" -v want="$3" '
    { text = $0; sub(/^[^ ]+ [^ ]+ /, "", text) }
    $1 == s && $2 == d && text == want { n++ } END { print n + 0 }')"
  [ "$got" = "$4" ] ||
    { CALL_ERROR="found $got; captured: ${CALL_WIRE_CONTROL//$'\n'/; }"; return 1; }
}
# What call_listen and call_read_wire found for a host.
heard_hz() { local v="CALL_HEARD_HZ_${1^^}"; echo "${!v:-none}"; }
heard_rms() { local v="CALL_HEARD_RMS_${1^^}"; echo "${!v:-none}"; }
wire_hz() { local v="CALL_WIRE_HZ_${1^^}"; echo "${!v:-none}"; }
wire_blocks() { local v="CALL_WIRE_BLOCKS_${1^^}"; echo "${!v:-0}"; }

hosts_down_on_exit
need "two hosts with both programs ready" call_up "$RUNTIME" "$PROGRAM" "$CALLEE" "$CALLER"
CALLEE_ADDR="$(host_addr "$CALLEE")" CALLER_ADDR="$(host_addr "$CALLER")"
need "a $CALLEE_HZ Hz tone into $CALLEE's microphone, $CALLER_HZ Hz into $CALLER's" \
  call_feed_tones "$CALLEE_HZ" "$CALLER_HZ"

need "$CALLER types $CALLEE_ADDR and clicks \"Call\"" call_place
need "$CALLEE answers by itself (\"Get a call\"), $CALLER is told \"Connected\"" call_wait_answered
# 50 blocks of 40 ms each way: two seconds of sound, past the playback's start-up cushion.
need "sound datagrams flow both ways" call_wait_speech 50

check "both speakers record" call_listen 4
check "$CALLEE's speaker plays $CALLER's $CALLER_HZ Hz tone (heard $(heard_hz "$CALLEE") Hz)" \
  near "$(heard_hz "$CALLEE")" "$CALLER_HZ"
check "$CALLER's speaker plays $CALLEE's $CALLEE_HZ Hz tone (heard $(heard_hz "$CALLER") Hz)" \
  near "$(heard_hz "$CALLER")" "$CALLEE_HZ"
for name in "$CALLEE" "$CALLER"; do
  check "$name hears it loud enough (RMS $(heard_rms "$name"))" above "$(heard_rms "$name")" 0.02
done

for name in "$CALLEE" "$CALLER"; do
  check "a picture of $name's window during the call" call_grab "$name" "$CALL_DIR/$name.png"
  check "the picture of $name's window is a PNG" is_png "$CALL_DIR/$name.png"
done

need "\"End Call\" on $CALLER: \"Connection ended.\" on both" call_end
# Both sides have stopped their sound before they report the end: whatever they counted as
# sent is all they send. A host that went on streaming its microphone would show here.
SENT_SOUND=""
sent_sound "$CALLEE"
sent_sound "$CALLER"
BEFORE="$SENT_SOUND"
sleep 1 # a window of observation: nothing may happen in it
SENT_SOUND=""
sent_sound "$CALLEE"
sent_sound "$CALLER"
check "no sound is sent after the end (sent:$BEFORE, a second later:$SENT_SOUND)" \
  test "$BEFORE" = "$SENT_SOUND"

# The counters see every datagram to the voice port: one invitation and one end from the
# caller, one answer and one end from the callee; everything else is sound, in GSM blocks.
for way in in out; do
  check "$CALLEE counted 2 control datagrams $way" counted "$CALLEE" "$way" "$CALL_CONTROL_BYTES" 2
  check "$CALLER counted 2 control datagrams $way" counted "$CALLER" "$way" "$CALL_CONTROL_BYTES" 2
  check "every datagram $CALLEE counted $way is $CALL_GSM_BYTES or $CALL_CONTROL_BYTES bytes" \
    only_sound_and_control "$CALLEE" "$way"
  check "every datagram $CALLER counted $way is $CALL_GSM_BYTES or $CALL_CONTROL_BYTES bytes" \
    only_sound_and_control "$CALLER" "$way"
done
check "what $CALLER sent, $CALLEE received" \
  test "$(call_count "$CALLER" out all)" = "$(call_count "$CALLEE" in all)"
check "what $CALLEE sent, $CALLER received" \
  test "$(call_count "$CALLEE" out all)" = "$(call_count "$CALLER" in all)"

need "the capture of $CALLEE's wire reads" call_read_wire
check "one invitation from $CALLER to $CALLEE, for GSM 6.10" \
  captured "$CALLER_ADDR" "$CALLEE_ADDR" "I${CALLER_ADDR}P${CALL_PORT}V2ZF@" 1
check "one answer from $CALLEE to $CALLER" captured "$CALLEE_ADDR" "$CALLER_ADDR" "^Connected@" 1
check "one ended datagram from $CALLER to $CALLEE" \
  captured "$CALLER_ADDR" "$CALLEE_ADDR" "~Connection ended.@" 1
check "one ended datagram from $CALLEE to $CALLER" \
  captured "$CALLEE_ADDR" "$CALLER_ADDR" "~Connection ended.@" 1
for name in "$CALLER" "$CALLEE"; do
  check "the capture holds $(wire_blocks "$name") GSM blocks from $name" \
    above "$(wire_blocks "$name")" 40
done
check "sox decodes $CALLER's blocks to its $CALLER_HZ Hz tone ($(wire_hz "$CALLER") Hz)" \
  near "$(wire_hz "$CALLER")" "$CALLER_HZ"
check "sox decodes $CALLEE's blocks to its $CALLEE_HZ Hz tone ($(wire_hz "$CALLEE") Hz)" \
  near "$(wire_hz "$CALLEE")" "$CALLEE_HZ"

check "$CALLER's window closes and the program ends with status 0" call_quit "$CALLER"
check "$CALLEE's window closes and the program ends with status 0" call_quit "$CALLEE"

report
[ "$failed" = 0 ]
