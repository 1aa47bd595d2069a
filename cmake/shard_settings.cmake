# The settings a shard operator builds a launcher with: the shard's name, the names derived from
# it, and the default ports. Included by the launcher's build and by the test that reconfigures a
# small build, so that both derive the names by the same rules.
#
# A derived name is never stored in the cache: its cache variable stays empty, meaning "derived",
# and the name is made again from the shard name at every configure. A later
# -DEMBERHOLT_SHARD_NAME=... therefore renames everything that was not set by itself.
# Sets emberholt_company_name, emberholt_product_name, emberholt_file_description,
# emberholt_legal_copyright and emberholt_user_agent in the including scope.

# The shard's name in the banner, the good-luck line, ClassicUO's server list and the console
# title. It goes into C++ and resource texts as it is (and a semicolon would split CMake's list
# of definitions), and the launcher prints only plain ASCII.
set(EMBERHOLT_SHARD_NAME "Emberholt" CACHE STRING "Shard name shown by the launcher")
if(EMBERHOLT_SHARD_NAME STREQUAL "" OR EMBERHOLT_SHARD_NAME MATCHES "[^ -~]|[\";\\\\]")
  message(FATAL_ERROR "EMBERHOLT_SHARD_NAME must be printable ASCII without a double quote, a "
    "semicolon or a backslash: ${EMBERHOLT_SHARD_NAME}")
endif()

# Names that Explorer shows in the properties of emberholt.exe; empty means made from the shard
# name.
set(EMBERHOLT_COMPANY_NAME "" CACHE STRING
  "Company name in the executable's version record (empty: the shard name)")
set(EMBERHOLT_PRODUCT_NAME "" CACHE STRING
  "Product name in the executable's version record (empty: the shard name)")
set(EMBERHOLT_FILE_DESCRIPTION "" CACHE STRING
  "File description in the executable's version record (empty: \"SHARD launcher\")")
set(EMBERHOLT_LEGAL_COPYRIGHT "" CACHE STRING
  "Copyright notice in the executable's version record (empty: \"Copyright (C) SHARD\")")
# The product word of the HTTP client's User-Agent, before the "/" and the version.
set(EMBERHOLT_USER_AGENT_PRODUCT "" CACHE STRING
  "Product word of the launcher's User-Agent (empty: the shard name's, then \"-Launcher\")")

function(emberholt_setting_or_default variable default)
  if("${${variable}}" STREQUAL "")
    set(value "${default}")
  else()
    set(value "${${variable}}")
  endif()
  string(TOLOWER "${variable}" derived)
  string(REPLACE "emberholt_" "" derived "${derived}")
  set(emberholt_${derived} "${value}" PARENT_SCOPE)
endfunction()

emberholt_setting_or_default(EMBERHOLT_COMPANY_NAME "${EMBERHOLT_SHARD_NAME}")
emberholt_setting_or_default(EMBERHOLT_PRODUCT_NAME "${EMBERHOLT_SHARD_NAME}")
emberholt_setting_or_default(EMBERHOLT_FILE_DESCRIPTION "${EMBERHOLT_SHARD_NAME} launcher")
emberholt_setting_or_default(EMBERHOLT_LEGAL_COPYRIGHT "Copyright (C) ${EMBERHOLT_SHARD_NAME}")

# A User-Agent's product is an HTTP token: each run of other characters in the shard name (a
# blank, brackets, a slash, ...) becomes one hyphen, none at either end.
string(REGEX REPLACE "[^-!#$%&'*+.^_`|~0-9A-Za-z]+" "-" shard_token "${EMBERHOLT_SHARD_NAME}")
string(REGEX REPLACE "^-+|-+$" "" shard_token "${shard_token}")
if(shard_token STREQUAL "")
  set(shard_token "Launcher")
else()
  string(APPEND shard_token "-Launcher")
endif()
emberholt_setting_or_default(EMBERHOLT_USER_AGENT_PRODUCT "${shard_token}")
if(NOT emberholt_user_agent_product MATCHES "^[-!#$%&'*+.^_`|~0-9A-Za-z]+$")
  message(FATAL_ERROR "EMBERHOLT_USER_AGENT_PRODUCT must be one HTTP token (letters, digits "
    "and !#$%&'*+-.^_`|~): ${emberholt_user_agent_product}")
endif()
set(emberholt_user_agent "${emberholt_user_agent_product}/${PROJECT_VERSION}")

# The ports a launcher uses when its emberholt.json names none (or 0).
set(EMBERHOLT_DEFAULT_GAME_PORT 2593 CACHE STRING "Game port built into the launcher")
set(EMBERHOLT_DEFAULT_API_PORT 2594 CACHE STRING "Shard service port built into the launcher")
foreach(port_setting EMBERHOLT_DEFAULT_GAME_PORT EMBERHOLT_DEFAULT_API_PORT)
  set(port "${${port_setting}}")
  if(NOT port MATCHES "^[1-9][0-9]?[0-9]?[0-9]?[0-9]?$" OR port GREATER 65535)
    message(FATAL_ERROR "${port_setting} must be a TCP port, 1 to 65535: ${port}")
  endif()
endforeach()
