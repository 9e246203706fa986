#!/usr/bin/env bash
# Formats the tree's tracked C and C++ sources by its .clang-format, with
# clang-format 14 (other versions lay the same options out differently).
#
#   tools/format.sh           rewrites every source that differs
#   tools/format.sh --check   only lists the sources that differ; exits 1
#                             when there is one
#
# CLANG_FORMAT names another binary of version 14. Nothing of the tree is
# left out: npapi/ is our own, written in the tree's style, and the files
# CMake makes (version.h from version.h.in) are not tracked sources.
set -euo pipefail
check=0
for arg in "$@"; do
  case "$arg" in
    --check) check=1 ;;
    *) echo "usage: $0 [--check]" >&2; exit 2 ;;
  esac
done
cd "$(dirname "$0")/.."

formatter=${CLANG_FORMAT:-}
if [ -z "$formatter" ]; then
  for candidate in clang-format-14 clang-format; do
    if command -v "$candidate" >/dev/null; then formatter=$candidate; break; fi
  done
fi
if [ -z "$formatter" ] || ! command -v "$formatter" >/dev/null; then
  echo "$0: no clang-format ${formatter:+($formatter) }(tools/install-deps.sh installs it)" >&2
  exit 2
fi
version=$("$formatter" --version | sed -n 's/.*version \([0-9][0-9]*\)\..*/\1/p')
if [ "$version" != 14 ]; then
  echo "$0: $formatter is version ${version:-unknown}; the tree's style is that of version 14" >&2
  exit 2
fi
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "$0: not a git checkout: the sources are the ones git tracks" >&2
  exit 2
fi

mapfile -t sources < <(git ls-files -- '*.c' '*.cpp' '*.h')
if [ "$check" = 0 ]; then
  printf '%s\0' "${sources[@]}" | xargs -0 -r -n 32 "$formatter" -i --style=file
  exit 0
fi
differing=0
for source in "${sources[@]}"; do
  if ! "$formatter" --style=file "$source" | cmp -s - "$source"; then
    echo "$source"
    differing=$((differing + 1))
  fi
done
if [ "$differing" -gt 0 ]; then
  echo "$differing of ${#sources[@]} sources differ from .clang-format (tools/format.sh formats them)" >&2
  exit 1
fi
