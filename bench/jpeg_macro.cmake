# The JPEG partial update on a 1920 x 1080 output (Init; a 64 x 32 and a quarter-output
# change) beside a whole-frame JPEG of the same picture; allocations in Init and Merge counted.
add_executable(jpeg_macro_bench ${CMAKE_CURRENT_SOURCE_DIR}/jpeg_macro_bench.cpp)
target_link_libraries(jpeg_macro_bench PRIVATE kalvo_service benchmark::benchmark)
