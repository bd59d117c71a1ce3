# The output mode members and the package queue with its bulk transfer, against emulated
# adapters through the real libusb.
if(TARGET kalvo_emulator)
  foreach(concern output_mode_device package_queue)
    kalvo_add_test(${concern}_test
      SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${concern}_test.cpp
      LIBS kalvo_emulator
      LABELS threads
      UMOCKDEV)
  endforeach()
endif()
