# USB device and optical-media filters.
ovak_test(filter_usb_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/usbfilter_test.cpp LIBS ovak_filter TIMEOUT 120)
ovak_test(filter_cdevent_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cdeventfilter_test.cpp LIBS ovak_filter TIMEOUT 120)
ovak_test(filter_cdmedia_udev_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cdmedia_udev_test.cpp LIBS ovak_filter
  LOCK udevd TIMEOUT 120)
