#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Calls ended in every way a call can end, one after another, between two copies of the real
# program on two test hosts (alba is called, brno calls): each round brno types alba's address
# and clicks "Call" through its window, alba answers by itself, both boxes are closed, sound
# flows both ways (each side's counter of received GSM blocks goes up by a second's worth), and
# then the call ends in the round's way, the ways taken in turn:
#
#   quit    the window is closed (--control "quit"): the program ends with status 0
#   term    SIGTERM: the program closes its window and ends with status 0
#   int     SIGINT (Ctrl+C): the same
#   peer    brno clicks "End Call": both show "Connection ended." and go on
#   lost    the host's sound devices go away mid-call (every sink and source module of its
#           sound server unloaded) and come back; then brno hangs up, and both go on
#   server  the host's sound server is killed mid-call and started again; then brno hangs up,
#           and both go on (not among the default ways)
#
# quit, term, int, lost and server are done to brno on one round of their kind and to alba on
# the next. When one side has ended, the other shows "Connection ended." (alba, when brno ended
# its call) or hangs up ("End Call" on brno, whose call alba's end left running, and which
# nobody answers); either way it still answers its control channel. A program that ended is started again for the next round.
# Every round checks: each program that ended did so with status 0 and not by a signal; no
# program's errors tell of an assertion, an abort or a signal; every wait is bounded (a program
# that does not end within a minute counts as hung and is killed); and the next call works.
# At the end: how many calls each way ended cleanly, aborted (died by a signal or said so),
# hung, or failed otherwise.
#
# Usage: end_calls.sh [PROGRAM] [--rounds N] [--ways LIST]
#   PROGRAM     the vorela binary (default build/src/app/vorela)
#   --rounds N  how many calls (default 300)
#   --ways LIST the ways to take in turn, comma-separated (default quit,term,int,peer,lost)
# Needs root; exits 77 (skipped) without it.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
# shellcheck source=../../scripts/lib/phone.sh
. "$ROOT/scripts/lib/phone.sh"

PROGRAM="$ROOT/build/src/app/vorela"
ROUNDS=300
WAYS=quit,term,int,peer,lost
usage() { echo "usage: end_calls.sh [PROGRAM] [--rounds N] [--ways LIST]" >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) ROUNDS="${2:-}"; shift ;;
    --ways) WAYS="${2:-}"; shift ;;
    -*) usage ;;
    *) PROGRAM="$1" ;;
  esac
  shift
done
[[ "$ROUNDS" =~ ^[1-9][0-9]*$ ]] || usage
IFS=, read -r -a WAY_LIST <<<"$WAYS"
for way in "${WAY_LIST[@]}"; do
  [[ " quit term int peer lost server " == *" $way "* ]] || usage
done
check_start end_calls

CALLEE=alba CALLER=brno
# A second of sound each way: the call is up and both sound paths run.
SOUND_BLOCKS=25
# Longer than any program takes to end on a busy machine; beyond it the program hangs.
END_SECONDS=60
# What a program's errors say when it aborted or died by a signal: an assertion, an abort, the
# shell's note of a death by signal, the sanitizers.
DEATH_WORDS='Assertion|Aborted|Segmentation fault|core dumped|terminate called|Sanitizer|runtime error:'

declare -A CALLS=() CLEAN=() ABORTED=() HUNG=() FAILED=()
for way in "${WAY_LIST[@]}"; do CALLS[$way]=0 CLEAN[$way]=0 ABORTED[$way]=0 HUNG[$way]=0 FAILED[$way]=0; done

# What went wrong in the round so far: the worst of failed, hung and aborted counts.
OUTCOME=clean
worse() { # OUTCOME
  case "$OUTCOME:$1" in
    aborted:* | hung:failed | *:clean) ;;
    *) OUTCOME="$1" ;;
  esac
}
LEFT="" # the outputs of the programs that went wrong, for the run's last lines
keep_logs() { # NAME ROUND — a copy of the program's output and errors
  local dir="$HOSTS_DIR/wrong"
  mkdir -p "$dir"
  cp "$PHONE_DIR/$1.out" "$dir/$2-$1.out" 2>/dev/null || true
  cp "$PHONE_DIR/$1.err" "$dir/$2-$1.err" 2>/dev/null || true
  LEFT="$dir"
}

# ended NAME EXPECTED ROUND — the program has ended (or ends within END_SECONDS): with status
# EXPECTED, not by a signal, and its errors tell of no abort. Kills it when it hangs.
ended() {
  local name="$1" expected="$2" round="$3" why=""
  if ! phone_wait_end "$name" "$END_SECONDS"; then
    worse hung
    why="$CHECK_ERROR"
    keep_logs "$name" "$round"
    phone_kill "$name" || true
    fail "$why"
    return 1
  fi
  if [ "$PHONE_STATUS" -gt 128 ] || grep -qE "$DEATH_WORDS" "$PHONE_DIR/$name.err"; then
    worse aborted
    why="the program on $name ended with status $PHONE_STATUS"
    why+="$(grep -m1 -E "$DEATH_WORDS" "$PHONE_DIR/$name.err" | sed 's/^/: /')"
  elif [ "$PHONE_STATUS" != "$expected" ]; then
    worse failed
    why="the program on $name ended with status $PHONE_STATUS, not $expected"
  fi
  [ -z "$why" ] && return 0
  keep_logs "$name" "$round"
  fail "$why"
}

# answers NAME ROUND — the program answers its control channel (closing its boxes); when it
# has died instead, that is told as its end.
answers() {
  local name="$1" round="$2" why
  phone_ask "$name" close-boxes && return 0
  why="$CHECK_ERROR"
  if phone_alive "$name"; then
    worse failed
    keep_logs "$name" "$round"
    fail "$why"
    return 1
  fi
  ended "$name" 0 "$round" || return 1
  worse failed
  fail "$why"
}

# goes_on NAME ENDED ROUND — the program shows "Connection ended." for the ENDED'th time and
# answers its control channel.
goes_on() {
  local name="$1" count="$2" round="$3"
  if ! phone_wait_line "$name" "$PHONE_BOX_ENDED" "$count" "$END_SECONDS"; then
    local why="$CHECK_ERROR"
    answers "$name" "$round" || return 1
    worse failed
    keep_logs "$name" "$round"
    fail "$why"
    return 1
  fi
  answers "$name" "$round"
}

# up NAME ROUND — the program on the host, started when it is not running; one that died since
# the last round is told as this round's.
up() {
  if phone_started "$1" && phone_alive "$1"; then return 0; fi
  if phone_started "$1"; then ended "$1" 0 "$2" || return 1; fi
  if ! phone_start "$1" || ! phone_ready "$1"; then
    worse failed
    return 1
  fi
}

# quit_at_end NAME — the last round's survivor is closed the normal way.
quit_at_end() { phone_ask "$1" quit && ended "$1" 0 last; }

# The host's sound devices: every module of a sink or a source, as loaded (index, name, args).
_modules() {
  host_run "$1" pactl list short modules |
    awk -F'\t' '$2 ~ /^module-(null-sink|remap-source|remap-sink)$/ { print $1 "\t" $2 "\t" $3 }'
}
unplug_devices() { # NAME — every device goes, as when the only sound card is pulled out
  local name="$1" index module args
  if ! { host_run "$name" pactl get-default-sink >"$PHONE_DIR/$name.default-sink" &&
    host_run "$name" pactl get-default-source >"$PHONE_DIR/$name.default-source" &&
    _modules "$name" >"$PHONE_DIR/$name.devices"; }; then
    fail "cannot list $name's devices"
    return 1
  fi
  # A source that reads another device's monitor goes first.
  while IFS=$'\t' read -r index module args; do
    host_run "$name" pactl unload-module "$index" || { fail "cannot unload $module on $name"; return 1; }
  done < <(sort -t$'\t' -k1,1nr "$PHONE_DIR/$name.devices")
}
replug_devices() { # NAME — the same devices again, the defaults as they were
  local name="$1" index module args
  while IFS=$'\t' read -r index module args; do
    # shellcheck disable=SC2086 # the module's arguments, as the server listed them
    host_run "$name" pactl load-module "$module" $args >/dev/null ||
      { fail "cannot load $module on $name again"; return 1; }
  done <"$PHONE_DIR/$name.devices"
  if ! { host_run "$name" pactl set-default-sink "$(cat "$PHONE_DIR/$name.default-sink")" &&
    host_run "$name" pactl set-default-source "$(cat "$PHONE_DIR/$name.default-source")"; }; then
    fail "cannot set $name's default devices again"
  fi
}
restart_server() { # NAME — its sound server killed, and a new one in its place
  local name="$1" dir
  dir="$(_hosts_var "$name" DIR)"
  # shellcheck disable=SC2046 # a list of process ids
  kill -KILL $(cat "$dir/pulse/pids") 2>/dev/null || true
  bash "$ROOT/scripts/testenv/pulse.sh" "$dir" 2>>"$PHONE_DIR/$name.pulse" ||
    fail "the sound server of $name did not start again"
}

# died_meanwhile ROUND — a program that went while the call was being made is told as its end:
# its death is the reason, where it has one, rather than the step that found it gone.
died_meanwhile() {
  local name why="$CHECK_ERROR"
  for name in "$CALLEE" "$CALLER"; do
    if phone_started "$name" && ! phone_alive "$name"; then
      ended "$name" 0 "$1" || why="$CHECK_ERROR"
    fi
  done
  fail "$why"
}

# one_call ROUND WAY SIDE — a call, ended in WAY (done to SIDE where the way has a side).
one_call() {
  local round="$1" way="$2" side="$3" callee_in caller_in callee_ended caller_ended
  OUTCOME=clean
  up "$CALLEE" "$round" && up "$CALLER" "$round" || return 1
  callee_in="$(phone_sound_in "$CALLEE")" caller_in="$(phone_sound_in "$CALLER")"
  callee_ended="$(phone_lines "$CALLEE" "$PHONE_BOX_ENDED")"
  caller_ended="$(phone_lines "$CALLER" "$PHONE_BOX_ENDED")"
  if ! { phone_place "$CALLER" "$CALLEE" && phone_wait_answered "$CALLEE" "$CALLER" &&
    phone_ask "$CALLEE" close-boxes && phone_ask "$CALLER" close-boxes &&
    phone_wait_sound "$CALLEE" "$SOUND_BLOCKS" "$callee_in" &&
    phone_wait_sound "$CALLER" "$SOUND_BLOCKS" "$caller_in"; }; then
    worse failed
    died_meanwhile "$round"
    return 1
  fi

  case "$way" in
    quit | term | int)
      case "$way" in
        quit) phone_tell "$side" quit ;;
        term) phone_signal "$side" TERM ;;
        int) phone_signal "$side" INT ;;
      esac || { worse failed; return 1; }
      ended "$side" 0 "$round" || return 1
      if [ "$side" = "$CALLER" ]; then
        # brno ended its call on the way out; alba follows.
        goes_on "$CALLEE" $((callee_ended + 1)) "$round"
      else
        # alba went without a word (it did not place the call): brno hangs up, and with
        # nobody to answer its end, shows no box.
        phone_hang_up "$CALLER" || { worse failed; return 1; }
        answers "$CALLER" "$round"
      fi
      ;;
    peer | lost | server)
      case "$way" in
        lost) unplug_devices "$side" && replug_devices "$side" ;;
        server) restart_server "$side" ;;
        *) true ;;
      esac || { worse failed; return 1; }
      # brno hangs up: the peer's end itself, or what a person who hears nothing does.
      phone_hang_up "$CALLER" || { worse failed; return 1; }
      goes_on "$CALLER" $((caller_ended + 1)) "$round" &&
        goes_on "$CALLEE" $((callee_ended + 1)) "$round"
      ;;
  esac
}

what() { # WAY SIDE — the round's way in words
  local role="the caller"
  [ "$2" = "$CALLEE" ] && role="the callee"
  case "$1" in
    quit) echo "the window of $2, $role, closed" ;;
    term) echo "SIGTERM to $2, $role" ;;
    int) echo "SIGINT to $2, $role" ;;
    peer) echo "\"End Call\" on $CALLER" ;;
    lost) echo "the sound devices of $2, $role, lost and back" ;;
    server) echo "the sound server of $2, $role, killed and started again" ;;
  esac
}

hosts_down_on_exit
need "two hosts" hosts_up "$CHECK_RUNTIME" "$CALLEE" "$CALLER"
need "the programs' folder" phone_setup "$PROGRAM" "$HOSTS_DIR/phones"
need "both hosts count their datagrams" phone_count_datagrams "$CALLEE" "$CALLER"

declare -A TURN=()
for ((round = 1; round <= ROUNDS; round++)); do
  way="${WAY_LIST[$(((round - 1) % ${#WAY_LIST[@]}))]}"
  turn="${TURN[$way]:-0}"
  TURN[$way]=$((turn + 1))
  side="$CALLER"
  [ $((turn % 2)) = 1 ] && side="$CALLEE"
  failed_before="$CHECK_FAILED"
  check "call $round: $(what "$way" "$side")" one_call "$round" "$way" "$side"
  [ "$CHECK_FAILED" = "$failed_before" ] || worse failed
  CALLS[$way]=$((CALLS[$way] + 1))
  case "$OUTCOME" in
    clean) CLEAN[$way]=$((CLEAN[$way] + 1)) ;;
    aborted) ABORTED[$way]=$((ABORTED[$way] + 1)) ;;
    hung) HUNG[$way]=$((HUNG[$way] + 1)) ;;
    *) FAILED[$way]=$((FAILED[$way] + 1)) ;;
  esac
  # A round that went wrong may leave a program in any state: the next starts afresh.
  if [ "$OUTCOME" != clean ]; then
    for name in "$CALLEE" "$CALLER"; do
      if phone_started "$name"; then phone_kill "$name" || true; fi
    done
  fi
done
for name in "$CALLER" "$CALLEE"; do
  if phone_started "$name"; then
    check "$name's window closes at the end and the program ends with status 0" \
      quit_at_end "$name"
  fi
done

printf '%-8s %6s %6s %8s %5s %7s\n' way calls clean aborted hung failed
for way in "${WAY_LIST[@]}"; do
  printf '%-8s %6d %6d %8d %5d %7d\n' "$way" "${CALLS[$way]}" "${CLEAN[$way]}" \
    "${ABORTED[$way]}" "${HUNG[$way]}" "${FAILED[$way]}"
done
[ -z "$LEFT" ] || echo "the outputs of the programs that went wrong: $LEFT"
hosts_down
report
