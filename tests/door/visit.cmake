# The visit from start-up to terminal detection, and the caller records; the board fixture is shared with the
# delivery tests.
add_library(kaven_board_fixture STATIC board_fixture.cc)
target_link_libraries(kaven_board_fixture PUBLIC kaven_door kaven_fakes GTest::gtest)

add_executable(visit_tests
  board_check_test.cc
  caller_records_test.cc
  detect_terminal_test.cc
  visit_test.cc
)
target_link_libraries(visit_tests PRIVATE kaven_board_fixture GTest::gtest_main)
gtest_discover_tests(visit_tests)
