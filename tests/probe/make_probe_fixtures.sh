#!/usr/bin/env bash
# Makes the files the load probe's cases name: things that are not libraries, a damaged one, the
# stand-in library under a non-ASCII name and as libqv64.so on a search path, and a copy of the
# probe with no library beside it.
# Usage: make_probe_fixtures.sh DIR PROBE STAND_IN_LIBRARY
set -euo pipefail
dir=$1 probe=$2 library=$3

rm -rf "$dir"
mkdir -p "$dir"
cd "$dir"

echo "not a library" >not_a_library.so
printf '\177ELF\002\001' >too_short.so
mkdir a_directory.so
ln -s loop.so loop.so
# A 32-bit i386 ELF header (52 bytes): a library, but not for this machine.
{ printf '\177ELF\001\001\001'; head -c 9 /dev/zero; printf '\003\000\003\000\001\000\000\000'
  head -c 32 /dev/zero; } >elf32.so
# Starts as a sound library, ends before its segments.
head -c 512 "$library" >damaged.so

mkdir -p "bibliothèque" searchpath alone
cp "$library" "bibliothèque/$(basename "$library")"
cp "$library" searchpath/libqv64.so
cp "$probe" alone/
