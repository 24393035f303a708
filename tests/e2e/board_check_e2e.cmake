# build/kaven --check on the sample board, as the README's installation ends.
add_executable(board_check_e2e_tests board_check_e2e_test.cc)
target_link_libraries(board_check_e2e_tests PRIVATE kaven_ripcaller kaven_e2e_programs GTest::gtest_main)
target_include_directories(board_check_e2e_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(board_check_e2e_tests PRIVATE SAMPLE_BOARD="${PROJECT_SOURCE_DIR}/sample/board")
gtest_discover_tests(board_check_e2e_tests)
