#!/usr/bin/env bash
# Installs the Debian packages a task needs, only those that are missing.
#   scripts/setup.sh demo  [PACKAGE...]   what building and running the demonstration needs
#   scripts/setup.sh tests [PACKAGE...]   that, and what the whole test command needs
# (without a set name, the tests set). Further arguments are extra packages.
# Runs apt-get as root, or through sudo for another user. Its output goes to a log that is
# shown only when it fails.
set -euo pipefail

demo_packages=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev qt6-qpa-plugins qt6-wayland
  libyuv-dev libturbojpeg0-dev libjpeg62-turbo-dev libavformat-dev libavcodec-dev libavutil-dev
  fonts-wine fonts-dejavu-core
  # Cameras and sound the desktop session owns, and device hot-plug.
  libpipewire-0.3-dev libpulse-dev libudev-dev
)
test_packages=(
  "${demo_packages[@]}"
  clang libclang-rt-14-dev libgtest-dev libbenchmark-dev
  ffmpeg xvfb xauth xdotool fonts-liberation2 libx11-dev qt6-tools-dev dpkg-dev file
  # The install stage checks the Debian packages with it.
  lintian
  # A recommendation of qt6-base-dev that the Designer plugin needs; named, as the demo's set
  # may have installed qt6-base-dev without it.
  libqt6opengl6-dev
  # Other readers of the recorded files: GStreamer's demuxers and decoders (H.264 and FFV1
  # through its libav plugin), and MediaInfo.
  gstreamer1.0-tools gstreamer1.0-plugins-good gstreamer1.0-libav mediainfo
  # A private PipeWire session with its PulseAudio server and camera producers in tests.
  pipewire pipewire-bin libpipewire-0.3-modules wireplumber pipewire-pulse pulseaudio-utils
  dbus-daemon gstreamer1.0-pipewire gstreamer1.0-plugins-base sox
  # The Qt Multimedia and QML libraries, their example and the encoders of recordings.
  qt6-multimedia-dev qt6-declarative-dev qml6-module-qtquick qml6-module-qtmultimedia
  qml6-module-qtquick-window qml6-module-qtqml-workerscript qml6-module-qtquick-controls
  qml6-module-qtquick-layouts qml6-module-qttest libva-dev libx264-dev
)

# The demo's set is complete without recommendations (the toolkit's window platforms, which
# come only as a recommendation, are named in it); the tests' set was tested with them.
install_options=()
case "${1:-}" in
  demo) packages=("${demo_packages[@]}"); purpose="the demo"; install_options=(--no-install-recommends); shift ;;
  tests) packages=("${test_packages[@]}"); purpose="the tests"; shift ;;
  *) packages=("${test_packages[@]}"); purpose="the tests" ;;
esac
packages+=("$@")

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "Needs root or sudo to install: ${missing[*]}" >&2; exit 1; }
  as_root=(sudo)
fi
apt_get() { "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -q "$@"; }

log=$(mktemp /tmp/lumipic-setup.XXXXXX.log)
fail() {
  echo "$1; apt-get said:" >&2
  tail -n 40 "$log" >&2
  echo "(whole log: $log)" >&2
  exit 1
}

echo "Installing ${#missing[@]} Debian packages for $purpose: ${missing[*]}"
echo "  reading the package lists..."
apt_get update >"$log" 2>&1 || fail "Reading the package lists failed"
# What apt would do, to say how much it is before doing it.
plan=$(LC_ALL=C apt_get install --assume-no "${install_options[@]}" "${missing[@]}" 2>&1 || true)
count=$(sed -n 's/.* \([0-9]\+\) newly installed.*/\1/p' <<<"$plan")
space=$(sed -n 's/^After this operation, \(.*\) of additional disk space.*/\1/p' <<<"$plan")
echo "  ${count:-?} packages with what they need, ${space:-? MB} on disk;" \
  "downloading and unpacking takes a few minutes..."
started=$SECONDS
apt_get install -y -qq "${install_options[@]}" "${missing[@]}" >>"$log" 2>&1 || fail "Installing the packages failed"
echo "  installed in $((SECONDS - started)) s"
rm -f "$log"
