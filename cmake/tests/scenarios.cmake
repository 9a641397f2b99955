# The example scenarios, each run through the real linecam-sim: a scenario decides pass or fail
# by its exit status. Screenshots they save land in the build directory.
file(GLOB LINECAM_EXAMPLE_SCENARIOS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/examples/scenarios/*.yaml)
set(LINECAM_SCENARIO_OUT ${CMAKE_BINARY_DIR}/scenario-out)
file(MAKE_DIRECTORY ${LINECAM_SCENARIO_OUT})
foreach(scenario IN LISTS LINECAM_EXAMPLE_SCENARIOS)
  get_filename_component(name ${scenario} NAME_WE)
  add_test(NAME scenario.${name}
           COMMAND $<TARGET_FILE:linecam-sim> --scenario ${scenario} --quiet
           WORKING_DIRECTORY ${LINECAM_SCENARIO_OUT})
  set_tests_properties(scenario.${name} PROPERTIES LABELS scenarios TIMEOUT 120)
endforeach()
