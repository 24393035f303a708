# build/kaven against callers and filesystems that would hold a node: a lock held by another process, a flood of
# type-ahead, a caller who never reads, locks that fail. Two preloaded shims stand in for what cannot be arranged
# from outside: a filesystem whose locks answer ENOLCK, and a clock that runs 60 times fast.
add_library(kaven_no_locks_shim MODULE shims/no_locks.cc)
target_link_libraries(kaven_no_locks_shim PRIVATE ${CMAKE_DL_LIBS})
add_library(kaven_time_warp_shim MODULE shims/time_warp.cc)
target_link_libraries(kaven_time_warp_shim PRIVATE ${CMAKE_DL_LIBS})
set_target_properties(kaven_no_locks_shim kaven_time_warp_shim PROPERTIES LIBRARY_OUTPUT_DIRECTORY
                      ${CMAKE_BINARY_DIR}/shims)
set(no_locks_shim_path
    ${CMAKE_BINARY_DIR}/shims/${CMAKE_SHARED_MODULE_PREFIX}kaven_no_locks_shim${CMAKE_SHARED_MODULE_SUFFIX})

add_executable(held_node_e2e_tests held_node_e2e_test.cc)
target_link_libraries(held_node_e2e_tests PRIVATE kaven_ripcaller kaven_door kaven_e2e_programs GTest::gtest_main)
target_include_directories(held_node_e2e_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(held_node_e2e_tests PRIVATE NO_LOCKS_SHIM="$<TARGET_FILE:kaven_no_locks_shim>"
                           TIME_WARP_SHIM="$<TARGET_FILE:kaven_time_warp_shim>")
add_dependencies(held_node_e2e_tests kaven_no_locks_shim kaven_time_warp_shim)
gtest_discover_tests(held_node_e2e_tests PROPERTIES TIMEOUT 120)

# The lock helpers themselves on that filesystem: the shim is preloaded into the test binary.
add_executable(no_locks_tests no_locks_test.cc)
target_link_libraries(no_locks_tests PRIVATE kaven_door GTest::gtest_main)
target_include_directories(no_locks_tests PRIVATE ${PROJECT_SOURCE_DIR})
add_dependencies(no_locks_tests kaven_no_locks_shim)
gtest_discover_tests(no_locks_tests PROPERTIES ENVIRONMENT "LD_PRELOAD=${no_locks_shim_path}")

# A node that is not set up, on a pty and on a socket, with a board that stops reading when the door exits.
add_executable(not_set_up_e2e_tests not_set_up_e2e_test.cc)
target_link_libraries(not_set_up_e2e_tests PRIVATE kaven_e2e_programs GTest::gtest_main)
target_include_directories(not_set_up_e2e_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(not_set_up_e2e_tests PRIVATE TIME_WARP_SHIM="$<TARGET_FILE:kaven_time_warp_shim>")
add_dependencies(not_set_up_e2e_tests kaven_time_warp_shim)
gtest_discover_tests(not_set_up_e2e_tests PROPERTIES TIMEOUT 120)
