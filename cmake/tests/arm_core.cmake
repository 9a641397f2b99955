# Small ARM images for the Cortex-M3 core's own tests (tests/arm/*.s): assembled and linked at
# address 0 with the cross binutils, their paths passed to linecam_tests: exceptions.s (the
# exception model) as LINECAM_ARM_TEST_IMAGE, instructions.s (the per-instruction snippets)
# as LINECAM_ARM_INSTRUCTION_IMAGE, system.s (the system control block) as LINECAM_ARM_SYSTEM_IMAGE,
# multiple.s (interrupted LDM/STM) as LINECAM_ARM_MULTIPLE_IMAGE.
find_program(LINECAM_ARM_AS arm-none-eabi-as)
find_program(LINECAM_ARM_LD arm-none-eabi-ld)
if(LINECAM_ARM_AS AND LINECAM_ARM_LD)
  set(arm_images)
  foreach(pair IN ITEMS exceptions:LINECAM_ARM_TEST_IMAGE instructions:LINECAM_ARM_INSTRUCTION_IMAGE
                       system:LINECAM_ARM_SYSTEM_IMAGE multiple:LINECAM_ARM_MULTIPLE_IMAGE)
    string(REPLACE ":" ";" pair ${pair})
    list(GET pair 0 name)
    list(GET pair 1 define)
    set(arm_image ${CMAKE_BINARY_DIR}/arm/${name}.elf)
    add_custom_command(
      OUTPUT ${arm_image}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/arm
      COMMAND ${LINECAM_ARM_AS} -mcpu=cortex-m3 -mthumb ${CMAKE_SOURCE_DIR}/tests/arm/${name}.s
              -o ${CMAKE_BINARY_DIR}/arm/${name}.o
      COMMAND ${LINECAM_ARM_LD} -Ttext=0 -e reset -o ${arm_image} ${CMAKE_BINARY_DIR}/arm/${name}.o
      DEPENDS ${CMAKE_SOURCE_DIR}/tests/arm/${name}.s
      COMMENT "Assembling the Cortex-M3 core's test image ${name}.elf")
    list(APPEND arm_images ${arm_image})
    target_compile_definitions(linecam_tests PRIVATE ${define}="${arm_image}")
  endforeach()
  add_custom_target(linecam_arm_test_images DEPENDS ${arm_images})
  add_dependencies(linecam_tests linecam_arm_test_images)
else()
  message(STATUS "arm-none-eabi-as/ld not found: the Cortex-M3 core's image tests are skipped")
endif()
