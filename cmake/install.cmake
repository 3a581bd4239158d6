# cmake --install: the shared library (runtime), its headers, CMake package and pkg-config
# file (dev).
include(CMakePackageConfigHelpers)

set(LUMIPIC_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Lumipic)

install(TARGETS lumipic EXPORT LumipicTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(DIRECTORY ${LUMIPIC_STAGED_INCLUDE_DIR}/lumipic DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT dev)
install(EXPORT LumipicTargets NAMESPACE Lumipic:: DESTINATION ${LUMIPIC_CMAKE_DIR}
  COMPONENT dev)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/LumipicConfig.cmake.in
  ${PROJECT_BINARY_DIR}/LumipicConfig.cmake INSTALL_DESTINATION ${LUMIPIC_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/LumipicConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/LumipicConfig.cmake
  ${PROJECT_BINARY_DIR}/LumipicConfigVersion.cmake DESTINATION ${LUMIPIC_CMAKE_DIR}
  COMPONENT dev)

# Found from where it lies, so the file holds for any --prefix given at install time.
file(RELATIVE_PATH LUMIPIC_PC_UP /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" LUMIPIC_PC_UP "${LUMIPIC_PC_UP}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/lumipic.pc.in ${PROJECT_BINARY_DIR}/lumipic.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/lumipic.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT dev)
