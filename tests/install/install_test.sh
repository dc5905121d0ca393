#!/usr/bin/env bash
# Installs the build into a temporary prefix and uses it as a user would, seeing nothing of the
# build or source tree: the library's SONAME, links and exported symbols, the header alone as C99
# and C++17, and the examples built twice from copies of their sources (pkg-config, and a CMake
# project with find_package) and run against the installed library.
#   install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
failures=0
passes=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { passes=$((passes + 1)); }
check() { if "$@"; then pass; else fail "$*"; fi; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log"
libdir=$(dirname "$(find "$prefix" -name 'libqv64.so.0' | head -1)")
if [ ! -e "$libdir/libqv64.so.0" ]; then
  echo "FAIL: nothing installed"; cat "$work/install.log"; exit 1
fi

# Exactly these files, and links the ordinary way: libqv64.so -> libqv64.so.0 -> libqv64.so.0.1.0.
rel=${libdir#"$prefix"/}
(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort) >"$work/files"
sort >"$work/expected_files" <<LIST
bin/quilvane_windows_probe
include/quilvane.h
$rel/cmake/Quilvane/QuilvaneConfig.cmake
$rel/cmake/Quilvane/QuilvaneConfigVersion.cmake
$rel/cmake/Quilvane/QuilvaneTargets.cmake
$rel/cmake/Quilvane/QuilvaneTargets-$(grep -o 'CMAKE_BUILD_TYPE:STRING=.*' "$build/CMakeCache.txt" |
  cut -d= -f2 | tr 'A-Z' 'a-z').cmake
$rel/libqv64.so
$rel/libqv64.so.0
$rel/libqv64.so.0.1.0
$rel/pkgconfig/qv64.pc
LIST
check diff "$work/expected_files" "$work/files"
check test "$(readlink "$libdir/libqv64.so")" = libqv64.so.0
check test "$(readlink "$libdir/libqv64.so.0")" = libqv64.so.0.1.0
check test -f "$libdir/libqv64.so.0.1.0" -a ! -L "$libdir/libqv64.so.0.1.0"

soname=$(readelf -d "$libdir/libqv64.so.0.1.0" | sed -n 's/.*(SONAME).*\[\(.*\)\].*/\1/p')
check test "$soname" = libqv64.so.0

# The exports are the functions the installed header declares, every one under QV64_0, and
# nothing else (the version node itself shows as an absolute symbol).
sed -n 's/^int \(quil[A-Za-z]*\)(.*/\1/p' "$prefix/include/quilvane.h" | sort >"$work/declared"
nm -D --defined-only "$libdir/libqv64.so.0" | awk '$2 != "A" { print $3 }' | sort >"$work/exported"
check test "$(wc -l <"$work/declared")" -eq 58
check test "$(grep -cv '@@QV64_0$' "$work/exported")" -eq 0
sed 's/@@QV64_0$//' "$work/exported" | diff "$work/declared" - >"$work/export_diff" ||
  fail "exports differ from the header: $(tr '\n' ' ' <"$work/export_diff")"
[ -s "$work/export_diff" ] || pass

# Sees only the prefix: no CPATH, LIBRARY_PATH, CMAKE_PREFIX_PATH or the like from outside.
clean() { env -i PATH="$PATH" HOME="$work" PKG_CONFIG_PATH="$libdir/pkgconfig" "$@"; }

printf '#include <quilvane.h>\nint main(void) { return QUIL_ERROR_PARAM1 + 1; }\n' >"$work/alone.c"
cp "$work/alone.c" "$work/alone.cpp"
check clean sh -c 'cc -std=c99 -pedantic -Wall -Wextra -Werror $(pkg-config --cflags qv64) \
                     -c "$0" -o "$0.o"' "$work/alone.c"
check clean sh -c 'c++ -std=c++17 -pedantic -Wall -Wextra -Werror $(pkg-config --cflags qv64) \
                     -c "$0" -o "$0.o"' "$work/alone.cpp"

mkdir -p "$work/src"
cp "$source"/examples/*.c "$work/src/"
# The README's example is built too, so that what users copy from it works.
sed -n '/^## Using the library/,/^## /p' "$source/README.md" | sed -n '/^```c$/,/^```$/p' |
  sed '1d;$d' >"$work/src/readme_example.c"
check test -s "$work/src/readme_example.c"
examples=$(cd "$work/src" && ls ./*.c | sed 's|^\./||; s|\.c$||' | tr '\n' ' ')

# pkg-config: the command line the README gives.
mkdir -p "$work/pc"
for name in $examples; do
  check clean sh -c 'cc -std=c99 -Wall -Wextra -Werror "$0" -o "$1" $(pkg-config --cflags --libs qv64)' \
    "$work/src/$name.c" "$work/pc/$name"
done

# CMake: a five-line project for each program.
mkdir -p "$work/cm"
for name in $examples; do
  mkdir -p "$work/cmake_src/$name"
  cp "$work/src/$name.c" "$work/cmake_src/$name/"
  cat >"$work/cmake_src/$name/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project($name C)
find_package(Quilvane 0.1 REQUIRED)
add_executable($name $name.c)
target_link_libraries($name PRIVATE Quilvane::qv64)
CMAKE
  if clean cmake -S "$work/cmake_src/$name" -B "$work/cmake_build/$name" -G Ninja \
       -DCMAKE_PREFIX_PATH="$prefix" >>"$work/cmake.log" 2>&1 &&
     clean cmake --build "$work/cmake_build/$name" >>"$work/cmake.log" 2>&1; then
    cp "$work/cmake_build/$name/$name" "$work/cm/"
    pass
  else
    fail "CMake build of $name"; cat "$work/cmake.log"
  fi
done

# Both sets load the installed library, not the build tree's.
for dir in pc cm; do
  for name in $examples; do
    resolved=$(clean env LD_LIBRARY_PATH="$libdir" ldd "$work/$dir/$name" | awk '/libqv64/ { print $3 }')
    check test "$resolved" = "$libdir/libqv64.so.0"
  done
  if clean env LD_LIBRARY_PATH="$libdir" bash "$source/tests/install/check_examples.sh" "$work/$dir"; then
    pass
  else
    fail "examples built with $dir"
  fi
done

# The README's program prints SHA-256 of "abc".
abc=$(printf abc | sha256sum | cut -d' ' -f1)
for dir in pc cm; do
  check test "$(clean env LD_LIBRARY_PATH="$libdir" "$work/$dir/readme_example")" = "$abc"
done

# The installed probe starts the installed library.
check clean env LD_LIBRARY_PATH="$libdir" "$prefix/bin/quilvane_windows_probe"

echo "install: $passes passed, $failures failed"
[ "$failures" -eq 0 ]
