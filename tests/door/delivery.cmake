# The icon check, the delivery roads and the closing screens, on the shared board fixture.
add_executable(delivery_tests
  changed_icons_test.cc
  closing_test.cc
  command_words_test.cc
  delivery_test.cc
  query_window_test.cc
  scan_icons_test.cc
  screen_pace_test.cc
  visit_dirs_test.cc
)
target_link_libraries(delivery_tests PRIVATE kaven_board_fixture kaven_maint GTest::gtest_main)
gtest_discover_tests(delivery_tests)
