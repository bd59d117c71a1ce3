# End to end on the emulated USB 2.0 bus: the workloads through a real adapter object, the
# real libusb and an emulated adapter; frames per second and latency at the monitor.
if(TARGET kalvo_emulator)
  add_executable(e2e_bench ${CMAKE_CURRENT_SOURCE_DIR}/e2e_bench.cpp)
  target_link_libraries(e2e_bench PRIVATE kalvo_service kalvo_emulator)
endif()
