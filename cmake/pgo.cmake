# The simulated board's profile (cmake -P, from the linecam_pgo_profile target of host.cmake):
# brings the instrumented copy in BUILD up to date (configured with the same compiler, flags
# and build type, LINECAM_PGO_STAGE=train), repeats the training run when the copy
# changed, and copies the counts (.gcda) it leaves beside the copy's objects to the same
# places under USE, beside the objects they are for. It never stops the build: when the copy
# does not build or the training run fails (a firmware that faults, say), it warns, removes
# the counts under USE, and the library is built without a profile.
set(stamp ${BUILD}/profile.stamp)
set(train ${BUILD}/linecam-pgo-train)

function(drop_counts root)
  foreach(dir linecam_fw_objs.dir linecam_sim.dir)
    file(GLOB_RECURSE counts ${root}/CMakeFiles/${dir}/*.gcda)
    if(counts)
      file(REMOVE ${counts})
    endif()
  endforeach()
endfunction()

# Runs a step; on failure, warns, leaves the library without a profile and ends the script.
macro(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    string(LENGTH "${out}" len)
    if(len GREATER 4000)
      math(EXPR from "${len} - 4000")
      string(SUBSTRING "${out}" ${from} 4000 out)
    endif()
    message(WARNING "pgo: ${what} failed (${rc}); the simulated board is built without a profile.\n${out}")
    drop_counts(${USE})
    file(REMOVE ${stamp})
    return()
  endif()
endmacro()

# Run on its own, not as a part of the calling make: the calling make's job server does not
# reach this far.
set(env ${CMAKE_COMMAND} -E env --unset=MAKEFLAGS --unset=MFLAGS --unset=MAKELEVEL)
# The same code as the library's, but for the counters: otherwise the counts would not fit.
set(options -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -DCMAKE_C_FLAGS=${CFLAGS} -DCMAKE_CXX_FLAGS=${CXXFLAGS})
set(configured "")
if(EXISTS ${BUILD}/options.txt)
  file(READ ${BUILD}/options.txt configured)
endif()
if(NOT EXISTS ${BUILD}/CMakeCache.txt)
  run("configuring the instrumented copy"
      ${env} ${CMAKE_COMMAND} -S ${SOURCE} -B ${BUILD} -G ${GENERATOR} -DCMAKE_C_COMPILER=${CC}
      -DCMAKE_CXX_COMPILER=${CXX} -DLINECAM_TESTS=OFF -DLINECAM_PGO_STAGE=train ${options})
elseif(NOT configured STREQUAL "${options}")
  run("configuring the instrumented copy" ${env} ${CMAKE_COMMAND} ${options} ${BUILD})
endif()
file(WRITE ${BUILD}/options.txt "${options}")
cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
run("building the instrumented copy" ${env} ${CMAKE_COMMAND} --build ${BUILD} --target linecam-pgo-train --parallel ${jobs})

if(EXISTS ${stamp} AND NOT ${train} IS_NEWER_THAN ${stamp})
  return()  # the counts in place are this copy's
endif()
drop_counts(${BUILD})
message(STATUS "Training run of the simulated board")
run("the training run" ${train})
set(copied 0)
foreach(dir linecam_fw_objs.dir linecam_sim.dir)
  file(GLOB_RECURSE counts RELATIVE ${BUILD}/CMakeFiles/${dir} ${BUILD}/CMakeFiles/${dir}/*.gcda)
  foreach(rel IN LISTS counts)
    get_filename_component(sub ${rel} DIRECTORY)
    file(COPY ${BUILD}/CMakeFiles/${dir}/${rel} DESTINATION ${USE}/CMakeFiles/${dir}/${sub})
    math(EXPR copied "${copied} + 1")
  endforeach()
endforeach()
if(copied EQUAL 0)
  message(WARNING "pgo: the training run left no counts (.gcda); the simulated board is built without a profile")
  return()
endif()
file(TOUCH ${stamp})
