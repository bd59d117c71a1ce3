# The version scan over a 20 MB executable whose banner sits near its end.
add_executable(version_scan_bench ${CMAKE_CURRENT_SOURCE_DIR}/version_scan_bench.cpp)
target_link_libraries(version_scan_bench PRIVATE kalvo_manager_core benchmark::benchmark)
