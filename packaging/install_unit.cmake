# Run by `cmake --install` (and by CPack): installs the settings file and the
# systemd units where the installation prefix in force wants them, and writes
# the service unit with the paths of that prefix.
#
# The prefixes / and /usr are the system's: the settings file goes to
# qv_system_conf_dir (/etc/quorvane-server) and the units to
# qv_system_unit_dir (Debian's /lib/systemd/system). Any other prefix keeps
# everything inside it (etc/quorvane-server, lib/systemd/system, which systemd
# also searches for /usr/local), so that `cmake --install --prefix DIR` never
# writes over an installed package's files.
#
# The caller sets qv_unit_source, qv_socket_source, qv_conf_source,
# qv_unit_work, qv_bindir (relative to the prefix unless absolute),
# qv_system_conf_dir, qv_system_unit_dir (absolute), qv_unit_dir_override
# (empty, or the unit directory chosen at configure time).
function(qv_full_path out path)
  if(IS_ABSOLUTE "${path}")
    set(${out} "${path}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${path}" PARENT_SCOPE)
  endif()
endfunction()

cmake_path(NORMAL_PATH CMAKE_INSTALL_PREFIX OUTPUT_VARIABLE qv_prefix)
string(REGEX REPLACE "(.)/+$" "\\1" qv_prefix "${qv_prefix}")
if(qv_prefix STREQUAL "/" OR qv_prefix STREQUAL "/usr")
  set(qv_conf_dir "${qv_system_conf_dir}")
  set(qv_unit_dir "${qv_system_unit_dir}")
else()
  qv_full_path(qv_conf_dir "etc/quorvane-server")
  qv_full_path(qv_unit_dir "lib/systemd/system")
endif()
if(NOT qv_unit_dir_override STREQUAL "")
  qv_full_path(qv_unit_dir "${qv_unit_dir_override}")
endif()
qv_full_path(qv_binary "${qv_bindir}/quorvane-server")

file(INSTALL DESTINATION "${qv_conf_dir}" TYPE FILE FILES "${qv_conf_source}")

file(READ "${qv_unit_source}" qv_text)
string(REPLACE "/usr/bin/quorvane-server" "${qv_binary}" qv_text "${qv_text}")
string(REPLACE "/etc/quorvane-server/quorvane-server.conf" "${qv_conf_dir}/quorvane-server.conf" qv_text "${qv_text}")
get_filename_component(qv_work_dir "${qv_unit_work}" DIRECTORY)
file(MAKE_DIRECTORY "${qv_work_dir}")
file(WRITE "${qv_unit_work}" "${qv_text}")
# The socket unit names no installed path: it is installed as it stands.
file(INSTALL DESTINATION "${qv_unit_dir}" TYPE FILE FILES "${qv_unit_work}" "${qv_socket_source}")
