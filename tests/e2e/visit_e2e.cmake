# build/kaven itself, its caller on a socketpair: DOOR.SYS on standard input and output, DOOR32.SYS on a socket.
add_executable(visit_e2e_tests visit_e2e_test.cc)
target_include_directories(visit_e2e_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(visit_e2e_tests PRIVATE kaven_e2e_programs GTest::gtest_main)
gtest_discover_tests(visit_e2e_tests)
