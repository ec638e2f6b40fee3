; An installer of the kind Quorvane's installer team writes, as an example for installer authors: it puts
; the device database and the QV-WIRE driver into the IDE folder the user chooses, then runs qvreg.exe
; with that folder as the working directory to register them in the IDE's TOOLS.INI.
;
;   makensis -NOCD -DQVREG_EXE=qvreg.exe -DPAYLOAD=payload.nsh [-DOUTFILE=qvreg-example-setup.exe] \
;            path/to/qvreg-setup.nsi
;   (-NOCD: the paths given are taken from the folder makensis runs in, not from this script's; an output
;   named setup.exe would make Windows load compatibility shims into it, and makensis warns.)
;   qvreg-example-setup.exe                            the user picks the IDE folder
;   qvreg-example-setup.exe /S /D=C:\Path\To\The\IDE   silent; /D= comes last and is not quoted
;
; Exit status: 0 installed and registered; 2 registration failed, after the message was shown (or, when
; silent, appended to %TEMP%\qvreg-setup.log). The files stay installed after a failure: running the
; installer again once the cause is fixed completes the registration.
;
; payload.nsh puts the maker's files into place: SetOutPath "$INSTDIR\<folder>" and File "<file>" for each.
; The build writes it from its payload list (installers.cmake).

Unicode true
; 64-bit stub: qvreg.exe inside is the 64-bit build.
Target amd64-unicode

!include LogicLib.nsh
!include TextFunc.nsh

!ifndef QVREG_EXE
  !error "Define QVREG_EXE: makensis -DQVREG_EXE=/path/to/qvreg.exe qvreg-setup.nsi"
!endif
!ifndef PAYLOAD
  !error "Define PAYLOAD: makensis -DPAYLOAD=/path/to/payload.nsh qvreg-setup.nsi"
!endif
!ifndef OUTFILE
  !define OUTFILE qvreg-example-setup.exe
!endif

Name "Quorvane device support for the IDE"
OutFile "${OUTFILE}"
InstallDir "C:\IDE"
; The IDE often lives under Program Files, where writing TOOLS.INI needs elevation.
RequestExecutionLevel admin
ShowInstDetails show

Page directory
Page instfiles

Section
  !include "${PAYLOAD}"

  ; Needed during the install only: the plug-ins folder is removed when the installer ends.
  InitPluginsDir
  File "/oname=$PLUGINSDIR\qvreg.exe" "${QVREG_EXE}"
  ; qvreg.exe works on TOOLS.INI in its working directory, which nsExec takes from the output path.
  SetOutPath "$INSTDIR"
  ; /OEM: qvreg.exe writes to a pipe in its console's code page, and nsExec gives it a hidden console,
  ; which starts in the OEM code page.
  nsExec::ExecToStack /OEM '"$PLUGINSDIR\qvreg.exe"'
  Pop $0 ; exit status, or "error" when it could not be started
  Pop $1 ; what it printed: nothing when all is well, else one line
  ${If} $0 != 0
    Call RegistrationFailed
  ${EndIf}
SectionEnd

; Shows or logs what qvreg.exe said, and ends the install with exit status 2.
Function RegistrationFailed
  ${TrimNewLines} "$1" $1
  ${If} $1 == ""
    StrCpy $1 "qvreg.exe: exit status $0"
  ${EndIf}
  DetailPrint $1
  ${If} ${Silent}
    FileOpen $2 "$TEMP\qvreg-setup.log" a
    FileSeek $2 0 END $3
    ${If} $3 == 0
      FileWriteWord $2 0xFEFF ; UTF-16LE byte-order mark
    ${EndIf}
    FileWriteUTF16LE $2 "$INSTDIR: $1$\r$\n"
    FileClose $2
  ${Else}
    MessageBox MB_ICONSTOP|MB_OK "Registering in $INSTDIR\TOOLS.INI failed:$\r$\n$1"
  ${EndIf}
  SetErrorLevel 2
  Abort "Registering in $INSTDIR\TOOLS.INI failed."
FunctionEnd
