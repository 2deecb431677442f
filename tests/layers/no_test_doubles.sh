#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The test doubles live in the tests' own library, never in a library the program is made of:
# no product archive defines a symbol of the scripted wave driver, the scripted conversion
# driver or format chooser, the scripted router or the recording dialogs. The doubles' own
# archive must define those it defines out of line, so the check cannot pass by looking for the
# wrong names.
#
# Usage: no_test_doubles.sh DOUBLES_ARCHIVE PRODUCT_ARCHIVE...
set -euo pipefail
DOUBLES="${1:?usage: no_test_doubles.sh DOUBLES_ARCHIVE PRODUCT_ARCHIVE...}"
shift
[ "$#" -gt 0 ] || { echo "no_test_doubles: no product archive given" >&2; exit 2; }

NAMES=(ScriptedWaveDriver ScriptedAcmDriver ScriptedFormatChooser ScriptedRouter RouterScript
       RecordingDialogs)
# Those with functions out of line, which their archive therefore defines (the format chooser
# is written in its header: it shows only where it is used).
OUT_OF_LINE=(ScriptedWaveDriver ScriptedAcmDriver ScriptedRouter RouterScript RecordingDialogs)

defined() { nm -C --defined-only "$1" 2>/dev/null; }

failed=0
own="$(defined "$DOUBLES")"
for name in "${OUT_OF_LINE[@]}"; do
  if ! grep -q "vorela::.*${name}::" <<<"$own"; then
    echo "FAILED: the doubles' library defines nothing of ${name}"
    failed=1
  fi
done
for archive in "$@"; do
  symbols="$(defined "$archive")"
  if [ -z "$symbols" ]; then
    echo "FAILED: no symbols read from ${archive}"
    failed=1
    continue
  fi
  for name in "${NAMES[@]}"; do
    if grep -q "${name}" <<<"$symbols"; then
      echo "FAILED: $(basename "$archive") defines ${name}"
      failed=1
    fi
  done
done
[ "$failed" = 0 ] && echo "ok: no test double in $# product libraries"
exit "$failed"
