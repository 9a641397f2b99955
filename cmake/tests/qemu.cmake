# QEMU tests. qemu_boot boots the ARM image (LINECAM_TARGET_ELF) on QEMU's lm3s811evb machine
# and checks UART0, the OLED picture, the shared variables at main and after the power-up
# sequence, and QEMU's log (tests/qemu/boot_test.py). qemu_differential runs random
# instruction blocks and compiled programs on QEMU and on the simulated board and compares
# their output (tests/qemu/diff_test.py). Exit status 77 means QEMU, gdb-multiarch or the
# cross compiler is missing and could not be installed: ctest reports the test as skipped.
#
# Registered in the plain host build only: the sanitizer build runs the Cortex-M3 core's own
# tests, and a second QEMU run there would take its time for the same comparison.
#
# The distribution's python3 (Debian package python3) is preferred to whatever python3 comes
# first on PATH: the test uses only the standard library, and runs the same everywhere.
if(NOT LINECAM_SANITIZE)
  find_program(LINECAM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(NOT LINECAM_PYTHON3)
    find_package(Python3 COMPONENTS Interpreter)
    if(Python3_Interpreter_FOUND)
      set(LINECAM_PYTHON3 ${Python3_EXECUTABLE})
    endif()
  endif()
  if(LINECAM_PYTHON3)
    add_test(NAME qemu_boot
             COMMAND ${LINECAM_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/qemu/boot_test.py
                     --elf ${LINECAM_TARGET_ELF} --sim $<TARGET_FILE:linecam-sim>)
    # Random instruction blocks and compiled programs on QEMU's Cortex-M3 and the simulated
    # board's (tests/qemu/diff_test.py): a few seconds.
    add_test(NAME qemu_differential
             COMMAND ${LINECAM_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/qemu/diff_test.py
                     --sim $<TARGET_FILE:linecam-sim> --images 8 --blocks 120)
  else()
    foreach(name qemu_boot qemu_differential)
      add_test(NAME ${name}
               COMMAND sh -c "echo 'SKIP: python3 not found (apt-get install python3)'; exit 77")
    endforeach()
  endif()
  # The boot itself takes a few seconds; the bound leaves room for installing QEMU.
  set_tests_properties(qemu_boot PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600 LABELS qemu)
  set_tests_properties(qemu_differential PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS qemu)
  # The example image examples/roundrobin on QEMU: both threads' lines on UART0.
  if(LINECAM_PYTHON3)
    add_test(NAME qemu_roundrobin
             COMMAND ${LINECAM_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/qemu/roundrobin_test.py
                     --elf ${CMAKE_SOURCE_DIR}/build/target/examples/roundrobin.elf)
    set_tests_properties(qemu_roundrobin PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60 LABELS qemu)
  endif()
endif()
