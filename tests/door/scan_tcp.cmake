# The icon check over TCP on the loopback interface against a terminal that answers like SyncTERM, on real time.
add_executable(scan_tcp_tests scan_tcp_test.cc)
target_link_libraries(scan_tcp_tests PRIVATE kaven_door GTest::gtest_main)
target_include_directories(scan_tcp_tests PRIVATE ${PROJECT_SOURCE_DIR})
gtest_discover_tests(scan_tcp_tests)
