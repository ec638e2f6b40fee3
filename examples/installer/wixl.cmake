# wixl drops a CustomAction with a Directory attribute and says so twice: once that it has no such property,
# once as an assertion about its Source. msibuild adds the row right after (installers.cmake), so neither
# line is news. Included, this defines qvreg_drop_wixl_noise(<variable>), which takes both lines out of
# what the variable holds. Run as a script, it runs wixl as installers.cmake builds the example MSI and
# passes on everything wixl says but those lines:
#   cmake -DWIXL=... -DARGUMENTS=a|b|c -P wixl.cmake
function(qvreg_drop_wixl_noise variable)
  string(REGEX REPLACE "[^\n]*has no property named 'Directory'[^\n]*\n?" "" text "${${variable}}")
  string(REGEX REPLACE "[^\n]*wixl_msi_table_custom_action_add: assertion 'Source != NULL' failed[^\n]*\n?" ""
         text "${text}")
  set(${variable} "${text}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  string(REPLACE "|" ";" arguments "${ARGUMENTS}")
  execute_process(COMMAND ${WIXL} ${arguments} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(said "${out}${err}")
  qvreg_drop_wixl_noise(said)
  string(STRIP "${said}" said)
  if(said)
    message("${said}")
  endif()
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "wixl failed (${status})")
  endif()
endif()
