# Shared by ./run, ./test and the other scripts: installs missing Debian packages
# and builds incrementally.

# What the program needs to build and run.
PROGRAM_PACKAGES=(cmake ninja-build g++ pkg-config qt6-base-dev qt6-qpa-plugins libqt6svg6 libpugixml-dev
  zlib1g-dev libffi-dev fonts-liberation fonts-freefont-ttf)
# What Windows connectors under Wine need: Wine, its Winelib tools for the
# host, and mingw-w64 for the 32-bit server and the Windows stand-in, 64-bit and 32-bit.
WINE_PACKAGES=(wine64 wine64-tools gcc-mingw-w64-x86-64 g++-mingw-w64-x86-64 gcc-mingw-w64-i686 g++-mingw-w64-i686)
# What the tests need besides.
TEST_PACKAGES=(libgtest-dev libgmock-dev clang-format locales librsvg2-bin desktop-file-utils dpkg-dev file
  debhelper lintian appstream xvfb xauth xdotool openbox wmctrl libbenchmark-dev make systemd prometheus-node-exporter prometheus tshark
  nagios4-core libxml2-utils
  "${WINE_PACKAGES[@]}")

ensure_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" apt-get update -qq || return 1
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# Whether this machine's kernel runs 32-bit programs: it runs a static i386
# program of one page that exits with 42 (some kernels refuse: "Exec format error").
runs_32bit_programs() {
  local probe status
  probe=$(mktemp) || return 1
  printf '\177ELF\001\001\001\000\000\000\000\000\000\000\000\000\002\000\003\000\001\000\000\000\124\200\004\010\064\000\000\000\000\000\000\000\000\000\000\000\064\000\040\000\001\000\000\000\000\000\000\000\001\000\000\000\000\000\000\000\000\200\004\010\000\200\004\010\140\000\000\000\140\000\000\000\005\000\000\000\000\020\000\000\270\001\000\000\000\273\052\000\000\000\315\200' >"$probe"
  chmod +x "$probe"
  "$probe" >/dev/null 2>&1
  status=$?
  rm -f "$probe"
  [ "$status" = 42 ]
}

# Wine's 32-bit half (Debian's i386 architecture and wine32), where the kernel
# runs 32-bit programs; elsewhere it could not run, and the 32-bit rows skip.
ensure_wine32() {
  if ! runs_32bit_programs; then
    echo "This machine's kernel does not run 32-bit programs: Wine's 32-bit half is not installed, and the 32-bit Wine rows skip."
    return 0
  fi
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    echo "Adding Debian's i386 architecture for Wine's 32-bit half"
    "${sudo[@]}" dpkg --add-architecture i386 || return 1
    "${sudo[@]}" apt-get update -qq || return 1
  fi
  ensure_packages wine32
}

# configure_tree DIR [cmake options...]: configures DIR with exactly these
# options, again whenever they differ from the last time. With the same options
# CMake still runs (a fraction of a second): what it did not find before (Wine's
# wineg++, the mingw-w64 compilers, each installed by a later command) it looks
# for again, so that a tree configured before they came builds their targets.
configure_tree() {
  local dir=$1
  shift
  local wanted="$*"
  local fresh=()
  if [ -f "$dir/build.ninja" ] && [ "$(cat "$dir/.configured-with" 2>/dev/null)" = "$wanted" ]; then
    cmake -S "$ROOT" -B "$dir" >"$dir/.configure.log" 2>&1 || { cat "$dir/.configure.log" >&2; return 1; }
    return 0
  fi
  # Options given before but not now must not linger in the cache.
  [ -f "$dir/CMakeCache.txt" ] && fresh=(--fresh)
  cmake "${fresh[@]}" -S "$ROOT" -B "$dir" -G Ninja "$@" || return 1
  printf '%s' "$wanted" > "$dir/.configured-with"
}

# build_tree DIR [cmake options...]: configures as above, then builds what changed.
build_tree() {
  configure_tree "$@" || return 1
  cmake --build "$1" -j "$(nproc)"
}

# start_xvfb SCREEN: an X server (Xvfb, SCREEN such as 1280x800x24) on a display
# it picks free itself (-displayfd), ready when this returns; exports DISPLAY
# and sets XVFB_PID. A display number picked here could be another's.
start_xvfb() {
  local file
  file=$(mktemp) || return 1
  Xvfb -displayfd 3 -screen 0 "$1" -nolisten tcp 3>"$file" >/dev/null 2>&1 &
  XVFB_PID=$!
  for _ in $(seq 100); do
    [ -s "$file" ] && break
    kill -0 "$XVFB_PID" 2>/dev/null || break
    sleep 0.1
  done
  if ! [ -s "$file" ]; then
    rm -f "$file"
    echo "Xvfb did not start" >&2
    return 1
  fi
  DISPLAY=":$(tr -d '\n' <"$file")"
  export DISPLAY
  rm -f "$file"
}
