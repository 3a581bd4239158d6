#!/usr/bin/env bash
# What a user of the library does: installs it into a temporary prefix, builds the example
# application against it from outside the tree (CMake package and pkg-config), runs it
# offscreen against the test pattern for a few frames, uses the tree as a subproject, then
# builds the Debian packages, lists their contents and checks that apt can install them.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh dpkg-dev qt6-tools-dev
jobs=$(nproc)
build=build/package
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Packages install under /usr, so the library goes to the multiarch folder.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DLUMIPIC_WERROR=ON -DLUMIPIC_TESTS=OFF -DLUMIPIC_BENCH=OFF -DLUMIPIC_DEMO=OFF >/dev/null
cmake --build "$build" -j "$jobs"

prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
echo "installed into $prefix:"
(cd "$prefix" && find . -type f -o -type l | sort | sed 's/^/  /')

# The example, copied out of the tree so nothing but the installed package can serve it.
cp -r examples/capture_viewer "$work/viewer"
cmake -S "$work/viewer" -B "$work/viewer-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/viewer-build"
QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work" \
  "$work/viewer-build/capture-viewer" --driver "test pattern" --self-test 5 --save "$work/frame.png"
[ "$(head -c 8 "$work/frame.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
  { echo "the example saved no PNG" >&2; exit 1; }

# The version file: 1.x is what this is, 2 is not.
mkdir "$work/version"
for wanted in 1.0 2.0; do
  printf 'cmake_minimum_required(VERSION 3.25)\nproject(v LANGUAGES CXX)\nfind_package(Lumipic %s REQUIRED)\n' \
    "$wanted" >"$work/version/CMakeLists.txt"
  if cmake -S "$work/version" -B "$work/version/build-$wanted" -DCMAKE_PREFIX_PATH="$prefix" \
      >/dev/null 2>&1; then found=yes; else found=no; fi
  [ "$wanted-$found" = 1.0-yes ] || [ "$wanted-$found" = 2.0-no ] ||
    { echo "find_package(Lumipic $wanted): found=$found" >&2; exit 1; }
done

# The same library through pkg-config, with a one-file application.
pc_dir=$(dirname "$(find "$prefix" -name lumipic.pc)")
cat >"$work/app.cpp" <<'CPP'
#include <QApplication>
#include <cstdio>
#include <lumipic/Lumipic.h>
int main(int argc, char** argv) {
  QApplication application(argc, argv);
  TLumipic control;
  std::printf("service %s, %lld drivers\n", qPrintable(control.VFWVersion()),
              static_cast<long long>(control.Drivers().size()));
  return control.Drivers().isEmpty() ? 1 : 0;
}
CPP
flags=$(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs lumipic)
# shellcheck disable=SC2086
c++ -std=c++20 -fPIC "$work/app.cpp" -o "$work/app" $flags -Wl,-rpath,"$(dirname "$(find "$prefix" -name 'liblumipic.so.1')")"
QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work" "$work/app"

# The tree as a subproject (add_subdirectory, as FetchContent does): the library only, no
# GoogleTest or Google Benchmark asked for.
mkdir "$work/outer"
cat >"$work/outer/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(outer LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 20)
add_subdirectory("$(pwd)" lumipic)
add_executable(outer "$work/app.cpp")
target_link_libraries(outer PRIVATE Lumipic::Lumipic)
CMAKE
cmake -S "$work/outer" -B "$work/outer-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >/dev/null
if ninja -C "$work/outer-build" -t targets all | grep -E '^(lumipic_testing|lumipic-demo|[a-z_]+_test|lumipic_bench):'; then
  echo "a subproject build makes more than the library" >&2
  exit 1
fi
cmake --build "$work/outer-build" -j "$jobs"
QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work" "$work/outer-build/outer"

# The Debian packages.
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB -D CPACK_PACKAGE_DIRECTORY="$PWD" >/dev/null)
for deb in "$build"/*.deb; do
  echo "== $(basename "$deb")"
  dpkg-deb -f "$deb" Package Version Depends
  dpkg-deb -c "$deb" | awk '{ print "  " $6 ($7 ? " " $7 " " $8 : "") }'
done
if command -v apt-get >/dev/null; then
  apt-get install --simulate -qq "$(pwd)/$build"/*.deb >/dev/null
  echo "apt can install the packages"
fi
