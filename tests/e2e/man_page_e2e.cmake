# The manual pages against what the programs say of themselves.
add_executable(man_page_e2e_tests man_page_e2e_test.cc)
target_link_libraries(man_page_e2e_tests PRIVATE kaven_ripcaller kaven_e2e_programs GTest::gtest_main)
target_include_directories(man_page_e2e_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(man_page_e2e_tests PRIVATE MAN_DIR="${PROJECT_SOURCE_DIR}/man")
gtest_discover_tests(man_page_e2e_tests)
