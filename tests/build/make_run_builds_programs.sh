#!/bin/sh
# `make run` builds CMake's `programs` target and nothing else, and building that target from
# nothing compiles no test, benchmark or fuzz source: the console does not wait for the suites.
# Usage: make_run_builds_programs.sh SOURCE_DIR BUILD_DIR (a Ninja build directory).
set -eu
src=$1
build=$2

# What `make run` would do, printed without doing it (the parent make's flags stay out of it).
recipe=$(env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -n -s -C "$src" run BUILD="$build") || {
  echo "make -n run failed"
  exit 1
}
builds=$(printf '%s\n' "$recipe" | grep 'cmake --build' || true)
if [ -z "$builds" ]; then
  echo "make run builds nothing:"
  printf '%s\n' "$recipe"
  exit 1
fi
if printf '%s\n' "$builds" | grep -v -- '--target programs$' >/dev/null; then
  echo "make run builds more than the programs target:"
  printf '%s\n' "$builds"
  exit 1
fi

# Every command that building `programs` from nothing would run.
commands=$(ninja -C "$build" -t commands programs) || {
  echo "the build has no programs target"
  exit 1
}
for wanted in host/server/main.cpp core/res_moravi_phone.cpp tests/support/phone_cli_main.cpp; do
  if ! printf '%s\n' "$commands" | grep -F -- "$src/$wanted" >/dev/null; then
    echo "the programs target does not build $wanted"
    exit 1
  fi
done
unwanted=$(printf '%s\n' "$commands" |
  grep -E -- "$src/(tests/(unit|integration|e2e|discovery)|bench|fuzz)/|gtest|benchmark" || true)
if [ -n "$unwanted" ]; then
  echo "the programs target builds tests or benchmarks:"
  printf '%s\n' "$unwanted" | head -20
  exit 1
fi
echo "make run builds the programs target: the program, the module and phone-cli"
