# The public key that verifies signed records of the remote-access companion (Ed25519).
#
# ZELKARO_COMPANION_PUBLIC_KEY_FILE names a PEM file with one "PUBLIC KEY" block whose content is
# the 32 raw public-key bytes (not a DER structure): 97 characters in all with the final line
# feed. Official builds set it to the maker's key. Left empty (development builds), a key pair is
# generated once with the openssl command line in build/dev-keys/ of the source tree and its
# public half is used. That directory is shared by every build of the tree (debug, asan, release,
# fuzz and the Windows cross build) on purpose: a watchdog built here for Windows trusts what the
# development broker built here for Linux signs.
#
# Results:
#   ZELKARO_COMPANION_PUBLIC_KEY      the PEM text, exactly 97 characters
#   ZELKARO_COMPANION_PUBLIC_KEY_C    the same as the body of a C string literal ("\n" escapes)
#   ZELKARO_COMPANION_SIGNING_KEY_FILE
#       the generated private key (PKCS#8 PEM, mode 0600) that the development broker signs
#       companion records with by default; empty when ZELKARO_COMPANION_PUBLIC_KEY_FILE was given,
#       since the private half of a real key never lies beside a build.

set(ZELKARO_COMPANION_PUBLIC_KEY_FILE "" CACHE FILEPATH
    "PEM file with the raw 32-byte Ed25519 public key that verifies companion release records (empty: a development key pair in build/dev-keys)")

# Reads a public-key PEM file and checks its form; sets out_var to the 97-character text.
function(zelkaro_read_companion_public_key file out_var)
  if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
    message(FATAL_ERROR "companion public key file ${file} does not exist")
  endif()
  file(READ "${file}" text)
  string(REPLACE "\r" "" text "${text}")
  # 44 Base64 characters ending in one "=" are 32 bytes; the last data character carries two
  # unused bits, which must be zero.
  set(line "[A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/]")
  set(b64 "${line}${line}${line}${line}${line}${line}${line}${line}${line}${line}")
  string(APPEND b64 "[A-Za-z0-9+/][A-Za-z0-9+/][AEIMQUYcgkosw048]=")
  if(NOT text MATCHES "^-----BEGIN PUBLIC KEY-----\n(${b64})\n-----END PUBLIC KEY-----\n?$")
    message(FATAL_ERROR
      "companion public key file ${file} must hold exactly one \"-----BEGIN PUBLIC KEY-----\" "
      "block whose content is the 32 raw bytes of an Ed25519 public key (one line of 44 Base64 "
      "characters; a DER SubjectPublicKeyInfo is not accepted)")
  endif()
  set(${out_var} "-----BEGIN PUBLIC KEY-----\n${CMAKE_MATCH_1}\n-----END PUBLIC KEY-----\n"
      PARENT_SCOPE)
endfunction()

# Writes the raw public-key PEM of the private key in private_file to public_file.
function(zelkaro_write_companion_public_key openssl private_file public_file)
  execute_process(
    COMMAND sh -c "\"$0\" pkey -in \"$1\" -pubout -outform DER | tail -c 32 | \"$0\" base64 -A"
            "${openssl}" "${private_file}"
    OUTPUT_VARIABLE raw_b64
    RESULT_VARIABLE rc
    ERROR_VARIABLE err
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(LENGTH "${raw_b64}" len)
  if(NOT rc EQUAL 0 OR NOT len EQUAL 44)
    message(FATAL_ERROR "cannot derive the companion public key from ${private_file}: ${err}")
  endif()
  file(WRITE "${public_file}.tmp"
       "-----BEGIN PUBLIC KEY-----\n${raw_b64}\n-----END PUBLIC KEY-----\n")
  file(RENAME "${public_file}.tmp" "${public_file}")
endfunction()

if(ZELKARO_COMPANION_PUBLIC_KEY_FILE)
  get_filename_component(zk_companion_public_file "${ZELKARO_COMPANION_PUBLIC_KEY_FILE}" ABSOLUTE
                         BASE_DIR "${CMAKE_SOURCE_DIR}")
  set(ZELKARO_COMPANION_SIGNING_KEY_FILE "")
else()
  set(zk_dev_keys "${CMAKE_SOURCE_DIR}/build/dev-keys")
  set(zk_companion_public_file "${zk_dev_keys}/companion-public-key.pem")
  set(ZELKARO_COMPANION_SIGNING_KEY_FILE "${zk_dev_keys}/companion-signing-key.pem")
  find_program(ZELKARO_OPENSSL_COMMAND openssl)
  if(NOT ZELKARO_OPENSSL_COMMAND)
    message(FATAL_ERROR "the openssl command is needed to generate the development companion key "
                        "pair (or set ZELKARO_COMPANION_PUBLIC_KEY_FILE)")
  endif()
  file(MAKE_DIRECTORY "${zk_dev_keys}")
  # Several builds of the tree may be configured at the same time.
  file(LOCK "${zk_dev_keys}/.lock" GUARD FILE TIMEOUT 120)
  if(NOT EXISTS "${ZELKARO_COMPANION_SIGNING_KEY_FILE}")
    message(STATUS "Generating the development companion key pair in ${zk_dev_keys}")
    # Private from the start (umask), and in place only once complete.
    execute_process(
      COMMAND sh -c "umask 077 && \"$0\" genpkey -algorithm ed25519 -out \"$1.tmp\" && mv \"$1.tmp\" \"$1\""
              "${ZELKARO_OPENSSL_COMMAND}" "${ZELKARO_COMPANION_SIGNING_KEY_FILE}"
      RESULT_VARIABLE rc
      ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "cannot generate the development companion key: ${err}")
    endif()
    file(REMOVE "${zk_companion_public_file}")
  endif()
  if(NOT EXISTS "${zk_companion_public_file}")
    zelkaro_write_companion_public_key("${ZELKARO_OPENSSL_COMMAND}"
                                       "${ZELKARO_COMPANION_SIGNING_KEY_FILE}"
                                       "${zk_companion_public_file}")
  endif()
  file(LOCK "${zk_dev_keys}/.lock" RELEASE)
endif()

zelkaro_read_companion_public_key("${zk_companion_public_file}" ZELKARO_COMPANION_PUBLIC_KEY)
string(REPLACE "\n" "\\n" ZELKARO_COMPANION_PUBLIC_KEY_C "${ZELKARO_COMPANION_PUBLIC_KEY}")
# A new key (another file, or a regenerated pair) configures the build again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${zk_companion_public_file}")
