# One fuzz smoke run of the linecam-grab dump parser: a fresh working corpus seeded with valid
# dumps, SECONDS of fuzzing, and the executions per second in the log.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus ${WORK}/artifacts)
execute_process(
  COMMAND ${FUZZER} -max_total_time=${SECONDS} -max_len=4096 -timeout=10 -rss_limit_mb=2048
          -dict=${DICT} -print_final_stats=1 -artifact_prefix=${WORK}/artifacts/ ${WORK}/corpus ${SEEDS}
  RESULT_VARIABLE rc
  OUTPUT_VARIABLE out
  ERROR_VARIABLE out)
string(REGEX MATCH "stat::number_of_executed_units: *[0-9]+" units "${out}")
string(REGEX MATCH "stat::average_exec_per_sec: *[0-9]+" rate "${out}")
message(STATUS "grab fuzz: ${units}, ${rate}")
if(NOT rc EQUAL 0)
  message("${out}")
  message(FATAL_ERROR "the fuzz run failed (exit ${rc}); the crashing input is in ${WORK}/artifacts")
endif()
