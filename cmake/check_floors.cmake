# Fails when a source file under src/ includes a file of a higher floor, or of a folder that is
# no floor at all. Floors, lowest first; each may include itself and anything below it.
#   cmake -DSOURCE_DIR=<repo>/src -P check_floors.cmake
set(floors base platform runtime store delivery listener relay cli)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<src folder> -P check_floors.cmake")
endif()

set(violations "")
file(GLOB_RECURSE files RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.h" "${SOURCE_DIR}/*.cpp")
foreach(file ${files})
  string(REGEX MATCH "^[^/]+" folder "${file}")
  list(FIND floors "${folder}" own_level)
  if(own_level EQUAL -1)
    string(APPEND violations "  ${file}: folder '${folder}' is no floor (${floors})\n")
    continue()
  endif()
  file(STRINGS "${SOURCE_DIR}/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${includes})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" target "${line}")
    string(REGEX MATCH "^[^/]+" target_folder "${target}")
    list(FIND floors "${target_folder}" target_level)
    if(target_level EQUAL -1 OR target_level GREATER own_level)
      string(APPEND violations "  ${file}: includes \"${target}\", above floor '${folder}'\n")
    endif()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "Includes that point up or out of the floors:\n${violations}")
endif()
list(LENGTH files count)
message(STATUS "floors: ${count} files include only their own floor and those below")
