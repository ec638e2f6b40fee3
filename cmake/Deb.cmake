# Builds the .deb from what CPack staged below /usr, as Debian's own tools would (CPack's External generator
# runs this): Depends from dpkg-shlibdeps, Installed-Size counted as dpkg-gencontrol counts it, and the
# package made by dpkg-deb with root as owner. CPack's DEB generator would do the rest alike, but it adds up
# the folders' sizes as the file system reports them, so the same source gave another .deb on another
# kind of file system. Every entry gets the time SOURCE_DATE_EPOCH gives and a mode that is not the umask's.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is not set: scripts/package sets it to the time of the last commit")
endif()
set(root ${CPACK_TEMPORARY_DIRECTORY})
file(GLOB_RECURSE files RELATIVE ${root} ${root}/*)
file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE ${root} ${root}/*)
list(PREPEND entries .)

set(md5sums "")
set(size 0)
foreach(entry IN LISTS entries)
  if(IS_DIRECTORY ${root}/${entry})
    file(CHMOD ${root}/${entry} DIRECTORY_PERMISSIONS
         OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    math(EXPR size "${size} + 1")
  else()
    file(SIZE ${root}/${entry} bytes)
    math(EXPR size "${size} + (${bytes} + 1023) / 1024")
    file(MD5 ${root}/${entry} md5)
    string(APPEND md5sums "${md5}  ${entry}\n")
  endif()
endforeach()

# dpkg-shlibdeps wants to run in a source package: a debian/control, even an empty one.
file(MAKE_DIRECTORY ${CPACK_TOPLEVEL_DIRECTORY}/shlibdeps/debian)
file(TOUCH ${CPACK_TOPLEVEL_DIRECTORY}/shlibdeps/debian/control)
list(FILTER files INCLUDE REGEX "^usr/bin/")
list(TRANSFORM files PREPEND -e${root}/ OUTPUT_VARIABLE programs)
execute_process(COMMAND dpkg-shlibdeps -O ${programs}
                WORKING_DIRECTORY ${CPACK_TOPLEVEL_DIRECTORY}/shlibdeps
                OUTPUT_VARIABLE depends ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
string(REGEX REPLACE "^shlibs:Depends=" "" depends "${depends}")
execute_process(COMMAND dpkg --print-architecture
                OUTPUT_VARIABLE architecture OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

# The description's lines, indented by one space; an empty line is " .".
file(STRINGS ${CPACK_QVREG_DESCRIPTION_FILE} lines)
set(description "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}")
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    set(line .)
  endif()
  string(APPEND description "\n ${line}")
endforeach()

file(MAKE_DIRECTORY ${root}/DEBIAN)
file(WRITE ${root}/DEBIAN/md5sums "${md5sums}")
file(WRITE ${root}/DEBIAN/control "Package: ${CPACK_PACKAGE_NAME}
Version: ${CPACK_PACKAGE_VERSION}
Architecture: ${architecture}
Maintainer: ${CPACK_PACKAGE_CONTACT}
Installed-Size: ${size}
Depends: ${depends}
Section: ${CPACK_QVREG_SECTION}
Priority: optional
Description: ${description}
")
file(CHMOD ${root}/DEBIAN DIRECTORY_PERMISSIONS
     OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(CHMOD ${root}/DEBIAN/md5sums ${root}/DEBIAN/control PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# dpkg-deb only lowers later times to SOURCE_DATE_EPOCH.
execute_process(COMMAND touch --no-dereference --date=@$ENV{SOURCE_DATE_EPOCH} ${entries}
                WORKING_DIRECTORY ${root} COMMAND_ERROR_IS_FATAL ANY)

set(deb ${CPACK_TOPLEVEL_DIRECTORY}/${CPACK_PACKAGE_NAME}_${CPACK_PACKAGE_VERSION}_${architecture}.deb)
execute_process(COMMAND dpkg-deb --root-owner-group --build ${root} ${deb}
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
set(CPACK_EXTERNAL_BUILT_PACKAGES ${deb})
