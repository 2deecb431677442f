# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash
# CHECK_* are results and settings for the caller.
# shellcheck disable=SC2034
# What every shell test, the demonstration and the bench share: one way to fail with a reason,
# to wait for a condition, to stop processes, to clean up however a script ends, to skip without
# root, to find the runtime folder, and to check and report one line at a time. Source it
# (bash), then:
#
#   fail WHY...               leaves WHY in CHECK_ERROR and returns 1; every step of the
#                             libraries fails this way, so that the one who called it can say why
#   fail_aloud WHY...         the same, and WHY on standard error
#   check_tools WHO TOOL...   every TOOL is on the PATH; else fail_aloud "WHO: TOOL is missing"
#   poll SECONDS CMD...       until CMD succeeds, at most SECONDS (looks ten times a second)
#   poll_alive SECONDS PID CMD...   the same while process PID runs: false at once when it ends
#   pid_alive PID             the process runs (one that ended but was not waited for does not)
#   pids_ended PID...         none of them runs
#   stop_processes SECONDS PID...   TERM to each, until all have ended at most SECONDS, then KILL
#   check_at_exit CMD...      runs CMD when the script ends: normally, through a failed command
#                             under set -e, or by INT, TERM or HUP (each CMD given, in order)
#   check_start NAME          the start of a test that builds hosts: ends the script as skipped
#                             (77) unless it runs as root; CHECK_RUNTIME is the suite's runtime
#                             folder (VORELA_TEST_RUNTIME, where the suite's cleanup finds the
#                             hosts' hooks) or, run by hand, a fresh /tmp/vorela-NAME.XXXXXX
#                             that report removes when everything passed (tear the hosts down
#                             before that)
#
#   check WHAT CMD...         runs CMD; prints "ok: WHAT" or "FAILED: WHAT (CHECK_ERROR)"
#   need WHAT CMD...          a check that the rest depends on: when it fails, report and exit 1
#   report                    "N passed, N failed"; on failure runs every function named in
#                             CHECK_ON_FAILURE (to show what the run left); true when none failed
#   near HZ WANTED            HZ is within 3 % of WANTED
#   above X MIN, below X MAX  numbers compared (an empty X is neither)
#   between X LOW HIGH        LOW <= X <= HIGH
#
# CHECK_PASSED and CHECK_FAILED count the checks so far.

[ -z "${_CHECK_LIB:-}" ] || return 0
_CHECK_LIB="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

CHECK_ERROR=""
CHECK_PASSED=0
CHECK_FAILED=0
CHECK_RUNTIME=""
CHECK_OWN_RUNTIME=""
declare -ga CHECK_ON_FAILURE=() _CHECK_AT_EXIT=()

fail() {
  CHECK_ERROR="$*"
  return 1
}

fail_aloud() {
  fail "$@" || true
  printf '%s\n' "$CHECK_ERROR" >&2
  return 1
}

check_tools() {
  local who="${1:?usage: check_tools WHO TOOL...}" tool
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null ||
      { fail_aloud "$who: $tool is missing (run scripts/setup)"; return 1; }
  done
}

poll() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

pid_alive() {
  local stat
  stat="$(cat "/proc/${1:?usage: pid_alive PID}/stat" 2>/dev/null)" || return 1
  # The state follows the command's name in parentheses, which may hold anything.
  stat="${stat##*) }"
  [ "${stat%% *}" != Z ]
}

_check_done_or_ended() { # PID CMD...
  local pid="$1"
  shift
  if "$@"; then
    _CHECK_DONE=1
    return 0
  fi
  ! pid_alive "$pid"
}
poll_alive() {
  local seconds="${1:?usage: poll_alive SECONDS PID CMD...}" pid="${2:?}"
  shift 2
  _CHECK_DONE=0
  poll "$seconds" _check_done_or_ended "$pid" "$@" && [ "$_CHECK_DONE" = 1 ]
}

pids_ended() { # PID...
  local pid
  for pid in "$@"; do ! pid_alive "$pid" || return 1; done
}
stop_processes() {
  local seconds="${1:?usage: stop_processes SECONDS PID...}"
  shift
  [ "$#" -gt 0 ] || return 0
  kill "$@" 2>/dev/null
  poll "$seconds" pids_ended "$@" || kill -KILL "$@" 2>/dev/null
  return 0
}

# Every command is tried whatever the one before did, also under the caller's set -e; the
# script's exit status stays its own.
_check_exit() {
  local status=$? command -
  set +e
  for command in "${_CHECK_AT_EXIT[@]}"; do eval "$command"; done
  return "$status"
}
check_at_exit() {
  local command
  for command in "$@"; do
    [[ " ${_CHECK_AT_EXIT[*]} " == *" $command "* ]] || _CHECK_AT_EXIT+=("$command")
  done
  trap _check_exit EXIT
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

check_start() {
  local name="${1:?usage: check_start NAME}"
  if [ "$(id -u)" != 0 ]; then
    echo "$name: skipped: network namespaces need root"
    exit 77
  fi
  CHECK_RUNTIME="${VORELA_TEST_RUNTIME:-}"
  if [ -z "$CHECK_RUNTIME" ]; then
    CHECK_RUNTIME="$(mktemp -d "/tmp/vorela-$name.XXXXXX")"
    CHECK_OWN_RUNTIME="$CHECK_RUNTIME"
  fi
}

check() {
  local what="$1"
  shift
  CHECK_ERROR=""
  if "$@"; then
    echo "ok: $what"
    CHECK_PASSED=$((CHECK_PASSED + 1))
  else
    echo "FAILED: $what${CHECK_ERROR:+ ($CHECK_ERROR)}"
    CHECK_FAILED=$((CHECK_FAILED + 1))
  fi
  CHECK_ERROR=""
}

need() {
  local failed_before="$CHECK_FAILED"
  check "$@"
  [ "$CHECK_FAILED" = "$failed_before" ] || { report; exit 1; }
}

report() {
  local command
  echo "$CHECK_PASSED passed, $CHECK_FAILED failed"
  if [ "$CHECK_FAILED" != 0 ]; then
    for command in "${CHECK_ON_FAILURE[@]}"; do "$command" || true; done
    return 1
  fi
  if [ -n "$CHECK_OWN_RUNTIME" ]; then rm -rf "$CHECK_OWN_RUNTIME"; fi
  return 0
}

near() {
  awk -v f="$1" -v w="$2" 'BEGIN { exit !(f + 0 > 0 && f >= w * 0.97 && f <= w * 1.03) }'
}
above() { awk -v x="$1" -v min="$2" 'BEGIN { exit !(x != "" && x + 0 > min) }'; }
below() { awk -v x="$1" -v max="$2" 'BEGIN { exit !(x != "" && x + 0 < max) }'; }
# x == x + 0 holds for a number only: "none" is never between.
between() {
  awk -v x="$1" -v lo="$2" -v hi="$3" 'BEGIN { exit !(x == x + 0 && x >= lo && x <= hi) }'
}
