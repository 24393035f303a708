# The Zmodem relay between sz and the line: the opening filter on its own, then real sz and rz over a socketpair.
find_package(Threads REQUIRED)
add_library(kaven_rz_terminal STATIC zmodem_rz_terminal.cc)
target_include_directories(kaven_rz_terminal PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kaven_rz_terminal PUBLIC Threads::Threads)

add_executable(relay_tests
  zmodem_opening_test.cc
  zmodem_relay_test.cc
)
target_link_libraries(relay_tests PRIVATE kaven_toolkit kaven_rz_terminal GTest::gtest_main)
gtest_discover_tests(relay_tests PROPERTIES TIMEOUT 120)
