# The example scenarios, each run through the real linecam-sim on both cores: a scenario decides
# pass or fail by its exit status. They save their screenshots under out/ of the directory they
# run in, here the build directory's scenario-out/CORE/out/, never the source tree. The arm
# core runs the ARM image (make target); without it those entries are skipped.
file(GLOB LINECAM_EXAMPLE_SCENARIOS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/examples/scenarios/*.yaml)
set(LINECAM_SCENARIO_OUT ${CMAKE_BINARY_DIR}/scenario-out)
file(MAKE_DIRECTORY ${LINECAM_SCENARIO_OUT}/host/out ${LINECAM_SCENARIO_OUT}/arm/out)
foreach(scenario IN LISTS LINECAM_EXAMPLE_SCENARIOS)
  get_filename_component(name ${scenario} NAME_WE)
  add_test(NAME scenario.${name}
           COMMAND $<TARGET_FILE:linecam-sim> --scenario ${scenario} --quiet
           WORKING_DIRECTORY ${LINECAM_SCENARIO_OUT}/host)
  add_test(NAME scenario.arm.${name}
           COMMAND sh -c "test -f \"$1\" || { echo \"no ARM image $1 (make target)\"; exit 77; }; exec \"$0\" --core arm --image \"$1\" --scenario \"$2\" --quiet"
                   $<TARGET_FILE:linecam-sim> ${LINECAM_TARGET_ELF} ${scenario}
           WORKING_DIRECTORY ${LINECAM_SCENARIO_OUT}/arm)
  set_tests_properties(scenario.${name} scenario.arm.${name} PROPERTIES LABELS scenarios TIMEOUT 120)
  set_tests_properties(scenario.arm.${name} PROPERTIES SKIP_RETURN_CODE 77)
endforeach()

# Several scenarios in one run: parallel, PASS/FAIL lines, the summary, JUnit XML and TAP.
add_test(NAME scenario.suite COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/scenarios/suite_test.py $<TARGET_FILE:linecam-sim>)
set_tests_properties(scenario.suite PROPERTIES LABELS scenarios TIMEOUT 120 PROCESSORS 3)
# Checks without golden files on both cores, their failure messages, the time limit's message,
# --panel past the end and --scale for screenshots.
add_test(NAME scenario.assertions
         COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/scenarios/assertions_test.py $<TARGET_FILE:linecam-sim> ${LINECAM_TARGET_ELF})
set_tests_properties(scenario.assertions PROPERTIES LABELS scenarios TIMEOUT 180)
