# libFuzzer target on the EDID filter. Coverage of the library code needs the whole build
# compiled with -fsanitize=fuzzer-no-link (scripts/test does that in build-fuzz); this target
# itself always links the fuzzer's main.
add_executable(edid_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/edid_fuzz.cpp)
target_link_libraries(edid_fuzz PRIVATE kalvo_service)
target_compile_options(edid_fuzz PRIVATE -fsanitize=fuzzer)
target_link_options(edid_fuzz PRIVATE -fsanitize=fuzzer)
