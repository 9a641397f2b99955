# QEMU boot test: boots the ARM image (LINECAM_TARGET_ELF) on QEMU's lm3s811evb machine and
# checks UART0, the OLED picture, the shared variables at main and after the power-up
# sequence, and QEMU's log (tests/qemu/boot_test.py). Exit status 77 means QEMU or
# gdb-multiarch is missing and could not be installed: ctest reports the test as skipped.
#
# Registered in the plain host build only: it checks the ARM image, which the sanitizer
# build leaves unchanged, so a second run there would check the same thing again.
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
  else()
    add_test(NAME qemu_boot
             COMMAND sh -c "echo 'SKIP: python3 not found (apt-get install python3)'; exit 77")
  endif()
  # The boot itself takes a few seconds; the bound leaves room for installing QEMU.
  set_tests_properties(qemu_boot PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600 LABELS qemu)
endif()
