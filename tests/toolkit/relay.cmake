# The Zmodem relay between sz and the line: the opening filter on its own, then real sz and rz over a socketpair.
include(rz_terminal.cmake)

add_executable(relay_tests
  zmodem_opening_test.cc
  zmodem_relay_test.cc
  zmodem_zrinit_test.cc
)
target_link_libraries(relay_tests PRIVATE kaven_toolkit kaven_rz_terminal GTest::gtest_main)
gtest_discover_tests(relay_tests PROPERTIES TIMEOUT 120)
