# Installation of libquorvane-client with the server's package: the static and
# shared libraries, the C header, a pkg-config file, a CMake package config,
# and the quorvane-client program.
include(CMakePackageConfigHelpers)

install(TARGETS quorvane_client_static quorvane_client_shared EXPORT quorvane-client-targets
        ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT server
        LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT server)
install(TARGETS quorvane-client RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT server)
install(FILES "${PROJECT_SOURCE_DIR}/src/client/include/quorvane_client.h"
        DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" COMPONENT server)

set(qv_client_cmake_dir "${CMAKE_INSTALL_LIBDIR}/cmake/quorvane-client")
install(EXPORT quorvane-client-targets NAMESPACE quorvane:: DESTINATION "${qv_client_cmake_dir}"
        FILE quorvane-client-targets.cmake COMPONENT server)
configure_file("${CMAKE_CURRENT_SOURCE_DIR}/quorvane-client-config.cmake.in"
               "${CMAKE_CURRENT_BINARY_DIR}/quorvane-client-config.cmake" COPYONLY)
write_basic_package_version_file("${CMAKE_CURRENT_BINARY_DIR}/quorvane-client-config-version.cmake"
                                 VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMajorVersion)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/quorvane-client-config.cmake"
              "${CMAKE_CURRENT_BINARY_DIR}/quorvane-client-config-version.cmake"
        DESTINATION "${qv_client_cmake_dir}" COMPONENT server)

configure_file("${CMAKE_CURRENT_SOURCE_DIR}/quorvane-client.pc.in" "${CMAKE_CURRENT_BINARY_DIR}/quorvane-client.pc" @ONLY)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/quorvane-client.pc"
        DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig" COMPONENT server)
if(EXISTS "${PROJECT_SOURCE_DIR}/docs/client.md")
  install(FILES "${PROJECT_SOURCE_DIR}/docs/client.md" DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT server)
endif()
