# The service's resident memory after hot-plug churn: the real MacKalvoscope executable as a
# child against adapters this process emulates, beside the same churn with the allocator's
# mmap threshold left dynamic (a library preloaded into that child). Not under the
# sanitizers, whose runtime must come before the preload library in the child.
if(TARGET kalvo_emulator AND TARGET kalvo_test_support AND NOT KALVO_SANITIZE)
  add_library(hotplug_dynamic_threshold MODULE ${CMAKE_CURRENT_SOURCE_DIR}/hotplug_dynamic_threshold.c)
  target_link_libraries(hotplug_dynamic_threshold PRIVATE ${CMAKE_DL_LIBS})
  add_executable(hotplug_memory_bench ${CMAKE_CURRENT_SOURCE_DIR}/hotplug_memory_bench.cpp)
  target_link_libraries(hotplug_memory_bench PRIVATE kalvo_emulator kalvo_test_support)
  target_compile_definitions(hotplug_memory_bench PRIVATE
    KALVO_SERVICE_BINARY="$<TARGET_FILE:MacKalvoscope>"
    KALVO_DYNAMIC_THRESHOLD_PRELOAD="$<TARGET_FILE:hotplug_dynamic_threshold>")
  add_dependencies(hotplug_memory_bench MacKalvoscope hotplug_dynamic_threshold)
endif()
