# The change box on 1920 x 1080 frames beside a whole-frame memcmp, in the same binary.
add_executable(change_bench ${CMAKE_CURRENT_SOURCE_DIR}/change_bench.cpp)
target_link_libraries(change_bench PRIVATE kalvo_service benchmark::benchmark)
