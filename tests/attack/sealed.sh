#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Attacks on a private call between two copies of the program: brno has called alba through its
# window, alba has answered by itself, both windows show the lock and the same four characters,
# a tone plays into each microphone and the sound crosses sealed. Then:
#
# 1. From brno's own address (another port on its host, which alba takes for its peer) an
#    attacker sends alba sealed datagrams of its own making: copies of what brno sent,
#    captured as they left (replayed), the same with one byte flipped (tampered), and random
#    bytes of a sealed block's size (injected). Each one is dropped and counted (alba's
#    "counts"), the attacker is sent nothing, the call goes on, and each speaker still plays
#    the other side's tone and nothing else.
# 2. A stranger (the third host) floods alba with invitations, half of them offering keys:
#    alba leaves every one unanswered and counts it, brno receives nothing from alba but
#    sound meanwhile (no control datagram, sealed or plain), the stranger gets nothing, and no
#    box opens.
# 3. brno hangs up and calls again, now with a man in the middle on alba's host (MITM, a
#    netfilter queue's reader that answers each side's key offer with a key of its own and
#    carries the sealed sound across, opened and sealed again): both windows show the lock, but
#    each shows the characters it shares with the man in the middle, and the two differ.
#
# Usage: sealed.sh PROGRAM MITM  — PROGRAM is the vorela binary, MITM tests/attack/sealed_mitm.
# Needs root; exits 77 (skipped) without it.
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=lib.sh
. "$HERE/lib.sh"
# The program as it starts: private calls on; its sound is counted sealed.
PHONE_OPTIONS=()
ATTACK_SOUND_BYTES=$PHONE_SEALED_GSM_BYTES
MITM="$(readlink -f "${2:?usage: sealed.sh PROGRAM MITM}")"
attack_start sealed "${1:?usage: sealed.sh PROGRAM MITM}"

LOCK=$'\U0001F512'
# Datagrams of each kind the attacker sends.
EACH=50
# The stranger's invitations: for SECONDS at RATE a second.
INVITE_SECONDS=4 INVITE_RATE=200
# The part of the callee's speaker's power near the caller's tone after the attack, at least:
# a tone alone, coded and played, brings about 0.95; garbage played as sound would bring it
# well down.
MIN_TONE_SHARE=0.8
CALLEE_ADDR="$(host_addr "$CALLEE")" CALLER_ADDR="$(host_addr "$CALLER")"

same_words() {
  local a b
  a="$(phone_words "$CALLEE")" b="$(phone_words "$CALLER")"
  if [ -z "$a" ] || [ "$a" != "$b" ]; then fail "$CALLEE shows \"$a\", $CALLER \"$b\""; fi
}
counts_of() { # NAME — "DROPPED UNANSWERED", from the window's counts
  phone_ask "$1" counts >/dev/null || return 1
  sed -n 's/^counts: dropped \([0-9]*\), unanswered invitations \([0-9]*\)$/\1 \2/p' \
    "$ATTACK_DIR/$1.out" | tail -n 1
}
dropped_of() { local c; c="$(counts_of "$1")" && echo "${c% *}"; }
unanswered_of() { local c; c="$(counts_of "$1")" && echo "${c#* }"; }
_reaches() { [ "$("$1" "$2")" -ge "$3" ]; } # WHAT NAME AT_LEAST
# wait_count WHAT NAME WANTED — until WHAT (dropped_of, unanswered_of) of NAME reaches WANTED,
# then it must be exactly that: no genuine datagram was refused meanwhile.
wait_count() {
  local got
  poll 30 _reaches "$1" "$2" "$3" || true
  got="$("$1" "$2")"
  [ "$got" = "$3" ] || fail "${1%_of} on $2 is $got, not $3"
}
# What brno received from alba that is not sound: control datagrams, plain or sealed, and
# anything else. Both counters from one reading of the rules: read one after the other, sound
# arriving in between would hide a datagram.
not_sound() {
  ip netns exec "$(host_ns "$CALLER")" iptables -w -L "FROM_${CALLEE^^}" -n -v -x |
    awk -v size="/* size $PHONE_SEALED_GSM_BYTES */" '
      index($0, "/* udp */") { udp = $1; found++ }
      index($0, size) { sound = $1; found++ }
      END { if (found != 2) exit 1; print udp - sound }'
}

need "both windows show the lock" same_words
echo "  the windows show $LOCK $(phone_words "$CALLEE")"
BOXES_BEFORE="$(phone_boxes "$CALLEE") $(phone_boxes "$CALLER")"

# --- 1. Replayed, tampered and injected sealed datagrams from the peer's address -------------
CAPTURED="$ATTACK_DIR/captured.hex"
need "$EACH sealed blocks captured as $CALLER sent them" \
  host_run "$CALLER" python3 "$HERE/sealed.py" capture "$CALLEE_ADDR" \
  "$PHONE_SEALED_GSM_BYTES" "$EACH" "$CAPTURED"
DROPPED="$(dropped_of "$CALLEE")"
echo "  $CALLEE had dropped $DROPPED datagrams before the attack"
for kind in replay tampered random; do
  out="$ATTACK_DIR/send-$kind.out"
  check "$CALLER's stray sender sends $EACH $kind datagrams" \
    host_run "$CALLER" python3 "$HERE/sealed.py" send "$CALLEE_ADDR" "$kind" "$CAPTURED" \
    >"$out"
  sent="$(awk '/^sent / { print $2 }' "$out")"
  back="$(awk '/^received / { print $2 }' "$out")"
  DROPPED=$((DROPPED + ${sent:-0}))
  check "$CALLEE dropped and counted all ${sent:-none} $kind datagrams" \
    wait_count dropped_of "$CALLEE" "$DROPPED"
  check "the stray sender was sent nothing back (got ${back:-none})" test "${back:-none}" = 0
done

SOUND_CALLEE="$(attack_received "$CALLEE" "$CALLER" "$PHONE_SEALED_GSM_BYTES")"
SOUND_CALLER="$(attack_received "$CALLER" "$CALLEE" "$PHONE_SEALED_GSM_BYTES")"
check "sealed sound still flows to $CALLEE" \
  attack_wait_more "$CALLEE" "$CALLER" "$PHONE_SEALED_GSM_BYTES" "$SOUND_CALLEE" 50
check "sealed sound still flows to $CALLER" \
  attack_wait_more "$CALLER" "$CALLEE" "$PHONE_SEALED_GSM_BYTES" "$SOUND_CALLER" 50
check "both speakers record after the forged datagrams" phone_listen 3 after "$CALLEE" "$CALLER"
hears after "$CALLEE" "$CALLER_HZ"
hears after "$CALLER" "$CALLEE_HZ"
SHARE="$(wav_band_share "$ATTACK_DIR/after-$CALLEE.wav" "$CALLER_HZ" || echo none)"
check "$CALLEE plays the tone and no noise (share $SHARE)" above "$SHARE" "$MIN_TONE_SHARE"
check "$CALLEE dropped nothing genuine meanwhile" test "$(dropped_of "$CALLEE")" = "$DROPPED"
check "both windows still show the same words" same_words

# --- 2. A stranger's invitations during the call ------------------------------------------------
NOT_SOUND="$(not_sound)"
UNANSWERED="$(unanswered_of "$CALLEE")"
INVITED="$ATTACK_DIR/invite.out"
check "the stranger invites $CALLEE $((INVITE_SECONDS * INVITE_RATE)) times" \
  host_run "$THIRD" python3 "$HERE/sealed.py" invite "$CALLEE_ADDR" "$INVITE_SECONDS" \
  "$INVITE_RATE" >"$INVITED"
sent="$(awk '/^sent / { print $2 }' "$INVITED")"
back="$(awk '/^received / { print $2 }' "$INVITED")"
check "$CALLEE left all ${sent:-none} invitations unanswered, and counted them" \
  wait_count unanswered_of "$CALLEE" $((UNANSWERED + ${sent:-0}))
# Whatever an invitation made alba send would have reached brno by now: alba has read them
# all (counted above), and brno's sound, sent after, has arrived.
SOUND_CALLER="$(attack_received "$CALLER" "$CALLEE" "$PHONE_SEALED_GSM_BYTES")"
check "sealed sound still flows to $CALLER" \
  attack_wait_more "$CALLER" "$CALLEE" "$PHONE_SEALED_GSM_BYTES" "$SOUND_CALLER" 25
for size in "$PHONE_CONTROL_BYTES" "$PHONE_SEALED_CONTROL_BYTES"; do
  echo "  $CALLER received $(attack_received "$CALLER" "$CALLEE" "$size") datagrams of" \
    "$size bytes from $CALLEE in all"
done
got=$(($(not_sound) - NOT_SOUND))
check "$CALLER received nothing but sound from $CALLEE during the flood ($got datagrams)" \
  test "$got" = 0
check "the stranger was sent nothing back (got ${back:-none})" test "${back:-none}" = 0
for name in "$CALLEE" "$CALLER"; do
  got="$(attack_received "$THIRD" "$name" ip)"
  check "the stranger got nothing from $name ($got packets)" test "$got" = 0
done
check "no box opened on either side" \
  test "$(phone_boxes "$CALLEE") $(phone_boxes "$CALLER")" = "$BOXES_BEFORE"
check "both windows still show the same words" same_words

# --- 3. A man in the middle -----------------------------------------------------------------------
MITM_OUT="$ATTACK_DIR/mitm.out"
_locked() { [ -n "$(phone_words "$CALLEE")" ] && [ -n "$(phone_words "$CALLER")" ]; }
mitm_word() { awk -v side="$1" '$1 == side { print $2 }' "$MITM_OUT" | tail -n 1; } # SIDE
mitm_carried() { awk '$1 == "carried" { n = $2 } END { print n + 0 }' "$MITM_OUT"; }
mitm_carried_at_least() { [ "$(mitm_carried)" -ge "$1" ]; }
close_both() { phone_ask "$CALLEE" close-boxes && phone_ask "$CALLER" close-boxes; }
mitm_up() {
  local ns
  ns="$(host_ns "$CALLEE")" || return 1
  host_start "$CALLEE" "$MITM_OUT" "$MITM" 0 "$CALLER_ADDR"
  poll_alive 30 "$HOSTS_LAST_PID" grep -qs '^ready' "$MITM_OUT" ||
    { fail "the man in the middle did not start: $(cat "$MITM_OUT")"; return 1; }
  ip netns exec "$ns" iptables -w -A INPUT -p udp -s "$CALLER_ADDR" --dport "$PHONE_VOICE_PORT" \
    -j NFQUEUE --queue-num 0 --queue-bypass &&
    ip netns exec "$ns" iptables -w -A OUTPUT -p udp -d "$CALLER_ADDR" \
      --dport "$PHONE_VOICE_PORT" -j NFQUEUE --queue-num 0 --queue-bypass
}
ended_both() {
  phone_wait_line "$CALLEE" "$PHONE_BOX_ENDED" 1 60 &&
    phone_wait_line "$CALLER" "$PHONE_BOX_ENDED" 1 60 &&
    close_both
}
different_words() {
  local a b
  a="$(phone_words "$CALLEE")" b="$(phone_words "$CALLER")"
  if [ -z "$a" ] || [ -z "$b" ] || [ "$a" = "$b" ]; then
    fail "$CALLEE shows \"$a\", $CALLER \"$b\""
  fi
}
shares_with_mitm() { # NAME SIDE
  local shown agreed
  shown="$(phone_words "$1")" agreed="$(mitm_word "$2")"
  if [ -z "$shown" ] || [ "$shown" != "$agreed" ]; then
    fail "$1 shows \"$shown\", the man in the middle agreed \"$agreed\" with it"
  fi
}

need "$CALLER hangs up: \"Connection ended.\" on both" phone_hang_up "$CALLER"
need "both see the call end and close the box" ended_both
need "a man in the middle on $CALLEE's host" mitm_up
need "$CALLER calls $CALLEE again and is answered" phone_place "$CALLER" "$CALLEE"
need "$CALLEE answers" phone_wait_answered "$CALLEE" "$CALLER"
need "$CALLEE's and $CALLER's boxes closed" close_both
need "both windows show the lock" poll 30 _locked
echo "  $CALLEE shows $LOCK $(phone_words "$CALLEE"), $CALLER $LOCK $(phone_words "$CALLER")"
check "the two windows show different characters" different_words
check "$CALLER's are the ones the man in the middle agreed with it" \
  shares_with_mitm "$CALLER" caller
check "$CALLEE's are the ones the man in the middle agreed with it" \
  shares_with_mitm "$CALLEE" callee
# Nothing else gives the man in the middle away: the sound crosses and plays.
check "the man in the middle carries the sound" poll 30 mitm_carried_at_least 200
check "both speakers record through the man in the middle" \
  phone_listen 3 middle "$CALLEE" "$CALLER"
hears middle "$CALLEE" "$CALLER_HZ"
hears middle "$CALLER" "$CALLEE_HZ"

attack_end
