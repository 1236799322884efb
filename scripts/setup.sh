#!/usr/bin/env bash
# scripts/setup.sh -- prepare a Debian 12 machine to build and test zunaudiodevice.
#
#   sudo scripts/setup.sh            packages (when any is missing) and the Wine test environment
#   scripts/setup.sh --no-packages   only the Wine test environment (no root needed)
#
# 1. Installs the Debian packages of both builds, their tests, the benchmarks and the sanitizer and
#    fuzzing builds. `apt-get update` runs once, and only when a package is missing.
# 2. Prepares the Wine test environment in $ZAD_WINE_ENV (default /var/tmp/zunaudiodevice-wine):
#      env.sh        sourced by scripts/wine-run (WINEPREFIX, ALSA_CONFIG_PATH, WINEDEBUG=-all, ...;
#                    a caller's ZAD_WINEPREFIX, ZAD_ALSA_CONFIG_PATH, ZAD_WINEDEBUG and
#                    ZAD_WINEDLLOVERRIDES take the place of the defaults)
#      asound.conf   the ALSA configuration Wine sees (null and file PCMs, no sound hardware needed)
#      asound-nodevice.conf  an ALSA configuration without any device (ZAD_ALSA_CONFIG_PATH=
#                    asound-nodevice.conf): no endpoint, no wave device, no default
#      prefix/       the Wine prefix: winealsa driver only, the endpoints below, fixed endpoint GUIDs
#      audio/        the capture feed and the default record files
#      endpoints.txt what bin/wine-endpoints.exe lists in the prefix: per endpoint its flow, id,
#                    friendly name, GUID without braces and wave id (the tests' endpoint table)
#    The environment is rebuilt only when its description below or the Wine version changes, so a
#    second run takes a second or two.
#
# Endpoints (names as Wine shows them; endpoint ids {0.0.0.00000000}.{GUID} / {0.0.1.00000000}.{GUID}):
#   render  "Out: default"    {5A17E001-0000-4000-8000-000000000001}  null
#           "Out: speakers"   {5A17E002-0000-4000-8000-000000000002}  null
#           "Out: headset"    {5A17E003-0000-4000-8000-000000000003}  null
#           "Out: recorder"   {5A17E004-0000-4000-8000-000000000004}  raw file, the client's own format
#                             ($ZAD_RECORD_FILE, else $ZAD_WINE_ENV/audio/recorder.raw)
#           "Out: recorder16" {5A17E005-0000-4000-8000-000000000005}  WAV file, S16_LE 48 kHz stereo
#                             ($ZAD_RECORD16_FILE, else $ZAD_WINE_ENV/audio/recorder16.wav)
#           "Out: intonly"    {5A17E006-0000-4000-8000-000000000006}  integer PCM only (float refused)
#           "Out: int24"      {5A17E007-0000-4000-8000-000000000007}  raw file of packed 24-bit samples
#                             (S24_3LE; other integer formats converted, float refused)
#                             ($ZAD_INT24_FILE, else $ZAD_WINE_ENV/audio/int24.raw)
#           "Out: int16"      {5A17E008-0000-4000-8000-000000000008}  raw file of 16-bit samples (S16_LE;
#                             other integer formats converted, float refused)
#                             ($ZAD_INT16_FILE, else $ZAD_WINE_ENV/audio/int16.raw)
#   capture "In: default"     {5A17E011-0000-4000-8000-000000000011}  silence
#           "In: headset"     {5A17E012-0000-4000-8000-000000000012}  silence
#           "In: feed"        {5A17E013-0000-4000-8000-000000000013}  $ZAD_FEED_FILE (raw S24_LE in 32-bit
#                             words, 48 kHz stereo), else 10 s of a 1 kHz sine at 0.5 amplitude
# The record files are truncated by every open of their device: give each test process its own path.
set -euo pipefail

ENV_DIR=${ZAD_WINE_ENV:-/var/tmp/zunaudiodevice-wine}
PACKAGES=1
for arg in "$@"; do
  case $arg in
    --no-packages) PACKAGES=0 ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) echo "setup.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

log() { printf 'setup: %s\n' "$*"; }

# ---------------------------------------------------------------------------------------------------
# 1. Debian packages
# ---------------------------------------------------------------------------------------------------
PKGS=(
  # native build and its tests
  cmake ninja-build g++ gcc pkgconf googletest libboost-dev nlohmann-json3-dev
  # Windows cross build (posix threads) and Wine to run its tests
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64
  # benchmarks and audio tooling
  libbenchmark-dev libsndfile1-dev sox libsamplerate0-dev libspeexdsp-dev libjack-jackd2-dev
  # fuzzing (libFuzzer) and the clang sanitizer builds
  clang libclang-rt-14-dev
  # test-all reads the tsan test filter from CMakePresets.json
  python3
  # the German C locale of the tests that numbers keep their decimal point (made below)
  locales
)

installed() { [ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" = installed ]; }

if [ "$PACKAGES" = 1 ]; then
  missing=()
  for p in "${PKGS[@]}"; do installed "$p" || missing+=("$p"); done
  if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" != 0 ]; then
      echo "setup.sh: missing packages (${missing[*]}); run as root" >&2
      exit 1
    fi
    log "installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt_install() { apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null; }
    # One retry for a mirror hiccup; the update is not repeated.
    apt_install || { log "apt-get install failed; retrying once"; sleep 5; apt_install; }
    for p in "${missing[@]}"; do
      installed "$p" || { echo "setup.sh: package $p did not install" >&2; exit 1; }
    done
  else
    log "all ${#PKGS[@]} packages present"
  fi
  if ! locale -a 2>/dev/null | grep -qix 'de_DE.utf8'; then
    if [ "$(id -u)" != 0 ]; then
      echo "setup.sh: the de_DE.UTF-8 locale is missing; run as root" >&2
      exit 1
    fi
    log "making the de_DE.UTF-8 locale"
    localedef -i de_DE -c -f UTF-8 de_DE.UTF-8
  fi
fi

# ---------------------------------------------------------------------------------------------------
# 2. Wine test environment
# ---------------------------------------------------------------------------------------------------
if ! command -v wine >/dev/null || ! command -v wineserver >/dev/null; then
  echo "setup.sh: wine is not installed (run without --no-packages as root)" >&2
  exit 1
fi

PREFIX=$ENV_DIR/prefix
AUDIO=$ENV_DIR/audio
mkdir -p "$AUDIO"

# Several setups at once (a developer and CI) take turns.
exec 9>"$ENV_DIR/.lock"
flock 9

# Writes stdin to $1 only when the content differs, so unchanged files keep their times.
write_if_changed() {
  local tmp
  tmp=$(mktemp "$1.XXXXXX")
  cat >"$tmp"
  if cmp -s "$tmp" "$1"; then rm -f "$tmp"; else chmod 644 "$tmp"; mv -f "$tmp" "$1"; fi
}

# --- the capture feed: 10 s of 1 kHz sine, amplitude 0.5, S24_LE in 32-bit words, stereo, 48 kHz
FEED=$AUDIO/feed-1k-s24.raw
if [ ! -s "$FEED" ] || [ "$(stat -c %s "$FEED")" != 3840000 ]; then
  perl -e 'my $r = 48000; my $pi = 4 * atan2(1, 1);
           open(my $f, ">:raw", $ARGV[0]) or die "$ARGV[0]: $!";
           for my $i (0 .. 10 * $r - 1) {
             my $x = 0.5 * 8388607 * sin(2 * $pi * 1000 * $i / $r);
             my $v = int($x + ($x >= 0 ? 0.5 : -0.5));
             print $f pack("l<l<", $v, $v);
           }
           close $f or die' "$FEED.tmp"
  mv -f "$FEED.tmp" "$FEED"
fi

# An integer-only PCM that records what reaches it raw: NAME ALSA-FORMAT VARIABLE DEFAULT-FILE.
# A client in its format passes unchanged; other integer formats are converted, float is refused.
integer_file_pcm() {
  cat <<PCM
pcm.$1 {
  type linear
  slave {
    pcm {
      type file
      slave.pcm "nullpcm"
      format "raw"
      file { @func getenv vars [ $3 ] default "$4" }
    }
    format $2
  }
}
PCM
}

# --- ALSA configuration (replaces /usr/share/alsa/alsa.conf through ALSA_CONFIG_PATH)
write_if_changed "$ENV_DIR/asound.conf" <<EOF
# Written by zunaudiodevice scripts/setup.sh; no sound hardware is used.
pcm.!default { type plug slave.pcm "nullpcm" }
ctl.!default { type hw card 0 }
pcm.nullpcm { type null }
pcm.speakers { type plug slave.pcm "nullpcm" }
pcm.headset  { type plug slave.pcm "nullpcm" }
pcm.recorder {
  type plug
  slave.pcm {
    type file
    slave.pcm "nullpcm"
    format "raw"
    file { @func getenv vars [ ZAD_RECORD_FILE ] default "$AUDIO/recorder.raw" }
  }
}
pcm.recorder16 {
  type plug
  slave {
    pcm {
      type file
      slave.pcm "nullpcm"
      format "wav"
      file { @func getenv vars [ ZAD_RECORD16_FILE ] default "$AUDIO/recorder16.wav" }
    }
    format S16_LE
    rate 48000
    channels 2
  }
}
# The plug must convert (the feed is S24_LE, which no client asks for): with a same-format client
# the file plugin fails with "requested more frames than pcm buffer".
pcm.feed {
  type plug
  slave {
    pcm {
      type file
      slave.pcm "nullpcm"
      file "/dev/null"
      infile { @func getenv vars [ ZAD_FEED_FILE ] default "$FEED" }
      format "raw"
    }
    format S24_LE
    rate 48000
    channels 2
  }
}
pcm.intonly { type linear slave { pcm "nullpcm" format S16_LE } }
$(integer_file_pcm int24 S24_3LE ZAD_INT24_FILE "$AUDIO/int24.raw")
$(integer_file_pcm int16 S16_LE ZAD_INT16_FILE "$AUDIO/int16.raw")
EOF

# --- no devices at all: the default cannot open and no other PCM exists, so Wine lists none of the
#     registry's devices (ZAD_ALSA_CONFIG_PATH=asound-nodevice.conf)
write_if_changed "$ENV_DIR/asound-nodevice.conf" <<EOF
# Written by zunaudiodevice scripts/setup.sh: an ALSA configuration without devices.
pcm.!default { type hw card 7 }
ctl.!default { type hw card 7 }
EOF

# --- environment of every wine call (scripts/wine-run sources it)
write_if_changed "$ENV_DIR/env.sh" <<EOF
# Written by zunaudiodevice scripts/setup.sh.
export ZAD_WINE_ENV="$ENV_DIR"
export WINEPREFIX="\${ZAD_WINEPREFIX:-$PREFIX}"
export WINEARCH=win64
# ZAD_ALSA_CONFIG_PATH: a path, or the name of a file of this environment (asound-nodevice.conf).
case "\${ZAD_ALSA_CONFIG_PATH:-}" in
  "") export ALSA_CONFIG_PATH="$ENV_DIR/asound.conf" ;;
  */*) export ALSA_CONFIG_PATH="\$ZAD_ALSA_CONFIG_PATH" ;;
  *) export ALSA_CONFIG_PATH="$ENV_DIR/\$ZAD_ALSA_CONFIG_PATH" ;;
esac
export WINEDEBUG="\${ZAD_WINEDEBUG:--all}"
export WINEDLLOVERRIDES="\${ZAD_WINEDLLOVERRIDES:-mscoree,mshtml=}"
unset DISPLAY WAYLAND_DISPLAY
EOF

# --- registry: ALSA driver only, the extra endpoints, fixed endpoint GUIDs (stable ids and order),
#     no crash dialog. REGEDIT4 text, imported with one wine call.
guidhex() { # GUID text -> REG_BINARY bytes in the in-memory (little-endian) layout Wine stores
  local g=${1//-/} h
  h="${g:6:2}${g:4:2}${g:2:2}${g:0:2}${g:10:2}${g:8:2}${g:14:2}${g:12:2}${g:16:16}"
  echo "$h" | sed 's/../&,/g; s/,$//' | tr 'A-F' 'a-f'
}
multisz() { # words -> REG_MULTI_SZ bytes (REGEDIT4: ANSI), double NUL at the end
  local out="" w i
  for w in "$@"; do
    for ((i = 0; i < ${#w}; i++)); do out+=$(printf '%02x,' "'${w:i:1}"); done
    out+="00,"
  done
  echo "${out}00"
}
OUT_DEVS=(speakers headset recorder recorder16 intonly int24 int16)
IN_DEVS=(headset feed)
REGFILE=$ENV_DIR/endpoints.reg
{
  D='HKEY_CURRENT_USER\Software\Wine\Drivers'
  echo 'REGEDIT4'
  echo
  echo "[$D]"
  echo '"Audio"="alsa"'
  echo
  echo "[$D\\winealsa.drv]"
  echo "\"ALSAOutputDevices\"=hex(7):$(multisz "${OUT_DEVS[@]}")"
  echo "\"ALSAInputDevices\"=hex(7):$(multisz "${IN_DEVS[@]}")"
  i=0
  for dev in default "${OUT_DEVS[@]}"; do
    i=$((i + 1))
    printf '\n[%s\\winealsa.drv\\devices\\0,%s]\n"guid"=hex:%s\n' "$D" "$dev" \
      "$(guidhex "$(printf '5A17E0%02X-0000-4000-8000-0000000000%02X' $i $i)")"
  done
  i=16
  for dev in default "${IN_DEVS[@]}"; do
    i=$((i + 1))
    printf '\n[%s\\winealsa.drv\\devices\\1,%s]\n"guid"=hex:%s\n' "$D" "$dev" \
      "$(guidhex "$(printf '5A17E0%02X-0000-4000-8000-0000000000%02X' $i $i)")"
  done
  echo
  echo '[HKEY_CURRENT_USER\Software\Wine\WineDbg]'
  echo '"ShowCrashDialog"=dword:00000000'
  # No crash debugger: winedbg --auto prints a backtrace but lets the crashed process exit with 0,
  # so a crashing test would pass. Without one the process exits with the exception code
  # (0xC0000005 -> 5) after Wine's "Unhandled page fault ... at address ..." line.
  echo
  echo '[HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\AeDebug]'
  echo '"Auto"="1"'
  echo '"Debugger"="zad-no-crash-debugger"'
} | write_if_changed "$REGFILE"

# --- the endpoint lister (scripts/wine-endpoints.cpp), built with mingw-w64 into $ENV_DIR/bin
TOOL_SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/wine-endpoints.cpp
TOOL=$ENV_DIR/bin/wine-endpoints.exe
TOOL_SUM=$(md5sum <"$TOOL_SRC" | cut -d' ' -f1)
if [ ! -f "$TOOL" ] || [ "$(cat "$TOOL.md5" 2>/dev/null)" != "$TOOL_SUM" ]; then
  mkdir -p "$ENV_DIR/bin"
  x86_64-w64-mingw32-g++-posix -std=gnu++17 -O1 -static -o "$TOOL.tmp" "$TOOL_SRC" -lole32 -lwinmm -luuid
  mv -f "$TOOL.tmp" "$TOOL"
  echo "$TOOL_SUM" >"$TOOL.md5"
fi

# What the lister must show in the prepared prefix, in this order: flow, id, name, GUID, wave id
# (the default first, then the collection order).
expected_endpoints() {
  local i=0 dev guid
  for dev in default "${OUT_DEVS[@]}"; do
    i=$((i + 1))
    guid=$(printf '5A17E0%02X-0000-4000-8000-0000000000%02X' $i $i)
    printf 'render\t{0.0.0.00000000}.{%s}\tOut: %s\t%s\t%d\n' "$guid" "$dev" "$guid" $((i - 1))
  done
  i=16
  for dev in default "${IN_DEVS[@]}"; do
    i=$((i + 1))
    guid=$(printf '5A17E0%02X-0000-4000-8000-0000000000%02X' $i $i)
    printf 'capture\t{0.0.1.00000000}.{%s}\tIn: %s\t%s\t%d\n' "$guid" "$dev" "$guid" $((i - 17))
  done
  printf 'waveOut\t%d\nwaveIn\t%d\n' $((${#OUT_DEVS[@]} + 1)) $((${#IN_DEVS[@]} + 1))
}

# The prefix (and its endpoints.txt) is rebuilt when the registry text, the ALSA file, the lister or
# Wine changes.
STAMP="$(wine --version 2>/dev/null) $(cat "$REGFILE" "$ENV_DIR/asound.conf" | md5sum | cut -d' ' -f1) $TOOL_SUM"
if [ -f "$PREFIX/system.reg" ] && [ -f "$PREFIX/.zad-pristine/system.reg" ] &&
   [ "$(cat "$PREFIX/.zad-stamp" 2>/dev/null)" = "$STAMP" ]; then
  log "Wine environment up to date in $ENV_DIR"
  exit 0
fi

log "creating the Wine prefix in $PREFIX"
NEW=$ENV_DIR/prefix.new
LOG=$ENV_DIR/wineboot.log
if [ -d "$NEW" ]; then WINEPREFIX=$NEW wineserver -k >/dev/null 2>&1 </dev/null 9>&- || true; rm -rf "$NEW"; fi
(
  # The prefix is made with the defaults, whatever the caller's knobs say.
  unset ZAD_WINEPREFIX ZAD_ALSA_CONFIG_PATH ZAD_WINEDEBUG ZAD_WINEDLLOVERRIDES
  # shellcheck disable=SC1091
  . "$ENV_DIR/env.sh"
  export WINEPREFIX=$NEW
  exec 9>&-
  # Without address randomization, as scripts/wine-run runs programs (it says why).
  NORANDOM=()
  if setarch "$(uname -m)" -R true </dev/null >/dev/null 2>&1; then NORANDOM=(setarch "$(uname -m)" -R); fi
  # Output goes to files, never to a pipe: the wineserver started here inherits it.
  "${NORANDOM[@]}" wine wineboot -i >"$LOG" 2>&1 </dev/null
  "${NORANDOM[@]}" wine reg import "Z:${REGFILE//\//\\}" >>"$LOG" 2>&1 </dev/null
  # The first enumeration registers the endpoints; every later one lists them in GUID order.
  "${NORANDOM[@]}" wine "$TOOL" >/dev/null 2>>"$LOG" </dev/null || true
  "${NORANDOM[@]}" wine "$TOOL" >"$ENV_DIR/endpoints.crlf" 2>>"$LOG" </dev/null || true
  # Let the server write the registry to disk and exit.
  wineserver -w </dev/null >/dev/null 2>&1
  tr -d '\r' <"$ENV_DIR/endpoints.crlf" >"$ENV_DIR/endpoints.txt"
  rm -f "$ENV_DIR/endpoints.crlf"
  if ! expected_endpoints | diff - "$ENV_DIR/endpoints.txt" >>"$LOG"; then
    echo "setup.sh: the new prefix does not show the expected endpoints (see $LOG):" >&2
    expected_endpoints | diff - "$ENV_DIR/endpoints.txt" >&2 || true
    exit 1
  fi
)
# The registry as made, for runs that want a pristine prefix (scripts/test-all copies the prefix
# and puts these back), whatever programs run in the shared prefix have written since.
mkdir -p "$NEW/.zad-pristine"
cp "$NEW"/*.reg "$NEW/.zad-pristine/"
echo "$STAMP" >"$NEW/.zad-stamp"
if [ -d "$PREFIX" ]; then
  WINEPREFIX=$PREFIX wineserver -k >/dev/null 2>&1 </dev/null 9>&- || true
  rm -rf "$PREFIX.old"
  mv "$PREFIX" "$PREFIX.old"
fi
mv "$NEW" "$PREFIX"
rm -rf "$PREFIX.old"
log "Wine environment ready in $ENV_DIR ($(grep -c '^render' "$ENV_DIR/endpoints.txt") render and $(grep -c '^capture' "$ENV_DIR/endpoints.txt") capture endpoints)"
