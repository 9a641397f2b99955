# linecam-sim's recorders through the real program (tests/observe/outputs.py): the trace, the
# profile, the coverage (genhtml takes it) and the timing report of one run on the Cortex-M3
# core, checked against each other and --stats-json; skipped without the ARM image.
add_test(NAME observe.outputs COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/observe/outputs.py
                                      $<TARGET_FILE:linecam-sim> ${LINECAM_TARGET_ELF})
set_tests_properties(observe.outputs PROPERTIES LABELS observe TIMEOUT 120 SKIP_RETURN_CODE 77)
