# Whole visits of build/kaven over a socketpair: the simulated caller receives with real rz; archives by real zip.
add_executable(delivery_e2e_tests delivery_e2e_test.cc)
target_link_libraries(delivery_e2e_tests PRIVATE kaven_ripcaller GTest::gtest_main)
target_include_directories(delivery_e2e_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(delivery_e2e_tests PRIVATE KAVEN_BINARY="$<TARGET_FILE:kaven>")
add_dependencies(delivery_e2e_tests kaven)
gtest_discover_tests(delivery_e2e_tests PROPERTIES TIMEOUT 300)
