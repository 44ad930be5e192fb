# Checks that the folders of src/ include one another only downward:
#   app    over core, config, stats, protocol, net, fs, text
#   core   over config, stats, protocol, net, fs
#   config over protocol, net, fs
#   stats  over fs
#   protocol over net
#   client over protocol, net, text (the game's library and its tool)
#   net, fs, text over nothing of the project
# so that there is no cycle. A test (SourceLayers) runs it as
#   cmake -DSOURCE_DIR=<src> -P source_layers.cmake
cmake_minimum_required(VERSION 3.25)
set(allowed_app core config stats protocol net fs text)
set(allowed_core config stats protocol net fs)
set(allowed_config protocol net fs)
set(allowed_stats fs)
set(allowed_protocol net)
set(allowed_client protocol net text)
set(allowed_net)
set(allowed_fs)
set(allowed_text)
set(folders app core config stats protocol client net fs text)

set(faults "")
file(GLOB top_entries RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
foreach(entry IN LISTS top_entries)
  if(IS_DIRECTORY ${SOURCE_DIR}/${entry} AND NOT entry IN_LIST folders)
    string(APPEND faults "src/${entry}: a folder without a place in the layers\n")
  endif()
endforeach()
foreach(folder IN LISTS folders)
  file(GLOB_RECURSE sources ${SOURCE_DIR}/${folder}/*.cpp ${SOURCE_DIR}/${folder}/*.hpp ${SOURCE_DIR}/${folder}/*.c
       ${SOURCE_DIR}/${folder}/*.h)
  foreach(source IN LISTS sources)
    file(STRINGS ${source} includes REGEX "^#include \"[a-z_]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include \"([a-z_]+)/.*" "\\1" target "${line}")
      if(target STREQUAL folder OR NOT target IN_LIST folders)
        continue()
      endif()
      if(NOT target IN_LIST allowed_${folder})
        file(RELATIVE_PATH shown ${SOURCE_DIR} ${source})
        string(APPEND faults "src/${shown}: ${line} (${folder} may include: ${allowed_${folder}})\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(faults)
  message(FATAL_ERROR "includes that go up or sideways:\n${faults}")
endif()
