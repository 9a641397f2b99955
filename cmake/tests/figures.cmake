# The generated figures (docs/figures.md) against a fresh run of their measurements: the cycle
# rules, the image's timing under each reading, the phase sweep and the budgets, the static
# stack bound, the image size. Deterministic, so any difference means the committed figures are
# stale (make figures rewrites them). Skipped while the image has not been built.
if(NOT LINECAM_SANITIZE)
  add_test(NAME figures_current
           COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/dev/figures/figures.py --check
                   --build ${CMAKE_BINARY_DIR} --image ${LINECAM_TARGET_ELF} --file ${CMAKE_SOURCE_DIR}/docs/figures.md)
  set_tests_properties(figures_current PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 PROCESSORS 4 LABELS figures)
endif()
