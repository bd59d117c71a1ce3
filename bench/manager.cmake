# The manager app's main-run-loop stall while its supervisor ticks with "/usr/bin/pgrep".
add_executable(manager_stall_bench ${CMAKE_CURRENT_SOURCE_DIR}/manager_stall_bench.cpp)
target_link_libraries(manager_stall_bench PRIVATE kalvo_manager)

# The popover view's evaluation, layout and drawing beside the note's text alone.
add_executable(manager_view_bench ${CMAKE_CURRENT_SOURCE_DIR}/manager_view_bench.cpp)
target_link_libraries(manager_view_bench PRIVATE kalvo_manager benchmark::benchmark)
