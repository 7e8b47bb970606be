# Optional Authenticode signing of the Windows programs with osslsigncode.
# Set QEV_SIGN_CERTIFICATE and QEV_SIGN_KEY and every program is signed right
# after it is linked: after the link-time strip of a release build, so the
# signature covers the bytes that ship. See docs/releasing.md.
set(QEV_SIGN_CERTIFICATE "" CACHE STRING "Code-signing certificate chain (PEM or DER) for osslsigncode -certs; empty: do not sign")
set(QEV_SIGN_KEY "" CACHE STRING "Its private key: a file, or a PKCS#11 URI with -pkcs11module in QEV_SIGN_OPTIONS")
set(QEV_SIGN_TIMESTAMP_URL "" CACHE STRING "RFC 3161 time-stamping server (empty: no time stamp)")
set(QEV_SIGN_OPTIONS "" CACHE STRING "More osslsigncode sign options, a ;-list (e.g. -readpass;FILE)")

if(WIN32 AND NOT QEV_SIGN_CERTIFICATE STREQUAL "")
  if(QEV_SIGN_KEY STREQUAL "")
    message(FATAL_ERROR "QEV_SIGN_CERTIFICATE is set but QEV_SIGN_KEY is not")
  endif()
  find_program(QEV_OSSLSIGNCODE osslsigncode REQUIRED)
endif()

# Signs `target` after each link, when signing is configured.
function(qev_sign_program target)
  if(NOT WIN32 OR QEV_SIGN_CERTIFICATE STREQUAL "")
    return()
  endif()
  # A PKCS#11 URI holds semicolons: each value stays one argument.
  foreach(var QEV_SIGN_CERTIFICATE QEV_SIGN_KEY QEV_SIGN_TIMESTAMP_URL)
    string(REPLACE ";" "\\;" ${var} "${${var}}")
  endforeach()
  set(args sign -certs "${QEV_SIGN_CERTIFICATE}" -key "${QEV_SIGN_KEY}" -h sha256
      -n "${QEV_PRODUCT_NAME}")
  if(NOT QEV_SIGN_TIMESTAMP_URL STREQUAL "")
    list(APPEND args -ts "${QEV_SIGN_TIMESTAMP_URL}")
  endif()
  # Signed into a second file, then moved over the program: a failed signing
  # leaves no half-signed program, and the link step reruns next build.
  set(exe $<TARGET_FILE:${target}>)
  add_custom_command(TARGET ${target} POST_BUILD
                     COMMAND ${CMAKE_COMMAND} -E rm -f ${exe}.signed
                     COMMAND ${QEV_OSSLSIGNCODE} ${args} ${QEV_SIGN_OPTIONS} -in ${exe} -out ${exe}.signed
                     COMMAND ${CMAKE_COMMAND} -E rename ${exe}.signed ${exe}
                     VERBATIM)
endfunction()
