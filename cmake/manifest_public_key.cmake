# The shard's manifest key, built into the launcher: the DER SubjectPublicKeyInfo of an ECDSA
# P-256 key, read from EMBERHOLT_MANIFEST_PUBLIC_KEY (PEM, as "openssl ec -pubout" writes it).
# Without one, the launcher is built with an empty key and fetches no signature.
#
# A test build names EMBERHOLT_TEST_SIGNING_KEY as well: its key pair is made here the first
# time, in the build tree, so that no private key ever sits in the sources.

set(manifest_key_source "${CMAKE_BINARY_DIR}/generated/manifest_public_key.cpp")

if(EMBERHOLT_TEST_SIGNING_KEY AND NOT EXISTS "${EMBERHOLT_TEST_SIGNING_KEY}")
  if(NOT EMBERHOLT_MANIFEST_PUBLIC_KEY)
    message(FATAL_ERROR "EMBERHOLT_TEST_SIGNING_KEY needs EMBERHOLT_MANIFEST_PUBLIC_KEY beside it")
  endif()
  get_filename_component(test_key_folder "${EMBERHOLT_TEST_SIGNING_KEY}" DIRECTORY)
  file(MAKE_DIRECTORY "${test_key_folder}")
  execute_process(
    COMMAND openssl ecparam -name prime256v1 -genkey -noout -out "${EMBERHOLT_TEST_SIGNING_KEY}"
    COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET ERROR_QUIET)
  execute_process(
    COMMAND openssl ec -in "${EMBERHOLT_TEST_SIGNING_KEY}" -pubout -out "${EMBERHOLT_MANIFEST_PUBLIC_KEY}"
    COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET ERROR_QUIET)
endif()

set(manifest_key_bytes "")
if(EMBERHOLT_MANIFEST_PUBLIC_KEY)
  set(key "${EMBERHOLT_MANIFEST_PUBLIC_KEY}")
  if(NOT EXISTS "${key}")
    message(FATAL_ERROR "EMBERHOLT_MANIFEST_PUBLIC_KEY: ${key} does not exist")
  endif()
  # A new key file means a new launcher.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${key}")
  set(der "${CMAKE_BINARY_DIR}/generated/manifest_public_key.der")
  file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/generated")
  # openssl reads the PEM and writes the point uncompressed, the one form both platforms take.
  execute_process(
    COMMAND openssl ec -pubin -in "${key}" -pubout -outform DER -conv_form uncompressed -out "${der}"
    RESULT_VARIABLE converted OUTPUT_QUIET ERROR_VARIABLE conversion_error)
  if(NOT converted EQUAL 0)
    message(FATAL_ERROR "EMBERHOLT_MANIFEST_PUBLIC_KEY: ${key} is not an EC public key in PEM "
                        "form (openssl ec -pubout writes one): ${conversion_error}")
  endif()
  file(READ "${der}" der_hex HEX)
  # SEQUENCE { SEQUENCE { id-ecPublicKey, prime256v1 }, BIT STRING { 04 X Y } }: 91 bytes.
  set(p256_prefix "3059301306072a8648ce3d020106082a8648ce3d030107034200")
  string(LENGTH "${der_hex}" der_digits)
  string(FIND "${der_hex}" "${p256_prefix}" prefix_at)
  if(NOT der_digits EQUAL 182 OR NOT prefix_at EQUAL 0)
    message(FATAL_ERROR "EMBERHOLT_MANIFEST_PUBLIC_KEY: ${key} is not a P-256 (prime256v1) key")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" manifest_key_bytes "${der_hex}")
endif()

configure_file("${CMAKE_CURRENT_LIST_DIR}/manifest_public_key.cpp.in" "${manifest_key_source}" @ONLY)
