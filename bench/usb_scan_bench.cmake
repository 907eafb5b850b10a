# The scan runs real libusb over the simulated tree of usb_sim (which links umockdev's
# preload library into the benchmark).
target_link_libraries(usb_scan_bench PRIVATE usb_info usb_sim PkgConfig::LIBUSB)
