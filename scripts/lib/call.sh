# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash
# Variables named CALL_* are the library's results, for the caller to read.
# shellcheck disable=SC2034
# A whole call between two copies of the real program on two test hosts, with what crosses the
# callee's wire captured: the steps of scripts/lib/phone.sh (which this file sources, with
# check.sh and hosts.sh) for a callee and a caller, and the capture read back. The end-to-end
# test checks every step; scripts/run on a machine without a display tells of every step.
# Source this file (bash), then, in this order:
#
#   hosts_down_on_exit                    tear everything down however the script ends
#   call_up RUNTIME PROGRAM CALLEE CALLER build the two hosts, count their datagrams by size,
#                                         capture the callee's wire, start both programs and
#                                         wait until both windows are ready
#   call_feed_tones HZ_CALLEE HZ_CALLER   a tone into each host's microphone
#   call_place                            the caller types the callee's address, clicks "Call"
#   call_wait_answered                    "Get a call" on the callee, "Connected" on the caller
#   call_wait_speech COUNT                each side has received COUNT sound datagrams
#   call_end                              the caller closes its box and clicks "End Call"; then
#                                         both report "Connection ended."
#   call_read_wire                        stops the capture and decodes it: CALL_WIRE_BLOCKS_<NAME>
#                                         and CALL_WIRE_HZ_<NAME> for the sound NAME sent,
#                                         CALL_WIRE_CONTROL the control datagrams (SOURCE DEST TEXT)
#
# Every step returns non-zero on failure with the reason in CHECK_ERROR. CALL_CALLEE,
# CALL_CALLER, CALL_PCAP (the capture) and CALL_DIR (phone.sh's folder of the programs' files
# and the recordings) are set by call_up.
#
# The names this file had before phone.sh took the program over still work, for scripts
# written against them: CALL_ERROR (the same variable as CHECK_ERROR), CALL_PORT,
# CALL_CONTROL_BYTES, CALL_GSM_BYTES, CALL_BOX_CALLED/ACCEPTED/ENDED, and
#   call_ask NAME COMMAND [SECONDS]       phone_ask
#   call_wait_line NAME LINE [COUNT] [SECONDS]   phone_wait_line
#   call_count NAME in|out SIZE|all       host_udp_count
#   call_listen SECONDS                   phone_listen of both speakers, also as
#                                         CALL_HEARD_HZ_<NAME> and CALL_HEARD_RMS_<NAME>
#   call_grab NAME FILE                   a picture of the host's window
#   call_hang_up                          phone_hang_up of the caller
#   call_quit NAME                        phone_quit

[ -z "${_CALL_LIB:-}" ] || return 0
_CALL_LIB="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=phone.sh
. "$_CALL_LIB/phone.sh"

declare -gn CALL_ERROR=CHECK_ERROR
CALL_PORT="$PHONE_VOICE_PORT"
CALL_CONTROL_BYTES="$PHONE_CONTROL_BYTES"
CALL_GSM_BYTES="$PHONE_GSM_BYTES"
CALL_BOX_CALLED="$PHONE_BOX_CALLED"
CALL_BOX_ACCEPTED="$PHONE_BOX_ACCEPTED"
CALL_BOX_ENDED="$PHONE_BOX_ENDED"

_call_capturing() { grep -q "listening on" "$CALL_DIR/capture.err" 2>/dev/null; }

call_up() {
  local runtime="${1:?usage: call_up RUNTIME PROGRAM CALLEE CALLER}" program="${2:?}"
  local callee="${3:?}" caller="${4:?}"
  [ -x "$program" ] || { fail "no program at $program"; return 1; }
  hosts_up "$runtime" "$callee" "$caller" ||
    { fail "the test hosts did not come up${CHECK_ERROR:+: $CHECK_ERROR}"; return 1; }
  CALL_CALLEE="$callee" CALL_CALLER="$caller"
  CALL_DIR="$HOSTS_DIR/call" CALL_PCAP="$HOSTS_DIR/call/wire.pcap"
  phone_setup "$program" "$CALL_DIR" && phone_count_datagrams "$callee" "$caller" || return 1
  # Everything on the callee's wire to or from the voice port, each packet written as it comes.
  # As root tcpdump would drop to its own user, who may not write here.
  ip netns exec "$(host_ns "$callee")" tcpdump -i eth0 -n -U -Z root -w "$CALL_PCAP" \
    udp port "$PHONE_VOICE_PORT" >/dev/null 2>"$CALL_DIR/capture.err" &
  CALL_CAPTURE_PID=$!
  poll 30 _call_capturing ||
    { fail "the capture did not start: $(cat "$CALL_DIR/capture.err")"; return 1; }
  phone_up "$callee" "$caller"
}

# The tones play until the hosts go down (ten minutes at most). Their output goes nowhere: a
# caller that reads ours through a pipe sees its end when we end.
call_feed_tones() {
  host_feed_tone "$CALL_CALLEE" "${1:?usage: call_feed_tones HZ_CALLEE HZ_CALLER}" 600 \
    >/dev/null 2>&1 &&
    host_feed_tone "$CALL_CALLER" "${2:?}" 600 >/dev/null 2>&1
}

call_place() { phone_place "$CALL_CALLER" "$CALL_CALLEE"; }
call_wait_answered() { phone_wait_answered "$CALL_CALLEE" "$CALL_CALLER"; }

call_wait_speech() {
  local count="${1:?usage: call_wait_speech COUNT}"
  phone_wait_sound "$CALL_CALLEE" "$count" && phone_wait_sound "$CALL_CALLER" "$count"
}

call_end() {
  phone_hang_up "$CALL_CALLER" &&
    phone_wait_line "$CALL_CALLER" "$PHONE_BOX_ENDED" 1 60 &&
    phone_wait_line "$CALL_CALLEE" "$PHONE_BOX_ENDED" 1 60
}

_call_captured_all_control() { # the capture holds every control datagram the callee counted
  local want
  want=$(($(host_udp_count "$CALL_CALLEE" in "$PHONE_CONTROL_BYTES") +
    $(host_udp_count "$CALL_CALLEE" out "$PHONE_CONTROL_BYTES")))
  [ "$(python3 "$_CALL_LIB/wire.py" count "$CALL_PCAP" "$PHONE_CONTROL_BYTES")" -ge "$want" ]
}

call_read_wire() {
  local name var blocks wav
  # The capture writes each packet as it reads it; let it catch up before it stops.
  poll 30 _call_captured_all_control || true
  kill -INT "$CALL_CAPTURE_PID" 2>/dev/null
  wait "$CALL_CAPTURE_PID" 2>/dev/null
  [ -s "$CALL_PCAP" ] || { fail "the capture is empty"; return 1; }
  CALL_WIRE_CONTROL="$(python3 "$_CALL_LIB/wire.py" control "$CALL_PCAP")" ||
    { fail "cannot read the capture"; return 1; }
  for name in "$CALL_CALLEE" "$CALL_CALLER"; do
    var="${name^^}"
    blocks="$CALL_DIR/$name-wire.gsm.wav" wav="$CALL_DIR/$name-wire.wav"
    printf -v "CALL_WIRE_BLOCKS_$var" '%s' \
      "$(python3 "$_CALL_LIB/wire.py" gsm "$CALL_PCAP" "$(host_addr "$name")" "$blocks")"
    # sox decodes the blocks as they travelled; the tone is measured in what comes out.
    sox -q "$blocks" -e signed -b 16 "$wav" 2>"$CALL_DIR/$name-wire.err" ||
      { fail "sox does not decode what $name sent: $(cat "$CALL_DIR/$name-wire.err")"
        return 1; }
    printf -v "CALL_WIRE_HZ_$var" '%s' "$(wav_frequency "$wav" || echo none)"
  done
}

# --- The earlier names ------------------------------------------------------------------------
call_ask() { phone_ask "$@"; }
call_wait_line() { phone_wait_line "$@"; }
call_count() { host_udp_count "$@"; }
call_grab() { phone_ask "${1:?usage: call_grab NAME FILE}" "grab ${2:?}"; }
call_hang_up() { phone_hang_up "$CALL_CALLER"; }
call_quit() { phone_quit "$@"; }

call_listen() {
  local name var
  phone_listen "${1:?usage: call_listen SECONDS}" speaker "$CALL_CALLEE" "$CALL_CALLER" || return 1
  for name in "$CALL_CALLEE" "$CALL_CALLER"; do
    var="HEARD_SPEAKER_HZ_${name^^}"
    printf -v "CALL_HEARD_HZ_${name^^}" '%s' "${!var}"
    var="HEARD_SPEAKER_RMS_${name^^}"
    printf -v "CALL_HEARD_RMS_${name^^}" '%s' "${!var}"
  done
}
