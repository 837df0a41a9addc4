# SPDX-License-Identifier: LGPL-2.1-or-later
# orlevant_gzip(TARGET SOURCE OUTPUT) adds TARGET to the default build: it
# compresses SOURCE into OUTPUT as Debian wants manual pages and changelogs,
# `gzip -9n` (best compression; no name or time stamp in the header, so that
# the same source gives the same bytes). Run as a script (cmake -P) with
# GZIP, SOURCE and OUTPUT, this file does the compressing.
if(CMAKE_SCRIPT_MODE_FILE)
  get_filename_component(directory "${OUTPUT}" DIRECTORY)
  file(MAKE_DIRECTORY "${directory}")
  execute_process(COMMAND ${GZIP} -9nc ${SOURCE} OUTPUT_FILE ${OUTPUT}
    RESULT_VARIABLE result ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    file(REMOVE ${OUTPUT})
    message(FATAL_ERROR "gzip -9nc ${SOURCE} failed (${result}): ${error}")
  endif()
  return()
endif()

include_guard(GLOBAL)
find_program(ORLEVANT_GZIP gzip REQUIRED)

function(orlevant_gzip target source output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DGZIP=${ORLEVANT_GZIP} -DSOURCE=${source} -DOUTPUT=${output}
            -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    DEPENDS ${source} ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    COMMENT "Compressing ${source}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()
