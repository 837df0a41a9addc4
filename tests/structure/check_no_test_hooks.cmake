# SPDX-License-Identifier: LGPL-2.1-or-later
# The shipped libraries hold no test hook: no symbol of the hook mechanism
# (platform/test_hooks.h) in the shared or the static library, while the
# library objects built for the tests do hold it (so the check can fail).
# Run as: cmake -DNM=<nm> -DSHIPPED="<lib>;<lib>" -DTESTABLE=<lib> -P check_no_test_hooks.cmake
cmake_minimum_required(VERSION 3.25)

function(hook_symbols library out)
  execute_process(COMMAND ${NM} -C ${library} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${NM} -C ${library} failed: ${error}")
  endif()
  string(REGEX MATCHALL "[^\n]*[Tt]est[Hh]ooks[^\n]*" found "${output}")
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

foreach(library IN LISTS SHIPPED)
  hook_symbols(${library} found)
  if(found)
    list(JOIN found "\n  " text)
    message(FATAL_ERROR "${library} holds test hooks:\n  ${text}")
  endif()
endforeach()
hook_symbols(${TESTABLE} found)
if(NOT found)
  message(FATAL_ERROR "${TESTABLE} holds no test hooks: the check looks for the wrong names")
endif()
message(STATUS "no test hooks in ${SHIPPED}")
