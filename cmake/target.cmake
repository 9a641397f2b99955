# The ARM image for the LM3S811: build/target/linecam.elf with .bin, .hex and .map beside it.
set(LINECAM_CPU_FLAGS -mcpu=cortex-m3 -mthumb)

add_executable(linecam ${LINECAM_FW_SOURCES})
set_target_properties(linecam PROPERTIES SUFFIX ".elf" RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
target_include_directories(linecam PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(linecam PRIVATE
  ${LINECAM_CPU_FLAGS} -Os -g
  ${LINECAM_WARNINGS}
  -ffunction-sections -fdata-sections -fno-common -ffreestanding
  -fstack-usage
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit>)
target_link_options(linecam PRIVATE
  ${LINECAM_CPU_FLAGS}
  -T${CMAKE_SOURCE_DIR}/startup/lm3s811.ld
  -nostartfiles --specs=nano.specs
  -Wl,--gc-sections
  -Wl,-Map=${CMAKE_BINARY_DIR}/linecam.map
  -Wl,--print-memory-usage)
set_target_properties(linecam PROPERTIES LINK_DEPENDS ${CMAKE_SOURCE_DIR}/startup/lm3s811.ld)

add_custom_command(TARGET linecam POST_BUILD
  COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:linecam> ${CMAKE_BINARY_DIR}/linecam.bin
  COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:linecam> ${CMAKE_BINARY_DIR}/linecam.hex
  COMMAND ${CMAKE_SIZE} $<TARGET_FILE:linecam>
  VERBATIM)

# An example image of the exception model (examples/roundrobin): two threads in round robin on
# SysTick, SVC and PendSV, on the board's platform and display code.
add_executable(roundrobin
  ${CMAKE_SOURCE_DIR}/examples/roundrobin/roundrobin.cpp
  ${CMAKE_SOURCE_DIR}/platform/sysctl.cpp
  ${CMAKE_SOURCE_DIR}/platform/uart.cpp
  ${CMAKE_SOURCE_DIR}/platform/i2c.cpp
  ${CMAKE_SOURCE_DIR}/platform/gpio.cpp
  ${CMAKE_SOURCE_DIR}/drivers/display96x16x1.cpp
  ${CMAKE_SOURCE_DIR}/drivers/font.cpp)
set_target_properties(roundrobin PROPERTIES SUFFIX ".elf" RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/examples)
target_include_directories(roundrobin PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(roundrobin PRIVATE
  ${LINECAM_CPU_FLAGS} -Os -g
  ${LINECAM_WARNINGS}
  -ffunction-sections -fdata-sections -fno-common -ffreestanding
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit>)
target_link_options(roundrobin PRIVATE
  ${LINECAM_CPU_FLAGS}
  -T${CMAKE_SOURCE_DIR}/startup/lm3s811.ld
  -nostartfiles --specs=nano.specs
  -Wl,--gc-sections)

# The cycle rules' microbenchmark (examples/cyclebench): each rule of the Cortex-M3 core's cycle
# model timed with the DWT cycle counter; tests/cyclebench_test.cpp compares it with the rules
# under each reading.
add_executable(cyclebench ${CMAKE_SOURCE_DIR}/examples/cyclebench/cyclebench.S)
set_target_properties(cyclebench PROPERTIES SUFFIX ".elf" RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/examples)
target_compile_options(cyclebench PRIVATE ${LINECAM_CPU_FLAGS} -g)
target_link_options(cyclebench PRIVATE ${LINECAM_CPU_FLAGS} -T${CMAKE_SOURCE_DIR}/startup/lm3s811.ld -nostartfiles -nostdlib)
