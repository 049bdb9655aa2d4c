#!/usr/bin/env bash
# Static analysis of the product code: clang-tidy and cppcheck must stay clean.
# Usage: lint.sh BUILD_DIR (a configured tree with compile_commands.json)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?build dir}
sources=$(git ls-files 'common/*.cpp' 'ups/*.cpp' 'fan/*.cpp' 2>/dev/null || ls common/*.cpp ups/*.cpp fan/*.cpp)
[ -n "$sources" ] || { echo "no product sources"; exit 0; }
echo "== clang-tidy"
# shellcheck disable=SC2086
clang-tidy --quiet -p "$build" $sources
echo "== cppcheck"
# shellcheck disable=SC2086
cppcheck --quiet --error-exitcode=1 --enable=warning,style,performance,portability \
    --inline-suppr --std=c++20 --language=c++ -I . \
    --suppress=missingIncludeSystem --suppress=unusedFunction \
    $sources
echo "lint clean"
