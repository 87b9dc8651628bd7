# Installs the Debian packages a command needs, and only when one is missing, so repeated
# runs touch nothing and need no network. Sourced by the other scripts.

ensure_packages() {
  local missing=()
  local package
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$package")
    fi
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  echo "Installing: ${missing[*]}"
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
  fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# What every build of the program needs.
BUILD_PACKAGES=(
  g++ cmake ninja-build pkg-config
  nlohmann-json3-dev libcpp-httplib-dev libcli11-dev libudev-dev libcsv-dev libyaml-cpp-dev libpugixml-dev libasio-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
)

# What the Debian package is made with (dpkg-shlibdeps finds its dependencies).
PACKAGE_PACKAGES=(
  dpkg-dev
)

# What the tests and benchmarks need on top.
TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev libmodbus-dev socat strace mbpoll hyperfine
  xvfb xdotool x11-utils imagemagick tesseract-ocr fonts-dejavu-core desktop-file-utils
  "${PACKAGE_PACKAGES[@]}"
)

# What the page's build and tests need: Node and npm (a newer Node is fetched when Debian's is
# too old, see page.sh), the chromium that the browser tests drive, and socat for their serial
# lines.
PAGE_PACKAGES=(
  chromium socat
)

# Node and npm from Debian, unless the machine has them already in any form (a Node from
# another source brings its own npm, which Debian's npm package would conflict with).
ensure_node_and_npm() {
  if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
    return 0
  fi
  ensure_packages nodejs npm
}
