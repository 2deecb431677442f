# shellcheck shell=bash
# Commands for other shells are in single quotes; ATTACK_* and HEARD_* are results for the caller.
# shellcheck disable=SC2016,SC2034
# A call between two copies of the real program on test hosts (scripts/lib/hosts.sh), and a third
# host that sends them whatever it likes. The caller types the callee's address into its window
# and clicks "Call" through the window's --control channel; the callee answers by itself. Source
# hosts.sh and this file (bash), then:
#
#   attack_need_root TEST                      ends the script as skipped (77) unless it is root
#   hosts_down_on_exit                         tear everything down however the script ends
#   attack_up PROGRAM                          the three hosts (ATTACK_CALLEE, ATTACK_CALLER,
#                                              ATTACK_THIRD); the program on the first two, ready
#                                              and listening; ATTACK_PID_<NAME> its process
#   attack_call HZ_CALLEE HZ_CALLER            a tone into each microphone; the call placed,
#                                              answered, and both sides' boxes closed
#   attack_call_running PROGRAM HZ_CALLEE HZ_CALLER
#                                              all of the steps to a call with sound both ways,
#                                              as needs: attack_up, every host counting what it
#                                              receives from each other one, attack_call, two
#                                              seconds of sound each way, and each speaker heard
#                                              at the other side's tone (TAG "before")
#   attack_count_from NAME FROM                from now on, count what NAME receives from FROM
#   attack_received NAME FROM ip|udp|SIZE      packets counted so far (SIZE: UDP payload bytes)
#   attack_wait_more NAME FROM SIZE BEFORE N   until NAME has N more of SIZE from FROM than BEFORE
#   attack_listen SECONDS TAG                  records both speakers at once: HEARD_<TAG>_HZ_<NAME>,
#                                              HEARD_<TAG>_RMS_<NAME> and the recording
#                                              ATTACK_DIR/<TAG>-<NAME>.wav
#   attack_ask NAME COMMAND [SECONDS]          one --control command; true when answered "ok"
#   attack_tell NAME COMMAND                   one --control command, not waiting for its answer
#   attack_answers NAME COMMAND                how many times the window has answered COMMAND
#   attack_wait_answers NAME COMMAND COUNT     until it has answered COMMAND COUNT times in all
#   attack_boxes NAME                          how many boxes the window has shown so far
#   attack_alive NAME                          its program is the process started, still running
#   attack_drained NAME                        nothing waits unread on its ports 8000 and 8001
#   attack_quit NAME                           "quit"; true when the program ends with status 0
#   wav_band_share WAV HZ                      the part of the recording's power within 3 % of HZ
#
# Every step returns non-zero on failure and leaves the reason in ATTACK_ERROR. Deadlines are
# generous, for a busy machine; each wait polls for its condition. check, need and report print
# one line per check and the count at the end.

ATTACK_CALLEE=alba
ATTACK_CALLER=brno
ATTACK_THIRD=stranger
ATTACK_VOICE_PORT=8000
ATTACK_PING_PORT=8001
ATTACK_GSM_BYTES=65
ATTACK_CONTROL_BYTES=150
ATTACK_BOX_CALLED="box information: Get a call"
ATTACK_BOX_ACCEPTED="box message: Connected"
# What iptables' length match adds to a UDP payload: the IPv4 and UDP headers.
_ATTACK_UDP_OVERHEAD=28

declare -gA _ATTACK_FD=() _ATTACK_SHELL=()

attack_need_root() {
  if [ "$(id -u)" != 0 ]; then
    echo "${1:-attack}: skipped: network namespaces need root"
    exit 77
  fi
}

_attack_fail() {
  ATTACK_ERROR="$*"
  return 1
}

# _attack_poll SECONDS CMD... — until CMD succeeds, at most SECONDS.
_attack_poll() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

_attack_out() { printf '%s\n' "$ATTACK_DIR/$1.out"; }

_attack_lines() { # NAME LINE — how many lines of the program's output are exactly LINE
  awk -v line="$2" '$0 == line { n++ } END { print n + 0 }' "$(_attack_out "$1")"
}
_attack_has_line() { [ "$(_attack_lines "$1" "$2")" -ge 1 ]; }

attack_boxes() { grep -c '^box ' "$(_attack_out "$1")" || true; }

_attack_answers() { # NAME COMMAND — its answers so far, one a line
  awk -v ok="ok $2" -v error="error $2:" '$0 == ok || index($0, error) == 1' "$(_attack_out "$1")"
}
_attack_answered() { [ "$(_attack_answers "$1" "$2" | wc -l)" -gt "$3" ]; }
attack_answers() { _attack_answers "$1" "$2" | wc -l; }

attack_tell() {
  [ -n "${_ATTACK_FD[$1]:-}" ] || { _attack_fail "no program on $1"; return 1; }
  printf '%s\n' "$2" >&"${_ATTACK_FD[$1]}"
}

attack_wait_answers() {
  _attack_poll 60 _attack_answered "$1" "$2" $(($3 - 1)) ||
    _attack_fail "$1 answered \"$2\" $(attack_answers "$1" "$2") times within 60 s, not $3"
}

attack_ask() {
  local name="$1" command="$2" seconds="${3:-60}" before answer
  [ -n "${_ATTACK_FD[$name]:-}" ] || { _attack_fail "no program on $name"; return 1; }
  before="$(_attack_answers "$name" "$command" | wc -l)"
  printf '%s\n' "$command" >&"${_ATTACK_FD[$name]}"
  _attack_poll "$seconds" _attack_answered "$name" "$command" "$before" ||
    { _attack_fail "$name did not answer \"$command\" within $seconds s"; return 1; }
  answer="$(_attack_answers "$name" "$command" | sed -n "$((before + 1))p")"
  [ "$answer" = "ok $command" ] || _attack_fail "$name answered: $answer"
}

_attack_listening() { # NAME PORT
  ip netns exec "$(host_ns "$1")" ss -H -lun "sport = :$2" | grep -q .
}

# The program's own process on the host (not the shells that started it).
_attack_find_pid() { # NAME
  local pid
  for pid in $(ip netns pids "$(host_ns "$1")"); do
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$ATTACK_PROGRAM" ] && { echo "$pid"; return 0; }
  done
  return 1
}

attack_alive() {
  local var="ATTACK_PID_${1^^}"
  if [ -z "${!var:-}" ] || [ "$(_attack_find_pid "$1")" != "${!var}" ]; then
    _attack_fail "the program on $1 (process ${!var:-none}) is gone"
  fi
}

_attack_start() { # NAME — the program on the host, reading commands from a pipe we hold open
  local name="$1" fd
  mkfifo "$ATTACK_DIR/$name.in" || return 1
  exec {fd}<>"$ATTACK_DIR/$name.in"
  _ATTACK_FD[$name]=$fd
  host_run "$name" "$ATTACK_PROGRAM" --control <"$ATTACK_DIR/$name.in" \
    >"$ATTACK_DIR/$name.out" 2>"$ATTACK_DIR/$name.err" {fd}>&- &
  _ATTACK_SHELL[$name]=$!
}

attack_up() {
  local program="${1:?usage: attack_up PROGRAM}" runtime="${VORELA_TEST_RUNTIME:-}" name port pid
  ATTACK_PROGRAM="$(readlink -f "$program")"
  [ -x "$ATTACK_PROGRAM" ] || { _attack_fail "no program at $program"; return 1; }
  # Under scripts/test the hosts' cleanup hooks land where the suite's cleanup runs them.
  [ -n "$runtime" ] || runtime="$(mktemp -d /tmp/vorela-attack.XXXXXX)"
  hosts_up "$runtime" "$ATTACK_CALLEE" "$ATTACK_CALLER" "$ATTACK_THIRD" ||
    { _attack_fail "the test hosts did not come up"; return 1; }
  ATTACK_DIR="$HOSTS_DIR/attack"
  mkdir -p "$ATTACK_DIR" || return 1
  for name in "$ATTACK_CALLEE" "$ATTACK_CALLER"; do _attack_start "$name" || return 1; done
  for name in "$ATTACK_CALLEE" "$ATTACK_CALLER"; do
    _attack_poll 90 _attack_has_line "$name" ready ||
      { _attack_fail "$name's program is not ready: $(cat "$ATTACK_DIR/$name.err")"; return 1; }
    for port in "$ATTACK_VOICE_PORT" "$ATTACK_PING_PORT"; do
      _attack_poll 30 _attack_listening "$name" "$port" ||
        { _attack_fail "the program on $name does not listen on UDP $port"; return 1; }
    done
    pid="$(_attack_find_pid "$name")" || { _attack_fail "no program process on $name"; return 1; }
    printf -v "ATTACK_PID_${name^^}" '%s' "$pid"
  done
}

attack_call() {
  local callee_hz="${1:?usage: attack_call HZ_CALLEE HZ_CALLER}" caller_hz="${2:?}"
  host_feed_tone "$ATTACK_CALLEE" "$callee_hz" 3600 &&
    host_feed_tone "$ATTACK_CALLER" "$caller_hz" 3600 || return 1
  attack_ask "$ATTACK_CALLER" "type $(host_addr "$ATTACK_CALLEE")" &&
    attack_ask "$ATTACK_CALLER" "click Call" || return 1
  _attack_poll 60 _attack_has_line "$ATTACK_CALLEE" "$ATTACK_BOX_CALLED" ||
    { _attack_fail "$ATTACK_CALLEE did not show \"Get a call\""; return 1; }
  _attack_poll 60 _attack_has_line "$ATTACK_CALLER" "$ATTACK_BOX_ACCEPTED" ||
    { _attack_fail "$ATTACK_CALLER did not show \"Connected\""; return 1; }
  attack_ask "$ATTACK_CALLEE" close-boxes && attack_ask "$ATTACK_CALLER" close-boxes
}

attack_call_running() {
  local program="${1:?usage: attack_call_running PROGRAM HZ_CALLEE HZ_CALLER}" callee_hz="${2:?}"
  local caller_hz="${3:?}" name from
  local names=("$ATTACK_CALLEE" "$ATTACK_CALLER" "$ATTACK_THIRD")
  need "three hosts, the program ready on two" attack_up "$program"
  for name in "${names[@]}"; do
    for from in "${names[@]}"; do
      [ "$name" = "$from" ] || need "$name counts what it receives from $from" \
        attack_count_from "$name" "$from"
    done
  done
  need "$ATTACK_CALLER calls $ATTACK_CALLEE and is answered" attack_call "$callee_hz" "$caller_hz"
  # Two seconds of sound each way, past the playback's start-up cushion.
  need "sound flows to $ATTACK_CALLEE" \
    attack_wait_more "$ATTACK_CALLEE" "$ATTACK_CALLER" "$ATTACK_GSM_BYTES" 0 50
  need "sound flows to $ATTACK_CALLER" \
    attack_wait_more "$ATTACK_CALLER" "$ATTACK_CALLEE" "$ATTACK_GSM_BYTES" 0 50
  need "both speakers record before the attack" attack_listen 3 before
  hears before "$ATTACK_CALLEE" "$caller_hz"
  hears before "$ATTACK_CALLER" "$callee_hz"
}

# Counting rules in NAME's own namespace, for every packet from FROM's address; they only count.
attack_count_from() {
  local name="${1:?usage: attack_count_from NAME FROM}" from="${2:?}" ns addr chain size
  ns="$(host_ns "$name")" && addr="$(host_addr "$from")" || return 1
  chain="FROM_${from^^}"
  ip netns exec "$ns" iptables -w -N "$chain" &&
    ip netns exec "$ns" iptables -w -A "$chain" -m comment --comment ip &&
    ip netns exec "$ns" iptables -w -A "$chain" -p udp -m comment --comment udp || return 1
  for size in "$ATTACK_GSM_BYTES" "$ATTACK_CONTROL_BYTES"; do
    ip netns exec "$ns" iptables -w -A "$chain" -p udp -m length \
      --length $((size + _ATTACK_UDP_OVERHEAD)) -m comment --comment "size $size" || return 1
  done
  ip netns exec "$ns" iptables -w -I INPUT -s "$addr" -j "$chain"
}

attack_received() {
  local name="${1:?usage: attack_received NAME FROM ip|udp|SIZE}" from="${2:?}" what="${3:?}"
  local comment="$what"
  [[ "$what" =~ ^[0-9]+$ ]] && comment="size $what"
  ip netns exec "$(host_ns "$name")" iptables -w -L "FROM_${from^^}" -n -v -x |
    awk -v c="/* $comment */" 'index($0, c) { print $1; found = 1 } END { exit !found }'
}

_attack_got_more() { [ "$(attack_received "$1" "$2" "$3")" -ge $(($4 + $5)) ]; }

attack_wait_more() {
  local name="$1" from="$2" size="$3" before="$4" more="$5"
  _attack_poll 60 _attack_got_more "$name" "$from" "$size" "$before" "$more" ||
    _attack_fail "$name got $(($(attack_received "$name" "$from" "$size") - before)) of" \
      "$size bytes from $from within 60 s, not $more"
}

_attack_queued() { # NAME — bytes waiting unread on the program's two ports
  ip netns exec "$(host_ns "$1")" \
    ss -H -uln "( sport = :$ATTACK_VOICE_PORT or sport = :$ATTACK_PING_PORT )" |
    awk '{ n += $2 } END { print n + 0 }'
}
_attack_empty() { [ "$(_attack_queued "$1")" = 0 ]; }

attack_drained() {
  _attack_poll 60 _attack_empty "$1" ||
    _attack_fail "$(_attack_queued "$1") bytes still wait on $1's ports after 60 s"
}

attack_listen() {
  local seconds="${1:?usage: attack_listen SECONDS TAG}" tag="${2:?}" name wav pid status=0
  host_record "$ATTACK_CALLEE" "$seconds" "$ATTACK_DIR/$tag-$ATTACK_CALLEE.wav" &
  pid=$!
  host_record "$ATTACK_CALLER" "$seconds" "$ATTACK_DIR/$tag-$ATTACK_CALLER.wav" || status=1
  wait "$pid" || status=1
  [ "$status" = 0 ] || { _attack_fail "a speaker recording came out short"; return 1; }
  for name in "$ATTACK_CALLEE" "$ATTACK_CALLER"; do
    wav="$ATTACK_DIR/$tag-$name.wav"
    printf -v "HEARD_${tag^^}_HZ_${name^^}" '%s' "$(wav_frequency "$wav" || echo none)"
    printf -v "HEARD_${tag^^}_RMS_${name^^}" '%s' "$(wav_rms "$wav")"
  done
}

_attack_ended() { ! kill -0 "$1" 2>/dev/null; }

attack_quit() {
  local name="${1:?usage: attack_quit NAME}" var pid fd status=0
  var="ATTACK_PID_${name^^}"
  pid="${!var}"
  attack_ask "$name" quit || return 1
  _attack_poll 60 _attack_ended "$pid" ||
    { _attack_fail "the program on $name did not end"; return 1; }
  fd="${_ATTACK_FD[$name]}"
  exec {fd}>&-
  unset "_ATTACK_FD[$name]"
  # The shell that started the program on the host ends with the program's status.
  wait "${_ATTACK_SHELL[$name]}" || status=$?
  [ "$status" = 0 ] || _attack_fail "the program on $name ended with status $status"
}

wav_band_share() {
  sox "${1:?usage: wav_band_share WAV HZ}" -n stat -freq 2>&1 |
    awk -v hz="${2:?}" 'NF == 2 && $1 ~ /^[0-9.]+$/ && $2 ~ /^[0-9.e+-]+$/ {
           total += $2; if ($1 >= hz * 0.97 && $1 <= hz * 1.03) band += $2 }
         END { if (total > 0) printf "%.4f\n", band / total; else exit 1 }'
}

# --- Checks, one line each ----------------------------------------------------------------------
passed=0
failed=0
check() { # check WHAT CMD...
  local what="$1"
  shift
  if "$@"; then
    echo "ok: $what"
    passed=$((passed + 1))
  else
    echo "FAILED: $what${ATTACK_ERROR:+ ($ATTACK_ERROR)}"
    failed=$((failed + 1))
  fi
  ATTACK_ERROR=""
}
need() { # need WHAT CMD... — a check the rest depends on
  check "$@"
  [ "$failed" = 0 ] || { report; exit 1; }
}
report() {
  local name
  echo "$passed passed, $failed failed"
  if [ "$failed" != 0 ] && [ -n "${ATTACK_DIR:-}" ]; then
    for name in "$ATTACK_CALLEE" "$ATTACK_CALLER"; do
      tail -n 40 "$ATTACK_DIR/$name.out" 2>/dev/null | sed "s/^/  $name says: /"
      sed "s/^/  $name on stderr: /" "$ATTACK_DIR/$name.err" 2>/dev/null
    done
    echo "what the run left (outputs, recordings): $ATTACK_DIR"
  fi
}
near() { # near HZ WANTED — within 3 %
  awk -v f="$1" -v w="$2" 'BEGIN { exit !(f + 0 > 0 && f >= w * 0.97 && f <= w * 1.03) }'
}
above() { awk -v x="$1" -v min="$2" 'BEGIN { exit !(x + 0 > min) }'; }
# hears TAG NAME WANTED_HZ — what attack_listen TAG recorded on NAME's speaker is loud and at
# WANTED_HZ.
_attack_heard() { local v="HEARD_${1^^}_$2_${3^^}"; echo "${!v:-none}"; } # TAG HZ|RMS NAME
_attack_heard_right() {
  near "$(_attack_heard "$1" HZ "$2")" "$3" && above "$(_attack_heard "$1" RMS "$2")" 0.02
}
hears() {
  local heard
  heard="$(_attack_heard "$1" HZ "$2") Hz, RMS $(_attack_heard "$1" RMS "$2")"
  check "$1: $2 hears the other side's $3 Hz (heard $heard)" _attack_heard_right "$@"
}
below() { awk -v x="$1" -v max="$2" 'BEGIN { exit !(x != "" && x + 0 < max) }'; }
