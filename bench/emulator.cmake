# The adapter emulator under load: a control-heavy read beside three streaming adapters.
if(TARGET kalvo_emulator_testing)
  add_executable(emulator_load_bench ${CMAKE_CURRENT_SOURCE_DIR}/emulator_load_bench.cpp)
  target_link_libraries(emulator_load_bench PRIVATE kalvo_emulator_testing)
endif()
