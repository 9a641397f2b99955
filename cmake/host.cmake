# Host build: the firmware sources compiled unchanged against the simulated board, the
# simulator library, the tests and the host tools.
option(LINECAM_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
# Off, the simulator and the host tools configure and build with the run group of packages
# alone (tools/setup.sh run): no GoogleTest, clang or test-only tools are looked for.
option(LINECAM_TESTS "Build the tests and fuzz targets (packages: tools/setup.sh test)" ON)

find_package(Threads REQUIRED)
if(LINECAM_TESTS)
  find_package(GTest REQUIRED)
endif()

if(LINECAM_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# ---- the firmware, as one relocatable object ----
# The firmware's objects are linked into one object whose initialised data and zero area are
# renamed linecam_fw_data / linecam_fw_bss. The linker then marks their bounds
# (__start_/__stop_ symbols), and the simulated reset restores them from the linked image
# exactly as the target's start-up does, without any per-module reset code. The firmware's
# main is renamed firmware_main so that host programs keep their own.
add_library(linecam_fw_objs OBJECT ${LINECAM_FW_SOURCES})
target_include_directories(linecam_fw_objs PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_definitions(linecam_fw_objs PUBLIC LINECAM_HOST=1)
target_compile_options(linecam_fw_objs PRIVATE ${LINECAM_WARNINGS} -O2 -g -fno-common -fno-data-sections
                       -fstack-usage)

set(LINECAM_FW_OBJECT ${CMAKE_BINARY_DIR}/linecam_firmware.o)
add_custom_command(
  OUTPUT ${LINECAM_FW_OBJECT}
  COMMAND ${CMAKE_LINKER} -r -o ${CMAKE_BINARY_DIR}/linecam_firmware_partial.o $<TARGET_OBJECTS:linecam_fw_objs>
  COMMAND ${CMAKE_OBJCOPY}
          --rename-section .data=linecam_fw_data
          --rename-section .data.rel=linecam_fw_data
          --rename-section .data.rel.local=linecam_fw_data
          --rename-section .stack=linecam_fw_data
          --rename-section .bss=linecam_fw_bss
          --redefine-sym main=firmware_main
          ${CMAKE_BINARY_DIR}/linecam_firmware_partial.o ${LINECAM_FW_OBJECT}
  COMMAND ${CMAKE_COMMAND} -DOBJECT=${LINECAM_FW_OBJECT} -DREADELF=${CMAKE_READELF}
          -P ${CMAKE_SOURCE_DIR}/cmake/check_fw_sections.cmake
  DEPENDS $<TARGET_OBJECTS:linecam_fw_objs> ${CMAKE_SOURCE_DIR}/cmake/check_fw_sections.cmake
  COMMAND_EXPAND_LISTS
  COMMENT "Linking the firmware for the simulated board")
add_custom_target(linecam_fw_object DEPENDS ${LINECAM_FW_OBJECT})
add_dependencies(linecam_fw_object linecam_fw_objs)

# ---- the simulated board ----
file(GLOB LINECAM_SIM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sim/*.cpp)
add_library(linecam_sim STATIC ${LINECAM_SIM_SOURCES} ${LINECAM_FW_OBJECT})
set_source_files_properties(${LINECAM_FW_OBJECT} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
add_dependencies(linecam_sim linecam_fw_object)
target_include_directories(linecam_sim PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_definitions(linecam_sim PUBLIC LINECAM_HOST=1)
target_compile_options(linecam_sim PRIVATE ${LINECAM_WARNINGS} -O3 -g)
target_link_libraries(linecam_sim PUBLIC Threads::Threads)

# ---- tests ----
# The tools below add their libraries to linecam_tests when it exists (if(LINECAM_TESTS)).
if(LINECAM_TESTS)
  enable_testing()
  include(GoogleTest)
  file(GLOB LINECAM_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*_test.cpp)
  add_executable(linecam_tests ${LINECAM_TEST_SOURCES})
  target_compile_options(linecam_tests PRIVATE ${LINECAM_WARNINGS} -O1 -g)
  target_link_libraries(linecam_tests PRIVATE linecam_sim GTest::gtest GTest::gtest_main)
  gtest_discover_tests(linecam_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endif()

# The ARM image (make target) that the Cortex-M3 core's tests, linecam-sim --core arm and the
# checks in cmake/tests run; make test builds it before the host tests.
set(LINECAM_TARGET_ELF ${CMAKE_SOURCE_DIR}/build/target/linecam.elf CACHE FILEPATH "ARM image checked by host-side tests")
if(LINECAM_TESTS)
  target_compile_definitions(linecam_tests PRIVATE LINECAM_TARGET_ELF="${LINECAM_TARGET_ELF}")
endif()

# ---- host tools: each in tools/<name>/ with its own CMakeLists.txt ----
# Executables land in the build directory itself (build/host/linecam-sim, ...).
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
file(GLOB LINECAM_TOOL_DIRS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/*/CMakeLists.txt)
list(SORT LINECAM_TOOL_DIRS)
foreach(tool_cmake IN LISTS LINECAM_TOOL_DIRS)
  get_filename_component(tool_dir ${tool_cmake} DIRECTORY)
  get_filename_component(tool_name ${tool_dir} NAME)
  add_subdirectory(${tool_dir} ${CMAKE_BINARY_DIR}/tools/${tool_name})
endforeach()

# ---- further test suites (QEMU boot test, stack report, fuzz smoke runs, ...) ----
# Each lives in cmake/tests/<name>.cmake. LINECAM_TARGET_ELF is the ARM image they check.
if(LINECAM_TESTS)
  file(GLOB LINECAM_EXTRA_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/tests/*.cmake)
  list(SORT LINECAM_EXTRA_TESTS)
  foreach(extra IN LISTS LINECAM_EXTRA_TESTS)
    include(${extra})
  endforeach()
endif()
