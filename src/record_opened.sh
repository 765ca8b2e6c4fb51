#!/bin/sh
# The compiler launcher of liboxa's components (src/CMakeLists.txt):
#   sh record_opened.sh [<launcher>...] <compiler> <arguments>...
# Runs the compile it is given, then keeps what the preprocessor opened for check_includes.cmake:
# the compiler's dependency file (the one -MF names; Ninja reads and deletes it, so it is copied)
# as <object>.opened, after a first line naming the folder the compile ran in (the paths in it may
# be relative to that folder). A compile without -MF is given one, <object>.d. A compile that
# fails leaves no record, nor does one given no -o.
object= depfile= previous=
for arg; do
  case $previous in
    -o) object=$arg ;;
    -MF) depfile=$arg ;;
  esac
  previous=$arg
done
if [ -z "$object" ]; then
  exec "$@"
fi
rm -f "$object.opened"
if [ -z "$depfile" ]; then
  depfile=$object.d
  set -- "$@" -MD -MF "$depfile"
fi
"$@" || exit
{ pwd && cat "$depfile"; } > "$object.opened.part" && mv -f "$object.opened.part" "$object.opened"
