# cpack -G DEB: three packages from the install components, each naming the MIT licence in its
# copyright file, with dependencies computed by dpkg-shlibdeps. Configure with
# -DCMAKE_INSTALL_PREFIX=/usr for the packages' file layout (libraries in the multiarch folder).
set(LUMIPIC_RUNTIME_PACKAGE liblumipic${PROJECT_VERSION_MAJOR})
set(LUMIPIC_DEV_PACKAGE liblumipic-dev)
set(LUMIPIC_DESIGNER_PACKAGE lumipic-designer-plugin)

# Debian's copyright file: the licence text, each line indented, empty lines as " .".
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
string(REGEX REPLACE "\n$" "" licence "${licence}")
string(REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REPLACE "\n" "\n " LUMIPIC_LICENSE_TEXT " ${licence}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/copyright.in ${PROJECT_BINARY_DIR}/copyright @ONLY)
foreach(component IN ITEMS runtime dev designer)
  string(TOUPPER ${component} upper)
  install(FILES ${PROJECT_BINARY_DIR}/copyright
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${LUMIPIC_${upper}_PACKAGE} COMPONENT ${component})
endforeach()

set(CPACK_PACKAGE_NAME lumipic)
set(CPACK_PACKAGE_VENDOR "The Lumipic developers")
set(CPACK_PACKAGE_CONTACT "The Lumipic developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Video capture control for Qt 6 applications")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
if(TARGET lumipic_designer)
  list(APPEND CPACK_COMPONENTS_ALL designer)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The runtime package tells dpkg-shlibdeps of packages built on it which package holds the
# library (a shlibs file), and runs ldconfig.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The plugin needs the library of this very build: dpkg-shlibdeps finds it here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/platform)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(same_version "(= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${LUMIPIC_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "Video capture control for Qt 6 applications
TLumipic lists the capture drivers (V4L2 cameras and a built-in test pattern), shows
live video, records AVI files and hands every frame to the application.
Licence: MIT.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${LUMIPIC_DEV_PACKAGE})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${LUMIPIC_RUNTIME_PACKAGE} ${same_version}, qt6-base-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION "Video capture control for Qt 6 applications - development files
Headers under include/lumipic, the CMake package Lumipic (target Lumipic::Lumipic)
and the pkg-config file lumipic.
Licence: MIT.")

set(CPACK_DEBIAN_DESIGNER_PACKAGE_NAME ${LUMIPIC_DESIGNER_PACKAGE})
set(CPACK_DEBIAN_DESIGNER_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_DESIGNER_PACKAGE_DEPENDS "${LUMIPIC_RUNTIME_PACKAGE} ${same_version}")
set(CPACK_DEBIAN_DESIGNER_PACKAGE_ENHANCES "designer-qt6")
set(CPACK_DEBIAN_DESIGNER_DESCRIPTION "Video capture control for Qt 6 applications - Qt Designer plugin
Puts TLumipic into Qt Designer's widget box, with its properties in the property editor.
Licence: MIT.")

include(CPack)
