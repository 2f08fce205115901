# Shared by ./run, ./test and the other scripts: installs missing Debian packages
# and builds incrementally.

# What the program needs to build and run.
PROGRAM_PACKAGES=(cmake ninja-build g++ pkg-config qt6-base-dev qt6-qpa-plugins libqt6svg6 libpugixml-dev
  zlib1g-dev libffi-dev fonts-liberation)
# What Windows connectors under Wine need: Wine, its Winelib tools for the
# host, and mingw-w64 for the Windows stand-in.
WINE_PACKAGES=(wine64 wine64-tools gcc-mingw-w64-x86-64 g++-mingw-w64-x86-64)
# What the tests need besides.
TEST_PACKAGES=(libgtest-dev libgmock-dev clang-format locales librsvg2-bin desktop-file-utils dpkg-dev file
  debhelper lintian appstream xvfb xauth xdotool libbenchmark-dev make "${WINE_PACKAGES[@]}")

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

# configure_tree DIR [cmake options...]: configures DIR with exactly these
# options, again whenever they differ from the last time.
configure_tree() {
  local dir=$1
  shift
  local wanted="$*"
  local fresh=()
  if [ -f "$dir/build.ninja" ] && [ "$(cat "$dir/.configured-with" 2>/dev/null)" = "$wanted" ]; then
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
