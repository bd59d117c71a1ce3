# The device manager and the adapter thread, end to end against emulated adapters.
if(TARGET kalvo_emulator)
  foreach(concern device_manager adapter_thread)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${concern}_test.cpp)
      kalvo_add_test(${concern}_test
        SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${concern}_test.cpp
        LIBS kalvo_emulator
        LABELS threads
        UMOCKDEV
        TIMEOUT 120)
    endif()
  endforeach()
endif()
