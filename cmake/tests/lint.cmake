# Static checks (tools/dev/lint/lint.sh): cppcheck over this build and the ARM build, clang-tidy
# over this build, with the checked-in .clang-tidy and tools/dev/lint/cppcheck-suppressions.txt.
# Registered in the plain host build only (the sanitizer build compiles the same sources).
# clang-tidy takes a few minutes; it starts first and runs beside the other tests.
if(NOT LINECAM_SANITIZE)
  get_filename_component(lint_target_build ${LINECAM_TARGET_ELF} DIRECTORY)
  add_test(NAME lint_cppcheck
           COMMAND ${CMAKE_SOURCE_DIR}/tools/dev/lint/lint.sh --only cppcheck --host-build ${CMAKE_BINARY_DIR}
                   --target-build ${lint_target_build} --jobs 4)
  # clang-tidy over the shipped code only (firmware, sim/, tools/): tests/ costs three times
  # as much again and is linted by make lint (tools/dev/lint/lint.sh's header).
  add_test(NAME lint_clang_tidy
           COMMAND ${CMAKE_SOURCE_DIR}/tools/dev/lint/lint.sh --only clang-tidy --shipped --host-build ${CMAKE_BINARY_DIR})
  set_tests_properties(lint_cppcheck lint_clang_tidy PROPERTIES SKIP_RETURN_CODE 77 LABELS lint)
  set_tests_properties(lint_cppcheck PROPERTIES TIMEOUT 300)
  # The longest test by far (minutes, against seconds for the rest): a high cost makes a ctest
  # without timings of its own yet (a fresh build, CI) start it first, beside the others,
  # instead of last and alone.
  set_tests_properties(lint_clang_tidy PROPERTIES TIMEOUT 1200 COST 10000)
endif()
