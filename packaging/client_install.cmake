# Installation of libquorvane-client, in two components of its own:
#   client_runtime  the shared library (libquorvane-client.so.1 and its file)
#   client_dev      the header, the static library, the link libquorvane-client.so,
#                   the pkg-config file, the CMake package, the guide and the
#                   quorvane-client program
# Everything goes inside the installation prefix.
include(CMakePackageConfigHelpers)

install(TARGETS quorvane_client_shared EXPORT quorvane-client-targets
        LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT client_runtime NAMELINK_COMPONENT client_dev)
install(TARGETS quorvane_client_static EXPORT quorvane-client-targets
        ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT client_dev)
# CMake strips executables and shared libraries (`cmake --install --strip`,
# CPack's CPACK_STRIP_FILES) but leaves static libraries alone; this one loses
# its debug information then too (strip -g keeps the symbols a linker needs).
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(qv_static_installed "${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:quorvane_client_static>")
else()
  set(qv_static_installed "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:quorvane_client_static>")
endif()
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND [[${CMAKE_STRIP}]] --strip-debug \"\$ENV{DESTDIR}${qv_static_installed}\"
                    RESULT_VARIABLE qv_strip_result)
    if(NOT qv_strip_result EQUAL 0)
      message(FATAL_ERROR \"strip --strip-debug of the static library failed: \${qv_strip_result}\")
    endif()
  endif()
" COMPONENT client_dev)

install(TARGETS quorvane-client RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT client_dev)
install(FILES "${PROJECT_SOURCE_DIR}/src/client/include/quorvane_client.h"
        DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" COMPONENT client_dev)

set(qv_client_cmake_dir "${CMAKE_INSTALL_LIBDIR}/cmake/quorvane-client")
install(EXPORT quorvane-client-targets NAMESPACE quorvane:: DESTINATION "${qv_client_cmake_dir}"
        FILE quorvane-client-targets.cmake COMPONENT client_dev)
configure_file("${CMAKE_CURRENT_SOURCE_DIR}/quorvane-client-config.cmake.in"
               "${CMAKE_CURRENT_BINARY_DIR}/quorvane-client-config.cmake" @ONLY)
write_basic_package_version_file("${CMAKE_CURRENT_BINARY_DIR}/quorvane-client-config-version.cmake"
                                 VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMajorVersion)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/quorvane-client-config.cmake"
              "${CMAKE_CURRENT_BINARY_DIR}/quorvane-client-config-version.cmake"
        DESTINATION "${qv_client_cmake_dir}" COMPONENT client_dev)

# The pkg-config file finds the prefix from its own place (${pcfiledir}), so
# that an installation moved or made with `cmake --install --prefix DIR` works.
set(qv_pc_dir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
if(IS_ABSOLUTE "${qv_pc_dir}")
  set(QV_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  set(QV_PC_PREFIX "\${pcfiledir}")
  cmake_path(NORMAL_PATH qv_pc_dir)
  string(REGEX REPLACE "/$" "" qv_pc_dir "${qv_pc_dir}")
  string(REGEX REPLACE "[^/]+" ".." qv_pc_up "${qv_pc_dir}")
  string(APPEND QV_PC_PREFIX "/${qv_pc_up}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(QV_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(QV_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file("${CMAKE_CURRENT_SOURCE_DIR}/quorvane-client.pc.in" "${CMAKE_CURRENT_BINARY_DIR}/quorvane-client.pc" @ONLY)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/quorvane-client.pc" DESTINATION "${qv_pc_dir}" COMPONENT client_dev)

if(EXISTS "${PROJECT_SOURCE_DIR}/docs/client.md")
  install(FILES "${PROJECT_SOURCE_DIR}/docs/client.md"
          DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/libquorvane-client-dev" COMPONENT client_dev)
endif()
