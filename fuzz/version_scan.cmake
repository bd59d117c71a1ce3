# libFuzzer target on the manager's version scan of the service executable (see
# edid.cmake for the instrumentation of the library code).
add_executable(version_scan_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/version_scan_fuzz.cpp)
target_link_libraries(version_scan_fuzz PRIVATE kalvo_manager_core)
target_compile_options(version_scan_fuzz PRIVATE -fsanitize=fuzzer)
target_link_options(version_scan_fuzz PRIVATE -fsanitize=fuzzer)
