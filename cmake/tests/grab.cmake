# linecam-grab: a short fuzz run of the dump parser (clang's libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer), and the simulator built before the tests that capture from it.
if(TARGET linecam-sim)
  add_dependencies(linecam_tests linecam-sim)
endif()

set(LINECAM_GRAB_FUZZ_SECONDS 15 CACHE STRING "Length of the linecam-grab fuzz smoke run in seconds")

include(${CMAKE_SOURCE_DIR}/cmake/libfuzzer.cmake)

if(LINECAM_FUZZ_OK)
  set(grab_fuzz_exe ${CMAKE_BINARY_DIR}/grab_fuzz)
  add_custom_command(
    OUTPUT ${grab_fuzz_exe}
    COMMAND ${LINECAM_FUZZ_CXX} -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined
            -fno-sanitize-recover=undefined -I${CMAKE_SOURCE_DIR}
            ${CMAKE_SOURCE_DIR}/tests/fuzz/grab_fuzz.cpp ${CMAKE_SOURCE_DIR}/tools/lib/dump.cpp
            -o ${grab_fuzz_exe}
    DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/grab_fuzz.cpp ${CMAKE_SOURCE_DIR}/tools/lib/dump.cpp
            ${CMAKE_SOURCE_DIR}/tools/lib/dump.h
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
