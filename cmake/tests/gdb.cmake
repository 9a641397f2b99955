# The debugger's session: gdb-multiarch in batch mode against linecam-sim --core arm --gdb on
# loopback (tests/gdb/session_test.py): breakpoints, registers, variables, stepping and
# stepping back, watchpoints, monitor commands, Ctrl-C and kill. Exit status 77 (skipped):
# gdb-multiarch is not installed (tools/dev/setup.sh test). The plain build only: the image
# and the server are the same in the sanitizer build.
if(NOT LINECAM_SANITIZE)
  find_program(LINECAM_GDB_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(LINECAM_GDB_PYTHON3)
    add_test(NAME gdb.session
             COMMAND ${LINECAM_GDB_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/gdb/session_test.py
                     --sim $<TARGET_FILE:linecam-sim> --elf ${LINECAM_TARGET_ELF})
  else()
    add_test(NAME gdb.session COMMAND sh -c "echo 'SKIP: python3 not found (apt-get install python3)'; exit 77")
  endif()
  set_tests_properties(gdb.session PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
