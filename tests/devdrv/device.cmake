# The adapter object: pure decisions, and the object against emulated adapters.
kalvo_add_test(kalvoscopedevice_rules_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/kalvoscopedevice_rules_test.cpp)
