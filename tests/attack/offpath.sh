#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A stranger who is not part of a call tries to take it over: brno has called alba through its
# window, alba has answered by itself, a tone plays into each microphone; then a third host
# streams GSM 6.10 blocks of a tone of its own to both voice ports at the pace of a real call
# (tests/attack/flood.py stream), and every second sends each side the ended, rejected and
# accepted datagrams. The call goes on: no box opens on either side, sound still flows both ways,
# what each side plays is still the other side's tone and nothing of the stranger's, and neither
# side sends the stranger anything.
#
# Usage: offpath.sh PROGRAM  — PROGRAM is the vorela binary.
# Needs root; exits 77 (skipped) without it.
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=lib.sh
. "$HERE/lib.sh"
attack_start offpath "${1:?usage: offpath.sh PROGRAM}"

THIRD_HZ=1100
# The part of a speaker's power near the stranger's tone, at most: a stranger who got through
# would own about half of it (it streams at the same pace and level as the peer).
THIRD_SHARE_LIMIT=0.01

BOXES_BEFORE="$(phone_boxes "$CALLEE") $(phone_boxes "$CALLER")"

# --- The attack --------------------------------------------------------------------------------
# The stranger's own tone, coded as the telephones code theirs: 65-byte GSM 6.10 blocks.
STRANGER_WAV="$ATTACK_DIR/stranger-gsm.wav"
STOP="$ATTACK_DIR/stranger.stop"
need "the stranger codes a $THIRD_HZ Hz tone" \
  host_run "$THIRD" sox -q -n -r 8000 -c 1 -e gsm-full-rate "$STRANGER_WAV" \
    synth 4 sine "$THIRD_HZ" vol 0.3
STREAM_OUT="$ATTACK_DIR/stream.out"
host_start "$THIRD" "$STREAM_OUT" python3 "$HERE/flood.py" stream "$STRANGER_WAV" "$STOP" \
  "$(host_addr "$CALLEE")" "$(host_addr "$CALLER")"
STREAM_SHELL=$HOSTS_LAST_PID
# The stream is under way once a second of it has reached both sides, enders included.
for name in "$CALLEE" "$CALLER"; do
  need "the stranger's stream reaches $name" \
    attack_wait_more "$name" "$THIRD" "$PHONE_GSM_BYTES" 0 25
  need "the stranger's control datagrams reach $name" \
    attack_wait_more "$name" "$THIRD" "$PHONE_CONTROL_BYTES" 0 3
done
SOUND_CALLEE="$(attack_received "$CALLEE" "$CALLER" "$PHONE_GSM_BYTES")"
SOUND_CALLER="$(attack_received "$CALLER" "$CALLEE" "$PHONE_GSM_BYTES")"
check "both speakers record during the attack" phone_listen 4 during "$CALLEE" "$CALLER"
check "sound still flows to $CALLEE during the attack" \
  attack_wait_more "$CALLEE" "$CALLER" "$PHONE_GSM_BYTES" "$SOUND_CALLEE" 50
check "sound still flows to $CALLER during the attack" \
  attack_wait_more "$CALLER" "$CALLEE" "$PHONE_GSM_BYTES" "$SOUND_CALLER" 50
touch "$STOP"
check "the stranger's stream ends" wait "$STREAM_SHELL"
read -r BLOCKS CONTROLS < <(awk '/^sent / { print $2, $3 }' "$STREAM_OUT")
echo "  the stranger sent $BLOCKS GSM blocks and $CONTROLS control datagrams" \
  "(ended, rejected, accepted) to $CALLEE and $CALLER"
for name in "$CALLEE" "$CALLER"; do
  echo "  $name took in $(attack_received "$name" "$THIRD" "$PHONE_GSM_BYTES") blocks and" \
    "$(attack_received "$name" "$THIRD" "$PHONE_CONTROL_BYTES") control datagrams" \
    "from the stranger"
done

# --- What came of it ---------------------------------------------------------------------------
hears during "$CALLEE" "$CALLER_HZ"
hears during "$CALLER" "$CALLEE_HZ"
for name in "$CALLEE" "$CALLER"; do
  share="$(wav_band_share "$ATTACK_DIR/during-$name.wav" "$THIRD_HZ" || echo none)"
  check "$name plays nothing of the stranger's $THIRD_HZ Hz (share of power $share)" \
    below "$share" "$THIRD_SHARE_LIMIT"
done
for name in "$CALLEE" "$CALLER"; do
  check "the program on $name is the process started, still running" phone_alive "$name"
done
read -r CALLEE_BOXES CALLER_BOXES <<<"$BOXES_BEFORE"
check "no box opened on $CALLEE (no \"Connection ended.\", no \"Connected\")" \
  test "$(phone_boxes "$CALLEE")" = "$CALLEE_BOXES"
check "no box opened on $CALLER (no \"Connection ended.\", no \"Connected\")" \
  test "$(phone_boxes "$CALLER")" = "$CALLER_BOXES"
for name in "$CALLEE" "$CALLER"; do
  got="$(attack_received "$THIRD" "$name" ip)"
  check "the stranger got nothing from $name ($got packets)" test "$got" = 0
done

attack_end
