# What an installation holds, and the .deb that CPack makes of it. The executable and its bridge script live
# together in lib/orvane (the application finds its resources beside the executable); bin/orvane points there.

string(TIMESTAMP ORVANE_RELEASE_DATE "%Y-%m-%d" UTC)
configure_file(packaging/io.orvane.desktop.metainfo.xml.in
               "${CMAKE_CURRENT_BINARY_DIR}/packaging/io.orvane.desktop.metainfo.xml" @ONLY)

install(TARGETS orvane RUNTIME DESTINATION lib/orvane)
install(FILES resources/orvane-bridge.js DESTINATION lib/orvane)
install(CODE "file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
  file(CREATE_LINK ../lib/orvane/orvane \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/orvane\" SYMBOLIC)")
install(FILES packaging/io.orvane.desktop.desktop DESTINATION share/applications)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/packaging/io.orvane.desktop.metainfo.xml" DESTINATION share/metainfo)
foreach(size_and_file IN ITEMS "32x32:32x32.png" "128x128:128x128.png" "256x256:128x128@2x.png" "512x512:icon.png")
  string(REPLACE ":" ";" parts "${size_and_file}")
  list(GET parts 0 size)
  list(GET parts 1 file)
  install(FILES "icons/${file}" DESTINATION "share/icons/hicolor/${size}/apps" RENAME io.orvane.desktop.png)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvane)
set(CPACK_PACKAGE_VERSION "${ORVANE_VERSION}")
set(CPACK_PACKAGE_VENDOR "Orvane")
set(CPACK_PACKAGE_CONTACT "Orvane <support@orvane.dev>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Run a team of AI agents on your software projects")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
# The libraries the executable links are found by dpkg-shlibdeps; what it runs besides is named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
include(CPack)
