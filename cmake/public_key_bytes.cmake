# A public key built into the launcher: the DER SubjectPublicKeyInfo of an ECDSA P-256 key, read
# from a PEM file (as "openssl ec -pubout" writes it) and written as C string escapes.

# Makes the test key pair the first time, in the build tree, when a test build names its private
# half: no private key ever sits in the sources.
function(emberholt_make_test_key_pair setting private_key public_key)
  if(NOT private_key OR EXISTS "${private_key}")
    return()
  endif()
  if(NOT public_key)
    message(FATAL_ERROR "The test key pair of ${setting} needs ${setting} beside it")
  endif()
  get_filename_component(test_key_folder "${private_key}" DIRECTORY)
  file(MAKE_DIRECTORY "${test_key_folder}")
  execute_process(
    COMMAND openssl ecparam -name prime256v1 -genkey -noout -out "${private_key}"
    COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET ERROR_QUIET)
  execute_process(
    COMMAND openssl ec -in "${private_key}" -pubout -out "${public_key}"
    COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET ERROR_QUIET)
endfunction()

# Sets out_variable to the key's bytes as "\xNN" escapes; empty when key is empty.
function(emberholt_public_key_bytes setting key out_variable)
  set(bytes "")
  if(key)
    if(NOT EXISTS "${key}")
      message(FATAL_ERROR "${setting}: ${key} does not exist")
    endif()
    # A new key file means a new launcher.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${key}")
    string(TOLOWER "${setting}" der_name)
    set(der "${CMAKE_BINARY_DIR}/generated/${der_name}.der")
    file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/generated")
    # openssl reads the PEM and writes the point uncompressed, the one form both platforms take.
    execute_process(
      COMMAND openssl ec -pubin -in "${key}" -pubout -outform DER -conv_form uncompressed -out "${der}"
      RESULT_VARIABLE converted OUTPUT_QUIET ERROR_VARIABLE conversion_error)
    if(NOT converted EQUAL 0)
      message(FATAL_ERROR "${setting}: ${key} is not an EC public key in PEM "
                          "form (openssl ec -pubout writes one): ${conversion_error}")
    endif()
    file(READ "${der}" der_hex HEX)
    # SEQUENCE { SEQUENCE { id-ecPublicKey, prime256v1 }, BIT STRING { 04 X Y } }: 91 bytes.
    set(p256_prefix "3059301306072a8648ce3d020106082a8648ce3d030107034200")
    string(LENGTH "${der_hex}" der_digits)
    string(FIND "${der_hex}" "${p256_prefix}" prefix_at)
    if(NOT der_digits EQUAL 182 OR NOT prefix_at EQUAL 0)
      message(FATAL_ERROR "${setting}: ${key} is not a P-256 (prime256v1) key")
    endif()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" bytes "${der_hex}")
  endif()
  set(${out_variable} "${bytes}" PARENT_SCOPE)
endfunction()
