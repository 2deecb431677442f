#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Starts a private PipeWire server with its pulse server for the tests in $1 (the test runtime
# dir), beside the PulseAudio server of pulse.sh and with the same devices:
#
#   speaker   null sink, the default sink: what a client plays ends up on speaker.monitor
#   micfeed   null sink that tests play a "voice" into
#   mic       micfeed.monitor remapped as a real source, the default source
#   mic2feed  null sink for a second voice
#   mic2      mic2feed.monitor remapped as a real source, not the default (a test makes it the
#             default with `pactl set-default-source mic2`)
#
# PULSE_SERVER stays the PulseAudio server's. $1/env.d/pipewire exports, for a client to swap
# in, the same names with VORELA_PIPEWIRE_ in front:
#
#   VORELA_PIPEWIRE_PULSE_SERVER, VORELA_PIPEWIRE_PULSE_RUNTIME_PATH,
#   VORELA_PIPEWIRE_PULSE_CLIENTCONFIG, VORELA_PIPEWIRE_PULSE_COOKIE   -> PULSE_*
#   VORELA_PIPEWIRE_SOUND_LOCK                                         -> VORELA_SOUND_LOCK
#
# and VORELA_PIPEWIRE_ENV, a file that does that swap when sourced (it also sets
# PIPEWIRE_RUNTIME_DIR, for the pw-* tools, to VORELA_PIPEWIRE_RUNTIME_DIR). Leaves
# $1/cleanup.d/pipewire, which stops it all.
#
# Everything runs as this user with its runtime, config, state and data dirs under $1, without
# systemd and without real-time scheduling: a session bus of its own (WirePlumber wants one),
# pipewire, pipewire-pulse and wireplumber, each from a config file written here (WirePlumber
# runs its installed policy scripts under it), and nothing is read from or written to the
# real home.
#
# Latency. The graph runs at 48 kHz in a quantum that follows the smallest latency its streams
# ask for (rounded down to a power of two), between a floor and 2048 samples; with nobody
# asking, in blocks of 1024. The stock config raises the floor of the graph and of the pulse
# server to 1024 samples (21 ms) on a virtual machine, such as the one the tests run on, so a
# client asking for 10 ms would get 21. Here both floors are 128 samples (2.7 ms), also on a
# virtual machine: default.clock.min-quantum, and the pulse server's pulse.min.quantum,
# pulse.min.req and pulse.min.frag. A capture stream asking for 10 ms or 5 ms gets fragments
# of 10 or 5 ms, a playback stream asking for 10 ms about 8 ms of buffer. The graph runs that
# fast only while a client asks for it.
set -euo pipefail

RUNTIME="${1:?usage: pipewire.sh RUNTIME_DIR}"
DIR="$RUNTIME/pipewire"
mkdir -p "$DIR/runtime/pulse" "$DIR/config" "$DIR/state" "$DIR/data" "$DIR/client" \
  "$RUNTIME/env.d" "$RUNTIME/cleanup.d"
chmod 700 "$DIR/runtime"
SOCKET="$DIR/runtime/pulse/native"

# shellcheck source=../lib/soundserver.sh
. "$(dirname "$0")/../lib/soundserver.sh"
sound_tools dbus-daemon pipewire pipewire-pulse wireplumber pactl
# Everything started here is listed in one file; the cleanup hook stops exactly those processes.
PIDS="$DIR/pids"
sound_hook "$RUNTIME" pipewire "$PIDS"
sound_client_conf "$DIR/client/client.conf"

# What every configuration below loads: the converter and the support libraries, and modules
# by name.
SPA_LIBS='context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.* = support/libspa-support
}'
modules() { printf '    { name = libpipewire-module-%s }\n' "$@"; }

# A session bus of our own: no service activation, only this user, on a socket in our dir.
cat >"$DIR/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$DIR/runtime/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF

cat >"$DIR/config/pipewire.conf" <<EOF
context.properties = {
    core.daemon = true
    core.name = pipewire-0
    link.max-buffers = 16
    default.clock.rate = 48000
    default.clock.quantum = 1024
    default.clock.min-quantum = 128
    default.clock.max-quantum = 2048
    vm.overrides = { default.clock.min-quantum = 128 }
}
$SPA_LIBS
# pw-profiler reads the graph's quantum through the profiler module (the self-test does).
context.modules = [
$(modules protocol-native profiler metadata spa-device-factory spa-node-factory client-node \
  client-device access adapter link-factory session-manager)
]
# No sound card: a timer drives the graph.
context.objects = [
    { factory = spa-node-factory
        args = {
            factory.name = support.node.driver
            node.name = Dummy-Driver
            node.group = pipewire.dummy
            priority.driver = 20000
        }
    }
]
EOF

cat >"$DIR/config/pipewire-pulse.conf" <<EOF
context.properties = {}
$SPA_LIBS
context.modules = [
$(modules protocol-native client-node adapter metadata protocol-pulse)
]
pulse.properties = {
    server.address = [ "unix:$SOCKET" ]
    pulse.min.req = 128/48000
    pulse.min.frag = 128/48000
    pulse.min.quantum = 128/48000
    vm.overrides = { pulse.min.quantum = 128/48000 }
}
pulse.cmd = [
$(printf '    { cmd = "load-module" args = "%s" }\n' "${SOUND_DEVICES[@]}")
]
EOF

# WirePlumber: its device and stream policy, without the hardware monitors (no sound card,
# camera or Bluetooth here).
mkdir -p "$DIR/config/wireplumber/main.lua.d"
cat >"$DIR/config/wireplumber/wireplumber.conf" <<EOF
context.properties = {
    log.level = 2
    wireplumber.script-engine = lua-scripting
}
$SPA_LIBS
context.modules = [
$(modules protocol-native client-node client-device adapter metadata session-manager)
]
wireplumber.components = [
    { name = libwireplumber-module-lua-scripting, type = module }
    { name = main.lua, type = config/lua }
    { name = policy.lua, type = config/lua }
]
EOF
cat >"$DIR/config/wireplumber/main.lua.d/60-no-hardware.lua" <<'EOF'
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
EOF

export XDG_RUNTIME_DIR="$DIR/runtime"
export PIPEWIRE_RUNTIME_DIR="$DIR/runtime"
export XDG_CONFIG_HOME="$DIR/config"
export XDG_STATE_HOME="$DIR/state"
export XDG_DATA_HOME="$DIR/data"
export PIPEWIRE_CONFIG_DIR="$DIR/config"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$DIR/runtime/bus"
unset PIPEWIRE_REMOTE PULSE_SERVER PULSE_RUNTIME_PATH DISPLAY WAYLAND_DISPLAY

# Until "$@" succeeds or process $1 ends; at most 10 s.
wait_for() {
  local pid="$1"
  shift
  poll_alive 10 "$pid" "$@" >/dev/null 2>&1
}

dbus-daemon --config-file="$DIR/bus.conf" --nofork --nopidfile >"$DIR/bus.log" 2>&1 &
echo $! >>"$PIDS"
wait_for $! test -S "$DIR/runtime/bus" ||
  sound_give_up "the session bus did not come up:" "$DIR/bus.log"

pipewire >"$DIR/pipewire.log" 2>&1 &
echo $! >>"$PIDS"
wait_for $! test -S "$DIR/runtime/pipewire-0" ||
  sound_give_up "pipewire did not come up:" "$DIR/pipewire.log"

wireplumber >"$DIR/wireplumber.log" 2>&1 &
echo $! >>"$PIDS"
WIREPLUMBER_PID=$!

# What a client swaps in to talk to this server instead of PulseAudio: each variable, the name
# it has in env.d/pipewire, and its value. $DIR/env makes the swap; this script makes it too.
SWAP=(
  "PULSE_SERVER VORELA_PIPEWIRE_PULSE_SERVER unix:$SOCKET"
  "PULSE_RUNTIME_PATH VORELA_PIPEWIRE_PULSE_RUNTIME_PATH $DIR/client"
  "PULSE_CLIENTCONFIG VORELA_PIPEWIRE_PULSE_CLIENTCONFIG $DIR/client/client.conf"
  "PULSE_COOKIE VORELA_PIPEWIRE_PULSE_COOKIE $DIR/client/cookie"
  "VORELA_SOUND_LOCK VORELA_PIPEWIRE_SOUND_LOCK $DIR/tests.lock"
  "PIPEWIRE_RUNTIME_DIR VORELA_PIPEWIRE_RUNTIME_DIR $DIR/runtime"
)
exports() { # client|swapped — the variables as a client sets them, or as env.d names them
  local entry client swapped value
  for entry in "${SWAP[@]}"; do
    read -r client swapped value <<<"$entry"
    if [ "$1" = client ]; then swapped="$client"; fi
    printf "export %s='%s'\n" "$swapped" "$value"
  done
}
exports client >"$DIR/env"
# shellcheck source=/dev/null # written just above
. "$DIR/env"

pipewire-pulse >"$DIR/pipewire-pulse.log" 2>&1 &
echo $! >>"$PIDS"
wait_for $! pactl info ||
  sound_give_up "pipewire-pulse did not come up:" "$DIR/pipewire-pulse.log"

# WirePlumber makes the defaults real (it links streams to them); until it runs, a default set
# through the pulse server is only a wish, and before its metadata is up the pulse server
# refuses to take one ("Not supported"): ask until both are taken.
defaults_set() {
  local info
  pactl set-default-sink speaker && pactl set-default-source mic || return 1
  info="$(pactl info)"
  grep -q '^Default Sink: speaker$' <<<"$info" && grep -q '^Default Source: mic$' <<<"$info"
}
wait_for "$WIREPLUMBER_PID" defaults_set ||
  sound_give_up "the default devices were not taken up (WirePlumber):" "$DIR/wireplumber.log"

{
  exports swapped
  printf "export VORELA_PIPEWIRE_ENV='%s'\n" "$DIR/env"
} >"$RUNTIME/env.d/pipewire"
