# The door's Zmodem sender: the state machine on virtual time, then on a socketpair and a pty against real rz.
include(rz_terminal.cmake)

add_executable(zmodem_tests
  zmodem_sender_test.cc
  zmodem_send_test.cc
)
target_link_libraries(zmodem_tests PRIVATE kaven_toolkit kaven_rz_terminal GTest::gtest_main util)
gtest_discover_tests(zmodem_tests PROPERTIES TIMEOUT 120)
