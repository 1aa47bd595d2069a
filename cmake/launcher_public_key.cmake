# The launcher key, built into the launcher, from EMBERHOLT_LAUNCHER_PUBLIC_KEY: the key whose
# signature a record of a newer launcher must carry. It signs code, so it is a key of its own,
# kept offline, apart from the manifest's. Without one, the launcher never updates itself.
#
# A test build names EMBERHOLT_TEST_LAUNCHER_SIGNING_KEY as well: its key pair is made the first
# time.

include("${CMAKE_CURRENT_LIST_DIR}/public_key_bytes.cmake")

set(launcher_key_source "${CMAKE_BINARY_DIR}/generated/launcher_public_key.cpp")
emberholt_make_test_key_pair(EMBERHOLT_LAUNCHER_PUBLIC_KEY
  "${EMBERHOLT_TEST_LAUNCHER_SIGNING_KEY}" "${EMBERHOLT_LAUNCHER_PUBLIC_KEY}")
emberholt_public_key_bytes(EMBERHOLT_LAUNCHER_PUBLIC_KEY "${EMBERHOLT_LAUNCHER_PUBLIC_KEY}"
  launcher_key_bytes)
configure_file("${CMAKE_CURRENT_LIST_DIR}/launcher_public_key.cpp.in" "${launcher_key_source}" @ONLY)
