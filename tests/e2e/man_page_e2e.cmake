# The manual pages against what the programs say of themselves.
add_executable(man_page_e2e_tests man_page_e2e_test.cc)
target_link_libraries(man_page_e2e_tests PRIVATE kaven_ripcaller GTest::gtest_main)
target_include_directories(man_page_e2e_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(man_page_e2e_tests PRIVATE KAVEN_BINARY="$<TARGET_FILE:kaven>"
                           MAN_DIR="${PROJECT_SOURCE_DIR}/man")
add_dependencies(man_page_e2e_tests kaven)
gtest_discover_tests(man_page_e2e_tests)
