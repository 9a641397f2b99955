# The set-up: tools/dev/setup.sh's choices of packages (tests/setup/setup_test.sh), and the host
# build that make run configures on a machine with only the run group installed, and the
# Makefile's help and make run's exit status (tests/setup/makefile_test.sh); the figures
# document's section writer (tests/dev/figures_section_test.py).
if(NOT LINECAM_SANITIZE)
  add_test(NAME setup_script COMMAND bash ${CMAKE_SOURCE_DIR}/tests/setup/setup_test.sh ${CMAKE_SOURCE_DIR}/tools/dev/setup.sh)
  add_test(NAME setup_run_configure
           COMMAND ${CMAKE_COMMAND} -DSOURCE=${CMAKE_SOURCE_DIR} -DWORK=${CMAKE_BINARY_DIR}/run-only-configure
                   -P ${CMAKE_SOURCE_DIR}/tests/setup/run_configure.cmake)
  add_test(NAME setup_makefile COMMAND bash ${CMAKE_SOURCE_DIR}/tests/setup/makefile_test.sh ${CMAKE_SOURCE_DIR})
  # The writer of the generated figures document (docs/figures.md).
  add_test(NAME figures_section COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/dev/figures_section_test.py)
  set_tests_properties(setup_script setup_run_configure setup_makefile figures_section PROPERTIES LABELS setup TIMEOUT 120)
endif()
