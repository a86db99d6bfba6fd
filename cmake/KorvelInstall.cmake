# Install rules: headers, the shared library, a CMake package and a pkg-config file.
include(CMakePackageConfigHelpers)

install(TARGETS korvel EXPORT KorvelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/korvel DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT development FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_BINARY_DIR}/include/korvel/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/korvel COMPONENT development)

set(KORVEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Korvel)
install(EXPORT KorvelTargets NAMESPACE Korvel:: DESTINATION ${KORVEL_CMAKE_DIR} COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KorvelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/KorvelConfig.cmake INSTALL_DESTINATION ${KORVEL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KorvelConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KorvelConfig.cmake ${PROJECT_BINARY_DIR}/KorvelConfigVersion.cmake
  DESTINATION ${KORVEL_CMAKE_DIR} COMPONENT development)

# The pkg-config file names the prefix the tree is installed to (`cmake --install --prefix` included),
# so its flags are clean paths and pkg-config drops the system's own -I/usr/include. A tree unpacked
# elsewhere (a root folder, a sysroot) is used with PKG_CONFIG_SYSROOT_DIR.
# Configured twice: the folders now, the prefix when installing.
set(KORVEL_PC_PREFIX "@CMAKE_INSTALL_PREFIX@")
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(KORVEL_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(KORVEL_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/korvel.pc.in ${PROJECT_BINARY_DIR}/korvel.pc.in @ONLY)
install(CODE "configure_file(\"${PROJECT_BINARY_DIR}/korvel.pc.in\" \"${PROJECT_BINARY_DIR}/korvel.pc\" @ONLY)"
  COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/korvel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)

# A Windows build links FFTW statically into korvel.dll (scripts/build-windows): it is installed with
# Korvel's licence, FFTW's notice and the GPL's text (docs/licensing.md).
if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
  install(FILES ${PROJECT_SOURCE_DIR}/licenses/fftw/COPYRIGHT ${PROJECT_SOURCE_DIR}/licenses/fftw/COPYING
          DESTINATION ${CMAKE_INSTALL_DOCDIR}/fftw COMPONENT runtime)
endif()
