# The vector-table and start-up checks of tests/vectors_test.cpp read the ARM image; they skip
# with a message while it has not been built (LINECAM_TARGET_ELF, or the environment variable
# of the same name, names it).
target_compile_definitions(linecam_tests PRIVATE LINECAM_TARGET_ELF_PATH="${LINECAM_TARGET_ELF}")
