# linecam-grab: a short fuzz run of the dump parser (clang's libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer), and the simulator built before the tests that capture from it.
if(TARGET linecam-sim)
  add_dependencies(linecam_tests linecam-sim)
endif()

set(LINECAM_GRAB_FUZZ_SECONDS 15 CACHE STRING "Length of the linecam-grab fuzz smoke run in seconds")

find_program(LINECAM_CLANGXX NAMES clang++-14 clang++)
set(grab_fuzz_ok FALSE)
if(LINECAM_CLANGXX)
  set(probe_dir ${CMAKE_BINARY_DIR}/grab_fuzz_probe)
  file(MAKE_DIRECTORY ${probe_dir})
  file(WRITE ${probe_dir}/probe.cpp
       "#include <cstddef>\n#include <cstdint>\n"
       "extern \"C\" int LLVMFuzzerTestOneInput(const std::uint8_t *, std::size_t) { return 0; }\n")
  execute_process(COMMAND ${LINECAM_CLANGXX} -fsanitize=fuzzer,address,undefined ${probe_dir}/probe.cpp
                          -o ${probe_dir}/probe
                  RESULT_VARIABLE probe_rc OUTPUT_QUIET ERROR_QUIET)
  if(probe_rc EQUAL 0)
    set(grab_fuzz_ok TRUE)
  endif()
endif()

if(grab_fuzz_ok)
  set(grab_fuzz_exe ${CMAKE_BINARY_DIR}/grab_fuzz)
  add_custom_command(
    OUTPUT ${grab_fuzz_exe}
    COMMAND ${LINECAM_CLANGXX} -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined
            -fno-sanitize-recover=undefined -I${CMAKE_SOURCE_DIR}
            ${CMAKE_SOURCE_DIR}/tests/fuzz/grab_fuzz.cpp ${CMAKE_SOURCE_DIR}/tools/linecam-grab/dump.cpp
            -o ${grab_fuzz_exe}
    DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/grab_fuzz.cpp ${CMAKE_SOURCE_DIR}/tools/linecam-grab/dump.cpp
            ${CMAKE_SOURCE_DIR}/tools/linecam-grab/dump.h
    COMMENT "Building the linecam-grab fuzz target (clang, libFuzzer)")
  add_custom_target(linecam_grab_fuzz ALL DEPENDS ${grab_fuzz_exe})
  add_test(NAME grab_fuzz_smoke
           COMMAND ${CMAKE_COMMAND} -DFUZZER=${grab_fuzz_exe} -DSECONDS=${LINECAM_GRAB_FUZZ_SECONDS}
                   -DSEEDS=${CMAKE_SOURCE_DIR}/tests/fuzz/grab_corpus -DDICT=${CMAKE_SOURCE_DIR}/tests/fuzz/grab.dict
                   -DWORK=${CMAKE_BINARY_DIR}/grab_fuzz_work -P ${CMAKE_SOURCE_DIR}/tests/fuzz/grab_fuzz_run.cmake)
  set_tests_properties(grab_fuzz_smoke PROPERTIES TIMEOUT 300)
else()
  message(STATUS "linecam-grab: clang's libFuzzer is not available; the fuzz smoke run is skipped")
  add_test(NAME grab_fuzz_smoke COMMAND ${CMAKE_COMMAND} -E echo "skipped: clang's libFuzzer is not available")
  set_tests_properties(grab_fuzz_smoke PROPERTIES SKIP_REGULAR_EXPRESSION "skipped:")
endif()
