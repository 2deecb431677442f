#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A whole call between two copies of the real program, measured: mouth-to-ear delay, CPU and
# memory over a long call, a datagram flood from a third host, and start-up time.
#
#   bench/call_bench.sh [--quick] [--duration SECONDS] [--program PATH] [--keep]
#                       [--no-encryption] [--no-echo-cancel]
#
#   --quick            a short run for trying the bench out (40 s call, 15 s windows, 10 s
#                      flood, 3 launches, 20 s read of each impaired link); its figures are
#                      rough
#   --duration S       length of the long call (default 300: CPU and memory "after five
#                      minutes" are taken over its last 30 s)
#   --program PATH     the vorela binary (default build/src/app/vorela)
#   --keep             keep the run's directory (recordings, logs) and say where it is
#   --no-encryption    both programs with --no-encryption: a plain call, to set beside a run
#                      without it (two copies otherwise seal their call; its sound datagrams are
#                      then 89 bytes, not 65, and both kinds are counted)
#   --no-echo-cancel   both programs with --no-echo-cancel: the call without the voice
#                      processing, to see what it costs in delay and CPU
#
# A telephone of the field beside it: when trx (an Opus sender and receiver in Debian,
# `trx-tx`/`trx-rx`, over ALSA's pulse plugin) is installed, it carries the same bursts from
# A's microphone to B's speaker over the same clean link and bus, with its own defaults (48 kHz
# stereo, 20 ms frames, 16 ms buffers, 16 ms jitter buffer), read the same way.
#
# Needs root (network namespaces, iptables), pulseaudio(-utils), sox, python3 with numpy
# (scripts/setup installs them) and the impaired link's delayer, build/bench/netdelay/netdelay
# (or $NETDELAY; scripts/lib/link.sh). Everything it starts runs for a bounded time, and
# everything is torn down when it ends, however it ends. Network traffic stays inside the test
# hosts' namespaces (192.0.2.0/24 on a bridge of their own).
#
# The set-up. Three test hosts of scripts/lib/hosts.sh: alba (A, the called side), brno (B,
# the caller, which types A's address into its window and clicks "Call" through --control)
# and cluj (the flooder). The two programs do not use their hosts' own sound servers but ONE
# private server for both, so that what goes into A's microphone and what comes out of B's
# speaker are recorded together, in one recording, on one clock:
#
#   bus: a null sink of six channels; each device of a host is one channel of it
#     aux0  A's speaker   a_spk  (remap sink, mono)            A plays here
#     aux1  B's speaker   b_spk  (remap sink, mono)            B plays here
#     aux2  A's mic feed  a_feed (remap sink, stereo: left)    a_mic = remap source over aux2
#     aux3  A's reference a_feed (right)                       what went into A's mic
#     aux4  B's mic feed  b_feed (stereo: left)                b_mic = remap source over aux4
#     aux5  B's reference b_feed (right)                       what went into B's mic
#
# The server's default devices are not on the bus; each program's streams are moved onto its
# own host's devices by process id as soon as they appear. The test signal, band-limited noise
# bursts of 100 ms every 500 ms (each burst a different noise), goes into a feed with the
# same samples on both channels, so the microphone's channel and the reference leave the one
# stream together. One recording of bus.monitor then holds, sample-aligned, what entered A's
# microphone (aux3) and what left B's speaker (aux1); each burst of the reference is
# cross-correlated with the speaker channel, and its lag is the one-way delay, mouth to ear,
# including every buffer on the way: capture in the sound server and the program, coding,
# the datagram, the playback queue and the sound server's playback buffer.
#
# The method is proved first on the same devices: a module-loopback from a_mic to b_spk with
# a latency of 100 ms must read as 100 ms, within 5 ms, or the bench stops.
#
# Delay is given as the median and 95th percentile over a window of 30 s after the call's
# first 10 s, with the default settings (GSM610, Auto_synchronise on), at the start and at the
# end of the long call, and for PCM8 (B started with --codec PCM8; A adopts it); beside it the
# floor that the format's buffering imposes: one capture buffer and what the speaker's server
# keeps for itself, read from the sources. CPU is utime+stime of /proc/PID/stat over an
# interval, as a share of one core; memory is Private_Clean+Private_Dirty of /proc/PID/smaps_rollup. The flood: cluj sends
# random datagrams of several sizes as fast as it can to both of A's ports for 30 s, while
# each side's microphone gets a tone (A 600 Hz, B 1000 Hz) and each speaker's dominant
# frequency is read per 5 s; datagrams are counted by iptables in A's namespace and by A's
# UDP counters (/proc/net/snmp: delivered to sockets, dropped for a full socket buffer).
# Start-up is launch to the "ready" line of --control (the window shown, the event loop
# running), timed inside host alba, median of several launches.
#
# Impaired links. Three calls more (GSM610, default settings), one through each link of
# scripts/lib/link.sh: clean (nothing in the way), wifi (one-way 5 +- 5 ms, 1 % loss) and
# internet (40 +- 15 ms, 2 % loss in bursts of 2). Each host's receiving side is impaired by a
# netdelay of its own, so each direction has its own jitter and losses. Both microphones get a
# continuous speech-like signal (bench/call_speech.py: noise with speech's spectrum, in
# syllables and phrases with pauses; A and B are different talkers) in place of the bursts,
# and the bus is recorded for 60 s (20 s with --quick) after the call's first 10 s. The
# recording is read by bench/call_speech.py (its header gives the details):
#   - delay: every 20 ms, a 40 ms window of talk of the reference is found in the far speaker
#     by normalised cross-correlation; median and p95 of these delays. "Above the link's own"
#     subtracts the median that the link's netdelay reports it held the datagrams of that
#     direction (the receiving host's netdelay; none on the clean link).
#   - steps: the tracked delays in order, each the median of itself and its two neighbours
#     (one misread window is no step), counted where one differs from the one before by more
#     than 2 ms; per minute of the span read. A fixed delay reads none, a slow drift none, a
#     change that lasts one.
#   - lost to gaps: the far speaker's 10 ms frames during talk of the reference (aligned by the
#     delay tracked nearest) that are near silent (below a tenth of the sent level at the
#     path's gain) or do not match what was sent (normalised correlation below 0.5 at the
#     delays tracked around the frame). The threshold was calibrated on this signal through
#     GSM 6.10 alone: 0.06-0.09 % of coded frames fall below it, so a path without losses
#     reads near 0 %; fill-in for a missing buffer, sound from elsewhere in the call and
#     silence all fall below it. The program's drop rule (Auto_synchronise) cannot be turned
#     off from outside, so even the clean link loses what it drops by design, once on sending
#     and once on playing; the figure printed beside the loss is that share plus the link's own
#     loss (datagrams netdelay dropped, of all it saw in the call).
# Both are proved first on the module-loopback of the method check, with the speech signal: a
# fixed 100 ms must read as 100 ms with no step and no loss. (A delay that changes is proved in
# tests/bench/call_speech_test.py, on coded recordings with pauses put in and sound taken out.)
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
QUICK=0
DURATION=""
PROGRAM="$ROOT/build/src/app/vorela"
KEEP=0
PHONE_OPTIONS_BENCH=()
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) QUICK=1 ;;
    --duration) DURATION="${2:?--duration needs seconds}"; shift ;;
    --duration=*) DURATION="${1#*=}" ;;
    --program) PROGRAM="${2:?--program needs a path}"; shift ;;
    --program=*) PROGRAM="${1#*=}" ;;
    --keep) KEEP=1 ;;
    --no-encryption | --no-echo-cancel) PHONE_OPTIONS_BENCH+=("$1") ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "call_bench: unknown argument '$1' (try --help)" >&2; exit 2 ;;
  esac
  shift
done

SETTLE=10    # seconds of the call left out before the delay is read
if [ "$QUICK" = 1 ]; then
  WINDOW=15 FLOOD=10 LAUNCHES=3 DURATION="${DURATION:-40}" LINK_READ=20
else
  WINDOW=30 FLOOD=30 LAUNCHES=7 DURATION="${DURATION:-300}" LINK_READ=60
fi
if ! [[ "$DURATION" =~ ^[0-9]+$ ]] || [ "$DURATION" -lt $((SETTLE + WINDOW)) ]; then
  echo "call_bench: --duration must be at least $((SETTLE + WINDOW)) s" >&2
  exit 2
fi

# shellcheck source=../scripts/lib/phone.sh
. "$ROOT/scripts/lib/phone.sh"
# shellcheck source=../scripts/lib/link.sh
. "$ROOT/scripts/lib/link.sh"
# The library's steps return with their reason (CHECK_ERROR); the bench stops at the first one.
die() { echo "call_bench: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || die "needs root (network namespaces and iptables); run it as root"
[ -x "$PROGRAM" ] || die "no program at $PROGRAM (build it, or give --program)"
PROGRAM="$(realpath "$PROGRAM")"
PY=""
for candidate in python3 /usr/bin/python3; do
  if "$candidate" -c 'import numpy' 2>/dev/null; then PY="$(command -v "$candidate")"; break; fi
done
[ -n "$PY" ] || die "needs python3 with numpy (scripts/setup installs python3-numpy)"
for tool in pactl pacat parec sox iptables; do
  command -v "$tool" >/dev/null || die "$tool is missing (run scripts/setup)"
done
SIGNAL="$ROOT/bench/call_signal.py"
SPEECH="$ROOT/bench/call_speech.py"
NETDELAY="${NETDELAY:-$ROOT/build/bench/netdelay/netdelay}"
[ -x "$NETDELAY" ] || die "no netdelay at $NETDELAY (build it, or set NETDELAY)"
export NETDELAY
CLK_TCK="$(getconf CLK_TCK)"

# --- The floor: what the buffering of each format holds back, from the sources -----------------
constant() { # FILE PATTERN -> the number assigned in the first line that matches
  local value
  value="$(grep -m1 -E "$2" "$ROOT/$1" | sed -E 's/.*= *([0-9]+)[^0-9]*$/\1/')"
  [[ "$value" =~ ^[0-9]+$ ]] || die "cannot read '$2' from $1"
  echo "$value"
}
PACKETS_PER_SECOND="$(constant src/telephone/belmora.cpp 'PacketsPerSecond = ')"
SINK_MS="$(constant src/platform/wave/pulse_driver.h 'PlaybackSinkMs = ')"
SLACK_MS="$(constant src/platform/wave/pulse_driver.h 'ServerSlackMs = ')"
GSM_BLOCK="$(constant src/voice/codec.h 'GsmBlockBytes = ')"
GSM_SAMPLES="$(constant src/voice/codec.h 'GsmSamplesPerBlock = ')"
GSM_BYTES_PER_SECOND="$(constant src/voice/codec.h 'GsmBytesPerSecond = ')"
# The drop rule: a buffer goes through unless its draw of 0..SyncDrawRange-1 is at most
# SyncDropLimit; drawn once when it is sent and once when it is played.
SYNC_DROP_LIMIT="$(constant src/telephone/belmora.cpp 'SyncDropLimit = ')"
SYNC_DRAW_RANGE="$(constant src/telephone/syncdraw.h 'SyncDrawRange = ')"
DROP_RULE_PCT="$(awk -v l="$SYNC_DROP_LIMIT" -v r="$SYNC_DRAW_RANGE" \
  'BEGIN { p = (l + 1) / r; printf "%.2f\n", (1 - (1 - p) ^ 2) * 100 }')"

# The capture buffer holds BYTES_PER_SECOND / PacketsPerSecond bytes; the device fills it with
# whole blocks only, and a buffer leaves once no further block fits.
buffer_ms() { # BYTES_PER_SECOND BLOCK_BYTES SAMPLES_PER_BLOCK RATE
  awk -v bps="$1" -v block="$2" -v spb="$3" -v rate="$4" -v pps="$PACKETS_PER_SECOND" \
    'BEGIN { size = int(bps / pps); n = int(size / block); printf "%d\n", n * spb * 1000 / rate }'
}
GSM_BUFFER_MS="$(buffer_ms "$GSM_BYTES_PER_SECOND" "$GSM_BLOCK" "$GSM_SAMPLES" 8000)"
PCM8_BUFFER_MS="$(buffer_ms 8000 1 1 8000)"
# The least a datagram's sound can take from microphone to speaker: its capture buffer, then
# the speaker's server, which keeps its sink's latency, a block of it and a slack; the voice
# processing and any jitter margin come on top.
floor_text() {
  echo "$(($1 + 2 * SINK_MS + SLACK_MS)) ms = $1 capture buffer + $((2 * SINK_MS + SLACK_MS))" \
    "the speaker's server (sink latency $SINK_MS, a block of it, slack $SLACK_MS), before" \
    "the voice processing and the jitter margin"
}

# --- Run directory, hosts, and the teardown ----------------------------------------------------
RUNTIME="$(mktemp -d /tmp/vorela-callbench.XXXXXX)"
STARTED=() # processes this script started outside the hosts
teardown() {
  local status=$? pid
  set +e
  for pid in "${STARTED[@]}"; do kill "$pid" 2>/dev/null; done
  hosts_down
  [ -x "$RUNTIME/bus/cleanup.d/pulse" ] && "$RUNTIME/bus/cleanup.d/pulse"
  if [ "$KEEP" = 1 ] || [ "$status" != 0 ]; then
    echo "call_bench: the run's files (logs, recordings) are in $RUNTIME" >&2
  else
    rm -rf "$RUNTIME"
  fi
  exit "$status"
}
trap teardown EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

say() { echo "$*" | tee -a "$RUNTIME/summary"; }
now() { date +%s.%N; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

echo "call_bench: $(date -u '+%Y-%m-%d %H:%M UTC'), load $(load), program $PROGRAM${PHONE_OPTIONS_BENCH[*]:+ (${PHONE_OPTIONS_BENCH[*]})}"
hosts_up "$RUNTIME" alba brno cluj >/dev/null

# --- The one sound server of the call ------------------------------------------------------------
bash "$ROOT/scripts/testenv/pulse.sh" "$RUNTIME/bus"
BUS_ENV="$RUNTIME/bus/env.d/pulse"
# The server's client variables as NAME=VALUE words for env: a client started in the
# background as `env "${BUS_VARS[@]}" CLIENT &` is itself $!, so it can be stopped by its id.
# shellcheck source=/dev/null # written by pulse.sh
mapfile -t BUS_VARS < <(. "$BUS_ENV" && for name in PULSE_SERVER PULSE_RUNTIME_PATH \
  PULSE_CLIENTCONFIG PULSE_COOKIE; do printf '%s=%s\n' "$name" "${!name}"; done)
bus() { env "${BUS_VARS[@]}" "$@"; }
AUX="aux0,aux1,aux2,aux3,aux4,aux5"
{
  bus pactl load-module module-null-sink sink_name=bus channels=6 channel_map="$AUX" \
    sink_properties=device.description=bus
  for speaker in a_spk:aux0 b_spk:aux1; do
    bus pactl load-module module-remap-sink sink_name="${speaker%:*}" master=bus channels=1 \
      channel_map=mono master_channel_map="${speaker#*:}" remix=no
  done
  for feed in a_feed:aux2,aux3 b_feed:aux4,aux5; do
    bus pactl load-module module-remap-sink sink_name="${feed%:*}" master=bus channels=2 \
      channel_map=front-left,front-right master_channel_map="${feed#*:}" remix=no
  done
  for mic in a_mic:aux2 b_mic:aux4; do
    bus pactl load-module module-remap-source source_name="${mic%:*}" master=bus.monitor \
      channels=1 channel_map=mono master_channel_map="${mic#*:}" remix=no
  done
} >/dev/null
# A short-latency reader keeps the null sink ticking in short blocks (see pulse.sh).
env "${BUS_VARS[@]}" parec --latency-msec=20 -d bus.monitor >/dev/null 2>&1 &
STARTED+=($!)

CH_A_SPK=0 CH_B_SPK=1 CH_A_REF=3 CH_B_REF=5
REC_RATE=8000

# record SECONDS FILE — records the whole bus (six channels) in the background; REC_PID.
record() {
  env "${BUS_VARS[@]}" parec --raw --format=s16le --rate=$REC_RATE --channels=6 \
    --channel-map="$AUX" --latency-msec=20 -d bus.monitor >"$2" 2>/dev/null &
  REC_PID=$!
  STARTED+=("$REC_PID")
  REC_SECONDS="$1"
}
# record_end — waits out the recording's length from its start, then stops it.
recorded() { [ "$(stat -c %s "$REC_FILE" 2>/dev/null || echo 0)" -ge "$1" ]; } # BYTES
record_end() {
  poll $((REC_SECONDS + 10)) recorded $((REC_SECONDS * REC_RATE * 12)) ||
    die "the recording of the bus stalled"
  kill "$REC_PID" 2>/dev/null || true
  wait "$REC_PID" 2>/dev/null || true
}
start_recording() { REC_FILE="$2"; record "$1" "$2"; }

# feed SINK FILE — plays a stereo 8 kHz file into a feed in the background; prints the pid.
feed() {
  env "${BUS_VARS[@]}" pacat --raw --format=s16le --rate=8000 --channels=2 --latency-msec=40 \
    -d "$1" "$2" >/dev/null 2>&1 &
  STARTED+=($!)
  FEED_PID=$!
}

# delay REC REF TARGET FROM TO — KEY=VALUE lines of the burst lags
delay() { "$PY" "$SIGNAL" delay "$1" 6 $REC_RATE "$2" "$3" "$4" "$5"; }
value() { sed -n "s/^$1=//p"; }

# --- The method, proved: a known delay must read as itself -------------------------------------
# through_loopback SIGNAL SECONDS REC — SIGNAL fed to A's microphone while a 100 ms
# module-loopback carries it to B's speaker, the bus recorded for SECONDS into REC.
through_loopback() {
  local module feed_pid
  module="$(bus pactl load-module module-loopback source=a_mic sink=b_spk latency_msec=100 \
    source_dont_move=true sink_dont_move=true)"
  feed a_feed "$1"
  feed_pid=$FEED_PID
  start_recording "$2" "$3"
  record_end
  kill "$feed_pid" 2>/dev/null || true
  bus pactl unload-module "$module"
}

"$PY" "$SIGNAL" bursts $((DURATION + 120)) "$RUNTIME/bursts.raw"
check_loopback() {
  local result median
  # The loopback settles on its latency within a second or two; the bursts after that count.
  through_loopback "$RUNTIME/bursts.raw" 14 "$RUNTIME/loopback.raw"
  result="$(delay "$RUNTIME/loopback.raw" $CH_A_REF $CH_B_SPK 4 13)"
  median="$(value median_ms <<<"$result")"
  say "method check: a 100 ms loopback reads ${median:-nothing} ms" \
    "(p95 $(value p95_ms <<<"$result"), $(value matched <<<"$result") of" \
    "$(value bursts <<<"$result") bursts)"
  awk -v m="${median:-0}" 'BEGIN { exit !(m >= 95 && m <= 105) }' ||
    die "the method does not read a known delay of 100 ms within 5 ms; no figures taken"
}
check_loopback

# speech REC REF TARGET FROM TO — KEY=VALUE lines of the speech reading of one direction
speech() { "$PY" "$SPEECH" read "$1" 6 $REC_RATE "$2" "$3" "$4" "$5"; }
TALK_SECONDS=$((SETTLE + LINK_READ + 60)) # room for the call to be set up before the read
"$PY" "$SPEECH" signal "$TALK_SECONDS" 1 "$RUNTIME/talker-a.raw"
"$PY" "$SPEECH" signal "$TALK_SECONDS" 2 "$RUNTIME/talker-b.raw"
# The speech reading, proved on the loopback: a fixed delay without steps or loss. The loopback
# reaches its latency by drifting towards it, over seconds on a busy machine; it is read once
# there.
check_loopback_speech() {
  local fixed rec="$RUNTIME/loopback-speech.raw" median steps lost
  through_loopback "$RUNTIME/talker-a.raw" 20 "$rec"
  fixed="$(speech "$rec" $CH_A_REF $CH_B_SPK 10 18)"
  median="$(value median_ms <<<"$fixed")" steps="$(value steps <<<"$fixed")"
  lost="$(value lost_pct <<<"$fixed")"
  say "method check: the same loopback with speech, tracked every 20 ms over 10..18 s:" \
    "median ${median:-nothing} ms (range $(value min_ms <<<"$fixed")..$(value max_ms <<<"$fixed")," \
    "$(value tracked <<<"$fixed") windows), ${steps:-no} steps, ${lost:-all} % of" \
    "$(value frames <<<"$fixed") frames of speech lost"
  awk -v m="${median:-0}" -v s="${steps:-1}" -v l="${lost:-100}" \
    'BEGIN { exit !(m >= 95 && m <= 105 && s == 0 && l <= 1) }' ||
    die "the speech reading does not read a fixed 100 ms as itself without steps or loss"
}
check_loopback_speech

# --- The programs -----------------------------------------------------------------------------
# Each runs with --control on its host (phone.sh), on the bus server; A is alba's, B is brno's.
phone_setup "$PROGRAM" "$RUNTIME/phones" || die "$CHECK_ERROR"
PHONE_ENV=("${BUS_VARS[@]}")
PHONE_OPTIONS=("${PHONE_OPTIONS_BENCH[@]}")
phone_start_on() { # VAR HOST ARGS... — the program on HOST; ${VAR}_PID its process
  local var="$1" host="$2"
  shift 2
  if ! phone_start "$host" "$@" || ! phone_ready "$host"; then die "$CHECK_ERROR"; fi
  printf -v "${var}_PID" '%s' "$(phone_pid "$host")"
}
phone_stop() { phone_quit "$1" || phone_kill "$1"; } # HOST

# streams KIND PID — the index and device of every stream of the process:
# KIND sink-inputs (device "Sink") or source-outputs (device "Source")
streams() {
  local field=Sink
  [ "$1" = source-outputs ] && field=Source
  bus pactl list "$1" | awk -v field="$field:" -v pid="\"$2\"" '
    /^(Sink Input|Source Output) #/ { sub(/.*#/, ""); id = $0 }
    $1 == field { device = $2 }
    /application\.process\.id = / && $3 == pid { print id, device }'
}
device_index() { # sinks|sources NAME
  bus pactl list short "$1" | awk -v name="$2" '$2 == name { print $1 }'
}
# route PID SPEAKER MIC — moves the program's playback and capture streams onto its devices;
# true once it has one of each and all are there.
route() {
  local pid="$1" spk mic ok=1 placed=0 id device
  spk="$(device_index sinks "$2")" mic="$(device_index sources "$3")"
  while read -r id device; do
    [ -n "$id" ] || continue
    placed=$((placed + 1))
    [ "$device" = "$spk" ] || { bus pactl move-sink-input "$id" "$2"; ok=0; }
  done < <(streams sink-inputs "$pid")
  while read -r id device; do
    [ -n "$id" ] || continue
    placed=$((placed + 2))
    [ "$device" = "$mic" ] || { bus pactl move-source-output "$id" "$3"; ok=0; }
  done < <(streams source-outputs "$pid")
  [ "$ok" = 1 ] && [ "$placed" = 3 ]
}
route_both() { route "$A_PID" a_spk a_mic && route "$B_PID" b_spk b_mic; }
wait_routed() { poll 15 route_both || die "the programs' sound streams did not appear"; }

# B calls A through its window; A answers by itself. Returns once both sides' sound is routed.
call() {
  if ! { phone_place brno alba && phone_wait_answered alba brno &&
    phone_ask alba close-boxes && phone_ask brno close-boxes; }; then
    die "$CHECK_ERROR"
  fi
  wait_routed
  CALL_START="$(now)"
}
# summaries HOST -> how many call summaries (--control's "call quality" lines) HOST's program
# has written to standard error
summaries() { grep -c 'call quality:' "$PHONE_DIR/$1.err" 2>/dev/null || true; }
# hang_up [LABEL] -> ends the call; with LABEL, says where the delay went during it, stage by
# stage, as each program sums it up itself at the call's end
hang_up() {
  local host quality
  local -A seen=()
  for host in alba brno; do seen[$host]="$(summaries "$host")"; done
  if phone_ask brno "click End Call"; then phone_wait_line alba "$PHONE_BOX_ENDED" 1 10 || true; fi
  [ -n "${1:-}" ] || return 0
  for host in alba brno; do
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      [ "$(summaries "$host")" -gt "${seen[$host]}" ] && break
      sleep 0.2
    done
    quality="$(grep 'call quality:' "$PHONE_DIR/$host.err" 2>/dev/null |
      tail -n +$((seen[$host] + 1)) | tail -1 || true)"
    say "  $1: budget as $host's program sums it up: ${quality#*call quality: }"
  done
}

ticks() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
private_kb() { awk '/^Private_(Clean|Dirty):/ { kb += $2 } END { print kb }' "/proc/$1/smaps_rollup"; }
# private_kinds PID -> private kB by kind of mapping: the main heap, anonymous mappings (other
# threads' malloc arenas, large allocations, thread stacks), files (code, fonts), the rest
private_kinds() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / { kind = "other"; if (NF < 6) kind = "anon"
         else if ($6 == "[heap]") kind = "heap"; else if ($6 ~ /^\//) kind = "file" }
       /^Private_(Clean|Dirty):/ { kb[kind] += $2 }
       END { printf "heap %d anon %d file %d other %d\n", kb["heap"], kb["anon"], kb["file"], kb["other"] }' \
    "/proc/$1/smaps"
}
# cpu_share TICKS0 TICKS1 TIME0 TIME1 -> per cent of one core
cpu_share() {
  awk -v t0="$1" -v t1="$2" -v s0="$3" -v s1="$4" -v hz="$CLK_TCK" \
    'BEGIN { printf "%.2f\n", (t1 - t0) / hz / (s1 - s0) * 100 }'
}
sleep_until() { # EPOCH — waits for that moment of the call (a measured interval, not a poll)
  local left
  left="$(awk -v t="$1" -v n="$(now)" 'BEGIN { d = t - n; printf "%.3f\n", (d > 0 ? d : 0) }')"
  sleep "$left"
}
at() { awk -v s="$CALL_START" -v d="$1" 'BEGIN { printf "%.3f\n", s + d }'; }

# Datagrams through the voice port, counted in each host's namespace by payload size.
for host in alba brno; do
  host_count_udp "$host" "$PHONE_VOICE_PORT" "$PHONE_GSM_BYTES" "$PHONE_PCM8_BYTES" \
    "$PHONE_CONTROL_BYTES" "$PHONE_SEALED_GSM_BYTES"
done
# Sound datagrams HOST sent, plain or sealed.
sound_out() {
  echo $(($(host_udp_count "$1" out "$PHONE_GSM_BYTES") +
    $(host_udp_count "$1" out "$PHONE_SEALED_GSM_BYTES")))
}
datagrams() { # -> "alba-out alba-in brno-out brno-in" of all sizes
  echo "$(host_udp_count alba out all) $(host_udp_count alba in all)" \
    "$(host_udp_count brno out all) $(host_udp_count brno in all)"
}

# thread_ns PID -> "NAME NS" per thread of the process: its time on a core so far, in
# nanoseconds (the scheduler's own account, exact where the tick counts of stat are 10 ms apart)
thread_ns() {
  local task name
  for task in /proc/"$1"/task/*; do
    name="$(tr ' ' _ <"$task/comm" 2>/dev/null)" || continue
    awk -v name="$name" '{ print name, $1 }' "$task/schedstat" 2>/dev/null
  done
}
# thread_shares BEFORE AFTER SECONDS -> "name share%" of the busiest threads, summed by name
thread_shares() {
  awk -v s="$3" 'FNR == NR { before[$1] += $2; next } { after[$1] += $2 }
    END { for (n in after) printf "%s %.3f\n", n, (after[n] - before[n]) / 1e9 / s * 100 }' \
    <(echo "$1") <(echo "$2") | sort -k2 -rn | head -4 | awk '{ printf "%s%s %s%%", sep, $1, $2; sep = ", " }'
}
# wakeups PID -> "NAME COUNT" per thread of the process: its voluntary context switches so far,
# each a sleep it woke from (being preempted is not a wake-up of its own)
wakeups() {
  local task
  for task in /proc/"$1"/task/*; do
    awk '/^Name:/ { name = $2; for (i = 3; i <= NF; i++) name = name "_" $i }
         /^voluntary_ctxt_switches:/ { print name, $2 }' "$task/status" 2>/dev/null
  done
}
# wakeup_rates BEFORE AFTER SECONDS -> "total N/s (name n/s, ...)", threads summed by name
wakeup_rates() {
  awk -v s="$3" 'FNR == NR { before[$1] += $2; next } { after[$1] += $2 }
    END { for (n in after) { r = (after[n] - before[n]) / s; total += r; if (r >= 0.05) printf "%s %.1f\n", n, r }
          printf "~total %.1f\n", total }' <(echo "$1") <(echo "$2") |
    sort -k2 -rn | awk '$1 == "~total" { t = $2; next } { list = list sep $1 " " $2; sep = ", " }
      END { printf "total %s a second (%s)", t, list }'
}
per_second() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.1f", n / s }'; }

# measure_window LABEL FROM [RECORD_FROM] -> the delay both ways over [FROM, FROM+WINDOW] s of
# the call, and the CPU of both programs over that span; the recording starts at RECORD_FROM
# (default FROM), and when it starts earlier the delay before FROM is shown second by second.
measure_window() {
  local label="$1" from="$2" record_from="${3:-$2}" rec="$RUNTIME/$1.raw" lead ab ba
  local a0 b0 a1 b1 t0 t1 d0 d1 at0 bt0 at1 bt1 as0 bs0 as1 bs1 span
  sleep_until "$(at "$record_from")"
  lead=$((from - record_from))
  start_recording $((lead + WINDOW + 2)) "$rec"
  sleep_until "$(at "$from")"
  a0="$(ticks "$A_PID")" b0="$(ticks "$B_PID")" t0="$(now)" d0="$(datagrams)"
  at0="$(thread_ns "$A_PID")" bt0="$(thread_ns "$B_PID")"
  as0="$(wakeups "$A_PID")" bs0="$(wakeups "$B_PID")"
  WINDOW_MEM_A="$(private_kb "$A_PID")" WINDOW_MEM_B="$(private_kb "$B_PID")"
  WINDOW_KINDS_A="$(private_kinds "$A_PID")" WINDOW_KINDS_B="$(private_kinds "$B_PID")"
  sleep_until "$(at $((from + WINDOW)))"
  a1="$(ticks "$A_PID")" b1="$(ticks "$B_PID")" t1="$(now)" d1="$(datagrams)"
  at1="$(thread_ns "$A_PID")" bt1="$(thread_ns "$B_PID")"
  as1="$(wakeups "$A_PID")" bs1="$(wakeups "$B_PID")"
  span="$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')"
  record_end
  route_both || say "  warning: a sound stream had left its device during '$label'"
  # The last two seconds of the recording are search room for the window's last bursts.
  ab="$(delay "$rec" $CH_A_REF $CH_B_SPK "$lead" $((lead + WINDOW)))"
  ba="$(delay "$rec" $CH_B_REF $CH_A_SPK "$lead" $((lead + WINDOW)))"
  CPU_A="$(cpu_share "$a0" "$a1" "$t0" "$t1")" CPU_B="$(cpu_share "$b0" "$b1" "$t0" "$t1")"
  if [ "$lead" -gt 0 ]; then
    say "  $label: delay A mic -> B speaker from the call's start, median per second:" \
      "$("$PY" "$SIGNAL" series "$rec" 6 $REC_RATE $CH_A_REF $CH_B_SPK 0 "$lead" 1 | value series)"
  fi
  say "  $label: delay A mic -> B speaker, $from..$((from + WINDOW)) s: median" \
    "$(value median_ms <<<"$ab") ms, p95 $(value p95_ms <<<"$ab") ms," \
    "range $(value min_ms <<<"$ab")..$(value max_ms <<<"$ab") ($(value matched <<<"$ab") of" \
    "$(value bursts <<<"$ab") bursts)"
  say "  $label: delay B mic -> A speaker, $from..$((from + WINDOW)) s: median" \
    "$(value median_ms <<<"$ba") ms, p95 $(value p95_ms <<<"$ba") ms ($(value matched <<<"$ba") of" \
    "$(value bursts <<<"$ba") bursts)"
  say "  $label: CPU A $CPU_A %, B $CPU_B % of one core over $span s; load $(load)"
  say "  $label: busiest threads of A: $(thread_shares "$at0" "$at1" "$span")"
  say "  $label: wake-ups of A (voluntary context switches):" \
    "$(wakeup_rates "$as0" "$as1" "$span")"
  say "  $label: busiest threads of B: $(thread_shares "$bt0" "$bt1" "$span")"
  say "  $label: wake-ups of B (voluntary context switches):" \
    "$(wakeup_rates "$bs0" "$bs1" "$span")"
  read -r -a c0 <<<"$d0"
  read -r -a c1 <<<"$d1"
  say "  $label: datagrams per second A->B $(per_second $((c1[0] - c0[0])) "$span") sent," \
    "$(per_second $((c1[3] - c0[3])) "$span") received; B->A" \
    "$(per_second $((c1[2] - c0[2])) "$span") sent, $(per_second $((c1[1] - c0[1])) "$span") received"
}

# --- Start-up ----------------------------------------------------------------------------------
cat >"$RUNTIME/launch.py" <<'EOF'
import subprocess, sys, time
program, runs = sys.argv[1], int(sys.argv[2])
for _ in range(runs):
    start = time.monotonic()
    p = subprocess.Popen([program, "--control"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    ready = None
    for line in p.stdout:
        if line.strip() == b"ready":
            ready = time.monotonic()
            break
    p.stdin.write(b"quit\n")
    p.stdin.flush()
    p.communicate(timeout=20)
    print("%.1f" % ((ready - start) * 1000) if ready else "none", flush=True)
EOF
startup() {
  local times
  times="$(host_run alba timeout 120 "$PY" "$RUNTIME/launch.py" "$PROGRAM" "$LAUNCHES")" ||
    die "the start-up launches failed: $times"
  say "start-up to 'ready': median $(tr ' ' '\n' <<<"$times" | sort -n |
    awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }') ms" \
    "over $LAUNCHES launches (${times//$'\n'/ } ms); load $(load)"
}
startup

# --- The long call with the default settings -----------------------------------------------------
say "GSM610 call (default settings), $DURATION s; floor $(floor_text "$GSM_BUFFER_MS")"
feed a_feed "$RUNTIME/bursts.raw"
FEED_A=$FEED_PID
feed b_feed "$RUNTIME/bursts.raw"
FEED_B=$FEED_PID
phone_start_on A alba
phone_start_on B brno
call
MEM_SERIES="0s:$(private_kb "$A_PID")/$(private_kb "$B_PID")"
measure_window start "$SETTLE" 0
MEM_A0="$WINDOW_MEM_A" MEM_B0="$WINDOW_MEM_B"
KINDS_A0="$WINDOW_KINDS_A" KINDS_B0="$WINDOW_KINDS_B"
MEM_SERIES+=" ${SETTLE}s:$MEM_A0/$MEM_B0"
for ((t = SETTLE + WINDOW + 30; t < DURATION - WINDOW; t += 30)); do
  sleep_until "$(at "$t")"
  MEM_SERIES+=" ${t}s:$(private_kb "$A_PID")/$(private_kb "$B_PID")"
done
measure_window end $((DURATION - WINDOW))
MEM_A1="$(private_kb "$A_PID")" MEM_B1="$(private_kb "$B_PID")"
MEM_SERIES+=" ${DURATION}s:$MEM_A1/$MEM_B1"
say "  private memory A/B in kB over the call: $MEM_SERIES"
say "  private memory growth from ${SETTLE} s to $DURATION s: A $((MEM_A1 - MEM_A0)) kB," \
  "B $((MEM_B1 - MEM_B0)) kB"
say "  private memory of A by kind, kB: $KINDS_A0 at ${SETTLE} s; $(private_kinds "$A_PID") at $DURATION s"
say "  private memory of B by kind, kB: $KINDS_B0 at ${SETTLE} s; $(private_kinds "$B_PID") at $DURATION s"

# --- The flood, on the same call ------------------------------------------------------------------
kill "$FEED_A" "$FEED_B" 2>/dev/null || true
for hz in 600 1000; do
  sox -q -n -t raw -r 8000 -e signed -b 16 -c 2 "$RUNTIME/tone$hz.raw" \
    synth $((FLOOD + 30)) sine "$hz" vol 0.3
done
feed a_feed "$RUNTIME/tone600.raw"
TONE_A=$FEED_PID
feed b_feed "$RUNTIME/tone1000.raw"
TONE_B=$FEED_PID
# tones CHANNEL REC FROM TO -> the windows' "Hz/RMS" and whether every one is at HZ
tones() { "$PY" "$SIGNAL" tones "$2" 6 $REC_RATE "$1" "$3" "$4" 5 | value windows; }
tones_pass() { # HZ "Hz/RMS ..." -> how many windows hold HZ (within 2 %) loud enough
  awk -v hz="$1" -v list="$2" 'BEGIN { n = split(list, w, " "); for (i = 1; i <= n; i++) {
    split(w[i], p, "/"); if (p[1] > hz * 0.98 && p[1] < hz * 1.02 && p[2] > 0.01) ok++ }
    printf "%d of %d\n", ok, n }'
}
sleep 3 # the tones pass the playback queue
start_recording 5 "$RUNTIME/before-flood.raw"
record_end
say "flood: before it, B's speaker $(tones_pass 600 "$(tones $CH_B_SPK "$RUNTIME/before-flood.raw" 0 5)")" \
  "windows at 600 Hz, A's speaker $(tones_pass 1000 "$(tones $CH_A_SPK "$RUNTIME/before-flood.raw" 0 5)")" \
  "at 1000 Hz"

cat >"$RUNTIME/flood.py" <<'EOF'
import os, socket, sys, time
host, seconds = sys.argv[1], float(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
payloads = [os.urandom(n) for n in (1, 40, 65, 150, 400, 1400)]
targets = [(host, 8000), (host, 8001)]
sent = 0
end = time.monotonic() + seconds
while time.monotonic() < end:
    for p in payloads:
        for t in targets:
            try:
                s.sendto(p, t)
                sent += 1
            except OSError:
                pass
print(sent)
EOF
ALBA_NS="$(host_ns alba)"
for port in "$PHONE_VOICE_PORT" "$PHONE_PING_PORT"; do
  ip netns exec "$ALBA_NS" iptables -w -I INPUT -p udp -s "$HOST_CLUJ_ADDR" --dport $port \
    -m comment --comment "flood $port"
done
flood_count() { # -> datagrams from the flooder counted at A's namespace
  ip netns exec "$ALBA_NS" iptables -w -L INPUT -n -v -x |
    awk '/\/\* flood [0-9]+ \*\// { n += $1 } END { print n + 0 }'
}
udp_counters() { # -> "InDatagrams RcvbufErrors" of A's namespace
  # shellcheck disable=SC2016 # an awk program
  ip netns exec "$ALBA_NS" awk '/^Udp:/ { if (!h) { for (i = 1; i <= NF; i++) k[$i] = i; h = 1 }
    else print $k["InDatagrams"], $k["RcvbufErrors"] }' /proc/net/snmp
}
MEM_F0="$(private_kb "$A_PID")"
read -r IN0 DROP0 <<<"$(udp_counters)"
F0="$(flood_count)" A0="$(ticks "$A_PID")" B0="$(ticks "$B_PID")" T0="$(now)"
start_recording "$FLOOD" "$RUNTIME/flood.raw"
host_run cluj timeout $((FLOOD + 10)) "$PY" "$RUNTIME/flood.py" "$HOST_ALBA_ADDR" "$FLOOD" \
  >"$RUNTIME/flood.out" 2>&1 &
FLOODER=$!
MEM_FMAX="$MEM_F0"
while kill -0 "$FLOODER" 2>/dev/null; do
  m="$(private_kb "$A_PID")"
  [ "$m" -gt "$MEM_FMAX" ] && MEM_FMAX="$m"
  sleep 1
done
wait "$FLOODER" || true
A1="$(ticks "$A_PID")" B1="$(ticks "$B_PID")" T1="$(now)" F1="$(flood_count)"
read -r IN1 DROP1 <<<"$(udp_counters)"
record_end
MEM_F1="$(private_kb "$A_PID")"
SPAN="$(awk -v a="$T0" -v b="$T1" 'BEGIN { printf "%.1f", b - a }')"
say "flood: cluj sent $(tail -1 "$RUNTIME/flood.out") datagrams in $FLOOD s to A's ports 8000" \
  "and 8001; at A's namespace $(per_second $((F1 - F0)) "$SPAN")/s arrived, $(per_second $((IN1 - IN0)) "$SPAN")/s" \
  "were delivered to A's sockets, $(per_second $((DROP1 - DROP0)) "$SPAN")/s dropped for full socket buffers"
FLOOD_CPU="$(cpu_share "$A0" "$A1" "$T0" "$T1")"
say "flood: A's CPU $FLOOD_CPU % of one core over $SPAN s, $(awk -v c="$FLOOD_CPU" \
  -v n=$((IN1 - IN0)) -v s="$SPAN" 'BEGIN { printf "%.1f", c / 100 * s / n * 1e6 }') us per" \
  "datagram delivered (B $(cpu_share "$B0" "$B1" "$T0" "$T1") %); load $(load)"
say "flood: A's private memory $MEM_F0 kB before, at most $MEM_FMAX kB during, $MEM_F1 kB after:" \
  "growth $((MEM_FMAX - MEM_F0)) kB at most"
say "flood: B's speaker (A's 600 Hz tone) per 5 s: $(tones $CH_B_SPK "$RUNTIME/flood.raw" 0 "$FLOOD")" \
  "-> $(tones_pass 600 "$(tones $CH_B_SPK "$RUNTIME/flood.raw" 0 "$FLOOD")") windows pass"
say "flood: A's speaker (B's 1000 Hz tone) per 5 s: $(tones $CH_A_SPK "$RUNTIME/flood.raw" 0 "$FLOOD")" \
  "-> $(tones_pass 1000 "$(tones $CH_A_SPK "$RUNTIME/flood.raw" 0 "$FLOOD")") windows pass"
kill "$TONE_A" "$TONE_B" 2>/dev/null || true
hang_up gsm
phone_stop alba
phone_stop brno

# --- PCM8 -------------------------------------------------------------------------------------
say "PCM8 call (B started with --codec PCM8); floor $(floor_text "$PCM8_BUFFER_MS")"
feed a_feed "$RUNTIME/bursts.raw"
feed b_feed "$RUNTIME/bursts.raw"
phone_start_on A alba
phone_start_on B brno --codec PCM8
call
measure_window pcm8 "$SETTLE" 0
say "  pcm8: datagrams of $PHONE_PCM8_BYTES bytes received by B so far:" \
  "$(host_udp_count brno in "$PHONE_PCM8_BYTES")"
hang_up pcm8
phone_stop alba
phone_stop brno

# --- trx on the same bus and link ---------------------------------------------------------------
TRX_PORT=1350
trx_gone() { ! pgrep -x trx-tx >/dev/null && ! pgrep -x trx-rx >/dev/null; }
trx_read() {
  local rec="$RUNTIME/trx.raw" feed_pid rx_pid tx_pid reading
  if ! command -v trx-tx >/dev/null || ! command -v trx-rx >/dev/null; then
    say "trx: not installed (scripts/setup installs it): not measured"
    return 0
  fi
  feed a_feed "$RUNTIME/bursts.raw"
  feed_pid=$FEED_PID
  host_start brno "$RUNTIME/trx-rx.log" env "${BUS_VARS[@]}" PULSE_SINK=b_spk \
    trx-rx -d pulse -h "$(host_addr brno)" -p "$TRX_PORT"
  rx_pid=$HOSTS_LAST_PID
  host_start alba "$RUNTIME/trx-tx.log" env "${BUS_VARS[@]}" PULSE_SOURCE=a_mic \
    trx-tx -d pulse -h "$(host_addr brno)" -p "$TRX_PORT"
  tx_pid=$HOSTS_LAST_PID
  sleep "$SETTLE"
  start_recording $((WINDOW + 2)) "$rec"
  record_end
  # host_start's process is the subshell that started trx on the host: stop trx itself too,
  # or it goes on playing into B's speaker under the calls that follow.
  pkill -P "$tx_pid" 2>/dev/null || true
  pkill -P "$rx_pid" 2>/dev/null || true
  kill "$tx_pid" "$rx_pid" "$feed_pid" 2>/dev/null || true
  wait "$tx_pid" "$rx_pid" 2>/dev/null || true
  if ! poll 5 trx_gone; then die "trx did not stop"; fi
  reading="$(delay "$rec" $CH_A_REF $CH_B_SPK 0 "$WINDOW")"
  if [ -z "$(value median_ms <<<"$reading")" ]; then
    say "trx: none of the bursts was found at B's speaker (logs: $RUNTIME/trx-*.log)"
    return 0
  fi
  say "trx: delay A mic -> B speaker, clean link, over $WINDOW s after $SETTLE s: median" \
    "$(value median_ms <<<"$reading") ms, p95 $(value p95_ms <<<"$reading") ms," \
    "range $(value min_ms <<<"$reading")..$(value max_ms <<<"$reading")" \
    "($(value matched <<<"$reading") of $(value bursts <<<"$reading") bursts)"
}
trx_read

# --- Impaired links -----------------------------------------------------------------------------
say "impaired links: GSM610 calls (default settings), speech-like talkers both ways, each" \
  "host's receiving side through a netdelay of its own; read over $SETTLE..$((SETTLE + LINK_READ)) s" \
  "of each call; the drop rule takes $DROP_RULE_PCT % by design (draws 0..$SYNC_DROP_LIMIT of" \
  "$SYNC_DRAW_RANGE, on sending and on playing)"
# link_direction PROFILE LABEL READING RECEIVER — the figures of one direction; RECEIVER is the
# host whose netdelay impaired it.
link_direction() {
  local profile="$1" label="$2" reading="$3" receiver="$4" own="" passed=0 dropped=0
  local median own_median=0 own_text="none (nothing in the way)" loss_text="no delayer"
  median="$(value median_ms <<<"$reading")"
  if [ -z "$median" ]; then
    say "  $profile: $label: none of the talk was found at the far speaker"
    return 0
  fi
  if [ "$profile" != clean ]; then
    own="$(link_held "$receiver" 2>/dev/null)" || own=""
    own_median="$(awk '{ print $2 }' <<<"$own")"
    own_text="median ${own_median:-?} ms, p95 $(awk '{ print $4 }' <<<"$own") ms"
    read -r _ passed _ dropped _ <<<"$(link_counters "$receiver" 2>/dev/null || echo "passed 0 dropped 0")"
    loss_text="the link dropped $dropped of $((passed + dropped)) datagrams"
  fi
  local loss budget
  loss="$(awk -v p="$passed" -v d="$dropped" 'BEGIN { printf "%.2f", (p + d) ? 100 * d / (p + d) : 0 }')"
  budget="$(awk -v l="$loss" -v r="$DROP_RULE_PCT" 'BEGIN { printf "%.2f", l + r }')"
  say "  $profile: $label: delay median $median ms, p95 $(value p95_ms <<<"$reading") ms, range" \
    "$(value min_ms <<<"$reading")..$(value max_ms <<<"$reading") ms ($(value tracked <<<"$reading")" \
    "windows); the link's own $own_text; $(awk -v m="$median" -v o="${own_median:-0}" \
      'BEGIN { printf "%.1f", m - o }') ms above it"
  # The sizes of the first steps: on a busy machine there can be hundreds.
  say "  $profile: $label: $(value steps <<<"$reading") steps of more than 2 ms," \
    "$(value steps_per_min <<<"$reading") per minute ($(value step_sizes_ms <<<"$reading" |
      awk -F, '{ for (i = 1; i <= NF && i <= 24; i++) printf "%s%s", (i > 1 ? "," : ""), $i
                 if (NF > 24) printf ",... %d more", NF - 24 }') ms)"
  say "  $profile: $label: speech lost to gaps $(value lost_pct <<<"$reading") % of" \
    "$(value frames <<<"$reading") frames (near silent $(value silent_pct <<<"$reading") %, not" \
    "matching $(value unmatched_pct <<<"$reading") %); sent talk unheard" \
    "$(value unheard_pct <<<"$reading") %; $loss_text ($loss %); link's loss + drop rule $budget %"
}
# link_call PROFILE — a call through that link both ways, read over LINK_READ seconds
link_call() {
  local profile="$1" rec="$RUNTIME/link-$1.raw" feed_a feed_b ab ba from_a from_b
  feed a_feed "$RUNTIME/talker-a.raw"
  feed_a=$FEED_PID
  feed b_feed "$RUNTIME/talker-b.raw"
  feed_b=$FEED_PID
  phone_start_on A alba
  phone_start_on B brno
  # The link is impaired once the call stands: a lost invitation would end the bench, not
  # measure the call. The read starts SETTLE s later.
  call
  link_profile alba "$profile" 1 || die "cannot impair alba's link ($profile)"
  link_profile brno "$profile" 2 || die "cannot impair brno's link ($profile)"
  # Counted where they leave: what netdelay accepts skips the rest of the receiver's rules.
  from_a="$(sound_out alba)"
  from_b="$(sound_out brno)"
  sleep_until "$(at "$SETTLE")"
  start_recording $((LINK_READ + 2)) "$rec"
  record_end
  route_both || say "  warning: a sound stream had left its device during the $profile call"
  say "link $profile: sound datagrams sent from the link's start on: A" \
    "$(($(sound_out alba) - from_a)), B" \
    "$(($(sound_out brno) - from_b)); load $(load)"
  hang_up "$profile"
  phone_stop alba
  phone_stop brno
  kill "$feed_a" "$feed_b" 2>/dev/null || true
  link_clear alba
  link_clear brno
  # The last two seconds of the recording are search room for the read's last windows.
  ab="$(speech "$rec" $CH_A_REF $CH_B_SPK 0 "$LINK_READ")"
  ba="$(speech "$rec" $CH_B_REF $CH_A_SPK 0 "$LINK_READ")"
  link_direction "$profile" "A mic -> B speaker" "$ab" brno
  link_direction "$profile" "B mic -> A speaker" "$ba" alba
}
for profile in clean wifi internet; do link_call "$profile"; done
echo "call_bench: done, load $(load)"
