# Test names stay the same from one build to the next: every parameterised case prints as
# words (a PrintTo beside its struct, or a name generator), never as the bytes of its struct,
# which hold pointers and differ in every build. The list gtest gives is checked here.
add_test(NAME test_names_readable
         COMMAND sh -c "if \"$0\" --gtest_list_tests | grep 'byte object'; then echo 'parameters printed as bytes: give their struct a PrintTo'; exit 1; fi"
                 $<TARGET_FILE:linecam_tests>)
