# SPDX-License-Identifier: LGPL-2.1-or-later
# Lists the source files that lack an SPDX-License-Identifier line among their
# first 10 lines, and fails if there is one.
#
#   cmake -P cmake/check_spdx.cmake [-DSOURCE_DIR=DIR]
#
# Source files: those git tracks in SOURCE_DIR (default: the folder above this
# file), or every file there outside build/ and .git/ when it is no git
# checkout, that are C/C++ (.c .cc .cpp .cxx .h .hh .hpp), CMake (.cmake,
# CMakeLists.txt, .in templates), shell and Python scripts (.sh, .py, or any
# file beginning with #!), linker version scripts (.map) and manual pages
# (.1 to .9). Documents, data and formats without comments (JSON, the Debian
# changelog and copyright files) are not source files here.
cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR)
  get_filename_component(SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
endif()

find_program(GIT git)
set(files "")
if(GIT AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND ${GIT} -C "${SOURCE_DIR}" -c core.quotePath=false ls-files
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "git ls-files in ${SOURCE_DIR} failed: ${error}")
  endif()
  string(REPLACE ";" "\\;" output "${output}")
  string(REPLACE "\n" ";" files "${output}")
else()
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*")
  list(FILTER files EXCLUDE REGEX "^(build|\\.git)/")
endif()

set(sourcePattern "(\\.(c|cc|cpp|cxx|h|hh|hpp|cmake|in|sh|py|map|[1-9])|(^|/)CMakeLists\\.txt)$")
set(checked 0)
set(lacking "")
foreach(file IN LISTS files)
  if(file STREQUAL "" OR NOT EXISTS "${SOURCE_DIR}/${file}" OR IS_DIRECTORY "${SOURCE_DIR}/${file}")
    continue()  # deleted from the work tree, or a submodule
  endif()
  if(NOT file MATCHES "${sourcePattern}")
    file(READ "${SOURCE_DIR}/${file}" start LIMIT 2 HEX)
    if(NOT start STREQUAL "2321")  # "#!"
      continue()
    endif()
  endif()
  file(STRINGS "${SOURCE_DIR}/${file}" head LIMIT_COUNT 10)
  math(EXPR checked "${checked} + 1")
  if(NOT head MATCHES "SPDX-License-Identifier: [^ ]")
    list(APPEND lacking "${file}")
  endif()
endforeach()

list(LENGTH lacking count)
if(count GREATER 0)
  list(JOIN lacking "\n" text)
  message("${text}")
  message(FATAL_ERROR "${count} of ${checked} source files lack an SPDX-License-Identifier line "
    "in their first 10 lines (listed above)")
endif()
message(STATUS "all ${checked} source files carry an SPDX-License-Identifier line")
