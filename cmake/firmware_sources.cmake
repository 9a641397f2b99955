# The firmware's sources: compiled unchanged for the ARM image and for the simulated board.
set(LINECAM_FW_SOURCES
  ${CMAKE_SOURCE_DIR}/startup/startup.cpp
  ${CMAKE_SOURCE_DIR}/app/camera.cpp
  ${CMAKE_SOURCE_DIR}/app/adc.cpp
  ${CMAKE_SOURCE_DIR}/app/readout.cpp
  ${CMAKE_SOURCE_DIR}/app/main.cpp
)
