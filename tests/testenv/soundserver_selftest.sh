#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A private sound server of scripts/testenv, checked through pulse clients as the program sees
# it: the server answers and is the one asked for; its devices are there (speaker, micfeed,
# mic, mic2feed, mic2; both microphones real sources, not monitors; speaker and mic the
# defaults); a tone played into each feed comes back from its own microphone and from no
# other; mic2 can be made the default source and back; a stream asking for 10 ms gets about
# that much buffer; and, on PipeWire, the graph then runs in blocks of at most 10 ms.
#
# Usage: soundserver_selftest.sh pulse|pipewire
#
# Under scripts/test it checks the run's own server (the PipeWire one through the variables
# that swap a client over to it), holding that server's test lock while it plays into the
# feeds. Run alone, it starts a server of its own with the same script and stops it after.
# shellcheck disable=SC2016 # commands for other shells are in single quotes
# shellcheck disable=SC2317 # functions that run through check and at the exit
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
SERVER="${1:?usage: soundserver_selftest.sh pulse|pipewire}"
# shellcheck source=../../scripts/lib/hosts.sh
. "$ROOT/scripts/lib/hosts.sh" # wav_record, wav_frequency, wav_rms

case "$SERVER" in
  pulse) SERVER_NAME='^Server Name: pulseaudio$' ;;
  pipewire) SERVER_NAME='^Server Name: .*on PipeWire' ;;
  *) echo "soundserver_selftest: unknown server '$SERVER'" >&2; exit 2 ;;
esac

SCRATCH="$(mktemp -d /tmp/vorela-soundserver.XXXXXX)"
OWN_RUNTIME=""
finish() {
  # The server is shared: its default source goes back to mic whatever happened here.
  [ -z "${SWITCHED:-}" ] || pactl set-default-source mic >/dev/null 2>&1 || true
  if [ -n "$OWN_RUNTIME" ]; then
    for hook in "$OWN_RUNTIME"/cleanup.d/*; do [ -x "$hook" ] && "$hook"; done
    rm -rf "$OWN_RUNTIME"
  fi
  rm -rf "$SCRATCH"
}
check_at_exit finish

RUNTIME="${VORELA_TEST_RUNTIME:-}"
if [ -z "$RUNTIME" ] || [ ! -f "$RUNTIME/env.d/$SERVER" ]; then
  OWN_RUNTIME="$(mktemp -d /tmp/vorela-soundserver-run.XXXXXX)"
  RUNTIME="$OWN_RUNTIME"
  bash "$ROOT/scripts/testenv/$SERVER.sh" "$RUNTIME"
fi
# shellcheck disable=SC1090 # written by the server's script
. "$RUNTIME/env.d/$SERVER"
if [ "$SERVER" = pipewire ]; then
  # The swap a test makes to talk to PipeWire instead of PulseAudio.
  # shellcheck disable=SC1090 # written by pipewire.sh
  . "$VORELA_PIPEWIRE_ENV"
fi

exec 9>"$VORELA_SOUND_LOCK"
flock -w 200 9 || { echo "soundserver_selftest: the sound lock stays taken" >&2; exit 1; }

read_info() { info="$(timeout 10 pactl info)"; }
need "pactl info answers" read_info
check "pactl info names the server: $(grep '^Server Name' <<<"$info")" grep -q "$SERVER_NAME" <<<"$info"
check "the server is the one set up in $RUNTIME" \
  grep -q "^Server String: unix:$RUNTIME/" <<<"$info"

sinks="$(pactl list short sinks | cut -f2 | sort | tr '\n' ' ')"
check "the sinks are micfeed, mic2feed and speaker ($sinks)" test "$sinks" = "mic2feed micfeed speaker "
# Each source's name with what it monitors ("n/a" for a real source).
sources="$(pactl list sources | awk -F': ' '/^\tName: / { n = $2 } /^\tMonitor of Sink: / { print n "<" $2 }' |
  sort | tr '\n' ' ')"
check "mic and mic2 are real sources beside the three monitors ($sources)" test "$sources" = \
  "mic2<n/a mic2feed.monitor<mic2feed mic<n/a micfeed.monitor<micfeed speaker.monitor<speaker "
defaults="$(awk -F': ' '/^Default (Sink|Source):/ { printf "%s ", $2 }' <<<"$info")"
check "speaker and mic are the defaults ($defaults)" test "$defaults" = "speaker mic "

# feed SINK HZ — a tone into SINK for 20 s, in the background; FED is the player.
feed() {
  sox -q -n -t raw -r 8000 -e signed -b 16 -c 1 "$SCRATCH/$2.raw" synth 20 sine "$2" vol 0.3
  pacat --raw --format=s16le --rate=8000 --channels=1 --latency-msec=40 -d "$1" "$SCRATCH/$2.raw" \
    </dev/null &
  FED=$!
}
# heard WAV HZ — the recording is loud and its strongest frequency is HZ.
heard() {
  local freq rms
  freq="$(wav_frequency "$1" || echo none)"
  rms="$(wav_rms "$1")"
  echo "  $(basename "$1"): $freq Hz, RMS $rms"
  between "$freq" $(($2 - 10)) $(($2 + 10)) && between "$rms" 0.05 1
}

feed micfeed 600
feeders=("$FED")
feed mic2feed 1000
feeders+=("$FED")
wav_record mic 2 "$SCRATCH/mic.wav" &
mic_rec=$!
check "mic2 records" wav_record mic2 2 "$SCRATCH/mic2.wav"
check "mic records" wait "$mic_rec"
check "a tone into micfeed comes back from mic, at 600 Hz" heard "$SCRATCH/mic.wav" 600
check "a tone into mic2feed comes back from mic2, at 1000 Hz" heard "$SCRATCH/mic2.wav" 1000

# Tests make mic2 the default source; a client that records from the default then hears it.
default_source() { pactl info | awk -F': ' '/^Default Source:/ { print $2 }'; }
default_is() { [ "$(default_source)" = "$1" ]; }
SWITCHED=1
pactl set-default-source mic2
check "mic2 becomes the default source" poll 5 default_is mic2
check "the default source records" wav_record @DEFAULT_SOURCE@ 2 "$SCRATCH/default.wav"
check "the default source is then mic2, at 1000 Hz" heard "$SCRATCH/default.wav" 1000
pactl set-default-source mic
check "mic is the default source again" poll 5 default_is mic
kill "${feeders[@]}" 2>/dev/null || true
wait "${feeders[@]}" 2>/dev/null || true

# What the server grants a stream that asks for a short latency, as the client reports it, at
# 48 kHz mono 16-bit (96 bytes a millisecond). A server that holds its streams to larger
# blocks grants more (PipeWire's stock floor on a virtual machine: 21 ms, 2048 bytes).
# metric CLIENT MS NAME — NAME from the "Buffer metrics:" line of CLIENT (parec from mic or
# pacat to speaker) asking for MS ms; each ends after a tenth of a second of sound.
metric() {
  local log="$SCRATCH/$1-$2.log"
  if [ "$1" = parec ]; then
    timeout 10 parec -v --latency-msec="$2" "${FORMAT[@]}" -d mic 2>"$log" | head -c 9600 >/dev/null
  else
    head -c 9600 /dev/zero | timeout 10 pacat -v --latency-msec="$2" "${FORMAT[@]}" -d speaker \
      2>"$log"
  fi
  grep -m1 '^Buffer metrics:' "$log" | grep -o "$3=[0-9]*" | cut -d= -f2
}
FORMAT=(--rate=48000 --channels=1 --format=s16le)
#        client  ms  metric    at most (bytes)
while read -r client ms name most; do
  value="$(metric "$client" "$ms" "$name" || true)"
  check "$client asking for $ms ms gets $name <= $most bytes (${value:-none})" \
    between "${value:-0}" 1 "$most"
done <<'EOF'
parec    10  fragsize  1056
parec    5   fragsize  576
pacat    10  tlength   1056
EOF

if [ "$SERVER" = pipewire ]; then
  # While a 10 ms stream runs, the graph's cycle (the profiler's fourth column, in
  # microseconds: the quantum over the rate) is 10 ms or less; nobody asking, it is 21 ms.
  parec --latency-msec=10 "${FORMAT[@]}" -d mic >/dev/null 2>&1 &
  reader=$!
  # It leaves its plotting scripts in the working directory.
  (cd "$SCRATCH" && exec pw-profiler -o profile.log >/dev/null 2>&1) &
  profiler=$!
  profiled() { [ -f "$SCRATCH/profile.log" ] && [ "$(wc -l <"$SCRATCH/profile.log")" -ge 50 ]; }
  poll 10 profiled || true
  kill "$profiler" "$reader" 2>/dev/null || true
  wait "$profiler" "$reader" 2>/dev/null || true
  # The cycles near the end, once the reader's request has taken effect.
  cycle="$(tail -n 20 "$SCRATCH/profile.log" 2>/dev/null | awk '{ print $4 }' | sort -n | tail -n 1)"
  check "the graph runs in blocks of at most 10 ms for a 10 ms stream (${cycle:-no} us)" \
    between "${cycle:-0}" 1 10000
fi

report
