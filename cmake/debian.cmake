# The `debian` preset's toolchain file: this machine's compiler with the flags Debian builds its programs
# with (dpkg-buildflags: hardening, and the source folder mapped to "." in what the compiler records), for
# the program in the .deb.
foreach(flags CPPFLAGS CXXFLAGS LDFLAGS)
  execute_process(COMMAND dpkg-buildflags --get ${flags}
                  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/..
                  OUTPUT_VARIABLE debian_${flags} OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endforeach()
set(CMAKE_CXX_FLAGS_INIT "${debian_CPPFLAGS} ${debian_CXXFLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT ${debian_LDFLAGS})
