# What cpack packs in each release build tree (scripts/package runs it): for Windows a zip with qvreg.exe
# and README.txt, the page for installer authors (docs/installers.md) as a Windows text; for Linux a
# .tar.gz and a .deb with the native qvreg. cpack builds nothing itself: scripts/package builds the qvreg
# target first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

if(WIN32)
  install(TARGETS qvreg RUNTIME DESTINATION .)
  set(page ${PROJECT_SOURCE_DIR}/docs/installers.md)
  file(READ ${page} section)
  string(REPLACE "\n" "\r\n" section "qvreg ${PROJECT_VERSION}\n\n${section}")
  file(WRITE ${PROJECT_BINARY_DIR}/README.txt "${section}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${page})
  install(FILES ${PROJECT_BINARY_DIR}/README.txt DESTINATION .)
  set(CPACK_GENERATOR ZIP)
else()
  install(TARGETS qvreg RUNTIME DESTINATION bin)
  set(CPACK_GENERATOR TGZ DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION devel)
  # Linked statically: it depends on no other package.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
endif()

set(CPACK_PACKAGE_VENDOR ${qvreg_company})
set(CPACK_PACKAGE_CONTACT ${qvreg_contact})
include(CPack)
