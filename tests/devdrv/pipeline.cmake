# The frame pipeline end to end: frames handed to a running adapter, packages on the real
# libusb, the emulated adapter's monitor picture as the oracle.
if(TARGET kalvo_emulator)
  kalvo_add_test(frame_pipeline_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/frame_pipeline_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/jpeg_test_support.cpp
    LIBS kalvo_emulator
    LABELS threads
    UMOCKDEV
    TIMEOUT 300)
endif()
# The JPEG partial update end to end, its packages compared byte for byte with whole-frame
# encodes.
if(TARGET kalvo_emulator)
  kalvo_add_test(partial_jpeg_pipeline_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/partial_jpeg_pipeline_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/jpeg_test_support.cpp
    LIBS kalvo_emulator
    LABELS threads
    UMOCKDEV
    TIMEOUT 180)
endif()
