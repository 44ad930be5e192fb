# Run by `cmake --install` (and by CPack): writes the systemd unit with the
# paths of the installation prefix in force, then installs it. The caller
# sets qv_unit_source, qv_unit_work, qv_bindir, qv_conf_destination and
# qv_unit_destination (the last three relative to the prefix unless absolute).
function(qv_full_path out path)
  if(IS_ABSOLUTE "${path}")
    set(${out} "${path}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${path}" PARENT_SCOPE)
  endif()
endfunction()

qv_full_path(qv_binary "${qv_bindir}/quorvane-server")
qv_full_path(qv_conf "${qv_conf_destination}/quorvane-server.conf")
qv_full_path(qv_unit_dir "${qv_unit_destination}")

file(READ "${qv_unit_source}" qv_text)
string(REPLACE "/usr/bin/quorvane-server" "${qv_binary}" qv_text "${qv_text}")
string(REPLACE "/etc/quorvane-server/quorvane-server.conf" "${qv_conf}" qv_text "${qv_text}")
get_filename_component(qv_work_dir "${qv_unit_work}" DIRECTORY)
file(MAKE_DIRECTORY "${qv_work_dir}")
file(WRITE "${qv_unit_work}" "${qv_text}")
file(INSTALL DESTINATION "${qv_unit_dir}" TYPE FILE FILES "${qv_unit_work}")
