# Whole-frame JPEG through the adapter's encoder beside a plain libjpeg compress of the same
# frame with the same settings.
add_executable(jpeg_bench ${CMAKE_CURRENT_SOURCE_DIR}/jpeg_bench.cpp)
target_link_libraries(jpeg_bench PRIVATE kalvo_service benchmark::benchmark)
