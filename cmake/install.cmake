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

# Written when it is installed, with the prefix it is installed under (cmake --install --prefix,
# or /usr in the packages), so every path it gives is plain: ${prefix}/include, not a walk up
# from the .pc file's own folder. The prefix is left for the install step to fill in.
foreach(kind IN ITEMS LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(LUMIPIC_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(LUMIPIC_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
set(LUMIPIC_PC_PREFIX "@LUMIPIC_PC_PREFIX@")
set(pc_dir ${PROJECT_BINARY_DIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(pc_destination "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
else()
  set(pc_destination "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/lumipic.pc.in ${pc_dir}/lumipic.pc.in @ONLY)
install(CODE "
  set(LUMIPIC_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${pc_dir}/lumipic.pc.in\" \"${pc_dir}/lumipic.pc\" @ONLY)
  file(INSTALL DESTINATION \"${pc_destination}\"
    TYPE FILE FILES \"${pc_dir}/lumipic.pc\")
  " COMPONENT dev)
