#!/usr/bin/env bash
# What a user of the library does: installs it into a temporary prefix, builds the example
# applications against it from outside the tree (CMake package and pkg-config: widgets, Qt
# Multimedia and QML), runs each offscreen against the test pattern for a few frames, uses the tree as a subproject, then
# builds the Debian packages with Debian's hardening flags, checks them with lintian (errors
# and warnings fail) and checks that apt can install them.
# Builds print only when they fail; the packages' contents go to build/package/packages.txt.
# LUMIPIC_JOBS: parallel compile jobs (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh tests
jobs=${LUMIPIC_JOBS:-$(nproc)}
build=build/package
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# quietly "WHAT" COMMAND...: runs COMMAND with its output in a log, shown only if it fails.
quietly() {
  local what=$1 log
  shift
  log=$(mktemp "$work/log.XXXXXX")
  if ! "$@" >"$log" 2>&1; then
    echo "$what failed:" >&2
    tail -n 80 "$log" >&2
    exit 1
  fi
}

# Debian's flags, as a package build gets them: hardening (fortified functions, strong stack
# protector, read-only relocations bound at load time) and reproducible paths. CMake takes no
# preprocessor flags of their own, so they go with the compiler's.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)

# Packages install under /usr, so the library goes to the multiarch folder.
quietly "Configuring the packaging build" \
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DLUMIPIC_WERROR=ON -DLUMIPIC_TESTS=OFF -DLUMIPIC_BENCH=OFF -DLUMIPIC_DEMO=OFF \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" \
  -DCMAKE_MODULE_LINKER_FLAGS="$ldflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags"
quietly "Building the library and the Designer plugin" cmake --build "$build" -j "$jobs"

prefix="$work/prefix"
quietly "Installing" cmake --install "$build" --prefix "$prefix"
echo "installed $(find "$prefix" -type f -o -type l | wc -l) files into a temporary prefix"

# The example, copied out of the tree so nothing but the installed package can serve it.
cp -r examples/capture_viewer "$work/viewer"
quietly "Configuring the example against the installed package" \
  cmake -S "$work/viewer" -B "$work/viewer-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix"
quietly "Building the example" cmake --build "$work/viewer-build" -j "$jobs"
# The offscreen platform's note that it cannot pass size hints on to a window manager is dropped.
QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work" \
  "$work/viewer-build/capture-viewer" --driver "test pattern" --self-test 5 --save "$work/frame.png" \
  2> >(grep -vx 'This plugin does not support propagateSizeHints()' >&2)
[ "$(head -c 8 "$work/frame.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
  { echo "the example saved no PNG" >&2; exit 1; }

# The README's examples, taken from the README itself: the smallest widget application, the Qt
# Multimedia one (a QVideoWidget fed by lumipic-multimedia) and the QML one (import Lumipic,
# from the module the prefix installed), built the same way.
tests/scripts/readme_examples.sh README.md --write "$work/readme" >/dev/null
qml_dir=$(dirname "$(find "$prefix" -path '*/qml/Lumipic/qmldir')")
qml_dir=$(dirname "$qml_dir")
for example in minimal_widget video_widget qml_viewer; do
  mv "$work/readme/examples/$example" "$work/$example"
  quietly "Configuring the $example example against the installed package" \
    cmake -S "$work/$example" -B "$work/$example-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$prefix"
  quietly "Building the $example example" cmake --build "$work/$example-build" -j "$jobs"
done
# The smallest one runs until it is closed: it must still be running after two seconds.
status=0
QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work" timeout 2 "$work/minimal_widget-build/viewer" \
  2> >(grep -vx 'This plugin does not support propagateSizeHints()' >&2) || status=$?
[ "$status" -eq 124 ] || { echo "the README's widget example ended with $status" >&2; exit 1; }
echo "viewer: ran until stopped"
said=$(QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work" \
  "$work/video_widget-build/video-widget" --driver "test pattern" --self-test 5)
echo "video-widget: $said"
case "$said" in *YUYV*) ;; *) echo "the video widget's frames are not the camera's YUYV" >&2; exit 1 ;; esac
# The software scene graph, as on a machine without a GPU; QML finds the module by its path.
said=$(QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software QML_IMPORT_PATH="$qml_dir" \
  QML2_IMPORT_PATH="$qml_dir" XDG_RUNTIME_DIR="$work" \
  "$work/qml_viewer-build/qml-viewer" --driver "test pattern" --self-test 5 2>&1)
echo "qml-viewer: $(tail -n 1 <<<"$said")"
grep -q "frames shown" <<<"$said" || { echo "the QML viewer showed no frames:" >&2; echo "$said" >&2; exit 1; }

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

# The same library through pkg-config, with a one-file application. The paths it gives are
# the prefix's own, written out plainly.
pc_dir=$(dirname "$(find "$prefix" -name lumipic.pc)")
libdir=$(dirname "$(find "$prefix" -name 'liblumipic.so.1')")
cflags=$(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags-only-I lumipic)
libs=$(PKG_CONFIG_PATH="$pc_dir" pkg-config --libs-only-L lumipic)
case " $cflags " in *" -I$prefix/include "*) ;; *)
  echo "pkg-config --cflags gives '$cflags', not -I$prefix/include" >&2; exit 1 ;; esac
case " $libs " in *" -L$libdir "*) ;; *)
  echo "pkg-config --libs gives '$libs', not -L$libdir" >&2; exit 1 ;; esac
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
c++ -std=c++20 -fPIC "$work/app.cpp" -o "$work/app" $flags -Wl,-rpath,"$libdir"
QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work" "$work/app"

# The tree as a subproject (add_subdirectory, as FetchContent does): the library only, and
# neither GoogleTest nor Google Benchmark looked for.
mkdir "$work/outer"
cat >"$work/outer/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(outer LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 20)
add_subdirectory("$(pwd)" lumipic)
add_executable(outer "$work/app.cpp")
target_link_libraries(outer PRIVATE Lumipic::Lumipic)
CMAKE
quietly "Configuring the tree as a subproject" \
  cmake -S "$work/outer" -B "$work/outer-build" -G Ninja -DCMAKE_BUILD_TYPE=Release
if grep -E '^(GTest_DIR|GTEST_INCLUDE_DIR|benchmark_DIR):' "$work/outer-build/CMakeCache.txt"; then
  echo "a subproject build looks for the test libraries" >&2
  exit 1
fi
if ninja -C "$work/outer-build" -t targets all | grep -E '^(lumipic_testing|lumipic-demo|[a-z_]+_test|lumipic_bench):'; then
  echo "a subproject build makes more than the library" >&2
  exit 1
fi
quietly "Building the subproject" cmake --build "$work/outer-build" -j "$jobs"
QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work" "$work/outer-build/outer"

# The Debian packages. CPack's own messages go to the log; a warning among them fails.
rm -f "$build"/*.deb
cpack_log="$work/cpack.log"
if ! (cd "$build" && cpack -G DEB -D CPACK_PACKAGE_DIRECTORY="$PWD") >"$cpack_log" 2>&1 ||
    grep -qi 'warning' "$cpack_log"; then
  echo "cpack failed or warned:" >&2
  cat "$cpack_log" >&2
  exit 1
fi
listing="$build/packages.txt"
: >"$listing"
debs=("$build"/*.deb)
for deb in "${debs[@]}"; do
  {
    echo "== $(basename "$deb")"
    dpkg-deb -f "$deb" Package Version Depends
    dpkg-deb -c "$deb" | awk '{ print "  " $6 ($7 ? " " $7 " " $8 : "") }'
  } >>"$listing"
  echo "package $(dpkg-deb -f "$deb" Package) $(dpkg-deb -f "$deb" Version)"
done

# The library packages: shlibs, symbols and the ldconfig trigger, and no maintainer scripts.
for pattern in 'liblumipic1_*.deb' 'liblumipic-multimedia1_*.deb'; do
  runtime=$(find "$build" -maxdepth 1 -name "$pattern")
  [ -n "$runtime" ] || { echo "no package $pattern" >&2; exit 1; }
  members=$(dpkg-deb --ctrl-tarfile "$runtime" | tar -t)
  for file in shlibs symbols triggers; do
    grep -qx "./$file" <<<"$members" || { echo "$(basename "$runtime") has no $file file" >&2; exit 1; }
  done
  for file in preinst postinst prerm postrm; do
    ! grep -qx "./$file" <<<"$members" || { echo "$(basename "$runtime") has a $file" >&2; exit 1; }
  done
  dpkg-deb --info "$runtime" triggers | grep -qx 'activate-noawait ldconfig' ||
    { echo "$(basename "$runtime") has no ldconfig trigger" >&2; exit 1; }
done
# Qt Multimedia comes only with the packages that need it.
for deb in "${debs[@]}"; do
  case "$(dpkg-deb -f "$deb" Package)" in
    liblumipic1 | liblumipic-dev | lumipic-designer-plugin)
      if dpkg-deb -f "$deb" Depends | grep -q -i -E 'multimedia|qml'; then
        echo "$(basename "$deb") depends on Qt Multimedia or QML" >&2
        exit 1
      fi ;;
  esac
done
# The packaged pkg-config file names /usr plainly.
mkdir "$work/dev"
dpkg-deb -x "$(find "$build" -maxdepth 1 -name 'liblumipic-dev_*.deb')" "$work/dev"
packaged_pc=$(find "$work/dev" -name lumipic.pc)
# shellcheck disable=SC2016 # ${prefix} is pkg-config's variable, written as it stands.
if ! grep -qx 'prefix=/usr' "$packaged_pc" || ! grep -qx 'includedir=${prefix}/include' "$packaged_pc"; then
  echo "the packaged lumipic.pc:" >&2
  cat "$packaged_pc" >&2
  exit 1
fi

# lintian: errors and warnings fail; of its informational notes, those that say the hardening
# flags or the symbols file went missing fail too.
lintian_log="$work/lintian.log"
if ! lintian --display-info --fail-on error,warning "${debs[@]}" >"$lintian_log" 2>&1; then
  echo "lintian found errors or warnings:" >&2
  cat "$lintian_log" >&2
  exit 1
fi
if grep -E '^I: .* (hardening-[a-z-]+|no-symbols-control-file)( |$)' "$lintian_log" >&2; then
  echo "lintian: the packages lack the hardening flags or the symbols file" >&2
  exit 1
fi
echo "lintian: no errors or warnings in ${#debs[@]} packages" \
  "($(grep -c '^I: ' "$lintian_log" || true) informational notes)"

if command -v apt-get >/dev/null; then
  apt-get install --simulate -qq "$(pwd)/$build"/*.deb >/dev/null
  echo "apt can install the packages"
fi
