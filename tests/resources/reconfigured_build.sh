#!/usr/bin/env bash
# Configures one small build again and again, as an operator reconfigures the release build, and
# reads the version record of what each configuration builds: the names made from the shard name
# follow it at every configure, a name set by itself stays, and bad ports are refused.
# Usage: reconfigured_build.sh SOURCE_DIR SCRATCH_DIR TOOLCHAIN_FILE VERSION RESOURCE_TEST_EXE
set -uo pipefail
source_dir=$1 scratch=$2 toolchain=$3 version=$4 resource_test=$5
project="$source_dir/tests/resources/version_record_build"
failures=0

fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

configure() {
  cmake -S "$project" -B "$scratch" -G Ninja --toolchain "$toolchain" \
    "-DEMBERHOLT_VERSION=$version" "$@" >"$scratch.log" 2>&1
}

# Builds with the settings given, on top of what the folder's cache holds, and compares the
# version record and the User-Agent with the expected company, product, copyright, description
# and User-Agent product word.
expect_build() {
  local company=$1 product=$2 copyright=$3 description=$4 agent=$5
  shift 5
  echo "== configured with: $*"
  if ! configure "$@" || ! cmake --build "$scratch" >>"$scratch.log" 2>&1; then
    cat "$scratch.log"
    fail "configure or build with $*"
    return
  fi
  wine "$resource_test" "$scratch/branded.exe" "$version" "$company" "$product" "$copyright" \
    "$description" --gtest_filter=VersionResource.* --gtest_brief=1 ||
    fail "version record after $*"
  local got
  got=$(cat "$scratch/user-agent.txt")
  [ "$got" = "$agent/$version" ] || fail "User-Agent after $*: $got, not $agent/$version"
}

expect_refused() {
  local setting=$1
  echo "== refused: $setting"
  # Every other setting back to a good value, so that only this one can be refused.
  if configure -DEMBERHOLT_SHARD_NAME=Emberholt -DEMBERHOLT_USER_AGENT_PRODUCT= \
    -DEMBERHOLT_DEFAULT_GAME_PORT=2593 -DEMBERHOLT_DEFAULT_API_PORT=2594 "$setting"; then
    fail "configure accepted $setting"
  elif ! grep -q "must be" "$scratch.log"; then
    cat "$scratch.log"
    fail "configure with $setting failed without naming the setting's rule"
  fi
}

rm -rf "$scratch"
expect_build "Emberholt" "Emberholt" "Copyright (C) Emberholt" "Emberholt launcher" \
  "Emberholt-Launcher"
# The first configure's names must not stay in the cache.
expect_build "Ash Vale" "Ash Vale" "Copyright (C) Ash Vale" "Ash Vale launcher" \
  "Ash-Vale-Launcher" "-DEMBERHOLT_SHARD_NAME=Ash Vale"
expect_build "Vale Games AB" "North (Test) 2" "Copyright (C) North (Test) 2" \
  "North (Test) 2 launcher" "North-Test-2-Launcher" \
  "-DEMBERHOLT_SHARD_NAME=North (Test) 2" "-DEMBERHOLT_COMPANY_NAME=Vale Games AB"
# A name set by itself stays through later configures; the others follow the shard name.
expect_build "Vale Games AB" "Emberholt" "Copyright (C) Emberholt" "Emberholt launcher" \
  "Emberholt-Launcher" "-DEMBERHOLT_SHARD_NAME=Emberholt"
expect_build "Vale Games AB" "Vale" "(C) 2026 Vale Games AB" "The Vale launcher" "ValeClient" \
  "-DEMBERHOLT_SHARD_NAME=/Vale/" "-DEMBERHOLT_PRODUCT_NAME=Vale" \
  "-DEMBERHOLT_LEGAL_COPYRIGHT=(C) 2026 Vale Games AB" \
  "-DEMBERHOLT_FILE_DESCRIPTION=The Vale launcher" "-DEMBERHOLT_USER_AGENT_PRODUCT=ValeClient" \
  -DEMBERHOLT_DEFAULT_GAME_PORT=1 -DEMBERHOLT_DEFAULT_API_PORT=65535
# Without a product of its own the User-Agent's word is made of the name's token characters.
expect_build "Vale Games AB" "Vale" "(C) 2026 Vale Games AB" "The Vale launcher" "Vale-Launcher" \
  "-DEMBERHOLT_USER_AGENT_PRODUCT="

for setting in -DEMBERHOLT_DEFAULT_GAME_PORT=0 -DEMBERHOLT_DEFAULT_API_PORT=65536 \
  -DEMBERHOLT_DEFAULT_API_PORT=-1 -DEMBERHOLT_DEFAULT_GAME_PORT=25x -DEMBERHOLT_DEFAULT_GAME_PORT= \
  -DEMBERHOLT_DEFAULT_API_PORT=02594 "-DEMBERHOLT_USER_AGENT_PRODUCT=Vale/2" \
  "-DEMBERHOLT_USER_AGENT_PRODUCT=Ash Vale" "-DEMBERHOLT_SHARD_NAME=Ash;Vale"; do
  expect_refused "$setting"
done

[ "$failures" -eq 0 ] || exit 1
echo "all reconfigured builds as expected"
