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
# A forked child that never becomes its program (execve never returns), and a trace of the calls that decide what a
# power cut keeps (log writes, flushes, renames): preloaded into the door for a visit, and into kvmaint.
add_library(kaven_stuck_exec_shim MODULE shims/stuck_exec.cc)
add_library(kaven_sync_trace_shim MODULE shims/sync_trace.cc)
target_link_libraries(kaven_sync_trace_shim PRIVATE ${CMAKE_DL_LIBS})
set_target_properties(kaven_stuck_exec_shim kaven_sync_trace_shim PROPERTIES LIBRARY_OUTPUT_DIRECTORY
                      ${CMAKE_BINARY_DIR}/shims)
target_compile_definitions(delivery_e2e_tests PRIVATE STUCK_EXEC_SHIM="$<TARGET_FILE:kaven_stuck_exec_shim>"
                           SYNC_TRACE_SHIM="$<TARGET_FILE:kaven_sync_trace_shim>")
add_dependencies(delivery_e2e_tests kaven_stuck_exec_shim kaven_sync_trace_shim)
set(stuck_exec_shim_path
    ${CMAKE_BINARY_DIR}/shims/${CMAKE_SHARED_MODULE_PREFIX}kaven_stuck_exec_shim${CMAKE_SHARED_MODULE_SUFFIX})

# The program runner itself with that child: the shim is preloaded into the test binary.
add_executable(stuck_exec_tests stuck_exec_test.cc)
target_link_libraries(stuck_exec_tests PRIVATE kaven_door GTest::gtest_main)
target_include_directories(stuck_exec_tests PRIVATE ${PROJECT_SOURCE_DIR})
add_dependencies(stuck_exec_tests kaven_stuck_exec_shim)
gtest_discover_tests(stuck_exec_tests PROPERTIES ENVIRONMENT "LD_PRELOAD=${stuck_exec_shim_path}")
