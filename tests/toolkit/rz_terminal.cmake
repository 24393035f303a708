# The rz-based RIPscrip terminal that the relay tests and the auto-install benchmark send to.
find_package(Threads REQUIRED)
add_library(kaven_rz_terminal STATIC ${CMAKE_CURRENT_LIST_DIR}/zmodem_rz_terminal.cc)
target_include_directories(kaven_rz_terminal PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kaven_rz_terminal PUBLIC kaven_telnet_peer Threads::Threads)
