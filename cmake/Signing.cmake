# Authenticode signing with the vendor's key, named by the environment of the build or of scripts/package:
#   QVREG_SIGN_CERT           PEM: the code-signing certificate and its chain
#   QVREG_SIGN_KEY            PEM: its private key
#   QVREG_SIGN_PASSWORD_FILE  the key's password, for an encrypted key
#   QVREG_SIGN_TIMESTAMP_URL  an RFC 3161 time-stamp server (optional)
# Without the first two nothing is signed. osslsigncode gets file names only, never a password or a key, so
# that neither shows in a process listing or a log. Without a time-stamp server the signing time is
# SOURCE_DATE_EPOCH when set: the same key then gives the same signed bytes.
#
# Included, it defines the functions. Run as a script it does one of them:
#   cmake -DSIGN=<file> -DNAME=<text> -DURL=<url> -P Signing.cmake     sign <file> in place
#   cmake -DSTAMP=<file> -P Signing.cmake     write what signs (the certificate's digest, or "unsigned") to
#                                             <file> when that changed, so that what depends on it is redone

function(qvreg_signing out)
  set(cert "$ENV{QVREG_SIGN_CERT}")
  set(key "$ENV{QVREG_SIGN_KEY}")
  if(cert STREQUAL "" AND key STREQUAL "")
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  if(cert STREQUAL "" OR key STREQUAL "")
    message(FATAL_ERROR "QVREG_SIGN_CERT and QVREG_SIGN_KEY go together: set both to sign, neither not to")
  endif()
  foreach(file IN ITEMS "${cert}" "${key}" "$ENV{QVREG_SIGN_PASSWORD_FILE}")
    if(NOT file STREQUAL "" AND NOT EXISTS "${file}")
      message(FATAL_ERROR "signing: no file ${file}")
    endif()
  endforeach()
  file(SHA256 "${cert}" digest)
  set(${out} "${digest} $ENV{QVREG_SIGN_TIMESTAMP_URL}" PARENT_SCOPE)
endfunction()

# Signs `file` in place with SHA-256, `name` and `url` in the signature; nothing without a key.
function(qvreg_sign file name url)
  qvreg_signing(signing)
  if(signing STREQUAL "")
    return()
  endif()
  find_program(OSSLSIGNCODE osslsigncode)
  if(NOT OSSLSIGNCODE)
    message(FATAL_ERROR "signing: osslsigncode not found (Debian package osslsigncode)")
  endif()
  set(arguments sign -certs "$ENV{QVREG_SIGN_CERT}" -key "$ENV{QVREG_SIGN_KEY}" -h sha256 -n "${name}" -i "${url}")
  if(NOT "$ENV{QVREG_SIGN_PASSWORD_FILE}" STREQUAL "")
    list(APPEND arguments -readpass "$ENV{QVREG_SIGN_PASSWORD_FILE}")
  endif()
  if(NOT "$ENV{QVREG_SIGN_TIMESTAMP_URL}" STREQUAL "")
    list(APPEND arguments -ts "$ENV{QVREG_SIGN_TIMESTAMP_URL}")
  elseif(DEFINED ENV{SOURCE_DATE_EPOCH})
    list(APPEND arguments -time "$ENV{SOURCE_DATE_EPOCH}")
  endif()
  file(REMOVE "${file}.signed")
  execute_process(COMMAND "${OSSLSIGNCODE}" ${arguments} -in "${file}" -out "${file}.signed"
                  RESULT_VARIABLE status OUTPUT_VARIABLE said ERROR_VARIABLE said)
  if(NOT status EQUAL 0)
    file(REMOVE "${file}.signed")
    message(FATAL_ERROR "signing ${file} failed:\n${said}")
  endif()
  # Into the file itself, which keeps its mode.
  execute_process(COMMAND ${CMAKE_COMMAND} -E cat "${file}.signed" OUTPUT_FILE "${file}" COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE "${file}.signed")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(DEFINED SIGN)
    qvreg_sign("${SIGN}" "${NAME}" "${URL}")
  elseif(DEFINED STAMP)
    qvreg_signing(signing)
    if(signing STREQUAL "")
      set(signing unsigned)
    endif()
    set(before "")
    if(EXISTS "${STAMP}")
      file(READ "${STAMP}" before)
    endif()
    if(NOT before STREQUAL "${signing}\n")
      file(WRITE "${STAMP}" "${signing}\n")
    endif()
  endif()
endif()
