# Runs wixl as installers.cmake builds the example MSI, passing on everything it says but its complaint
# about the custom action's Directory attribute: wixl drops the row and says so twice, and msibuild adds
# the row right after. cmake -DWIXL=... -DARGUMENTS=a|b|c -P wixl.cmake
string(REPLACE "|" ";" arguments "${ARGUMENTS}")
execute_process(COMMAND ${WIXL} ${arguments} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX REPLACE "[^\n]*has no property named 'Directory'[^\n]*\n?" "" err "${err}")
string(REGEX REPLACE "[^\n]*wixl_msi_table_custom_action_add: assertion 'Source != NULL' failed[^\n]*\n?" "" err
       "${err}")
string(STRIP "${out}${err}" said)
if(said)
  message("${said}")
endif()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "wixl failed (${status})")
endif()
