# cpack -G DEB: the packages of the install components (three, and three more with
# lumipic-multimedia and the QML module), each with its copyright file and
# Debian changelog, dependencies computed by dpkg-shlibdeps, and the runtime package's shlibs,
# symbols and ldconfig trigger. Configure with -DCMAKE_INSTALL_PREFIX=/usr for the packages' file
# layout (libraries in the multiarch folder), and with dpkg-buildflags' flags for a hardened
# build (scripts/test-install.sh shows both).
set(LUMIPIC_RUNTIME_PACKAGE liblumipic${PROJECT_VERSION_MAJOR})
set(LUMIPIC_DEV_PACKAGE liblumipic-dev)
set(LUMIPIC_DESIGNER_PACKAGE lumipic-designer-plugin)
set(LUMIPIC_MULTIMEDIA_PACKAGE liblumipic-multimedia${PROJECT_VERSION_MAJOR})
set(LUMIPIC_MULTIMEDIA_DEV_PACKAGE liblumipic-multimedia-dev)
set(LUMIPIC_QML_PACKAGE qml6-module-lumipic)
set(lumipic_components runtime dev designer)
if(TARGET lumipic_multimedia)
  list(APPEND lumipic_components multimedia multimedia_dev qml)
endif()
set(LUMIPIC_PACKAGE_CONTACT "The Lumipic developers <lumipic-maintainers@lumipic.invalid>"
  CACHE STRING "The packages' Maintainer field: a name and an address in angle brackets")
set(debian_dir ${PROJECT_BINARY_DIR}/debian)
set(debian_source ${PROJECT_SOURCE_DIR}/cmake/debian)

# The changelog's newest entry gives the packages' version: this project's version and the
# Debian revision after it.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${debian_source}/changelog)
file(STRINGS ${debian_source}/changelog newest LIMIT_COUNT 1)
if(NOT newest MATCHES "^lumipic \\(([^ ()]+)-([^ ()-]+)\\) ")
  message(FATAL_ERROR "cmake/debian/changelog: the first line names no version: ${newest}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "cmake/debian/changelog's newest entry is for ${CMAKE_MATCH_1}, the "
    "project is ${PROJECT_VERSION}: add an entry for this version")
endif()
set(LUMIPIC_DEBIAN_REVISION ${CMAKE_MATCH_2})

# Debian's copyright file: the licence text, each line indented, empty lines as " .".
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
string(REGEX REPLACE "\n$" "" licence "${licence}")
string(REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REPLACE "\n" "\n " LUMIPIC_LICENSE_TEXT " ${licence}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/copyright.in ${debian_dir}/copyright @ONLY)

# The changelog as Debian ships it: compressed at the highest level, without a time stamp.
find_program(LUMIPIC_GZIP gzip)
mark_as_advanced(LUMIPIC_GZIP)
set(debian_docs)
if(LUMIPIC_GZIP)
  execute_process(COMMAND ${LUMIPIC_GZIP} -9nc INPUT_FILE ${debian_source}/changelog
    OUTPUT_FILE ${debian_dir}/changelog.Debian.gz RESULT_VARIABLE gzip_result)
  if(gzip_result EQUAL 0)
    set(debian_docs ${debian_dir}/changelog.Debian.gz)
  endif()
endif()
# The copyright file goes with every install; the changelog and lintian's overrides only into
# the packages (CPack installs each component by name, a plain cmake --install skips them).
foreach(component IN LISTS lumipic_components)
  string(TOUPPER ${component} upper)
  set(package ${LUMIPIC_${upper}_PACKAGE})
  install(FILES ${debian_dir}/copyright
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  if(debian_docs)
    install(FILES ${debian_docs} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
      COMPONENT ${component} EXCLUDE_FROM_ALL)
  endif()
  install(FILES ${debian_source}/lintian-overrides RENAME ${package}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT ${component}
    EXCLUDE_FROM_ALL)
endforeach()

# Each shared library's package: control files that say which package holds the library, for
# dpkg-shlibdeps (the symbols file, from the library's exported symbols as built, and the older
# shlibs file), and the trigger that has ldconfig run once at the end of dpkg's run.
find_program(LUMIPIC_DPKG_GENSYMBOLS dpkg-gensymbols)
mark_as_advanced(LUMIPIC_DPKG_GENSYMBOLS)
if(NOT LUMIPIC_DPKG_GENSYMBOLS)
  message(STATUS "dpkg-gensymbols missing (dpkg-dev): the library packages have no symbols file")
endif()
# lumipic_library_control(TARGET NAME PACKAGE DEV_PACKAGE OUT): the control files of the
# package PACKAGE that holds lib<NAME>.so.<major> built by TARGET, listed in OUT.
function(lumipic_library_control target name package dev_package out)
  set(dir ${debian_dir}/${package})
  set(control ${dir}/shlibs ${debian_source}/triggers)
  file(CONFIGURE OUTPUT ${dir}/shlibs CONTENT
    "lib${name} ${PROJECT_VERSION_MAJOR} ${package} (>= ${PROJECT_VERSION})\n" @ONLY)
  if(LUMIPIC_DPKG_GENSYMBOLS)
    # The header names the library and its development package; every symbol that the
    # library exports is added with this version.
    file(CONFIGURE OUTPUT ${dir}/symbols.in CONTENT
      "lib${name}.so.${PROJECT_VERSION_MAJOR} ${package} #MINVER#
* Build-Depends-Package: ${dev_package}\n" @ONLY)
    add_custom_command(OUTPUT ${dir}/symbols
      COMMAND ${LUMIPIC_DPKG_GENSYMBOLS} -q -c0 -p${package} -v${PROJECT_VERSION}
        -I${dir}/symbols.in -e$<TARGET_FILE:${target}> -O${dir}/symbols
      DEPENDS ${target} ${dir}/symbols.in WORKING_DIRECTORY ${dir}
      COMMENT "Listing the symbols of lib${name} for its package" VERBATIM)
    add_custom_target(${target}_symbols ALL DEPENDS ${dir}/symbols)
    list(APPEND control ${dir}/symbols)
  endif()
  set(${out} ${control} PARENT_SCOPE)
endfunction()
lumipic_library_control(lumipic lumipic ${LUMIPIC_RUNTIME_PACKAGE} ${LUMIPIC_DEV_PACKAGE}
  runtime_control)
if(TARGET lumipic_multimedia)
  lumipic_library_control(lumipic_multimedia lumipic-multimedia ${LUMIPIC_MULTIMEDIA_PACKAGE}
    ${LUMIPIC_MULTIMEDIA_DEV_PACKAGE} multimedia_control)
endif()

set(CPACK_PACKAGE_NAME lumipic)
set(CPACK_PACKAGE_VENDOR "The Lumipic developers")
set(CPACK_PACKAGE_CONTACT "${LUMIPIC_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${lumipic_components})
if(NOT TARGET lumipic_designer)
  list(REMOVE_ITEM CPACK_COMPONENTS_ALL designer)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${LUMIPIC_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The plugin needs the library of this very build: dpkg-shlibdeps finds it here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/platform
  ${PROJECT_BINARY_DIR}/multimedia)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Control files as Debian wants them (0644), whatever the umask made of the sources.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(same_version "(= ${PROJECT_VERSION}-${LUMIPIC_DEBIAN_REVISION})")

# Each description: a synopsis of its own, then lines short enough for a terminal.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${LUMIPIC_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${runtime_control})
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "Video capture control for Qt 6 applications - shared library
TLumipic is a Qt widget that stands for one video capture device. It lists
the capture drivers (V4L2 cameras and a built-in test pattern), shows live
video, records AVI files and hands every frame to the application.
Licence: MIT.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${LUMIPIC_DEV_PACKAGE})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${LUMIPIC_RUNTIME_PACKAGE} ${same_version}, qt6-base-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION "Video capture control for Qt 6 applications - development files
The headers under include/lumipic, the CMake package Lumipic (imported
target Lumipic::Lumipic) and the pkg-config module lumipic, for building
applications on the TLumipic control.
Licence: MIT.")

set(CPACK_DEBIAN_DESIGNER_PACKAGE_NAME ${LUMIPIC_DESIGNER_PACKAGE})
set(CPACK_DEBIAN_DESIGNER_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_DESIGNER_PACKAGE_DEPENDS "${LUMIPIC_RUNTIME_PACKAGE} ${same_version}")
set(CPACK_DEBIAN_DESIGNER_PACKAGE_ENHANCES "designer-qt6")
set(CPACK_DEBIAN_DESIGNER_DESCRIPTION "Video capture control for Qt 6 applications - Qt Designer plugin
Puts the TLumipic control into Qt Designer's widget box, with the
properties a form sets in the property editor. Controls on a form being
designed draw their outline and open no device.
Licence: MIT.")

set(CPACK_DEBIAN_MULTIMEDIA_PACKAGE_NAME ${LUMIPIC_MULTIMEDIA_PACKAGE})
set(CPACK_DEBIAN_MULTIMEDIA_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_MULTIMEDIA_PACKAGE_DEPENDS "${LUMIPIC_RUNTIME_PACKAGE} ${same_version}")
set(CPACK_DEBIAN_MULTIMEDIA_PACKAGE_CONTROL_EXTRA "${multimedia_control}")
set(CPACK_DEBIAN_MULTIMEDIA_DESCRIPTION "Video capture control for Qt 6 applications - Qt Multimedia
Feeds a QVideoSink with the frames of a TLumipic control, in the camera's
own pixel format where Qt shows it, so that QVideoWidget and QML's
VideoOutput show the camera. Applications that do not use Qt Multimedia
need only liblumipic${PROJECT_VERSION_MAJOR}.
Licence: MIT.")

set(CPACK_DEBIAN_MULTIMEDIA_DEV_PACKAGE_NAME ${LUMIPIC_MULTIMEDIA_DEV_PACKAGE})
set(CPACK_DEBIAN_MULTIMEDIA_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_MULTIMEDIA_DEV_PACKAGE_DEPENDS
  "${LUMIPIC_MULTIMEDIA_PACKAGE} ${same_version}, ${LUMIPIC_DEV_PACKAGE} ${same_version}, qt6-multimedia-dev")
set(CPACK_DEBIAN_MULTIMEDIA_DEV_DESCRIPTION "Video capture control for Qt 6 applications - Qt Multimedia development files
The header lumipic/multimedia/video_sink_feed.h, the CMake component
Multimedia of the package Lumipic (imported target Lumipic::Multimedia)
and the pkg-config module lumipic-multimedia.
Licence: MIT.")

set(CPACK_DEBIAN_QML_PACKAGE_NAME ${LUMIPIC_QML_PACKAGE})
set(CPACK_DEBIAN_QML_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_QML_PACKAGE_DEPENDS
  "${LUMIPIC_MULTIMEDIA_PACKAGE} ${same_version}, qml6-module-qtquick, qml6-module-qtmultimedia")
set(CPACK_DEBIAN_QML_DESCRIPTION "Video capture control for Qt 6 applications - QML module
The QML module Lumipic (import Lumipic): Capture, a capture device whose
frames a VideoOutput shows and whose pictures it saves to files;
DeviceModel, the list of capture devices; and VideoView, which shows
frames on every scene graph backend.
Licence: MIT.")

# CPack gives a package with a library in /usr/lib maintainer scripts that run ldconfig; the
# runtime package's trigger does that job, so its packages are rebuilt without them.
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/drop_ldconfig_scripts.cmake)

include(CPack)
