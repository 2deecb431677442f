#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Calls between homes, each a test host behind a router that translates addresses
# (scripts/lib/routers.sh), the routers on a test internet. Copies of the real program, driven
# through their windows as people would use them:
#
# 1. Both routers map: each program asks its router to forward UDP 8000 (miniupnpd holds the
#    mapping, seen in the router's nftables rules); alba's window shows its router's internet
#    address; brno types that address and clicks "Call". A call from the internet is not
#    answered by itself: alba's "Incoming call" box names brno's router and nothing reaches brno
#    until "Answer"; then each side hears the other's tone. A second call, declined, gives brno
#    its rejection ("Call declined"). With --answer-everyone alba answers by itself as before.
#    After the programs end, neither router maps.
# 2. Only the callee's side maps: cluj's router maps nothing and moves source ports, so alba's
#    answer and sound reach cluj only when they go to the port the invitation came from; the
#    call, answered by alba's person, works both ways. Meanwhile brno runs with
#    --no-port-mapping: its router, which could map, is left alone.
# 3. The callee's router maps nothing: alba's window says to open UDP 8000 on the router, and
#    brno's call ends unanswered ("No responce") in its waiting time.
#
# Usage: routers_e2e.sh PROGRAM  — PROGRAM is the vorela binary.
# Needs root; exits 77 (skipped) without it.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
PROGRAM="${1:?usage: routers_e2e.sh PROGRAM}"
# shellcheck source=../../scripts/lib/routers.sh
. "$ROOT/scripts/lib/routers.sh"
# shellcheck source=../../scripts/lib/phone.sh
. "$ROOT/scripts/lib/phone.sh"
check_start routers_e2e
check_tools routers_e2e miniupnpd nft iptables || exit 1

CALLEE=alba CALLER=brno
declare -A HZ=([alba]=500 [brno]=800 [cluj]=700)
DOT=$'\u00B7'

heard_hz() { local v="HEARD_SPEAKER_HZ_${1^^}"; echo "${!v:-none}"; }

# The status line the window shows now (its --control "status").
status_of() { # NAME
  phone_ask "$1" status >/dev/null || return 1
  sed -n 's/^status: //p' "$PHONE_DIR/$1.out" | tail -n 1
}
_shows() { # NAME TEXT
  STATUS="$(status_of "$1")" && [[ "$STATUS" == "$2"* ]]
}
# shows NAME TEXT [SECONDS] — until the window's status line begins with TEXT.
shows() {
  poll "${3:-30}" _shows "$1" "$2" || fail "$1 shows \"${STATUS:-}\", not \"$2...\""
}
# The address the window tells its person to give.
address_shown() { # NAME
  status_of "$1" | sed -n "s/^Your address: \([0-9.]*\) .*/\1/p"
}

# One session: the callee's and the caller's programs, in a fresh directory of their own.
session=0
start_programs() { # CALLER [CALLER'S OPTIONS...]
  session=$((session + 1))
  CALLER="$1"
  shift
  phone_setup "$PROGRAM" "$ROUTERS_DIR/session-$session" &&
    phone_start "$CALLEE" && phone_start "$CALLER" "$@" &&
    phone_ready "$CALLEE" && phone_ready "$CALLER"
}
# The same with the callee answering everyone by itself.
start_answering_everyone() {
  session=$((session + 1))
  CALLER=brno
  phone_setup "$PROGRAM" "$ROUTERS_DIR/session-$session" &&
    phone_start "$CALLEE" --answer-everyone && phone_start "$CALLER" &&
    phone_ready "$CALLEE" && phone_ready "$CALLER" && both_map
}
# One more program in the session, started as the others.
start_also() { phone_start "$@" && phone_ready "$1"; } # NAME [OPTIONS...]
quit_both() { phone_quit "$CALLER" && phone_quit "$CALLEE"; }
quit_three() { quit_both && phone_quit brno; }
_speech_since() { # SINCE_CALLEE SINCE_CALLER COUNT
  [ "$(phone_sound_in "$CALLEE")" -ge $(($1 + $3)) ] &&
    [ "$(phone_sound_in "$CALLER")" -ge $(($2 + $3)) ]
}
# Until each side has received COUNT more sound datagrams than before the call.
wait_speech() { # SINCE_CALLEE SINCE_CALLER COUNT
  poll 60 _speech_since "$@" ||
    fail "too little sound: $CALLEE got $(($(phone_sound_in "$CALLEE") - $1))," \
      "$CALLER $(($(phone_sound_in "$CALLER") - $2))"
}
hears_each_other() {
  phone_listen 4 speaker "$CALLEE" "$CALLER" || return 1
  near "$(heard_hz "$CALLEE")" "${HZ[$CALLER]}" ||
    { fail "$CALLEE heard $(heard_hz "$CALLEE") Hz, not $CALLER's ${HZ[$CALLER]}"; return 1; }
  near "$(heard_hz "$CALLER")" "${HZ[$CALLEE]}" ||
    fail "$CALLER heard $(heard_hz "$CALLER") Hz, not $CALLEE's ${HZ[$CALLEE]}"
}
_unmapped() { ! router_maps "$1"; }
unmapped() { poll "${2:-10}" _unmapped "$1" || fail "$1's router still maps UDP 8000"; }
maps() { poll "${2:-30}" router_maps "$1" || fail "$1's router does not map UDP 8000"; }

both_map() { maps "$CALLEE" && maps "$CALLER"; }
both_unmapped() { unmapped "$CALLEE" && unmapped "$CALLER"; }
call_public() { phone_place "$CALLER" "$CALLEE" "$HOST_ALBA_PUBLIC"; }
not_called() { # NAME
  [ "$(phone_lines "$1" "$PHONE_BOX_CALLED")" = 0 ] || fail "$1 showed \"Get a call\""
}
# The callee's "Incoming call" box for a call from ADDRESS has opened COUNT times.
incoming_from() { # ADDRESS [COUNT]
  phone_wait_line "$CALLEE" "box incoming: Call from $1 $DOT GSM 6.10" "${2:-1}" 30
}
# SECONDS on, nothing has answered the call by itself: no "Connected" on the caller, no sound
# to it, no "Get a call" on the callee.
_no_answer_for() { # SECONDS SINCE_CALLER
  sleep "$1"
  [ "$(phone_lines "$CALLER" "$PHONE_BOX_ACCEPTED")" = "$_PHONE_ACCEPTED_BEFORE" ] ||
    { fail "$CALLER was answered without the person"; return 1; }
  [ "$(phone_sound_in "$CALLER")" = "$2" ] ||
    { fail "sound reached $CALLER before the person answered"; return 1; }
  [ "$(phone_lines "$CALLEE" "$PHONE_BOX_CALLED")" = "$_PHONE_CALLED_BEFORE" ] ||
    fail "$CALLEE answered by itself (\"Get a call\")"
}
# A call from the internet to the address CALLEE's window gives: it rings and waits; "Answer"
# connects it and sound flows both ways.
call_rings_then_answered() { # CALLER'S ADDRESS AS SEEN [COUNT]
  local address since_callee since_caller
  address="$(address_shown "$CALLEE")"
  [ -n "$address" ] || { fail "$CALLEE's window shows no address"; return 1; }
  since_callee="$(phone_sound_in "$CALLEE")" since_caller="$(phone_sound_in "$CALLER")"
  phone_place "$CALLER" "$CALLEE" "$address" && incoming_from "$1" "${2:-1}" &&
    _no_answer_for 3 "$since_caller" && shows "$CALLEE" "Call from $1" &&
    phone_ask "$CALLEE" "click Answer" &&
    phone_wait_line "$CALLER" "$PHONE_BOX_ACCEPTED" $((_PHONE_ACCEPTED_BEFORE + 1)) 60 &&
    wait_speech "$since_callee" "$since_caller" 50
}
# The callee declines: the caller's call ends with its rejection, and the callee is not told
# "Connection ended." of a call it turned away.
call_declined() { # CALLER'S ADDRESS AS SEEN, COUNT
  local address ended_before
  address="$(address_shown "$CALLEE")"
  ended_before="$(phone_lines "$CALLEE" "$PHONE_BOX_ENDED")"
  # The last call's "Connection ended." boxes are closed first, as a person would.
  phone_ask "$CALLER" close-boxes && phone_ask "$CALLEE" close-boxes &&
    phone_place "$CALLER" "$CALLEE" "$address" && incoming_from "$1" "$2" &&
      phone_ask "$CALLEE" "click Decline" &&
      phone_wait_line "$CALLER" "box message: Call declined" 1 30 || return 1
  sleep 2
  [ "$(phone_lines "$CALLEE" "$PHONE_BOX_ENDED")" = "$ended_before" ] ||
    fail "$CALLEE reported the end of a call it declined"
}

# A whole call to the address CALLEE's window gives, answered, heard both ways, ended.
call_through() {
  local address since_callee since_caller
  address="$(address_shown "$CALLEE")"
  [ -n "$address" ] || { fail "$CALLEE's window shows no address"; return 1; }
  since_callee="$(phone_sound_in "$CALLEE")" since_caller="$(phone_sound_in "$CALLER")"
  phone_place "$CALLER" "$CALLEE" "$address" && phone_wait_answered "$CALLEE" "$CALLER" &&
    wait_speech "$since_callee" "$since_caller" 50
}
# "End Call" on the caller: "Connection ended." on both.
end_call() {
  phone_hang_up "$CALLER" && phone_wait_line "$CALLER" "$PHONE_BOX_ENDED" 1 60 &&
    phone_wait_line "$CALLEE" "$PHONE_BOX_ENDED" 1 60
}

routers_down_on_exit
need "three homes: alba's and brno's routers map, cluj's maps nothing and moves source ports" \
  routers_up "$CHECK_RUNTIME" alba:mapping brno:mapping cluj:moved
for name in alba brno cluj; do
  need "sound datagrams counted on $name" phone_count_datagrams "$name"
  need "a ${HZ[$name]} Hz tone into $name's microphone" host_feed_tone "$name" "${HZ[$name]}" 600
done

echo "--- both routers map"
need "alba's and brno's programs ready" start_programs brno
check "each program has its router map UDP 8000" both_map
need "alba's window gives its router's address: calls from the internet get through" \
  shows alba "Your address: $HOST_ALBA_PUBLIC $DOT calls from the internet get through"
check "brno's window gives its router's address too" shows brno "Your address: $HOST_BRNO_PUBLIC $DOT"
need "brno calls alba's address; it rings, unanswered; \"click Answer\" connects it; sound both ways" \
  call_rings_then_answered "$HOST_BRNO_PUBLIC"
check "each side hears the other's tone" hears_each_other
check "brno's window shows the call" shows brno "In a call with $HOST_ALBA_PUBLIC $DOT GSM 6.10 $DOT 0:"
check "alba's window shows the call" shows alba "In a call with $HOST_BRNO_PUBLIC $DOT GSM 6.10 $DOT 0:"
check "the mappings hold during the call" both_map
need "\"End Call\": \"Connection ended.\" on both" end_call
need "brno calls again; \"click Decline\" on alba gives brno its rejection" \
  call_declined "$HOST_BRNO_PUBLIC" 2
need "both programs end" quit_both
check "after both programs ended, neither router maps UDP 8000" both_unmapped

echo "--- both routers map; alba answers everyone"
need "alba's program with --answer-everyone and brno's ready" start_answering_everyone
check "alba's window says it answers every call by itself" \
  shows alba "Your address: $HOST_ALBA_PUBLIC $DOT calls from the internet get through $DOT answers every call"
need "brno calls alba; alba answers by itself; sound flows both ways" call_through
check "each side hears the other's tone" hears_each_other
need "\"End Call\": \"Connection ended.\" on both" end_call
need "both programs end" quit_both
check "after both programs ended, neither router maps UDP 8000" both_unmapped

echo "--- only the callee's router maps; the caller's moves source ports"
need "alba's and cluj's programs ready" start_programs cluj
need "brno's program ready, with --no-port-mapping" start_also brno --no-port-mapping
check "alba's router maps UDP 8000" maps alba
check "cluj's window gives its own address and says to open the port" \
  shows cluj "Your address: $HOST_CLUJ_ADDR $DOT open UDP port 8000 on your router"
check "brno's window gives its own address and says to open the port" \
  shows brno "Your address: $HOST_BRNO_ADDR $DOT open UDP port 8000 on your router"
check "brno's router, left alone, maps nothing" unmapped brno 3
need "cluj calls alba; it rings; \"click Answer\" answers through the translation; sound both ways" \
  call_rings_then_answered "$HOST_CLUJ_PUBLIC"
check "each side hears the other's tone" hears_each_other
check "alba's window shows the call from the address cluj's router gives" \
  shows alba "In a call with $HOST_CLUJ_PUBLIC $DOT GSM 6.10 $DOT 0:"
need "\"End Call\": \"Connection ended.\" on both" end_call
need "the three programs end" quit_three
check "after the programs ended, alba's router maps nothing" unmapped alba

echo "--- the callee's router maps nothing"
need "miniupnpd stops on alba's router" router_mapping_stop alba
need "alba's and brno's programs ready" start_programs brno
check "alba's window says it cannot be reached from outside" \
  shows alba \
  "Your address: $HOST_ALBA_ADDR $DOT open UDP port 8000 on your router to be called from outside this network"
need "brno calls alba's router" call_public
check "brno's call ends unanswered in its waiting time" \
  phone_wait_line brno "box message: No responce" 1 30
check "no invitation reached alba" not_called alba
need "both programs end" quit_both

routers_down
report
