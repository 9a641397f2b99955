# The firmware's sources: compiled unchanged for the ARM image and for the simulated board.
# A new source file is added here by name.
set(LINECAM_FW_SOURCES
  ${CMAKE_SOURCE_DIR}/startup/startup.cpp
  ${CMAKE_SOURCE_DIR}/app/adc.cpp
  ${CMAKE_SOURCE_DIR}/app/camera.cpp
  ${CMAKE_SOURCE_DIR}/app/display.cpp
  ${CMAKE_SOURCE_DIR}/app/exposure.cpp
  ${CMAKE_SOURCE_DIR}/app/main.cpp
  ${CMAKE_SOURCE_DIR}/app/readout.cpp
  ${CMAKE_SOURCE_DIR}/app/setup.cpp
  ${CMAKE_SOURCE_DIR}/drivers/display96x16x1.cpp
  ${CMAKE_SOURCE_DIR}/drivers/font.cpp
  ${CMAKE_SOURCE_DIR}/utils/uartstdio.cpp
  ${CMAKE_SOURCE_DIR}/platform/gpio.cpp
  ${CMAKE_SOURCE_DIR}/platform/i2c.cpp
  ${CMAKE_SOURCE_DIR}/platform/sysctl.cpp
  ${CMAKE_SOURCE_DIR}/platform/uart.cpp)
