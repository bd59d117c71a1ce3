# The device manager and the adapter thread, end to end against emulated adapters.
if(TARGET kalvo_emulator)
  foreach(concern device_manager adapter_thread device_manager_soak)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${concern}_test.cpp)
      set(timeout 120)
      if(concern STREQUAL "device_manager_soak")
        set(timeout 900)  # 200 plug cycles; slower under the sanitizers
      endif()
      kalvo_add_test(${concern}_test
        SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${concern}_test.cpp
        LIBS kalvo_emulator
        LABELS threads
        UMOCKDEV
        TIMEOUT ${timeout})
    endif()
  endforeach()
endif()
