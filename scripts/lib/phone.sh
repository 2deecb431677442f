# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash
# Commands for other shells are in single quotes; PHONE_* and HEARD_* are for the caller.
# shellcheck disable=SC2016,SC2034
# The real program on a test host (scripts/lib/hosts.sh), driven through its window's
# --control channel as a person would use it, and a call between two such programs. Sources
# check.sh and hosts.sh, so one line brings all three:
#
#   . "$ROOT/scripts/lib/phone.sh"
#
# The program:
#   phone_setup PROGRAM DIR          the binary (made absolute) and the folder for each
#                                    program's command pipe NAME.in, output NAME.out (the
#                                    control channel's answers and boxes) and errors NAME.err;
#                                    when PROGRAM is a wrapper that ends by exec'ing the binary
#                                    (in a chroot, say), set PHONE_EXE to the file the running
#                                    program's /proc/PID/exe names, before phone_setup
#   phone_start NAME [ARGS...]       the program with --control ARGS on host NAME, reading
#                                    commands from a pipe this shell holds open (so it never
#                                    sees the end of its input while we drive it); the words
#                                    NAME=VALUE in the array PHONE_ENV are set for it on top of
#                                    the host's environment
#   phone_ready NAME                 until it says "ready" and listens on both its ports
#   phone_up NAME...                 phone_start and phone_ready for each
#   phone_started NAME               a program was started on NAME and has not been seen to end
#   phone_pid NAME                   its process (known once ready)
#   phone_alive NAME                 that process is still running
#   phone_tell NAME COMMAND          one command, not waiting for the answer
#   phone_ask NAME COMMAND [SECONDS] one command and its answer; true when it was "ok"
#   phone_answers NAME COMMAND       how many times it has answered COMMAND
#   phone_wait_answers NAME COMMAND COUNT   until it has answered COMMAND COUNT times in all
#   phone_lines NAME LINE            how many lines of its output are exactly LINE
#   phone_wait_line NAME LINE [COUNT] [SECONDS]   until it has printed LINE COUNT times
#   phone_boxes NAME                 how many boxes it has shown so far
#   phone_quit NAME                  "quit"; true when the program ends with status 0
#   phone_signal NAME SIGNAL         sends the program SIGNAL (TERM, INT, ...)
#   phone_wait_end NAME [SECONDS]    until it has ended; PHONE_STATUS is its exit status (128 +
#                                    the signal for a death by signal)
#   phone_kill NAME                  kills it outright and waits for it
#   phone_show_left                  what each program said, and where the run's files are
#                                    (phone_setup adds it to check.sh's CHECK_ON_FAILURE)
#
# A call between two of them, as a person makes it:
#   phone_place CALLER CALLEE [ADDRESS]   CALLER clears the address box, types ADDRESS
#                                    (default CALLEE's own) and clicks "Call"
#   phone_wait_answered CALLEE CALLER   "Get a call" on CALLEE, "Connected" on CALLER
#   phone_hang_up CALLER             closes its "Connected" box and clicks "End Call"
#   phone_count_datagrams NAME...    from now on each host counts its datagrams to and from
#                                    the voice port by size (sound and control)
#   phone_sound_in NAME              sound datagrams NAME received so far
#   phone_wait_sound NAME COUNT [SINCE]   until NAME has received COUNT more than SINCE
#   phone_listen SECONDS TAG NAME... records each host's speaker at once, to DIR/TAG-NAME.wav:
#                                    HEARD_<TAG>_HZ_<NAME> (dominant frequency, or "none") and
#                                    HEARD_<TAG>_RMS_<NAME>
#
# Every step returns non-zero on failure with the reason in CHECK_ERROR. Deadlines are
# generous: a busy machine slows every step, and each wait polls for the condition it needs.

[ -z "${_PHONE_LIB:-}" ] || return 0
_PHONE_LIB="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=check.sh
. "$_PHONE_LIB/check.sh"
# shellcheck source=hosts.sh
. "$_PHONE_LIB/hosts.sh"

# The telephone's ports, the sizes of what it sends, and the lines its window's control channel
# prints for a box, as the telephone words them.
PHONE_VOICE_PORT=8000
PHONE_PING_PORT=8001
PHONE_CONTROL_BYTES=150
PHONE_GSM_BYTES=65
# A GSM block sealed in a private call (8 bytes of counter, 16 of tag).
PHONE_SEALED_GSM_BYTES=89
# A control datagram sealed in a private call.
PHONE_SEALED_CONTROL_BYTES=174
PHONE_PCM8_BYTES=400
PHONE_BOX_CALLED="box information: Get a call"
PHONE_BOX_ACCEPTED="box message: Connected"
PHONE_BOX_ENDED="box message: Connection ended."
# The texts of the control datagrams that answer and end a call.
PHONE_ACCEPTED_TEXT="^Connected@"
PHONE_ENDED_TEXT="~Connection ended.@"

PHONE_PROGRAM=""
PHONE_EXE=""
PHONE_DIR=""
PHONE_STATUS=""
declare -ga PHONE_ENV=()
# Options every program started from here gets before the test's own (e.g. --no-encryption
# for a test that reads the plain wire).
declare -ga PHONE_OPTIONS=()
# Per host: the command pipe's descriptor, the shell that runs the program (its exit status is
# the program's), and the program's own process.
declare -gA _PHONE_FD=() _PHONE_SHELL=() _PHONE_PID=()

phone_setup() {
  local program="${1:?usage: phone_setup PROGRAM DIR}" dir="${2:?usage: phone_setup PROGRAM DIR}"
  PHONE_PROGRAM="$(readlink -f "$program")"
  [ -x "$PHONE_PROGRAM" ] || { fail "no program at $program"; return 1; }
  [ -n "$PHONE_EXE" ] || PHONE_EXE="$PHONE_PROGRAM"
  PHONE_DIR="$dir"
  mkdir -p "$PHONE_DIR" || { fail "cannot make $PHONE_DIR"; return 1; }
  [[ " ${CHECK_ON_FAILURE[*]} " == *" phone_show_left "* ]] || CHECK_ON_FAILURE+=(phone_show_left)
}

_phone_out() { printf '%s\n' "$PHONE_DIR/$1.out"; }

phone_start() {
  local name="${1:?usage: phone_start NAME [ARGS...]}" fd
  shift
  [ -n "$PHONE_PROGRAM" ] || { fail "phone_setup first"; return 1; }
  [ -z "${_PHONE_FD[$name]:-}" ] || { fail "a program runs on $name already"; return 1; }
  host_ns "$name" >/dev/null || { fail "no host $name"; return 1; }
  rm -f "$PHONE_DIR/$name.in"
  mkfifo "$PHONE_DIR/$name.in" || { fail "cannot make the command pipe for $name"; return 1; }
  exec {fd}<>"$PHONE_DIR/$name.in"
  _PHONE_FD[$name]=$fd
  _PHONE_PID[$name]=""
  host_run "$name" env "${PHONE_ENV[@]}" "$PHONE_PROGRAM" --control "${PHONE_OPTIONS[@]}" "$@" \
    <"$PHONE_DIR/$name.in" >"$PHONE_DIR/$name.out" 2>"$PHONE_DIR/$name.err" {fd}>&- &
  _PHONE_SHELL[$name]=$!
}

# The program's own process: the shell that started it, or a child of it, once that has
# become the program.
_phone_find_pid() { # NAME
  local shell="${_PHONE_SHELL[$1]}" pid
  for pid in "$shell" $(pgrep -P "$shell"); do
    if [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$PHONE_EXE" ]; then
      _PHONE_PID[$1]=$pid
      return 0
    fi
  done
  return 1
}

phone_ready() {
  local name="${1:?usage: phone_ready NAME}" port
  [ -n "${_PHONE_SHELL[$name]:-}" ] || { fail "no program on $name"; return 1; }
  phone_wait_line "$name" ready 1 90 || { CHECK_ERROR+=": $(cat "$PHONE_DIR/$name.err")"; return 1; }
  poll 30 _phone_find_pid "$name" || { fail "no program process on $name"; return 1; }
  for port in "$PHONE_VOICE_PORT" "$PHONE_PING_PORT"; do
    host_wait_udp "$name" "$port" 30 ||
      { fail "the program on $name does not listen on UDP $port"; return 1; }
  done
}

phone_up() {
  local name
  for name in "$@"; do phone_start "$name" || return 1; done
  for name in "$@"; do phone_ready "$name" || return 1; done
}

phone_started() { [ -n "${_PHONE_SHELL[${1:?usage: phone_started NAME}]:-}" ]; }
phone_pid() { printf '%s\n' "${_PHONE_PID[${1:?usage: phone_pid NAME}]:-}"; }

phone_alive() {
  local name="${1:?usage: phone_alive NAME}" pid
  pid="${_PHONE_PID[$name]:-}"
  if [ -z "$pid" ] || [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" != "$PHONE_EXE" ]; then
    fail "the program on $name (process ${pid:-none}) is gone"
  fi
}

phone_tell() {
  local name="${1:?usage: phone_tell NAME COMMAND}"
  [ -n "${_PHONE_FD[$name]:-}" ] || { fail "no program on $name"; return 1; }
  printf '%s\n' "${2:?usage: phone_tell NAME COMMAND}" >&"${_PHONE_FD[$name]}"
}

# Its answers to COMMAND so far: "ok COMMAND" or "error COMMAND: WHY", one a line.
_phone_answers() { # NAME COMMAND
  awk -v ok="ok $2" -v error="error $2:" '$0 == ok || index($0, error) == 1' "$(_phone_out "$1")"
}
phone_answers() { _phone_answers "$1" "$2" | wc -l; }
_phone_answered() { [ "$(phone_answers "$1" "$2")" -ge "$3" ]; } # NAME COMMAND COUNT

# A program that has ended answers nothing more: a wait for it gives up at once.
_phone_ended() { ! kill -0 "${_PHONE_SHELL[$1]:-}" 2>/dev/null; }
_phone_answered_or_ended() { _phone_answered "$@" || _phone_ended "$1"; }

phone_wait_answers() {
  local name="$1" command="$2" count="$3"
  poll 60 _phone_answered "$name" "$command" "$count" ||
    fail "$name answered \"$command\" $(phone_answers "$name" "$command") times within 60 s," \
      "not $count"
}

phone_ask() {
  local name="$1" command="$2" seconds="${3:-60}" before answer
  [ -n "${_PHONE_FD[$name]:-}" ] || { fail "no program on $name"; return 1; }
  before="$(phone_answers "$name" "$command")"
  phone_tell "$name" "$command" || return 1
  poll "$seconds" _phone_answered_or_ended "$name" "$command" $((before + 1)) ||
    { fail "$name did not answer \"$command\" within $seconds s"; return 1; }
  _phone_answered "$name" "$command" $((before + 1)) ||
    { fail "the program on $name ended before it answered \"$command\""; return 1; }
  answer="$(_phone_answers "$name" "$command" | sed -n "$((before + 1))p")"
  [ "$answer" = "ok $command" ] || fail "$name answered: $answer"
}

phone_lines() {
  awk -v line="$2" '$0 == line { n++ } END { print n + 0 }' "$(_phone_out "$1")"
}
_phone_has_lines() { [ "$(phone_lines "$1" "$2")" -ge "$3" ]; }
_phone_has_lines_or_ended() { _phone_has_lines "$@" || _phone_ended "$1"; }

phone_wait_line() {
  local name="$1" line="$2" count="${3:-1}" seconds="${4:-60}"
  poll "$seconds" _phone_has_lines_or_ended "$name" "$line" "$count" ||
    { fail "$name did not show \"$line\" within $seconds s"; return 1; }
  _phone_has_lines "$name" "$line" "$count" ||
    fail "the program on $name ended before it showed \"$line\""
}

phone_boxes() { grep -c '^box ' "$(_phone_out "$1")" || true; }
# NAME's status line now, as its window shows it.
phone_status() {
  phone_ask "${1:?usage: phone_status NAME}" status >/dev/null || return 1
  sed -n 's/^status: //p' "$(_phone_out "$1")" | tail -n 1
}
# The four characters after the lock on NAME's status line (the call's quality may follow);
# empty while the call is not encrypted.
phone_words() {
  phone_status "${1:?usage: phone_words NAME}" |
    sed -n "s/.*"$'\U0001F512'" \([A-Z2-9]\{4\}\)\( .*\)\{0,1\}\$/\1/p"
}

phone_wait_end() {
  local name="${1:?usage: phone_wait_end NAME [SECONDS]}" seconds="${2:-60}" fd
  [ -n "${_PHONE_SHELL[$name]:-}" ] || { fail "no program on $name"; return 1; }
  poll "$seconds" _phone_ended "$name" ||
    { fail "the program on $name did not end within $seconds s"; return 1; }
  PHONE_STATUS=0
  wait "${_PHONE_SHELL[$name]}" || PHONE_STATUS=$?
  fd="${_PHONE_FD[$name]}"
  exec {fd}>&-
  unset "_PHONE_FD[$name]" "_PHONE_SHELL[$name]" "_PHONE_PID[$name]"
}

phone_quit() {
  local name="${1:?usage: phone_quit NAME}"
  phone_ask "$name" quit && phone_wait_end "$name" || return 1
  [ "$PHONE_STATUS" = 0 ] || fail "the program on $name ended with status $PHONE_STATUS"
}

phone_signal() {
  local name="${1:?usage: phone_signal NAME SIGNAL}" pid
  pid="${_PHONE_PID[$name]:-}"
  [ -n "$pid" ] || { fail "no program process on $name"; return 1; }
  kill -s "${2:?usage: phone_signal NAME SIGNAL}" "$pid" ||
    fail "cannot send SIG$2 to the program on $name"
}

phone_kill() {
  local name="${1:?usage: phone_kill NAME}" shell
  shell="${_PHONE_SHELL[$name]:-}"
  [ -n "$shell" ] || return 0
  # The program, also before it was known by its process (it is the shell's child then).
  # shellcheck disable=SC2046,SC2086 # lists of process ids
  kill -KILL ${_PHONE_PID[$name]:-} $(pgrep -P "$shell") "$shell" 2>/dev/null
  phone_wait_end "$name" 10
}

phone_show_left() {
  local name
  [ -n "$PHONE_DIR" ] || return 0
  for name in $(cd "$PHONE_DIR" && ls -- *.out 2>/dev/null); do
    name="${name%.out}"
    tail -n 40 "$PHONE_DIR/$name.out" 2>/dev/null | sed "s/^/  $name says: /"
    sed "s/^/  $name on stderr: /" "$PHONE_DIR/$name.err" 2>/dev/null
  done
  echo "what the run left (outputs, recordings): $PHONE_DIR"
}

# --- A call ----------------------------------------------------------------------------------
# The boxes each side had shown when the last call was placed: a program that has held calls
# before is answered once more than that.
_PHONE_CALLED_BEFORE=0
_PHONE_ACCEPTED_BEFORE=0

phone_place() {
  local caller="${1:?usage: phone_place CALLER CALLEE [ADDRESS]}" callee="${2:?}" address="${3:-}"
  if [ -z "$address" ]; then address="$(host_addr "$callee")" || return 1; fi
  _PHONE_CALLED_BEFORE="$(phone_lines "$callee" "$PHONE_BOX_CALLED")"
  _PHONE_ACCEPTED_BEFORE="$(phone_lines "$caller" "$PHONE_BOX_ACCEPTED")"
  phone_ask "$caller" clear && phone_ask "$caller" "type $address" &&
    phone_ask "$caller" "click Call"
}

phone_wait_answered() {
  local callee="${1:?usage: phone_wait_answered CALLEE CALLER}" caller="${2:?}"
  phone_wait_line "$callee" "$PHONE_BOX_CALLED" $((_PHONE_CALLED_BEFORE + 1)) 60 &&
    phone_wait_line "$caller" "$PHONE_BOX_ACCEPTED" $((_PHONE_ACCEPTED_BEFORE + 1)) 60
}

# The caller's "Connected" box is open, and a person cannot reach the window past it: the
# caller closes it, then clicks "End Call".
phone_hang_up() {
  local caller="${1:?usage: phone_hang_up CALLER}"
  phone_ask "$caller" close-boxes && phone_ask "$caller" "click End Call"
}

phone_count_datagrams() {
  local name
  for name in "$@"; do
    host_count_udp "$name" "$PHONE_VOICE_PORT" "$PHONE_GSM_BYTES" "$PHONE_CONTROL_BYTES" \
      "$PHONE_SEALED_GSM_BYTES" ||
      { fail "cannot count datagrams on $name"; return 1; }
  done
}

# Sound datagrams received, plain or sealed.
phone_sound_in() {
  local plain sealed
  plain="$(host_udp_count "${1:?usage: phone_sound_in NAME}" in "$PHONE_GSM_BYTES")" &&
    sealed="$(host_udp_count "$1" in "$PHONE_SEALED_GSM_BYTES")" || return 1
  echo $((plain + sealed))
}

_phone_got_sound() { [ "$(phone_sound_in "$1")" -ge $(($3 + $2)) ]; } # NAME COUNT SINCE

phone_wait_sound() {
  local name="${1:?usage: phone_wait_sound NAME COUNT [SINCE]}" count="${2:?}" since="${3:-0}"
  poll 60 _phone_got_sound "$name" "$count" "$since" ||
    fail "$name got $(($(phone_sound_in "$name") - since)) sound datagrams within 60 s," \
      "not $count"
}

phone_listen() {
  local seconds="${1:?usage: phone_listen SECONDS TAG NAME...}" tag="${2:?}" name wav pid
  local status=0 pids=()
  shift 2
  for name in "$@"; do
    host_record "$name" "$seconds" "$PHONE_DIR/$tag-$name.wav" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || status=1; done
  [ "$status" = 0 ] || { fail "a speaker recording came out short"; return 1; }
  for name in "$@"; do
    wav="$PHONE_DIR/$tag-$name.wav"
    printf -v "HEARD_${tag^^}_HZ_${name^^}" '%s' "$(wav_frequency "$wav" || echo none)"
    printf -v "HEARD_${tag^^}_RMS_${name^^}" '%s' "$(wav_rms "$wav")"
  done
}
