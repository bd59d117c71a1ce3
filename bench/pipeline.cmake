# The frame pipeline at 1920 x 1080 without USB for three workloads, beside a whole-frame
# JPEG of every frame; a whole-frame JPEG package beside plain libjpeg; allocations counted.
add_executable(pipeline_bench ${CMAKE_CURRENT_SOURCE_DIR}/pipeline_bench.cpp)
target_link_libraries(pipeline_bench PRIVATE kalvo_service benchmark::benchmark)
