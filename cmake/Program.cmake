# A build of the program: app/main.cpp with the tool registry run, the platform and the process entry,
# plus any further sources (a test build puts a failing start-up call in place of the real one there).
# Off Windows it is linked statically (QVREG_STATIC), unless DYNAMIC: a preloaded library takes effect
# only in a dynamically linked program.
function(qvreg_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "DYNAMIC" "" "")
  add_executable(${name} ${PROJECT_SOURCE_DIR}/app/main.cpp ${arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE qvreg_toolreg qvreg_platform qvreg_entry)
  qvreg_warnings(${name})
  if(NOT WIN32 AND QVREG_STATIC AND NOT arg_DYNAMIC)
    # Start-up then costs only the kernel's exec: no loader, no relocations.
    target_link_options(${name} PRIVATE -static)
  endif()
endfunction()
