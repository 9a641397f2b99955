# The firmware's sources: compiled unchanged for the ARM image and for the simulated board.
file(GLOB LINECAM_FW_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/startup/*.cpp
  ${CMAKE_SOURCE_DIR}/app/*.cpp
  ${CMAKE_SOURCE_DIR}/drivers/*.cpp
  ${CMAKE_SOURCE_DIR}/utils/*.cpp
  ${CMAKE_SOURCE_DIR}/platform/*.cpp)
list(SORT LINECAM_FW_SOURCES)
