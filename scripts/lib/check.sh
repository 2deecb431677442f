# shellcheck shell=bash
# CHECK_* are results and settings for the caller.
# shellcheck disable=SC2034
# What every shell test, the demonstration and the bench share: one way to fail with a reason,
# to wait for a condition, to skip without root, to find the runtime folder, and to check and
# report one line at a time. Source it (bash), then:
#
#   fail WHY...               leaves WHY in CHECK_ERROR and returns 1; every step of the
#                             libraries fails this way, so that the one who called it can say why
#   fail_aloud WHY...         the same, and WHY on standard error
#   poll SECONDS CMD...       until CMD succeeds, at most SECONDS (looks ten times a second)
#   check_start NAME          the start of a test that builds hosts: ends the script as skipped
#                             (77) unless it runs as root; CHECK_RUNTIME is the suite's runtime
#                             folder (VORELA_TEST_RUNTIME, where the suite's cleanup finds the
#                             hosts' hooks) or, run by hand, a fresh /tmp/vorela-NAME.XXXXXX
#                             that report removes when everything passed (tear the hosts down
#                             before that)
#
#   check WHAT CMD...         runs CMD; prints "ok: WHAT" or "FAILED: WHAT (CHECK_ERROR)"
#   need WHAT CMD...          a check that the rest depends on: on failure, report and exit 1
#   report                    "N passed, N failed"; on failure runs every function named in
#                             CHECK_ON_FAILURE (to show what the run left); true when none failed
#   near HZ WANTED            HZ is within 3 % of WANTED
#   above X MIN, below X MAX  numbers compared (an empty X is neither)
#
# CHECK_PASSED and CHECK_FAILED count the checks so far.

[ -z "${_CHECK_LIB:-}" ] || return 0
_CHECK_LIB="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

CHECK_ERROR=""
CHECK_PASSED=0
CHECK_FAILED=0
CHECK_RUNTIME=""
CHECK_OWN_RUNTIME=""
declare -ga CHECK_ON_FAILURE=()

fail() {
  CHECK_ERROR="$*"
  return 1
}

fail_aloud() {
  fail "$@" || true
  printf '%s\n' "$CHECK_ERROR" >&2
  return 1
}

poll() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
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
  check "$@"
  [ "$CHECK_FAILED" = 0 ] || { report; exit 1; }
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
