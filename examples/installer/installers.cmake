# Builds the example installers around the 64-bit program for the installer tests: qvreg-setup.nsi with
# makensis, qvreg-setup.wxs with wixl and msibuild. Both install the same payload, the maker's files
# (stand-ins in payload/), listed here once; the scripts and the tests take the list from here.
set(qvreg_example_payload C51/Quorvane/CDB/QV.CDB C51/Quorvane/BIN/QV-WIRE.dll)

set(installer_source ${CMAKE_CURRENT_LIST_DIR})
set(installer_build ${CMAKE_CURRENT_BINARY_DIR}/installer)
list(TRANSFORM qvreg_example_payload PREPEND ${installer_source}/payload/ OUTPUT_VARIABLE payload_files)

# Both wrap a copy of the program, and the copy and both installers are signed when the build's environment
# names a key (cmake/Signing.cmake). The stamp changes with what signs, and everything signed is redone then.
set(signing ${PROJECT_SOURCE_DIR}/cmake/Signing.cmake)
set(signing_stamp ${installer_build}/signing)
add_custom_target(example_signing
  COMMAND ${CMAKE_COMMAND} -DSTAMP=${signing_stamp} -P ${signing}
  BYPRODUCTS ${signing_stamp} VERBATIM)
set(example_program ${installer_build}/qvreg.exe)
# The product's name in the signatures: the one both scripts give.
file(STRINGS ${installer_source}/qvreg-setup.nsi example_name REGEX "^Name \"")
string(REGEX REPLACE "^Name \"(.*)\"$" "\\1" example_name "${example_name}")
file(READ ${installer_source}/qvreg-setup.wxs script)
string(FIND "${script}" "<Product Id=\"*\" Name=\"${example_name}\"" at)
if(example_name STREQUAL "" OR at EQUAL -1)
  message(FATAL_ERROR "qvreg-setup.nsi and qvreg-setup.wxs do not give the same product name")
endif()
add_custom_command(OUTPUT ${example_program}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:qvreg> ${example_program}
  COMMAND ${CMAKE_COMMAND} -DSIGN=${example_program} -DNAME=${PROJECT_NAME} -DURL=${PROJECT_HOMEPAGE_URL} -P ${signing}
  DEPENDS qvreg ${signing_stamp} ${signing} VERBATIM)
add_custom_target(example_program DEPENDS ${example_program})
add_dependencies(example_program example_signing)

find_program(MAKENSIS makensis)
if(MAKENSIS)
  # SetOutPath and File for each file, included by the script.
  set(nsh "")
  foreach(file IN LISTS qvreg_example_payload)
    get_filename_component(folder ${file} DIRECTORY)
    string(REPLACE / \\ folder ${folder})
    string(APPEND nsh "SetOutPath \"$INSTDIR\\${folder}\"\nFile \"${installer_source}/payload/${file}\"\n")
  endforeach()
  file(CONFIGURE OUTPUT ${installer_build}/payload.nsh CONTENT "${nsh}" @ONLY)
  set(example_setup_exe ${installer_build}/qvreg-example-setup.exe)
  add_custom_command(OUTPUT ${example_setup_exe}
    COMMAND ${MAKENSIS} -V2 -DQVREG_EXE=${example_program} -DPAYLOAD=${installer_build}/payload.nsh
            -DOUTFILE=${example_setup_exe} ${installer_source}/qvreg-setup.nsi
    COMMAND ${CMAKE_COMMAND} -DSIGN=${example_setup_exe} -DNAME=${example_name} -DURL=${PROJECT_HOMEPAGE_URL}
            -P ${signing}
    DEPENDS ${example_program} ${installer_source}/qvreg-setup.nsi ${installer_build}/payload.nsh ${payload_files}
    COMMENT "Building the example installer with makensis" VERBATIM)
  add_custom_target(example_setup_exe DEPENDS ${example_setup_exe})
  add_dependencies(example_setup_exe example_program)
else()
  message(WARNING "makensis not found (Debian package nsis): the NSIS example is neither built nor tested")
endif()

# The page for installer authors shows the script's custom action and its sequence: the same lines.
file(READ ${PROJECT_SOURCE_DIR}/docs/installers.md page)
string(REGEX MATCH "```xml\n([^`]*)```" snippet "${page}")
string(REGEX REPLACE "\n *" "\n" snippet "\n${CMAKE_MATCH_1}")
string(REGEX REPLACE "\n *" "\n" script "${script}")
string(FIND "${script}" "${snippet}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "The WiX lines in docs/installers.md are not those of examples/installer/qvreg-setup.wxs")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/installers.md
                                                              ${installer_source}/qvreg-setup.wxs
                                                              ${installer_source}/qvreg-setup.nsi)

find_program(WIXL wixl)
find_program(WIXL_HEAT wixl-heat)
find_program(MSIBUILD msibuild)
if(WIXL AND WIXL_HEAT AND MSIBUILD)
  # The payload's folders and components, as the component group Payload under IDEFOLDER.
  list(TRANSFORM qvreg_example_payload PREPEND payload/ OUTPUT_VARIABLE heat_input)
  list(JOIN heat_input "\n" heat_input)
  file(CONFIGURE OUTPUT ${installer_build}/payload.txt CONTENT "${heat_input}\n" @ONLY)
  execute_process(COMMAND ${WIXL_HEAT} -p payload/ --directory-ref IDEFOLDER --component-group Payload
                          --var var.Payload --win64
                  INPUT_FILE ${installer_build}/payload.txt OUTPUT_FILE ${installer_build}/payload.wxs.new
                  COMMAND_ERROR_IS_FATAL ANY)
  file(COPY_FILE ${installer_build}/payload.wxs.new ${installer_build}/payload.wxs ONLY_IF_DIFFERENT)
  # wixl drops a CustomAction with Directory, saying it has no such property: msibuild adds the row that
  # WiX makes of the element in the script. Type 34 (an installed program run in a directory) + 1024
  # (deferred) + 2048 (no impersonation); no 64 (ignore the exit status) and no 128 (do not wait).
  set(custom_action "INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) \
VALUES ('RegisterWithIde', 3106, 'IDEFOLDER', '\"[#qvreg.exe]\"')")
  set(example_msi ${installer_build}/qvreg-example.msi)
  # wixl takes only relative sources, looked up beside its input files: the program beside payload.wxs,
  # the payload beside the script.
  add_custom_command(OUTPUT ${example_msi}
    COMMAND ${CMAKE_COMMAND} -DWIXL=${WIXL}
            "-DARGUMENTS=-a|x64|-D|QvregExe=qvreg.exe|-D|Payload=payload|-D|Win64=yes|-D|Version=${PROJECT_VERSION}|-D|Manufacturer=${qvreg_company}|-o|${example_msi}|${installer_source}/qvreg-setup.wxs|${installer_build}/payload.wxs"
            -P ${installer_source}/wixl.cmake
    COMMAND ${MSIBUILD} ${example_msi} -q ${custom_action}
    COMMAND ${CMAKE_COMMAND} -DSIGN=${example_msi} -DNAME=${example_name} -DURL=${PROJECT_HOMEPAGE_URL} -P ${signing}
    DEPENDS ${example_program} ${installer_source}/qvreg-setup.wxs ${installer_build}/payload.wxs ${payload_files}
    WORKING_DIRECTORY ${installer_build}
    COMMENT "Building the example MSI with wixl and msibuild"
    VERBATIM)
  add_custom_target(example_msi DEPENDS ${example_msi})
  add_dependencies(example_msi example_program)
  if(MAKENSIS AND BUILD_TESTING)
    add_test(NAME ExampleInstallersBuildByHandAsThePageSays
             COMMAND ${CMAKE_COMMAND} -DQVREG_EXE=$<TARGET_FILE:qvreg> -DPAGE=${PROJECT_SOURCE_DIR}/docs/installers.md
                     -DEXAMPLES=${installer_source} -DWORK=${installer_build}/by-hand/work
                     -P ${installer_source}/by_hand.cmake)
    set_tests_properties(ExampleInstallersBuildByHandAsThePageSays PROPERTIES LABELS installer_win32_test)
  endif()
else()
  message(WARNING "wixl, wixl-heat or msibuild not found (Debian packages wixl, msitools): the MSI example is "
                  "neither built nor tested")
endif()
