# What cpack packs in each release build tree (scripts/package runs it). Windows: a zip with qvreg.exe and
# README.txt, the page for installer authors (docs/installers.md) as a Windows text. Linux: the program, its
# manual page, the copyright and the changelog (packaging/), in the .deb when the program is linked
# dynamically (the `debian` preset; dpkg-shlibdeps computes its dependencies), else in a .tar.gz for other
# distributions (`linux`, linked statically). cpack builds nothing itself: scripts/package builds the qvreg
# target first, and runs cpack under fakeroot with SOURCE_DATE_EPOCH set.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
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
  set(CPACK_QVREG_ARCHIVE zip)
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
    set(CPACK_QVREG_ARCHIVE tar.gz)
  endif()
endif()

# CPack stages what install() says; cmake/Archive.cmake packs the zips and the tarball, cmake/Deb.cmake the
# .deb (through CPack's External generator), so that the same source gives the same bytes.
set(CPACK_GENERATOR External)
set(CPACK_EXTERNAL_ENABLE_STAGING ON)
if(CPACK_QVREG_ARCHIVE)
  set(CPACK_EXTERNAL_PACKAGE_SCRIPT ${PROJECT_SOURCE_DIR}/cmake/Archive.cmake)
else()
  set(CPACK_EXTERNAL_PACKAGE_SCRIPT ${PROJECT_SOURCE_DIR}/cmake/Deb.cmake)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_QVREG_SECTION devel)
  # Its lines follow the summary, project()'s description.
  set(CPACK_QVREG_DESCRIPTION_FILE ${packaging}/description)
endif()

set(CPACK_PACKAGE_VENDOR ${qvreg_company})
set(CPACK_PACKAGE_CONTACT ${qvreg_contact})
include(CPack)
