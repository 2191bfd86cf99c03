#!/usr/bin/env bash
# The test command's own bookkeeping, on a small project of its own: a case that passes only on
# its second try counts as passed on a retry when its first failure was a time-out, and fails the
# run when it was another failure or when the same case needed a retry in the last run too; a
# build with a compiler warning or an error is the stage's problem, named. And the packages per
# purpose: the demo's list holds no cross package, a cross stage's does.
# Usage: run_tests_test.sh BUILD_DIR (not used)
set -uo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/run-tests-test-XXXXXX)
trap 'rm -rf "$work"' EXIT
exec 4>&1 # this test's own output, whatever the sourced script does with standard output
fail() { echo "FAIL: $*" >&4; exit 1; }

# The packages of each purpose.
demo=$(bash "$src/scripts/deps" --list demo) || fail "scripts/deps --list demo"
grep -qx python3-aiosmtpd <<<"$demo" || fail "the demo's list lacks its server: $demo"
if grep -E 'crossbuild|qemu|:' <<<"$demo"; then fail "a cross package in the demo's list"; fi
if bash "$src/scripts/deps" --list test | grep -E 'crossbuild|qemu|:'; then
  fail "a cross package in the test stages' list"
fi
bash "$src/scripts/deps" --list armhf | grep -qx 'libssl-dev:armhf' || fail "armhf's list"
# s390x's libraries come from a root of its own, not from multiarch.
s390x=$(bash "$src/scripts/deps" --list s390x) || fail "scripts/deps --list s390x"
grep -qx crossbuild-essential-s390x <<<"$s390x" || fail "s390x's list: $s390x"
if grep -F ':' <<<"$s390x"; then fail "a multiarch package in s390x's list"; fi
bash "$src/scripts/deps" --list nothing 2>/dev/null && fail "an unknown purpose is taken"

# A project whose cases fail on their first try in two ways, one that always fails, one skipped.
mkdir -p "$work/project"
cat >"$work/project/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(counts C)
enable_testing()
set(once ${CMAKE_BINARY_DIR}/once)
add_test(NAME Passes COMMAND true)
add_test(NAME SlowOnce COMMAND bash -c "[ -e ${once}.slow ] || { touch ${once}.slow; sleep 10; }")
set_tests_properties(SlowOnce PROPERTIES TIMEOUT 1)
add_test(NAME FailsOnce COMMAND bash -c "[ -e ${once}.fail ] || { touch ${once}.fail; exit 1; }")
add_test(NAME AlwaysFails COMMAND false)
add_test(NAME Skips COMMAND bash -c "exit 77")
set_tests_properties(Skips PROPERTIES SKIP_RETURN_CODE 77)
if(WARN)
  file(WRITE ${CMAKE_BINARY_DIR}/warns.c "int f(void) { int unused; return 0; }\n")
  add_library(warns OBJECT ${CMAKE_BINARY_DIR}/warns.c)
  target_compile_options(warns PRIVATE -Wall)
endif()
if(BREAK)
  file(WRITE ${CMAKE_BINARY_DIR}/breaks.c "int f(void) { return missing; }\n")
  add_library(breaks OBJECT ${CMAKE_BINARY_DIR}/breaks.c)
endif()
EOF
cmake -S "$work/project" -B "$work/build" -G Ninja >/dev/null || fail "the project's configure"

# shellcheck source=scripts/run-tests
source "$src/scripts/run-tests"
exec 3>"$work/lines" >>"$work/log" 2>&1
jobs=2

stage_run() {
  rm -f "$work/build/once".*
  begin_stage counts
  run_ctest "$work/build" 1
  end_stage
}
stage_run
first_run=$(cat "$work/lines")
grep -qx 'counts: 2 passed, 2 failed, 1 skipped, 1 passed on a retry (0:[0-9][0-9])' <<<"$first_run" ||
  fail "first run: $first_run"
grep -qF 'passed on a retry: SlowOnce (first: Timeout)' <<<"$first_run" || fail "first run: $first_run"
grep -qF 'failed: FailsOnce (passed on a retry, but its first failure was no time-out: Failed)' \
  <<<"$first_run" || fail "first run: $first_run"
grep -qF 'failed: AlwaysFails (Failed)' <<<"$first_run" || fail "first run: $first_run"

: >"$work/lines"
stage_run
second_run=$(cat "$work/lines")
grep -qx 'counts: 1 passed, 3 failed, 1 skipped (0:[0-9][0-9])' <<<"$second_run" ||
  fail "second run: $second_run"
grep -qF 'failed: SlowOnce (passed on a retry, as in the last run)' <<<"$second_run" ||
  fail "second run: $second_run"
[ "$tests_passed $tests_failed $tests_skipped $tests_retried" = "3 5 2 1" ] ||
  fail "the summary's counts: $tests_passed $tests_failed $tests_skipped $tests_retried"

# A warning, then an error, in a stage's build.
if command -v cc >/dev/null; then
  : >"$work/lines"
  begin_stage warns
  cmake -S "$work/project" -B "$work/build" -DWARN=ON >/dev/null
  build "$work/build" || fail "a warning failed the build"
  end_stage
  grep -qE '^warns: +1 compiler warnings' "$work/lines" || fail "the warning: $(cat "$work/lines")"
  grep -qF 'warns.c' "$work/lines" || fail "the warning's line: $(cat "$work/lines")"
  begin_stage breaks
  cmake -S "$work/project" -B "$work/build" -DWARN=OFF -DBREAK=ON >/dev/null
  build "$work/build" && fail "a broken build passed"
  end_stage
  grep -qE "^breaks: +the build of $work/build failed" "$work/lines" ||
    fail "the failed build: $(cat "$work/lines")"
fi
echo "run-tests: retries counted by their rule, warnings and failed builds named" >&4
