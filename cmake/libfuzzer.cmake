# Whether clang's libFuzzer (with AddressSanitizer and UndefinedBehaviorSanitizer) can build a
# fuzz target here: sets LINECAM_FUZZ_CXX (the clang++ to use) and LINECAM_FUZZ_OK. Fuzz targets
# are built with clang beside the GCC build; without libFuzzer their smoke tests are skipped.
include_guard(GLOBAL)

find_program(LINECAM_FUZZ_CXX NAMES clang++-14 clang++)
# A success is cached (the probe costs half a second at every configure); a failure is probed
# again, so that installing libFuzzer later is noticed.
if(LINECAM_FUZZ_OK_FOR STREQUAL "${LINECAM_FUZZ_CXX}")
  set(LINECAM_FUZZ_OK TRUE)
  return()
endif()
set(LINECAM_FUZZ_OK FALSE)
if(LINECAM_FUZZ_CXX)
  set(probe ${CMAKE_BINARY_DIR}/fuzz_probe)
  file(WRITE ${probe}.cpp
       "#include <cstddef>\n#include <cstdint>\n"
       "extern \"C\" int LLVMFuzzerTestOneInput(const std::uint8_t *, std::size_t) { return 0; }\n")
  execute_process(COMMAND ${LINECAM_FUZZ_CXX} -fsanitize=fuzzer,address,undefined ${probe}.cpp -o ${probe}
                  RESULT_VARIABLE probe_rc OUTPUT_QUIET ERROR_QUIET)
  if(probe_rc EQUAL 0)
    set(LINECAM_FUZZ_OK TRUE)
    set(LINECAM_FUZZ_OK_FOR "${LINECAM_FUZZ_CXX}" CACHE INTERNAL "clang++ that passed the libFuzzer probe")
  endif()
endif()
