# shellcheck shell=bash
# Commands for other shells are in single quotes.
# shellcheck disable=SC2016
# Variables named CALL_* are the library's results, for the caller to read.
# shellcheck disable=SC2034
# A whole call between two copies of the real program on two test hosts (scripts/lib/hosts.sh),
# each driven through its window's --control channel as a person would use it: the caller types
# the other host's address and clicks "Call"; the callee answers by itself (auto-answer is on
# at start). The end-to-end test checks every step; scripts/run on a machine without a display
# tells of every step. Source hosts.sh and this file (bash), then, in this order:
#
#   hosts_down_on_exit                    tear everything down however the script ends
#   call_up RUNTIME PROGRAM CALLEE CALLER build the two hosts, count their datagrams by size,
#                                         capture the callee's wire, start both programs and
#                                         wait until both windows are ready
#   call_feed_tones HZ_CALLEE HZ_CALLER   a tone into each host's microphone
#   call_place                            the caller types the callee's address, clicks "Call"
#   call_wait_answered                    "Get a call" on the callee, "Connected" on the caller
#   call_wait_speech COUNT                each side has received COUNT sound datagrams
#   call_listen SECONDS                   records both speakers at once: CALL_HEARD_HZ_<NAME>,
#                                         CALL_HEARD_RMS_<NAME>
#   call_grab NAME FILE                   a picture of the host's window
#   call_end                              call_hang_up: the caller closes its box and clicks
#                                         "End Call"; then both report "Connection ended."
#   call_read_wire                        stops the capture and decodes it: CALL_WIRE_BLOCKS_<NAME>
#                                         and CALL_WIRE_HZ_<NAME> for the sound NAME sent,
#                                         CALL_WIRE_CONTROL the control datagrams (SOURCE DEST TEXT)
#   call_quit NAME                        "quit" on the host's window; the program's exit status
#
# Every step returns non-zero on failure and leaves the reason in CALL_ERROR. Deadlines are
# generous: a busy machine slows every step, and each wait polls for the condition it needs.
#
# Also: call_ask NAME COMMAND (one --control command, true when answered "ok"), call_wait_line
# NAME LINE [COUNT] [SECONDS] (until the program has printed LINE), call_count NAME
# in|out SIZE|all (datagrams counted so far), and CALL_CALLEE, CALL_CALLER, CALL_PCAP (the
# capture), CALL_DIR (the programs' output and errors in NAME.out and NAME.err, the recordings).

_CALL_LIB="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
CALL_PORT=8000
CALL_CONTROL_BYTES=150
CALL_GSM_BYTES=65
# A line the window's control channel prints for a box, as the telephone words it.
CALL_BOX_CALLED="box information: Get a call"
CALL_BOX_ACCEPTED="box message: Connected"
CALL_BOX_ENDED="box message: Connection ended."

declare -gA _CALL_FD=() _CALL_PID=()

_call_fail() {
  CALL_ERROR="$*"
  return 1
}

# _call_poll SECONDS CMD... — until CMD succeeds, at most SECONDS.
_call_poll() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# How many lines of the program's output are exactly LINE.
_call_lines() { # NAME LINE
  awk -v line="$2" '$0 == line { n++ } END { print n + 0 }' "$CALL_DIR/$1.out"
}
_call_has_lines() { [ "$(_call_lines "$1" "$2")" -ge "$3" ]; }

# call_wait_line NAME LINE [COUNT] [SECONDS] — until the program has printed LINE COUNT times.
call_wait_line() {
  local name="$1" line="$2" count="${3:-1}" seconds="${4:-60}"
  _call_poll "$seconds" _call_has_lines "$name" "$line" "$count" ||
    _call_fail "$name did not show \"$line\" within $seconds s"
}

# The answers to COMMAND so far: "ok COMMAND" or "error COMMAND: WHY", one a line.
_call_answers() { # NAME COMMAND
  awk -v ok="ok $2" -v error="error $2:" '$0 == ok || index($0, error) == 1' "$CALL_DIR/$1.out"
}
_call_answered() { [ "$(_call_answers "$1" "$2" | wc -l)" -gt "$3" ]; }

# call_ask NAME COMMAND [SECONDS] — sends one command to the host's window and waits for its
# answer; true when it was "ok".
call_ask() {
  local name="$1" command="$2" seconds="${3:-60}" before answer
  [ -n "${_CALL_FD[$name]:-}" ] || { _call_fail "no program on $name"; return 1; }
  before="$(_call_answers "$name" "$command" | wc -l)"
  printf '%s\n' "$command" >&"${_CALL_FD[$name]}"
  _call_poll "$seconds" _call_answered "$name" "$command" "$before" ||
    { _call_fail "$name did not answer \"$command\" within $seconds s"; return 1; }
  answer="$(_call_answers "$name" "$command" | sed -n "$((before + 1))p")"
  [ "$answer" = "ok $command" ] || _call_fail "$name answered: $answer"
}

# _call_start NAME ARGS... — the program on the host, reading commands from a pipe that this
# shell holds open (so the program never sees the end of its input while we drive it).
_call_start() {
  local name="$1" fd
  shift
  mkfifo "$CALL_DIR/$name.in" || return 1
  exec {fd}<>"$CALL_DIR/$name.in"
  _CALL_FD[$name]=$fd
  host_run "$name" "$CALL_PROGRAM" --control "$@" <"$CALL_DIR/$name.in" \
    >"$CALL_DIR/$name.out" 2>"$CALL_DIR/$name.err" {fd}>&- &
  _CALL_PID[$name]=$!
}

_call_listening() { # NAME
  ip netns exec "$(host_ns "$1")" ss -H -lun "sport = :$CALL_PORT" | grep -q .
}

_call_capturing() { grep -q "listening on" "$CALL_DIR/capture.err" 2>/dev/null; }

call_up() {
  local runtime="${1:?usage: call_up RUNTIME PROGRAM CALLEE CALLER}" program="${2:?}"
  local callee="${3:?}" caller="${4:?}" name
  [ -x "$program" ] || { _call_fail "no program at $program"; return 1; }
  hosts_up "$runtime" "$callee" "$caller" ||
    { _call_fail "the test hosts did not come up"; return 1; }
  CALL_PROGRAM="$program" CALL_CALLEE="$callee" CALL_CALLER="$caller"
  CALL_DIR="$HOSTS_DIR/call" CALL_PCAP="$HOSTS_DIR/call/wire.pcap"
  mkdir -p "$CALL_DIR" || return 1

  for name in "$callee" "$caller"; do
    host_count_udp "$name" "$CALL_PORT" "$CALL_GSM_BYTES" "$CALL_CONTROL_BYTES" ||
      { _call_fail "cannot count datagrams on $name"; return 1; }
  done
  # Everything on the callee's wire to or from the voice port, each packet written as it comes.
  # As root tcpdump would drop to its own user, who may not write here.
  ip netns exec "$(host_ns "$callee")" tcpdump -i eth0 -n -U -Z root -w "$CALL_PCAP" \
    udp port "$CALL_PORT" >/dev/null 2>"$CALL_DIR/capture.err" &
  CALL_CAPTURE_PID=$!
  _call_poll 30 _call_capturing ||
    { _call_fail "the capture did not start: $(cat "$CALL_DIR/capture.err")"; return 1; }

  for name in "$callee" "$caller"; do _call_start "$name" || return 1; done
  for name in "$callee" "$caller"; do
    call_wait_line "$name" ready 1 90 || { CALL_ERROR+=": $(cat "$CALL_DIR/$name.err")"; return 1; }
    _call_poll 30 _call_listening "$name" ||
      { _call_fail "the program on $name does not listen on UDP $CALL_PORT"; return 1; }
  done
}

# The tones play until the hosts go down (ten minutes at most). Their output goes nowhere: a
# caller that reads ours through a pipe sees its end when we end.
call_feed_tones() {
  host_feed_tone "$CALL_CALLEE" "${1:?usage: call_feed_tones HZ_CALLEE HZ_CALLER}" 600 \
    >/dev/null 2>&1 &&
    host_feed_tone "$CALL_CALLER" "${2:?}" 600 >/dev/null 2>&1
}

call_place() {
  call_ask "$CALL_CALLER" "type $(host_addr "$CALL_CALLEE")" && call_ask "$CALL_CALLER" "click Call"
}

call_wait_answered() {
  call_wait_line "$CALL_CALLEE" "$CALL_BOX_CALLED" 1 60 &&
    call_wait_line "$CALL_CALLER" "$CALL_BOX_ACCEPTED" 1 60
}

call_count() { host_udp_count "$@"; }

_call_heard_both() { # COUNT
  [ "$(call_count "$CALL_CALLEE" in "$CALL_GSM_BYTES")" -ge "$1" ] &&
    [ "$(call_count "$CALL_CALLER" in "$CALL_GSM_BYTES")" -ge "$1" ]
}

call_wait_speech() {
  local count="${1:?usage: call_wait_speech COUNT}"
  _call_poll 60 _call_heard_both "$count" ||
    _call_fail "fewer than $count sound datagrams each way within 60 s" \
      "($CALL_CALLEE got $(call_count "$CALL_CALLEE" in "$CALL_GSM_BYTES"), $CALL_CALLER got" \
      "$(call_count "$CALL_CALLER" in "$CALL_GSM_BYTES"))"
}

call_listen() {
  local seconds="${1:?usage: call_listen SECONDS}" name status=0 pid var
  host_record "$CALL_CALLEE" "$seconds" "$CALL_DIR/$CALL_CALLEE-speaker.wav" &
  pid=$!
  host_record "$CALL_CALLER" "$seconds" "$CALL_DIR/$CALL_CALLER-speaker.wav" || status=1
  wait "$pid" || status=1
  [ "$status" = 0 ] || { _call_fail "a speaker recording came out short"; return 1; }
  for name in "$CALL_CALLEE" "$CALL_CALLER"; do
    var="${name^^}"
    printf -v "CALL_HEARD_HZ_$var" '%s' \
      "$(wav_frequency "$CALL_DIR/$name-speaker.wav" || echo none)"
    printf -v "CALL_HEARD_RMS_$var" '%s' "$(wav_rms "$CALL_DIR/$name-speaker.wav")"
  done
}

call_grab() { call_ask "${1:?usage: call_grab NAME FILE}" "grab ${2:?}"; }

# The caller's "Connected" box is open, and a person cannot reach the window past it: the caller
# closes it, then clicks "End Call".
call_hang_up() {
  call_ask "$CALL_CALLER" close-boxes && call_ask "$CALL_CALLER" "click End Call"
}

call_end() {
  call_hang_up &&
    call_wait_line "$CALL_CALLER" "$CALL_BOX_ENDED" 1 60 &&
    call_wait_line "$CALL_CALLEE" "$CALL_BOX_ENDED" 1 60
}

_call_captured_all_control() { # the capture holds every control datagram the callee counted
  local want
  want=$(($(call_count "$CALL_CALLEE" in "$CALL_CONTROL_BYTES") +
    $(call_count "$CALL_CALLEE" out "$CALL_CONTROL_BYTES")))
  [ "$(python3 "$_CALL_LIB/wire.py" count "$CALL_PCAP" "$CALL_CONTROL_BYTES")" -ge "$want" ]
}

call_read_wire() {
  local name var blocks wav
  # The capture writes each packet as it reads it; let it catch up before it stops.
  _call_poll 30 _call_captured_all_control || true
  kill -INT "$CALL_CAPTURE_PID" 2>/dev/null
  wait "$CALL_CAPTURE_PID" 2>/dev/null
  [ -s "$CALL_PCAP" ] || { _call_fail "the capture is empty"; return 1; }
  CALL_WIRE_CONTROL="$(python3 "$_CALL_LIB/wire.py" control "$CALL_PCAP")" ||
    { _call_fail "cannot read the capture"; return 1; }
  for name in "$CALL_CALLEE" "$CALL_CALLER"; do
    var="${name^^}"
    blocks="$CALL_DIR/$name-wire.gsm.wav" wav="$CALL_DIR/$name-wire.wav"
    printf -v "CALL_WIRE_BLOCKS_$var" '%s' \
      "$(python3 "$_CALL_LIB/wire.py" gsm "$CALL_PCAP" "$(host_addr "$name")" "$blocks")"
    # sox decodes the blocks as they travelled; the tone is measured in what comes out.
    sox -q "$blocks" -e signed -b 16 "$wav" 2>"$CALL_DIR/$name-wire.err" ||
      { _call_fail "sox does not decode what $name sent: $(cat "$CALL_DIR/$name-wire.err")"
        return 1; }
    printf -v "CALL_WIRE_HZ_$var" '%s' "$(wav_frequency "$wav" || echo none)"
  done
}

_call_ended() { ! kill -0 "$1" 2>/dev/null; }

call_quit() {
  local name="${1:?usage: call_quit NAME}" pid fd status=0
  pid="${_CALL_PID[$name]:-}"
  call_ask "$name" quit || return 1
  _call_poll 60 _call_ended "$pid" || { _call_fail "the program on $name did not end"; return 1; }
  wait "$pid" || status=$?
  fd="${_CALL_FD[$name]}"
  exec {fd}>&-
  unset "_CALL_FD[$name]"
  [ "$status" = 0 ] || _call_fail "the program on $name ended with status $status"
}
