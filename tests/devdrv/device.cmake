# The adapter object: pure decisions, and the object against emulated adapters.
kalvo_add_test(kalvoscopedevice_rules_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/kalvoscopedevice_rules_test.cpp)

if(TARGET kalvo_emulator)
  foreach(concern object protocol chip functions)
    kalvo_add_test(kalvoscopedevice_${concern}_test
      SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/kalvoscopedevice_${concern}_test.cpp
      LIBS kalvo_emulator
      LABELS threads
      UMOCKDEV)
  endforeach()
endif()
