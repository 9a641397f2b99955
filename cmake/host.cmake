# Host build: the firmware sources compiled unchanged against the simulated board, the
# simulator library, the tests and the host tools.
option(LINECAM_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
# Off, the simulator and the host tools configure and build with the run group of packages
# alone (tools/dev/setup.sh run): no GoogleTest, clang or test-only tools are looked for.
option(LINECAM_TESTS "Build the tests and fuzz targets (packages: tools/dev/setup.sh test)" ON)

find_package(Threads REQUIRED)
if(LINECAM_TESTS)
  find_package(GTest REQUIRED)
endif()

if(LINECAM_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# ---- the firmware, as one relocatable object, and the simulated board ----
# The firmware's objects are linked into one object whose initialised data and zero area are
# renamed linecam_fw_data / linecam_fw_bss. The linker then marks their bounds
# (__start_/__stop_ symbols), and the simulated reset restores them from the linked image
# exactly as the target's start-up does, without any per-module reset code. The firmware's
# main is renamed firmware_main so that host programs keep their own.
#
# linecam_sim_library(FLAGS...) makes the firmware's objects (linecam_fw_objs), that object
# (linecam_firmware.o) and the static library of the simulated board with the firmware in it
# (linecam_sim), compiled with FLAGS as well (see the profile below).
# The simulated board: kernel, processor cores, interrupt controller, peripherals, parts, board.
set(LINECAM_SIM_SOURCES
  ${CMAKE_SOURCE_DIR}/sim/board/board.cpp
  ${CMAKE_SOURCE_DIR}/sim/cpu/armv7m/arm_core.cpp
  ${CMAKE_SOURCE_DIR}/sim/cpu/armv7m/arm_system.cpp
  ${CMAKE_SOURCE_DIR}/sim/cpu/armv7m/arm_execute.cpp
  ${CMAKE_SOURCE_DIR}/sim/cpu/armv7m/cycle_model.cpp
  ${CMAKE_SOURCE_DIR}/sim/cpu/armv7m/arm_block.cpp
  ${CMAKE_SOURCE_DIR}/sim/cpu/armv7m/thumb_decode.cpp
  ${CMAKE_SOURCE_DIR}/sim/cpu/armv7m/elf_image.cpp
  ${CMAKE_SOURCE_DIR}/sim/cpu/host/host_core.cpp
  ${CMAKE_SOURCE_DIR}/sim/intc/nvic.cpp
  ${CMAKE_SOURCE_DIR}/sim/kernel/bus.cpp
  ${CMAKE_SOURCE_DIR}/sim/kernel/scheduler.cpp
  ${CMAKE_SOURCE_DIR}/sim/kernel/violations.cpp
  ${CMAKE_SOURCE_DIR}/sim/parts/light.cpp
  ${CMAKE_SOURCE_DIR}/sim/parts/panel.cpp
  ${CMAKE_SOURCE_DIR}/sim/parts/sensor.cpp
  ${CMAKE_SOURCE_DIR}/sim/periph/adc.cpp
  ${CMAKE_SOURCE_DIR}/sim/periph/gpio.cpp
  ${CMAKE_SOURCE_DIR}/sim/periph/i2c.cpp
  ${CMAKE_SOURCE_DIR}/sim/periph/sysctl.cpp
  ${CMAKE_SOURCE_DIR}/sim/periph/timer.cpp
  ${CMAKE_SOURCE_DIR}/sim/periph/uart.cpp)
function(linecam_sim_library)
  add_library(linecam_fw_objs OBJECT ${LINECAM_FW_SOURCES})
  target_include_directories(linecam_fw_objs PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_definitions(linecam_fw_objs PUBLIC LINECAM_HOST=1)
  target_compile_options(linecam_fw_objs PRIVATE ${LINECAM_WARNINGS} -O2 -g -fno-common -fno-data-sections -fstack-usage
                         ${ARGN})

  set(partial ${CMAKE_BINARY_DIR}/linecam_firmware_partial.o)
  set(object ${CMAKE_BINARY_DIR}/linecam_firmware.o)
  add_custom_command(
    OUTPUT ${object}
    COMMAND ${CMAKE_LINKER} -r -o ${partial} $<TARGET_OBJECTS:linecam_fw_objs>
    COMMAND ${CMAKE_OBJCOPY}
            --rename-section .data=linecam_fw_data
            --rename-section .data.rel=linecam_fw_data
            --rename-section .data.rel.local=linecam_fw_data
            --rename-section .stack=linecam_fw_data
            --rename-section .bss=linecam_fw_bss
            --redefine-sym main=firmware_main
            ${partial} ${object}
    COMMAND ${CMAKE_COMMAND} -DOBJECT=${object} -DREADELF=${CMAKE_READELF}
            -P ${CMAKE_SOURCE_DIR}/cmake/check_fw_sections.cmake
    DEPENDS $<TARGET_OBJECTS:linecam_fw_objs> ${CMAKE_SOURCE_DIR}/cmake/check_fw_sections.cmake
    COMMAND_EXPAND_LISTS
    COMMENT "Linking the firmware for the simulated board")
  add_custom_target(linecam_fw_object DEPENDS ${object})
  add_dependencies(linecam_fw_object linecam_fw_objs)

  add_library(linecam_sim STATIC ${LINECAM_SIM_SOURCES} ${object})
  set_source_files_properties(${object} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
  add_dependencies(linecam_sim linecam_fw_object)
  target_include_directories(linecam_sim PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_definitions(linecam_sim PUBLIC LINECAM_HOST=1)
  target_compile_options(linecam_sim PRIVATE ${LINECAM_WARNINGS} -O3 -g ${ARGN})
  target_link_libraries(linecam_sim PUBLIC Threads::Threads)
endfunction()

# ---- profile-guided optimisation of the simulated board ----
# With LINECAM_PGO (GCC; not with the sanitizers), linecam_sim -- the library of linecam-sim
# and of the tests alike, so the tests check the code that runs -- is optimised with the
# counts of a training run (tools/dev/bench/pgo_train.cpp) of an instrumented copy. The host
# core's speed depends on where its hot paths lie and how they branch more than on how many
# instructions they have; the profile lays them out together and straight (measured in
# docs/simulation.md). The copy is a build of its own in <build>/pgo with the same target
# names, because GCC tells a file's local functions apart in the profile by the object's path
# (relative to the build directory). cmake/pgo.cmake brings it up to date before the library
# is compiled, repeats the run when the copy changed, and puts the counts beside the
# library's objects, where GCC looks for them.
option(LINECAM_PGO "Optimise the simulated board with the profile of a training run (GCC; make host PGO=1)" OFF)
set(LINECAM_PGO_STAGE "" CACHE STRING "train: the instrumented copy (set by cmake/pgo.cmake)")
mark_as_advanced(LINECAM_PGO_STAGE)
if(LINECAM_PGO_STAGE STREQUAL "train")
  linecam_sim_library(-fprofile-generate -fprofile-update=atomic)
  add_executable(linecam-pgo-train ${CMAKE_SOURCE_DIR}/tools/dev/bench/pgo_train.cpp)
  target_compile_options(linecam-pgo-train PRIVATE ${LINECAM_WARNINGS} -O2 -g)
  target_link_libraries(linecam-pgo-train PRIVATE linecam_sim)
  target_link_options(linecam-pgo-train PRIVATE -fprofile-generate)
elseif(LINECAM_PGO AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT LINECAM_SANITIZE)
  add_custom_target(linecam_pgo_profile
    COMMAND ${CMAKE_COMMAND} -DSOURCE=${CMAKE_SOURCE_DIR} -DBUILD=${CMAKE_BINARY_DIR}/pgo -DUSE=${CMAKE_BINARY_DIR}
            -DGENERATOR=${CMAKE_GENERATOR} -DBUILD_TYPE=${CMAKE_BUILD_TYPE} -DCC=${CMAKE_C_COMPILER}
            -DCXX=${CMAKE_CXX_COMPILER} -DCFLAGS=${CMAKE_C_FLAGS} -DCXXFLAGS=${CMAKE_CXX_FLAGS}
            -P ${CMAKE_SOURCE_DIR}/cmake/pgo.cmake
    VERBATIM
    COMMENT "The simulated board's profile (instrumented copy in pgo/, training run)")
  set_property(DIRECTORY APPEND PROPERTY ADDITIONAL_CLEAN_FILES ${CMAKE_BINARY_DIR}/pgo)
  # Functions the run never reached are optimised as without a profile. A profile that no
  # longer matches a function (the order of the build rules it out) is only a warning.
  linecam_sim_library(-fprofile-use -fprofile-partial-training -Wno-missing-profile -Wno-error=coverage-mismatch)
  add_dependencies(linecam_fw_objs linecam_pgo_profile)
  add_dependencies(linecam_sim linecam_pgo_profile)
else()
  linecam_sim_library()
endif()

# ---- tests ----
# The tools below add their libraries to linecam_tests when it exists (if(LINECAM_TESTS)).
if(LINECAM_TESTS)
  enable_testing()
  include(GoogleTest)
  set(LINECAM_TEST_SOURCES
    ${CMAKE_SOURCE_DIR}/tests/adc_model_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/adc_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/arm_core_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/arm_block_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/arm_instructions_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/arm_system_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/arm_multiple_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/example_roundrobin_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/button_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/command_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/cores_differential_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/cyclebench_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/display_refresh_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/dump_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/exposure_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/fast_path_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/firmware_timing_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/gdb_rsp_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/gdb_session_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/gpio_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/grab_analysis_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/grab_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/hostile_headers_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/hostile_io_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/i2c_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/light_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/observe_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/oled_driver_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/panel_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/readout_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/runner_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/scenario_button_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/scenario_flood_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/scenario_knob_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/scenario_reset_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/scenario_soak_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/sensor_light_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/serial_window_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/shared_state_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/sim_checks_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/sim_core_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/snapshot_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/stack_usage_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/sysctl_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/system_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/terminal_camera_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/timer_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/tools_cli_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/tools_files_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/uart_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/uartstdio_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/vectors_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/web_server_test.cpp)
  add_executable(linecam_tests ${LINECAM_TEST_SOURCES})
  target_compile_options(linecam_tests PRIVATE ${LINECAM_WARNINGS} -O1 -g)
  target_link_libraries(linecam_tests PRIVATE linecam_sim GTest::gtest GTest::gtest_main)
  # NO_PRETTY_VALUES: a parameterised test is named by its name generator alone, without the
  # printed parameter (some are 272-byte structs), so that ctest's lines fit a CI log.
  gtest_discover_tests(linecam_tests DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 300)
endif()

# The ARM image (make target) that the Cortex-M3 core's tests, linecam-sim --core arm and the
# checks in cmake/tests run; make test builds it before the host tests.
set(LINECAM_TARGET_ELF ${CMAKE_SOURCE_DIR}/build/target/linecam.elf CACHE FILEPATH "ARM image checked by host-side tests")
if(LINECAM_TESTS)
  target_compile_definitions(linecam_tests PRIVATE LINECAM_TARGET_ELF="${LINECAM_TARGET_ELF}")
  target_compile_definitions(linecam_tests PRIVATE
    LINECAM_ROUNDROBIN_ELF="${CMAKE_SOURCE_DIR}/build/target/examples/roundrobin.elf"
    LINECAM_CYCLEBENCH_ELF="${CMAKE_SOURCE_DIR}/build/target/examples/cyclebench.elf")
endif()

# ---- host tools: each in tools/<name>/ with its own CMakeLists.txt ----
# Executables land in the build directory itself (build/host/linecam-sim, ...).
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
# tools/lib first: the libraries every tool links.
foreach(dir IN ITEMS lib lib/web lib/gdb lib/observe linecam-grab linecam-sim soak stack-usage dev/figures)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tools/${dir} ${CMAKE_BINARY_DIR}/tools/${dir})
endforeach()

# ---- further test suites (QEMU boot test, stack report, fuzz smoke runs, ...) ----
# Each lives in cmake/tests/<name>.cmake. LINECAM_TARGET_ELF is the ARM image they check.
if(LINECAM_TESTS)
  foreach(extra IN ITEMS arm_core figures fuzz gdb grab lint names observe qemu scenarios setup stack vectors web)
    include(${CMAKE_SOURCE_DIR}/cmake/tests/${extra}.cmake)
  endforeach()
endif()
