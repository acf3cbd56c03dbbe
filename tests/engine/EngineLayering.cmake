# Fails when a file in engine/, or any project header it reaches through its includes, includes
# core/AppState.h: the state owns the engine, so the engine must not depend on the state.
# Run as: cmake -DSOURCE_DIR=<repository> -P EngineLayering.cmake
cmake_minimum_required(VERSION 3.20)

set(forbidden "core/AppState.h")
file(GLOB_RECURSE start RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/engine/*.h" "${SOURCE_DIR}/engine/*.cpp")

set(queue ${start})
set(seen ${start})
set(failures "")
while(queue)
  list(POP_FRONT queue file)
  file(STRINGS "${SOURCE_DIR}/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" included "${line}")
    if(included STREQUAL forbidden)
      list(APPEND failures "${file} includes ${forbidden}")
    elseif(EXISTS "${SOURCE_DIR}/${included}" AND NOT included IN_LIST seen)
      list(APPEND seen "${included}")
      list(APPEND queue "${included}")
    endif()
  endforeach()
endwhile()

list(LENGTH start checked)
if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "engine/ reaches the state header:\n  ${text}")
endif()
message(STATUS "${checked} engine files reach no ${forbidden}")
