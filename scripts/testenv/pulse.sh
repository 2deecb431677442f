#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Starts a private sound server for the tests and everything else in $1 (the test runtime dir):
#
#   speaker   null sink, the default sink: what the program plays ends up on speaker.monitor
#   micfeed   null sink that tests play a "voice" into
#   mic       micfeed.monitor remapped as a real source, the default source (a desktop offers
#             no monitor as a microphone, so the test's microphone is not one either)
#   mic2feed  null sink for a second voice
#   mic2      mic2feed.monitor remapped the same way, not the default (a test makes it the
#             default with `pactl set-default-source mic2`)
#
# Exports PULSE_SERVER (and where clients keep their cookie and config) into $1/env.d/pulse,
# with VORELA_SOUND_LOCK, a file that tests listening to the shared speaker or talking into the
# shared microphone lock while they do (CTest runs tests side by side). Leaves
# $1/cleanup.d/pulse, which stops the server and its helpers.
#
# The server runs as a per-user daemon even when we are root, with its runtime, state and
# config dirs all under $1, so it neither sees nor disturbs any other sound server on the
# machine (each test run, and each copy of this script, gets its own).
set -euo pipefail

RUNTIME="${1:?usage: pulse.sh RUNTIME_DIR}"
DIR="$RUNTIME/pulse"
mkdir -p "$DIR/runtime" "$DIR/state" "$DIR/config" "$RUNTIME/env.d" "$RUNTIME/cleanup.d"
chmod 700 "$DIR/runtime"
SOCKET="$DIR/runtime/native"

# shellcheck source=../lib/soundserver.sh
. "$(dirname "$0")/../lib/soundserver.sh"
sound_tools pulseaudio pactl parec pacat
# Everything started here is listed in one file; the cleanup hook stops exactly those processes.
PIDS="$DIR/pids"
sound_hook "$RUNTIME" pulse "$PIDS"
sound_client_conf "$DIR/client.conf"

# Server side: only what the tests need. Anonymous access on a socket in a 0700 directory
# that only this user can reach.
{
  printf 'load-module %s\n' "${SOUND_DEVICES[@]}"
  echo "load-module module-native-protocol-unix socket=$SOCKET auth-anonymous=1"
  echo "set-default-sink speaker"
  echo "set-default-source mic"
} >"$DIR/server.pa"

export PULSE_RUNTIME_PATH="$DIR/runtime"
export PULSE_STATE_PATH="$DIR/state"
export PULSE_CONFIG_PATH="$DIR/config"
export PULSE_CLIENTCONFIG="$DIR/client.conf"
export PULSE_COOKIE="$DIR/cookie"
export XDG_RUNTIME_DIR="$DIR/runtime"
export XDG_CONFIG_HOME="$DIR/config"
export PULSE_SERVER="unix:$SOCKET"

pulseaudio --daemonize=no --system=false --disallow-exit --exit-idle-time=-1 \
  --use-pid-file=false --realtime=false --high-priority=false --disable-shm=true \
  --log-target=stderr --log-level=warning \
  -n -F "$DIR/server.pa" \
  >"$DIR/server.log" 2>&1 &
SERVER_PID=$!
echo "$SERVER_PID" >>"$PIDS"

quiet_info() { pactl info >/dev/null 2>&1; }
poll_alive 10 "$SERVER_PID" quiet_info ||
  sound_give_up "the sound server did not come up:" "$DIR/server.log"

# A null sink runs its clock in blocks as long as the longest latency anyone asks for, up to
# two seconds when nobody asks: a stream opened then waits for the block to end before its
# first data moves. A short-latency reader on each monitor keeps both sinks ticking in short
# blocks. They take effect once the sinks' first long block has ended, so wait for that.
for monitor in speaker.monitor micfeed.monitor mic2feed.monitor; do
  parec --latency-msec=20 -d "$monitor" >/dev/null 2>&1 &
  echo $! >>"$PIDS"
done

ticking() { # does a fresh 20 ms reader on $1 get 100 ms of sound within 300 ms?
  local got
  got=$(timeout 0.3 parec --latency-msec=20 -d "$1" --raw --format=s16le --rate=8000 --channels=1 \
    2>/dev/null | head -c 1600 | wc -c) || true
  [ "${got:-0}" -ge 1600 ]
}
settled() { ticking speaker.monitor && ticking mic && ticking mic2; }
poll 15 settled || echo "pulse.sh: the null sinks still tick slowly; first streams may wait" >&2

cat >"$RUNTIME/env.d/pulse" <<EOF
export PULSE_SERVER='unix:$SOCKET'
export PULSE_RUNTIME_PATH='$DIR/runtime'
export PULSE_CLIENTCONFIG='$DIR/client.conf'
export PULSE_COOKIE='$DIR/cookie'
export VORELA_SOUND_LOCK='$DIR/tests.lock'
EOF
