# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash
# ATTACK_* are results for the caller.
# shellcheck disable=SC2034
# A call between two copies of the real program on test hosts, and a third host that sends them
# whatever it likes. The programs are driven through scripts/lib/phone.sh (which this file
# sources, with check.sh and hosts.sh). Source this file (bash), then:
#
#   attack_start TEST PROGRAM                  skipped (77) unless root; the hosts torn down
#                                              however the script ends; then a call running,
#                                              each step a check the rest needs: the three hosts
#                                              (CALLEE, CALLER, THIRD), the program ready on the
#                                              first two, every host counting what it receives
#                                              from each other one, a tone into each microphone
#                                              (CALLEE_HZ, CALLER_HZ), the call placed and
#                                              answered, both sides' boxes closed, two seconds of
#                                              sound (of ATTACK_SOUND_BYTES) each way, and each
#                                              speaker heard at the
#                                              other side's tone (TAG "before")
#   attack_count_from NAME FROM                from now on, count what NAME receives from FROM
#   attack_received NAME FROM ip|udp|SIZE      packets counted so far (SIZE: UDP payload bytes)
#   attack_wait_more NAME FROM SIZE BEFORE N   until NAME has N more of SIZE from FROM than BEFORE
#   attack_drained NAME                        nothing waits unread on its voice and ping ports
#   attack_end                                 both programs quit with status 0 (checks), the
#                                              hosts go down, and the report
#   hears TAG NAME WANTED_HZ                   a check: what phone_listen TAG recorded on NAME's
#                                              speaker is loud and at WANTED_HZ
#   wav_band_share WAV HZ                      the part of the recording's power within 3 % of HZ
#
# ATTACK_DIR holds the programs' output and the recordings.

# shellcheck source=../../scripts/lib/phone.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/phone.sh"
# These attacks are on the plain call (what a copy talks with a plain peer): they count and
# read its 65-byte sound. The sealed call's attacks are sealed.sh's, which clears PHONE_OPTIONS
# and counts the sealed sound instead (ATTACK_SOUND_BYTES) before attack_start.
PHONE_OPTIONS=(--no-encryption)
ATTACK_SOUND_BYTES=$PHONE_GSM_BYTES

CALLEE=alba CALLER=brno THIRD=stranger
CALLEE_HZ=500 CALLER_HZ=800

_attack_up() {
  hosts_up "$CHECK_RUNTIME" "$CALLEE" "$CALLER" "$THIRD" ||
    { fail "the test hosts did not come up${CHECK_ERROR:+: $CHECK_ERROR}"; return 1; }
  ATTACK_DIR="$HOSTS_DIR/attack"
  phone_setup "$ATTACK_PROGRAM" "$ATTACK_DIR" && phone_up "$CALLEE" "$CALLER"
}

# The tones play until the hosts go down; what their players say goes nowhere.
_attack_call() {
  host_feed_tone "$CALLEE" "$CALLEE_HZ" 3600 >/dev/null 2>&1 &&
    host_feed_tone "$CALLER" "$CALLER_HZ" 3600 >/dev/null 2>&1 &&
    phone_place "$CALLER" "$CALLEE" &&
    phone_wait_answered "$CALLEE" "$CALLER" &&
    phone_ask "$CALLEE" close-boxes && phone_ask "$CALLER" close-boxes
}

attack_start() {
  check_start "${1:?usage: attack_start TEST PROGRAM}"
  ATTACK_PROGRAM="${2:?usage: attack_start TEST PROGRAM}"
  hosts_down_on_exit
  local name from names=("$CALLEE" "$CALLER" "$THIRD")
  need "three hosts, the program ready on two" _attack_up
  for name in "${names[@]}"; do
    for from in "${names[@]}"; do
      [ "$name" = "$from" ] || need "$name counts what it receives from $from" \
        attack_count_from "$name" "$from"
    done
  done
  need "$CALLER calls $CALLEE and is answered" _attack_call
  # Two seconds of sound each way, past the playback's start-up cushion.
  need "sound flows to $CALLEE" \
    attack_wait_more "$CALLEE" "$CALLER" "$ATTACK_SOUND_BYTES" 0 50
  need "sound flows to $CALLER" \
    attack_wait_more "$CALLER" "$CALLEE" "$ATTACK_SOUND_BYTES" 0 50
  need "both speakers record before the attack" \
    phone_listen 3 before "$CALLEE" "$CALLER"
  hears before "$CALLEE" "$CALLER_HZ"
  hears before "$CALLER" "$CALLEE_HZ"
}

# Counting rules in NAME's own namespace, for every packet from FROM's address; they only count.
attack_count_from() {
  local name="${1:?usage: attack_count_from NAME FROM}" from="${2:?}" ns addr chain size
  ns="$(host_ns "$name")" && addr="$(host_addr "$from")" || return 1
  chain="FROM_${from^^}"
  ip netns exec "$ns" iptables -w -N "$chain" &&
    ip netns exec "$ns" iptables -w -A "$chain" -m comment --comment ip &&
    ip netns exec "$ns" iptables -w -A "$chain" -p udp -m comment --comment udp || return 1
  for size in "$PHONE_GSM_BYTES" "$PHONE_CONTROL_BYTES" "$PHONE_SEALED_GSM_BYTES" \
    "$PHONE_SEALED_CONTROL_BYTES"; do
    ip netns exec "$ns" iptables -w -A "$chain" -p udp -m length \
      --length $((size + _HOSTS_UDP_OVERHEAD)) -m comment --comment "size $size" || return 1
  done
  ip netns exec "$ns" iptables -w -I INPUT -s "$addr" -j "$chain"
}

attack_received() {
  local name="${1:?usage: attack_received NAME FROM ip|udp|SIZE}" from="${2:?}" what="${3:?}"
  local comment="$what"
  [[ "$what" =~ ^[0-9]+$ ]] && comment="size $what"
  ip netns exec "$(host_ns "$name")" iptables -w -L "FROM_${from^^}" -n -v -x |
    awk -v c="/* $comment */" 'index($0, c) { print $1; found = 1 } END { exit !found }'
}

_attack_got_more() { [ "$(attack_received "$1" "$2" "$3")" -ge $(($4 + $5)) ]; }

attack_wait_more() {
  local name="$1" from="$2" size="$3" before="$4" more="$5"
  poll 60 _attack_got_more "$name" "$from" "$size" "$before" "$more" ||
    fail "$name got $(($(attack_received "$name" "$from" "$size") - before)) of" \
      "$size bytes from $from within 60 s, not $more"
}

_attack_queued() { # NAME — bytes waiting unread on the program's two ports
  ip netns exec "$(host_ns "$1")" \
    ss -H -uln "( sport = :$PHONE_VOICE_PORT or sport = :$PHONE_PING_PORT )" |
    awk '{ n += $2 } END { print n + 0 }'
}
_attack_empty() { [ "$(_attack_queued "$1")" = 0 ]; }

attack_drained() {
  poll 60 _attack_empty "$1" ||
    fail "$(_attack_queued "$1") bytes still wait on $1's ports after 60 s"
}

attack_end() {
  local name
  for name in "$CALLER" "$CALLEE"; do
    check "$name's window closes and the program ends with status 0" phone_quit "$name"
  done
  hosts_down
  report
}

wav_band_share() {
  sox "${1:?usage: wav_band_share WAV HZ}" -n stat -freq 2>&1 |
    awk -v hz="${2:?}" 'NF == 2 && $1 ~ /^[0-9.]+$/ && $2 ~ /^[0-9.e+-]+$/ {
           total += $2; if ($1 >= hz * 0.97 && $1 <= hz * 1.03) band += $2 }
         END { if (total > 0) printf "%.4f\n", band / total; else exit 1 }'
}

_attack_heard() { local v="HEARD_${1^^}_$2_${3^^}"; echo "${!v:-none}"; } # TAG HZ|RMS NAME
_attack_heard_right() {
  near "$(_attack_heard "$1" HZ "$2")" "$3" && above "$(_attack_heard "$1" RMS "$2")" 0.02
}
hears() {
  local heard
  heard="$(_attack_heard "$1" HZ "$2") Hz, RMS $(_attack_heard "$1" RMS "$2")"
  check "$1: $2 hears the other side's $3 Hz (heard $heard)" _attack_heard_right "$@"
}
