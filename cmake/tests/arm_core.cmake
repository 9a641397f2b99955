# Small ARM images for the Cortex-M3 core's own tests (tests/arm/*.s): assembled and linked at
# address 0 with the cross binutils, their paths passed to linecam_tests.
find_program(LINECAM_ARM_AS arm-none-eabi-as)
find_program(LINECAM_ARM_LD arm-none-eabi-ld)
if(LINECAM_ARM_AS AND LINECAM_ARM_LD)
  set(arm_image ${CMAKE_BINARY_DIR}/arm/exceptions.elf)
  add_custom_command(
    OUTPUT ${arm_image}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/arm
    COMMAND ${LINECAM_ARM_AS} -mcpu=cortex-m3 -mthumb ${CMAKE_SOURCE_DIR}/tests/arm/exceptions.s
            -o ${CMAKE_BINARY_DIR}/arm/exceptions.o
    COMMAND ${LINECAM_ARM_LD} -Ttext=0 -e reset -o ${arm_image} ${CMAKE_BINARY_DIR}/arm/exceptions.o
    DEPENDS ${CMAKE_SOURCE_DIR}/tests/arm/exceptions.s
    COMMENT "Assembling the Cortex-M3 core's test image")
  add_custom_target(linecam_arm_test_images DEPENDS ${arm_image})
  add_dependencies(linecam_tests linecam_arm_test_images)
  target_compile_definitions(linecam_tests PRIVATE LINECAM_ARM_TEST_IMAGE="${arm_image}")
else()
  message(STATUS "arm-none-eabi-as/ld not found: the Cortex-M3 core's exception tests are skipped")
endif()
