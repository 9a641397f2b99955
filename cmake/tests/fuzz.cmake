# Fuzzing the console's formatter with libFuzzer (clang), outside the simulator: the real
# utils/uartstdio.cpp and the UART and system-control operations it calls, over the fake
# board of tests/fuzz/fuzz_hostport.cpp.
#   build:  <build>/uartstdio_fuzz (target linecam_uartstdio_fuzz, part of the default build;
#           a target named like its output file would make a circular make rule)
#   test:   fuzz.uartstdio_smoke, a short deterministic run (skipped without libFuzzer)
#   longer: make fuzz (mk/fuzz.mk)
include(${CMAKE_SOURCE_DIR}/cmake/libfuzzer.cmake)

if(LINECAM_FUZZ_OK)
  set(fuzz_sources
      ${CMAKE_SOURCE_DIR}/tests/fuzz/uartstdio_fuzz.cpp
      ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_hostport.cpp
      ${CMAKE_SOURCE_DIR}/utils/uartstdio.cpp
      ${CMAKE_SOURCE_DIR}/platform/uart.cpp
      ${CMAKE_SOURCE_DIR}/platform/sysctl.cpp)
  file(GLOB fuzz_headers ${CMAKE_SOURCE_DIR}/tests/fuzz/*.h ${CMAKE_SOURCE_DIR}/utils/*.h ${CMAKE_SOURCE_DIR}/platform/*.h)
  set(fuzz_bin ${CMAKE_BINARY_DIR}/uartstdio_fuzz)
  add_custom_command(
    OUTPUT ${fuzz_bin}
    COMMAND ${LINECAM_FUZZ_CXX} -std=c++20 -O1 -g -Wall -Wextra -Werror -DLINECAM_HOST=1 -I${CMAKE_SOURCE_DIR}
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined ${fuzz_sources} -o ${fuzz_bin}
    DEPENDS ${fuzz_sources} ${fuzz_headers}
    COMMENT "Building the console fuzz target (libFuzzer)"
    VERBATIM)
  add_custom_target(linecam_uartstdio_fuzz ALL DEPENDS ${fuzz_bin})

  set(fuzz_scratch ${CMAKE_BINARY_DIR}/fuzz/uartstdio-smoke)
  file(MAKE_DIRECTORY ${fuzz_scratch})
  add_test(NAME fuzz.uartstdio_smoke
           COMMAND ${fuzz_bin} -runs=200000 -seed=1 -max_len=512 -print_final_stats=1 ${fuzz_scratch}
                   ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/uartstdio)
  set_tests_properties(fuzz.uartstdio_smoke PROPERTIES TIMEOUT 300)

  # The debugger's packet layer and session (tools/lib/gdb): decoding, framing, bounds, replies.
  set(gdb_fuzz_sources ${CMAKE_SOURCE_DIR}/tests/fuzz/gdb_fuzz.cpp ${CMAKE_SOURCE_DIR}/tools/lib/gdb/rsp.cpp
                       ${CMAKE_SOURCE_DIR}/tools/lib/gdb/session.cpp)
  set(gdb_fuzz_bin ${CMAKE_BINARY_DIR}/gdb_fuzz)
  add_custom_command(
    OUTPUT ${gdb_fuzz_bin}
    COMMAND ${LINECAM_FUZZ_CXX} -std=c++20 -O1 -g -Wall -Wextra -Werror -I${CMAKE_SOURCE_DIR}
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined ${gdb_fuzz_sources} -o ${gdb_fuzz_bin}
    DEPENDS ${gdb_fuzz_sources} ${CMAKE_SOURCE_DIR}/tools/lib/gdb/rsp.h ${CMAKE_SOURCE_DIR}/tools/lib/gdb/session.h
    COMMENT "Building the debugger's packet-layer fuzz target (libFuzzer)"
    VERBATIM)
  add_custom_target(linecam_gdb_fuzz ALL DEPENDS ${gdb_fuzz_bin})
  set(gdb_fuzz_scratch ${CMAKE_BINARY_DIR}/fuzz/gdb-smoke)
  file(MAKE_DIRECTORY ${gdb_fuzz_scratch})
  add_test(NAME fuzz.gdb_smoke
           COMMAND ${gdb_fuzz_bin} -runs=100000 -seed=1 -max_len=1024 -print_final_stats=1 ${gdb_fuzz_scratch}
                   ${CMAKE_SOURCE_DIR}/tests/fuzz/gdb_corpus)
  set_tests_properties(fuzz.gdb_smoke PROPERTIES TIMEOUT 300)
else()
  message(STATUS "clang libFuzzer not found: the console fuzz target is not built")
  add_test(NAME fuzz.uartstdio_smoke COMMAND sh -c "echo 'clang libFuzzer not available: skipped'; exit 77")
  set_tests_properties(fuzz.uartstdio_smoke PROPERTIES SKIP_RETURN_CODE 77)
  add_test(NAME fuzz.gdb_smoke COMMAND sh -c "echo 'clang libFuzzer not available: skipped'; exit 77")
  set_tests_properties(fuzz.gdb_smoke PROPERTIES SKIP_RETURN_CODE 77)
endif()
