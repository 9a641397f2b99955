# Worst-case stack of the ARM image against its 1024-byte stack and the 700-byte goal (prints
# the figure). Skipped, with a message, while the image has not been built.
find_program(LINECAM_ARM_OBJDUMP arm-none-eabi-objdump)
if(LINECAM_ARM_OBJDUMP)
  add_test(NAME stack_usage
           COMMAND linecam-stack-usage --elf ${LINECAM_TARGET_ELF} --objdump ${LINECAM_ARM_OBJDUMP} --goal 700)
  set_tests_properties(stack_usage PROPERTIES SKIP_RETURN_CODE 77)
else()
  message(STATUS "arm-none-eabi-objdump not found: the stack_usage test is not registered")
endif()
