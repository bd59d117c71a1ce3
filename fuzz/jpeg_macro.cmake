# libFuzzer target on the JPEG index and splice (JpegMacroTable). Coverage of the library code
# needs the whole build compiled with -fsanitize=fuzzer-no-link (scripts/test does that in
# build-fuzz); this target itself always links the fuzzer's main.
add_executable(jpeg_macro_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/jpeg_macro_fuzz.cpp)
target_link_libraries(jpeg_macro_fuzz PRIVATE kalvo_service)
target_compile_options(jpeg_macro_fuzz PRIVATE -fsanitize=fuzzer)
target_link_options(jpeg_macro_fuzz PRIVATE -fsanitize=fuzzer)
