# What `cmake --install` lays out and what CPack packs, in two components:
#   program    what an application ships in its own directory: upd (upd.exe and its DLLs on
#              Windows) and bin/ with the window images beside it; the default install.
#   publisher  the publisher's tool, upd-manifest, in bin/ under the prefix; installed only when
#              asked for by name, so that an application's copy of the program never carries it.
# CPack: on Linux a Debian package of the publisher's tool (cpack -G DEB); on Windows a .zip of
# the program, laid out to unpack into the application's directory (cpack -G ZIP).

install(TARGETS upd RUNTIME DESTINATION . COMPONENT program)
foreach(runtime_name ${UPD_RUNTIME_FILES})
  install(FILES bin/${runtime_name} DESTINATION bin COMPONENT program)
endforeach()
if(EXISTS ${CMAKE_CURRENT_BINARY_DIR}/bin/font.ttf)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/bin/font.ttf DESTINATION bin COMPONENT program)
endif()
if(WIN32)
  # The DLLs upd.exe loads from its own directory (cmake/windows.cmake found them).
  install(FILES ${runtime_dlls} DESTINATION . COMPONENT program)
endif()
install(TARGETS upd-manifest RUNTIME DESTINATION bin COMPONENT publisher EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_NAME upd)
set(CPACK_PACKAGE_VENDOR "upd maintainers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "graphical self-updater that mirrors a signed remote tree")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
# The programs without their symbols, whatever the build type: what is handed on is not debugged.
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENT_PROGRAM_DESCRIPTION "upd, the updater an application ships, with its run-time files")
set(CPACK_COMPONENT_PUBLISHER_DESCRIPTION "upd-manifest, which writes the manifest of a release for its publisher to sign")
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL program)
  set(CPACK_ARCHIVE_PROGRAM_FILE_NAME upd-${PROJECT_VERSION}-windows-x64)
  # upd.exe, its DLLs and bin/ at the top: unzipped into the application's directory as it is.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL publisher)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_PUBLISHER_PACKAGE_NAME upd-manifest)
  set(CPACK_DEBIAN_PUBLISHER_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "upd maintainers <maintainers@users.noreply.c-seed-a4a945f0.example>")
  # The libraries it links (libsodium, libzstd, libstdc++) as Debian names them, from dpkg-shlibdeps.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
