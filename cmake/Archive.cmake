# Packs what CPack staged into <package>.zip or <package>.tar.gz (CPACK_QVREG_ARCHIVE), run by CPack's
# External generator, so that the same source gives the same archive: the files in name order (CPack's own
# archive generators take them in the order the file system lists a folder, which differs between file
# systems), with the time SOURCE_DATE_EPOCH gives (cmake -E tar takes it from the environment). Owners and
# modes are those of the staged files: scripts/package runs cpack under fakeroot, and install() sets the
# modes.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is not set: scripts/package sets it to the time of the last commit")
endif()
# Zip stores local times.
set(ENV{TZ} UTC)
set(archive ${CPACK_TOPLEVEL_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.${CPACK_QVREG_ARCHIVE})
if(CPACK_QVREG_ARCHIVE STREQUAL zip)
  set(create cf ${archive} --format=zip)
else()
  set(create czf ${archive})
endif()
# The programs in it signed with the vendor's key, when the environment names one (Signing.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/Signing.cmake)
file(GLOB_RECURSE programs ${CPACK_TEMPORARY_DIRECTORY}/*.exe)
foreach(program IN LISTS programs)
  qvreg_sign(${program} ${CPACK_PACKAGE_NAME} ${CPACK_PACKAGE_HOMEPAGE_URL})
endforeach()
# Files only: cmake -E tar would add a folder's contents a second time.
file(GLOB_RECURSE files RELATIVE ${CPACK_TOPLEVEL_DIRECTORY} ${CPACK_TEMPORARY_DIRECTORY}/*)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar ${create} -- ${files}
                WORKING_DIRECTORY ${CPACK_TOPLEVEL_DIRECTORY} COMMAND_ERROR_IS_FATAL ANY)
set(CPACK_EXTERNAL_BUILT_PACKAGES ${archive})
