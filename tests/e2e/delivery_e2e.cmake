# Whole visits of build/kaven over a socketpair: the simulated caller receives with real rz; archives by real zip.
add_executable(delivery_e2e_tests delivery_e2e_test.cc)
target_link_libraries(delivery_e2e_tests PRIVATE kaven_ripcaller kaven_e2e_programs GTest::gtest_main)
target_include_directories(delivery_e2e_tests PRIVATE ${PROJECT_SOURCE_DIR})
gtest_discover_tests(delivery_e2e_tests PROPERTIES TIMEOUT 300)
# A wall clock on 2039-01-01, past a 32-bit time_t, preloaded into the door for one visit.
add_library(kaven_year_2039_shim MODULE shims/year_2039.cc)
target_link_libraries(kaven_year_2039_shim PRIVATE ${CMAKE_DL_LIBS})
set_target_properties(kaven_year_2039_shim PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/shims)
target_compile_definitions(delivery_e2e_tests PRIVATE YEAR_2039_SHIM="$<TARGET_FILE:kaven_year_2039_shim>")
add_dependencies(delivery_e2e_tests kaven_year_2039_shim)
