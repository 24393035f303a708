# Telnet on the line: the filter on its own, the door through a scripted telnet terminal, connections to a listening
# board, and Zmodem relayed through telnet to real rz.
add_executable(telnet_tests
  connect_test.cc
  telnet_line_test.cc
  telnet_test.cc
)
target_link_libraries(telnet_tests PRIVATE kaven_fakes kaven_toolkit GTest::gtest_main)
gtest_discover_tests(telnet_tests)

add_executable(telnet_relay_tests telnet_relay_test.cc)
target_link_libraries(telnet_relay_tests PRIVATE kaven_toolkit kaven_rz_terminal GTest::gtest_main)
gtest_discover_tests(telnet_relay_tests PROPERTIES TIMEOUT 120)
