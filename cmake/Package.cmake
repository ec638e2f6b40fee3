# What cpack packs in each release build tree (scripts/package runs it). Windows: a zip with qvreg.exe and
# README.txt, the page for installer authors (docs/installers.md) as a Windows text. Linux: the program, its
# manual page, the copyright and the changelog (packaging/), in the .deb when the program is linked
# dynamically (the `debian` preset; dpkg-shlibdeps computes its dependencies), else in a .tar.gz for other
# distributions (`linux`, linked statically). cpack builds nothing itself: scripts/package builds the qvreg
# target first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
# Not the umask's: the folders' modes are part of the package.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(packaging ${PROJECT_SOURCE_DIR}/packaging)

# Installs `file` compressed as Debian compresses documentation: gzip -9n, no name or time in the header.
function(qvreg_install_gzipped file destination)
  get_filename_component(name ${file} NAME)
  execute_process(COMMAND gzip -9nc ${file} OUTPUT_FILE ${PROJECT_BINARY_DIR}/${name}.gz COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${PROJECT_BINARY_DIR}/${name}.gz DESTINATION ${destination})
endfunction()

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
  # Dated by SOURCE_DATE_EPOCH when it is set.
  string(TIMESTAMP qvreg_manual_date "%Y-%m-%d" UTC)
  configure_file(${packaging}/qvreg.1.in qvreg.1 @ONLY)
  qvreg_install_gzipped(${PROJECT_BINARY_DIR}/qvreg.1 share/man/man1)
  configure_file(${packaging}/copyright.in copyright @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION share/doc/${PROJECT_NAME})
  file(STRINGS ${packaging}/changelog latest LIMIT_COUNT 1)
  if(NOT latest MATCHES "^${PROJECT_NAME} \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/changelog: the latest entry is not that of version ${PROJECT_VERSION}")
  endif()
  qvreg_install_gzipped(${packaging}/changelog share/doc/${PROJECT_NAME})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${packaging}/changelog)

  if(QVREG_STATIC)
    set(CPACK_GENERATOR TGZ)
  else()
    set(CPACK_GENERATOR DEB)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION devel)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    # Its lines follow the summary, project()'s description. (Given as CPACK_PACKAGE_DESCRIPTION_FILE, an
    # apostrophe would become "&apos;".)
    file(READ ${packaging}/description CPACK_DEBIAN_PACKAGE_DESCRIPTION)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${packaging}/description)
  endif()
endif()

set(CPACK_PACKAGE_VENDOR ${qvreg_company})
set(CPACK_PACKAGE_CONTACT ${qvreg_contact})
include(CPack)
