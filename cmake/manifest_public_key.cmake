# The shard's manifest key, built into the launcher, from EMBERHOLT_MANIFEST_PUBLIC_KEY. Without
# one, the launcher is built with an empty key and fetches no signature.
#
# A test build names EMBERHOLT_TEST_SIGNING_KEY as well: its key pair is made the first time.

include("${CMAKE_CURRENT_LIST_DIR}/public_key_bytes.cmake")

set(manifest_key_source "${CMAKE_BINARY_DIR}/generated/manifest_public_key.cpp")
emberholt_make_test_key_pair(EMBERHOLT_MANIFEST_PUBLIC_KEY "${EMBERHOLT_TEST_SIGNING_KEY}"
  "${EMBERHOLT_MANIFEST_PUBLIC_KEY}")
emberholt_public_key_bytes(EMBERHOLT_MANIFEST_PUBLIC_KEY "${EMBERHOLT_MANIFEST_PUBLIC_KEY}"
  manifest_key_bytes)
configure_file("${CMAKE_CURRENT_LIST_DIR}/manifest_public_key.cpp.in" "${manifest_key_source}" @ONLY)
