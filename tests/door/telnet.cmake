# Whole visits on a telnet line against the scripted terminal speaking telnet.
add_executable(telnet_visit_tests telnet_visit_test.cc)
target_link_libraries(telnet_visit_tests PRIVATE kaven_board_fixture GTest::gtest_main)
gtest_discover_tests(telnet_visit_tests)
