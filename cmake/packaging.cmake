# What the Debian package installs and how CPack builds it (scripts/package).
# Paths are those of a Debian 12 system: units and udev rules under /lib, the rest
# under /usr. Nothing lands in /etc: the sample configuration files are examples, so an
# installed service behaves as one started without any configuration.

include(GNUInstallDirs)

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(_plain_file OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(_doc_dir share/doc/${PROJECT_NAME})
set(_packaging ${CMAKE_CURRENT_SOURCE_DIR}/packaging)

install(TARGETS plugvigil RUNTIME DESTINATION bin)
# The stand-in hub of the local bus, run by ombud.service (which plugvigil.service
# wants); a machine with a hub of its own masks that unit.
install(TARGETS ombud_hub RUNTIME DESTINATION libexec/${PROJECT_NAME})

install(FILES ${_packaging}/plugvigil.service ${_packaging}/ombud.service DESTINATION /lib/systemd/system
  PERMISSIONS ${_plain_file})
install(FILES ${_packaging}/60-plugvigil.rules DESTINATION /lib/udev/rules.d PERMISSIONS ${_plain_file})
install(FILES ${_packaging}/tmpfiles.conf DESTINATION lib/tmpfiles.d RENAME plugvigil.conf
  PERMISSIONS ${_plain_file})

install(FILES
    ${_packaging}/plugvigil.conf
    ${_packaging}/examples/corvane-clients.toml
    ${_packaging}/examples/usb-portmap.conf
    ${_packaging}/examples/mosquitto-bridge.conf
  DESTINATION ${_doc_dir}/examples PERMISSIONS ${_plain_file})
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/docs/configuration.md ${CMAKE_CURRENT_SOURCE_DIR}/docs/fleet.md
  ${_packaging}/debian/copyright
  DESTINATION ${_doc_dir} PERMISSIONS ${_plain_file})

# Debian wants the manual page and the changelog compressed, without a time stamp.
set(_gzipped)
foreach(pair "docs/plugvigil.8|plugvigil.8.gz" "packaging/debian/changelog|changelog.gz")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 target)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/packaging/${target})
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/packaging
    COMMAND gzip -9nc ${CMAKE_CURRENT_SOURCE_DIR}/${source} > ${output}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${source} VERBATIM)
  list(APPEND _gzipped ${output})
endforeach()
add_custom_target(packaging_docs ALL DEPENDS ${_gzipped})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/plugvigil.8.gz DESTINATION share/man/man8
  PERMISSIONS ${_plain_file})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz DESTINATION ${_doc_dir}
  PERMISSIONS ${_plain_file})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Velna edge team <edge@velna.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "USB device events on the machine's message buses")
set(CPACK_PACKAGE_DESCRIPTION
  "A long-running service for edge machines that watches the USB buses and\n\
publishes every device that is attached or removed (ids, strings, names from\n\
the USB ID database, speed, the site's name for the socket and its kind) on\n\
MQTT brokers and the local ZeroMQ bus ombu. It also answers a small RPC\n\
interface (ping, version, publish a scan).")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# adduser runs in the maintainer scripts (the systemd helpers are essential); the
# USB ID database is read at run time.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, usb.ids")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "mosquitto")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "mosquitto-clients")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${_packaging}/debian/postinst ${_packaging}/debian/prerm ${_packaging}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
