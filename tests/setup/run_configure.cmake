# The host build configured as make run does on a machine with only the run group of packages:
# without the tests, with GoogleTest and PLplot hidden. It must configure, and it must still
# offer linecam-sim (and linecam-soak, which make soak builds the same way).
#   cmake -DSOURCE=<tree> -DWORK=<scratch dir> -P run_configure.cmake
file(REMOVE_RECURSE ${WORK})
# pkg-config reads PKG_CONFIG_PATH first: these stand-ins hide the real PLplot.
file(WRITE ${WORK}/pc/plplot.pc "Name: plplot\nDescription: hidden\nVersion: 0\nRequires: linecam-hidden-package\n")
file(WRITE ${WORK}/pc/plplot-c++.pc "Name: plplot-c++\nDescription: hidden\nVersion: 0\nRequires: linecam-hidden-package\n")
set(ENV{PKG_CONFIG_PATH} ${WORK}/pc)
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/build -DLINECAM_TESTS=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
          --no-warn-unused-cli
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configure without the test packages failed:\n${out}\n${err}")
endif()
if(NOT out MATCHES "PLplot not found: linecam-grab is not built")
  message(FATAL_ERROR "PLplot was not hidden, or linecam-grab did not say it is left out:\n${out}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/build --target help OUTPUT_VARIABLE targets)
foreach(t linecam-sim linecam-soak)
  if(NOT targets MATCHES "\\.\\.\\. ${t}\n")
    message(FATAL_ERROR "target ${t} missing from the run-only configuration:\n${targets}")
  endif()
endforeach()
if(targets MATCHES "linecam_tests|_fuzz")
  message(FATAL_ERROR "the run-only configuration has test targets:\n${targets}")
endif()
file(REMOVE_RECURSE ${WORK})
message(STATUS "run-only configuration: linecam-sim and linecam-soak, no tests")
