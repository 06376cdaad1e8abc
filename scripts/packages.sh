# Debian packages the application and its tests need; sourced by the scripts.
VELTRANE_BUILD_PACKAGES="build-essential cmake ninja-build pkg-config libgtk-3-dev libwebkit2gtk-4.1-dev
  libsoup-3.0-dev nlohmann-json3-dev libsimdjson-dev libsecret-1-dev libtomlplusplus-dev libicu-dev glib-networking
  libsodium-dev libarchive-dev libxml2-dev libayatana-appindicator3-dev libx11-dev libxext-dev
  libgstreamer1.0-dev gstreamer1.0-plugins-base gstreamer1.0-plugins-good adwaita-icon-theme"
VELTRANE_TEST_PACKAGES="libgtest-dev libgmock-dev libbenchmark-dev xvfb xauth dbus dbus-x11 libglib2.0-bin gnome-keyring procps python3
  xz-utils at-spi2-core libatspi2.0-dev python3-gi gir1.2-atspi-2.0 hunspell-en-us desktop-file-utils appstream"
# Node.js may come from elsewhere with its own npm; Debian's npm would conflict with it.
command -v npm >/dev/null 2>&1 || VELTRANE_TEST_PACKAGES="$VELTRANE_TEST_PACKAGES nodejs npm"

# Installs whichever of the given packages are missing (as root, or with sudo).
install_missing_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
