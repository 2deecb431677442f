# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash
# SOUND_* are settings for the caller; the cleanup hook's command is in single quotes.
# shellcheck disable=SC2034,SC2016
# What the private sound servers of scripts/testenv (pulse.sh, pipewire.sh) share: the devices
# the tests use, the settings of their clients, the hook that stops a server, and how a server
# that cannot start says so. Sources check.sh. A server's script sources this file, then:
#
#   SOUND_DEVICES                 the modules that make the devices, each with its arguments,
#                                 in the order they are loaded: speaker, micfeed, mic, mic2feed,
#                                 mic2 (the server's script says what each is for)
#   sound_tools TOOL...           every TOOL is there; else says which is missing and exits 1
#   sound_hook RUNTIME NAME PIDS  RUNTIME/cleanup.d/NAME, which stops the processes listed in the
#                                 file PIDS (one a line, as they are started), the last first
#   sound_client_conf FILE        a client's settings: it never starts a server of its own
#   sound_give_up WHY [LOG]       WHY, and LOG indented, on standard error; exits 1
#
# Messages start with the server script's name.

[ -z "${_SOUND_LIB:-}" ] || return 0
_SOUND_LIB="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=check.sh
. "$_SOUND_LIB/check.sh"
_SOUND_WHO="$(basename "$0")"

_sound_sink() { echo "module-null-sink sink_name=$1 sink_properties=device.description=$1"; }
# Qt lists no monitor sources, so a microphone is its feed's monitor remapped as a real source.
_sound_mic() { # NAME FEED
  echo "module-remap-source source_name=$1 master=$2.monitor" \
    "master_channel_map=front-left,front-right channel_map=front-left,front-right" \
    "source_properties=device.description=$1"
}
SOUND_DEVICES=(
  "$(_sound_sink speaker)"
  "$(_sound_sink micfeed)"
  "$(_sound_mic mic micfeed)"
  "$(_sound_sink mic2feed)"
  "$(_sound_mic mic2 mic2feed)"
)

# The tests rely on the server whenever its script runs (scripts/setup installs it), so a server
# that cannot start stops the run instead of letting the sound tests skip quietly.
sound_tools() { check_tools "$_SOUND_WHO" "$@" || exit 1; }

sound_give_up() {
  fail_aloud "$_SOUND_WHO: ${1:?usage: sound_give_up WHY [LOG]}" || true
  if [ -f "${2:-}" ]; then sed 's/^/  /' "$2" >&2; fi
  exit 1
}

# The hook is in place before the first start, and stops exactly what was started.
sound_hook() {
  local runtime="${1:?usage: sound_hook RUNTIME NAME PIDS}" name="${2:?}" pids="${3:?}"
  : >"$pids"
  printf '#!/usr/bin/env bash\n. %q\nstop_processes 5 $(tac %q 2>/dev/null)\n' \
    "$_SOUND_LIB/check.sh" "$pids" >"$runtime/cleanup.d/$name"
  chmod +x "$runtime/cleanup.d/$name"
}

sound_client_conf() {
  printf 'autospawn = no\ndaemon-binary = /bin/true\n' >"${1:?usage: sound_client_conf FILE}"
}
