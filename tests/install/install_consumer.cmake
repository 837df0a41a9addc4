# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs BUILD_DIR into a scratch prefix under WORK_DIR, then builds and runs
# the consumer against it twice: through find_package(Orlevant) and through
# pkg-config's orlevant.pc.
cmake_minimum_required(VERSION 3.25)

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what} failed (${result}):\n${output}")
  endif()
  message(STATUS "${what}: ok")
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/run)

run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(installed include/orlevant/orlevant.h ${LIBDIR}/pkgconfig/orlevant.pc ${LIBDIR}/cmake/Orlevant/OrlevantConfig.cmake)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "the install prefix lacks ${installed}")
  endif()
endforeach()

# The CMake package.
run("configure the consumer" ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/cmake-build -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=Release
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}")
run("build the consumer" ${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
run("run the consumer (CMake package)" ${WORK_DIR}/cmake-build/consumer ${WORK_DIR}/run)

# pkg-config. orlevant.pc finds the prefix from its own folder, so the scratch
# prefix works as it is; only its pkg-config files are searched.
find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
set(ENV{PKG_CONFIG_LIBDIR} ${prefix}/${LIBDIR}/pkgconfig)
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs orlevant
  RESULT_VARIABLE result OUTPUT_VARIABLE flags ERROR_VARIABLE error OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "pkg-config orlevant failed: ${error}")
endif()
execute_process(COMMAND ${PKG_CONFIG} --variable=includedir orlevant
  OUTPUT_VARIABLE includedir OUTPUT_STRIP_TRAILING_WHITESPACE)
file(REAL_PATH "${includedir}" includedir)
file(REAL_PATH "${prefix}/include" prefixIncludedir)
if(NOT flags MATCHES "-lorlevant" OR NOT includedir STREQUAL prefixIncludedir)
  message(FATAL_ERROR "pkg-config gave unexpected flags: ${flags} (include folder ${includedir})")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
separate_arguments(cxxFlags UNIX_COMMAND "${CXX_FLAGS}")
separate_arguments(linkerFlags UNIX_COMMAND "${LINKER_FLAGS}")
run("compile the consumer with pkg-config" ${CXX} -std=c++17 ${cxxFlags} ${CONSUMER_DIR}/consumer.cpp
    -o ${WORK_DIR}/consumer-pkgconfig ${flags} ${linkerFlags} -Wl,-rpath,${prefix}/${LIBDIR})
run("run the consumer (pkg-config)" ${WORK_DIR}/consumer-pkgconfig ${WORK_DIR}/run)

file(REMOVE_RECURSE ${WORK_DIR})
