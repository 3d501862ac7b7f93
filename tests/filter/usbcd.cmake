# USB device and optical-media filters.
ovak_test(filter_usb_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/usbfilter_test.cpp LIBS ovak_filter TIMEOUT 120)
