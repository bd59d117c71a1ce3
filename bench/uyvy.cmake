# BGRA to UYVY conversion beside libyuv's ARGBToUYVY on the same input.
add_executable(uyvy_bench ${CMAKE_CURRENT_SOURCE_DIR}/uyvy_bench.cpp)
target_link_libraries(uyvy_bench PRIVATE kalvo_service benchmark::benchmark yuv::yuv)
