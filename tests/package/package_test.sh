#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The Debian package as a distribution builds it and someone installs it: built from a fresh
# clone of this repository (its committed HEAD) with "dpkg-buildpackage -us -uc" (scripts/package),
# checked with lintian (no error, no warning, none of the hardening or stripping notes), then
# installed in a clean Debian 12 root (mmdebstrap, minbase, with man-db) with "apt-get install
# ./vorela_<version>_<arch>.deb", and used there: "vorela --version", "man vorela", the files
# the package put there, a whole call between two test hosts (scripts/lib/hosts.sh) made by the
# root's /usr/bin/vorela on both sides, and at last "apt-get purge vorela", after which nothing
# the package installed may be left.
#
# Usage: package_test.sh BUILD_DIR|DEB [CACHE_DIR]
#   BUILD_DIR  any folder (CTest gives its build folder): the package is built from a fresh clone
#   DEB        a package made already (scripts/package): it is checked, installed and used
#   CACHE_DIR  what is kept between runs: the clean root (as a tarball), the packages downloaded
#              into it, and the compiler's cache (ccache) of the package's build; each run starts
#              from a fresh copy of the root and a fresh clone all the same
# Needs root; exits 77 (skipped) without it, or when the Debian archive cannot be reached.
# Commands for other shells and dpkg's formats are in single quotes.
# shellcheck disable=SC2016
set -euo pipefail
SRC="$(cd "$(dirname "$0")/../.." && pwd)"
GIVEN="${1:?usage: package_test.sh BUILD_DIR|DEB [CACHE_DIR]}"
CACHE="${2:-${TMPDIR:-/tmp}/vorela-package-cache}"

if [ "$(id -u)" != 0 ]; then
  echo "package_test: skipped: a root of its own and network namespaces need root"
  exit 77
fi
# shellcheck source=../../scripts/lib/call.sh
. "$SRC/scripts/lib/call.sh"

SUITE=bookworm
ROOT_PACKAGES=man-db
CALLEE=alba CALLER=brno
CALLEE_HZ=500 CALLER_HZ=800

WORK="$(mktemp -d "${TMPDIR:-/tmp}/vorela-package.XXXXXX")"
ROOTFS="$WORK/root"

# Every mount this script makes lives in a mount namespace of the command that needs it, so
# nothing can be left mounted inside the root when it is removed; this checks it all the same.
# Where a check failed, the root goes and what the run wrote (logs, the programs' output) stays.
remove_work() {
  if findmnt -rn -o TARGET | grep -q "^$WORK/"; then
    echo "package_test: something is still mounted under $WORK; leaving it" >&2
    return
  fi
  if [ "$CHECK_FAILED" = 0 ]; then rm -rf "$WORK"; else rm -rf "$ROOTFS"; fi
}
check_at_exit hosts_down remove_work
heard_hz() { local v="HEARD_SPEAKER_HZ_${1^^}"; echo "${!v:-none}"; }

# The Debian entries of this machine's own apt sources for the suite (the main archive, its
# updates and security), one "deb URI SUITE COMPONENTS" line each: the root gets its packages
# from where this machine gets them, which the package's dependencies were found against.
debian_sources() {
  python3 - "$SUITE" /etc/apt/sources.list /etc/apt/sources.list.d/* <<'EOF'
import re, sys
suite, paths = sys.argv[1], sys.argv[2:]
entries = []
for path in paths:
    try:
        text = open(path, encoding="utf-8").read()
    except OSError:
        continue
    if path.endswith(".sources"):
        for stanza in re.split(r"\n\s*\n", text):
            fields = {}
            for line in stanza.splitlines():
                if line.startswith("#") or ":" not in line:
                    continue
                key, value = line.split(":", 1)
                fields[key.strip().lower()] = value.split()
            if "deb" not in fields.get("types", []):
                continue
            for uri in fields.get("uris", []):
                for s in fields.get("suites", []):
                    entries.append((uri, s, fields.get("components", [])))
    elif path.endswith(".list"):
        for line in text.splitlines():
            words = re.sub(r"\[[^]]*\]", "", line.split("#", 1)[0]).split()
            if len(words) >= 3 and words[0] == "deb":
                entries.append((words[1], words[2], words[3:]))
for uri, s, components in entries:
    if re.fullmatch(re.escape(suite) + r"(-updates|-security)?", s) and \
            re.search(r"/debian(-security)?/?$", uri):
        print("deb", uri, s, " ".join(components) or "main")
EOF
}

# Whether the archive answers: its Release file for the suite, at the first source named.
archive_reachable() {
  local uri
  uri="$(debian_sources | awk -v s="$SUITE" '$3 == s { print $2; exit }')"
  [ -n "$uri" ] || return 1
  python3 - "${uri%/}/dists/$SUITE/InRelease" <<'EOF'
import sys, urllib.request
try:
    urllib.request.urlopen(urllib.request.Request(sys.argv[1], method="HEAD"), timeout=20)
except Exception as error:
    print(f"package_test: {sys.argv[1]}: {error}", file=sys.stderr)
    sys.exit(1)
EOF
}

# in_root CMD... — runs CMD in the root, with /proc and /dev mounted in a mount namespace of
# its own (gone with it). With RUNTIME_BIND set, that folder is also seen at its own path there,
# and the host's own hosts file (on a test host, the one that names it) is the root's.
IN_ROOT='root="$1" bind="$2"
shift 2
mount -t proc proc "$root/proc" && mount --rbind /dev "$root/dev" || exit 125
if [ -n "$bind" ]; then
  mount --bind "$bind" "$root$bind" && mount --bind /etc/hosts "$root/etc/hosts" || exit 125
fi
exec chroot "$root" "$@"'
in_root() {
  unshare --mount --propagation private -- bash -c "$IN_ROOT" in_root "$ROOTFS" \
    "${RUNTIME_BIND:-}" "$@"
}

make_package() {
  if [ -f "$GIVEN" ]; then
    DEB="$GIVEN"
    CHANGES=""
    return
  fi
  # The clone and the build folder keep their paths from run to run, so that the compiler's
  # cache, which the paths are part of, serves the next run.
  local clone="$CACHE/clone"
  rm -rf "$clone" && git clone --quiet "$SRC" "$clone" || return 1
  echo "  building $(git -C "$clone" log -1 --format='%h %s' | cut -c1-70)"
  git -C "$SRC" diff --quiet HEAD 2>/dev/null ||
    echo "  (the working tree's changes that are not committed are not in it)"
  local launcher=()
  if command -v ccache >/dev/null; then
    launcher=(CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_DIR="$CACHE/ccache")
  fi
  DEB="$(env "${launcher[@]}" BUILD_DIR="$CACHE/build" OUT_DIR="$WORK" \
    "$clone/scripts/package" 2>"$WORK/package.log" | tail -n 1)" ||
    { cat "$WORK/package.log"; return 1; }
  CHANGES="$(find "$CACHE/build" -maxdepth 1 -name 'vorela_*.changes' -print -quit)"
  [ -f "$DEB" ] && [ -f "$CHANGES" ]
}

# lintian at its default level and above, on everything the build made (the source package
# too) or on the package given: no error and no warning; of its notes, none that says the
# program lacks a hardening flag or carries sections it does not need.
lintian_clean() {
  local what="${CHANGES:-$DEB}" tag
  lintian --display-info --fail-on error,warning "$what" >"$WORK/lintian.log" 2>&1 ||
    { fail "$(grep -E '^[EW]: ' "$WORK/lintian.log" | head -n 5)"; return 1; }
  for tag in hardening-no-bindnow hardening-no-fortify-functions hardening-no-pie \
    hardening-no-relro binary-has-unneeded-section; do
    if grep -q "^I: .* $tag" "$WORK/lintian.log"; then
      fail "$(grep "$tag" "$WORK/lintian.log" | head -n 1)"
      return 1
    fi
  done
  sed 's/^/    /' "$WORK/lintian.log" | grep -v 'root privileges' || true
}

# A clean root from the cache, made first when the cache has none for these sources. (The steps
# run as checks, where a failing command does not end the script: each one says so itself.)
make_root() {
  local key tarball sources
  sources="$(debian_sources)"
  key="$(printf '%s\n%s\n' "$sources" "$ROOT_PACKAGES" | sha256sum | cut -c1-16)"
  tarball="$CACHE/root-$key.tar"
  mkdir -p "$CACHE/archives" || return 1
  if [ ! -f "$tarball" ]; then
    rm -rf "$CACHE"/root-*.tar
    printf '%s\n' "$sources" >"$WORK/sources.list" || return 1
    # The package lists stay in, so that apt in the root needs no update. mmdebstrap tells a
    # tarball from a folder by the name's ending.
    mmdebstrap --quiet --variant=minbase --include="$ROOT_PACKAGES" \
      --skip=cleanup/apt/lists "$SUITE" "$CACHE/partial.tar" "$WORK/sources.list" \
      >"$WORK/mmdebstrap.log" 2>&1 || { cat "$WORK/mmdebstrap.log"; return 1; }
    mv "$CACHE/partial.tar" "$tarball" || return 1
  fi
  mkdir "$ROOTFS" &&
    tar -C "$ROOTFS" --numeric-owner -xpf "$tarball" &&
    cp /etc/resolv.conf "$ROOTFS/etc/resolv.conf" && touch "$ROOTFS/etc/hosts" || return 1
  # Only to save time: no syncing of every unpacked file, and no rebuilding of the manual's
  # index (man finds a page without it). What gets installed is the same.
  echo force-unsafe-io >"$ROOTFS/etc/dpkg/dpkg.cfg.d/unsafe-io" &&
    echo "man-db man-db/auto-update boolean false" |
    chroot "$ROOTFS" debconf-set-selections || return 1
  # Packages fetched by an earlier run are not fetched again; the root starts clean anyway.
  find "$CACHE/archives" -name '*.deb' -exec cp -t "$ROOTFS/var/cache/apt/archives" {} +
}

install_package() {
  cp "$DEB" "$ROOTFS/tmp/" && chmod 0644 "$ROOTFS/tmp/$(basename "$DEB")" || return 1
  in_root env DEBIAN_FRONTEND=noninteractive bash -c \
    'cd /tmp && apt-get install -y -q ./vorela_*.deb' >"$WORK/install.log" 2>&1 ||
    { cat "$WORK/install.log"; return 1; }
  cp "$WORK/install.log" "$CACHE/last-install.log"
  find "$ROOTFS/var/cache/apt/archives" -maxdepth 1 -name '*.deb' \
    -exec cp -n -t "$CACHE/archives" {} +
}

version_answers() {
  local got want
  want="vorela $(dpkg-deb -f "$DEB" Version)"
  got="$(in_root /usr/bin/vorela --version 2>&1)"
  [ "$got" = "$want" ] || { fail "said: $got"; return 1; }
}

manual_reads() {
  local page word
  # Not on a terminal, man marks bold and underlined letters by overstriking: read the letters.
  page="$(in_root env MANWIDTH=100 man -P cat vorela 2>&1 | sed 's/.\x08//g')"
  for word in "VORELA(1)" "--no-echo-cancel" "--codec NAME" PORTS ROUTERS "ECHO CANCELLATION" \
    ENVIRONMENT PULSE_SERVER SECURITY "Copy address" FILES SIGNALS "EXIT STATUS" "UDP 8000" \
    COPYRIGHT GPL-3.0-or-later; do
    grep -qF -- "$word" <<<"$page" || { fail "no \"$word\" in: ${page:0:300}"; return 1; }
  done
}

holds_its_files() {
  local path
  for path in /usr/bin/vorela /usr/share/man/man1/vorela.1.gz \
    /usr/share/applications/org.vorela.Vorela.desktop \
    /usr/share/metainfo/org.vorela.Vorela.metainfo.xml \
    /usr/share/icons/hicolor/scalable/apps/vorela.svg \
    /usr/share/icons/hicolor/48x48/apps/vorela.png /usr/share/doc/vorela/copyright \
    /usr/share/doc/vorela/changelog.gz /usr/share/doc/vorela/changelog.Debian.gz; do
    if ! grep -qx "$path" "$WORK/files" || [ ! -e "$ROOTFS$path" ]; then
      fail "$path missing"
      return 1
    fi
  done
  # The copyright in Debian's machine-readable format, naming the project's licence; the
  # changelog is the project's own.
  local copyright="$ROOTFS/usr/share/doc/vorela/copyright"
  if ! head -n 1 "$copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    ! grep -qx 'License: GPL-3+' "$copyright"; then
    fail "the copyright file is not in the machine-readable format with GPL-3+"
    return 1
  fi
  if ! zcat "$ROOTFS/usr/share/doc/vorela/changelog.gz" | head -n 1 | grep -qx '# Changelog'; then
    fail "changelog.gz is not CHANGELOG.md"
    return 1
  fi
  local entry="$ROOTFS/usr/share/applications/org.vorela.Vorela.desktop"
  if ! grep -qx "Exec=vorela" "$entry" || ! grep -qx "Icon=vorela" "$entry"; then
    fail "the entry does not name the program and its icon by name"
    return 1
  fi
}

# What purging must take away: every file the package installed, and every folder that no
# other installed package owns too.
owned_alone() {
  local path owners
  : >"$WORK/owned"
  while IFS= read -r path; do
    [ "$path" = "/." ] && continue
    if [ -d "$ROOTFS$path" ] && [ ! -L "$ROOTFS$path" ]; then
      owners="$(chroot "$ROOTFS" dpkg-query -S "$path" 2>/dev/null | sed 's/: .*//')"
      [ "$owners" = vorela ] || continue
    fi
    printf '%s\n' "$path" >>"$WORK/owned"
  done <"$WORK/files"
  [ -s "$WORK/owned" ]
}

purge_leaves_nothing() {
  local path left=""
  in_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q vorela >"$WORK/purge.log" 2>&1 ||
    { fail "$(tail -3 "$WORK/purge.log")"; return 1; }
  while IFS= read -r path; do
    if [ -e "$ROOTFS$path" ] || [ -L "$ROOTFS$path" ]; then left+=" $path"; fi
  done <"$WORK/owned"
  [ -z "$left" ] || { fail "left behind:$left"; return 1; }
  if chroot "$ROOTFS" dpkg-query -W -f='${db:Status-Status}\n' vorela 2>/dev/null |
    grep -qv not-installed; then
    fail "dpkg still has the package installed"
    return 1
  fi
}

start=$SECONDS
elapsed() { echo "$((SECONDS - start)) s"; }

if ! archive_reachable; then
  echo "package_test: skipped: the Debian archive cannot be reached"
  exit 77
fi

need "the package is built from a fresh clone (or given)" make_package
echo "  package built after $(elapsed)"
check "lintian finds no error or warning in $(basename "${CHANGES:-$DEB}")" lintian_clean
need "a clean Debian 12 root from the cache or the archive" make_root
echo "  root ready after $(elapsed)"
need "apt-get install ./$(basename "$DEB") in it" install_package
echo "  installed after $(elapsed)"
chroot "$ROOTFS" dpkg -L vorela >"$WORK/files"
need "the package's files are known to dpkg ($(wc -l <"$WORK/files") paths)" owned_alone

check "vorela --version answers with the package's version" version_answers
check "man vorela shows the manual page" manual_reads
check "the program, manual, launcher entry, metadata, icons, copyright and changelog are installed" \
  holds_its_files

# The call: each side runs the root's /usr/bin/vorela, in the root, on a test host of its own
# whose sound server's socket (under the hosts' folder) is seen there at the same path.
HOSTS_RUNTIME="$WORK/run"
mkdir -p "$HOSTS_RUNTIME" "$ROOTFS$HOSTS_RUNTIME"
PROGRAM="$WORK/installed-vorela"
{
  echo '#!/usr/bin/env bash'
  echo "# The installed program in the clean root, with the test hosts' folder seen in there."
  printf 'exec unshare --mount --propagation private -- bash -c %q in_root %q %q /usr/bin/vorela "$@"\n' \
    "$IN_ROOT" "$ROOTFS" "$HOSTS_RUNTIME"
} >"$PROGRAM"
chmod +x "$PROGRAM"
# The wrapper ends by exec'ing the root's program: that is the process to watch.
# shellcheck disable=SC2034 # read by phone.sh
PHONE_EXE="$ROOTFS/usr/bin/vorela"

need "two hosts, each running the installed program" \
  call_up "$HOSTS_RUNTIME" "$PROGRAM" "$CALLEE" "$CALLER"
need "a tone into each microphone" call_feed_tones "$CALLEE_HZ" "$CALLER_HZ"
need "$CALLER calls $CALLEE" call_place
need "$CALLEE answers by itself, $CALLER is told \"Connected\"" call_wait_answered
need "sound datagrams flow both ways" call_wait_speech 25
check "both speakers record" phone_listen 3 speaker "$CALLEE" "$CALLER"
check "$CALLEE hears $CALLER's $CALLER_HZ Hz tone (heard $(heard_hz "$CALLEE") Hz)" \
  near "$(heard_hz "$CALLEE")" "$CALLER_HZ"
check "$CALLER hears $CALLEE's $CALLEE_HZ Hz tone (heard $(heard_hz "$CALLER") Hz)" \
  near "$(heard_hz "$CALLER")" "$CALLEE_HZ"
check "\"End Call\": \"Connection ended.\" on both" call_end
check "$CALLER's program ends with status 0" phone_quit "$CALLER"
check "$CALLEE's program ends with status 0" phone_quit "$CALLEE"
hosts_down
echo "  call done after $(elapsed)"

check "apt-get purge vorela leaves none of its $(wc -l <"$WORK/owned") paths" purge_leaves_nothing

report
