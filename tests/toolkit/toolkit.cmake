add_executable(toolkit_tests
  door_test.cc
  door_line_test.cc
  door_start_test.cc
  drop_file_test.cc
  line_test.cc
  run_program_test.cc
)
target_link_libraries(toolkit_tests PRIVATE kaven_fakes kaven_toolkit GTest::gtest_main)
gtest_discover_tests(toolkit_tests)
