# The installers built by hand as docs/installers.md says, in a new folder that holds only qvreg.exe: the
# page's shell lines run as they stand, with `examples` set to this folder. Fails unless both installers
# come out, the MSI has its custom action, and nothing warns but wixl's two known lines.
# cmake -DQVREG_EXE=... -DPAGE=.../docs/installers.md -DEXAMPLES=... -DWORK=... -P by_hand.cmake
file(READ "${PAGE}" page)
string(FIND "${page}" "\nexamples=" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${PAGE}: no shell block that sets examples=")
endif()
string(SUBSTRING "${page}" ${at} -1 block)
string(FIND "${block}" "\n```" end)
string(SUBSTRING "${block}" 0 ${end} block)
string(REGEX REPLACE "^\nexamples=[^\n]*" "examples='${EXAMPLES}'" block "${block}")

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(COPY_FILE "${QVREG_EXE}" "${WORK}/qvreg.exe")
file(WRITE "${WORK}/../by-hand.sh" "set -eu\n${block}\n")
execute_process(COMMAND sh "${WORK}/../by-hand.sh" WORKING_DIRECTORY "${WORK}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
include(${CMAKE_CURRENT_LIST_DIR}/wixl.cmake)
set(said "${out}")
qvreg_drop_wixl_noise(said)
if(NOT status EQUAL 0 OR said MATCHES "[Ww][Aa][Rr][Nn]|CRITICAL|[Ee][Rr][Rr][Oo][Rr]")
  message(FATAL_ERROR "the page's lines in ${WORK}: status ${status}\n${out}")
endif()
foreach(installer qvreg-example-setup.exe qvreg-example.msi)
  if(NOT EXISTS "${WORK}/${installer}")
    message(FATAL_ERROR "the page's lines made no ${installer} in ${WORK}\n${out}")
  endif()
endforeach()
execute_process(COMMAND msiinfo export "${WORK}/qvreg-example.msi" CustomAction OUTPUT_VARIABLE actions
                COMMAND_ERROR_IS_FATAL ANY)
if(NOT actions MATCHES "RegisterWithIde\t3106\tIDEFOLDER\t\"\\[#qvreg.exe\\]\"")
  message(FATAL_ERROR "the MSI made by hand lacks its custom action:\n${actions}")
endif()
message("both installers built by hand in ${WORK}")
