#!/bin/sh
# Checks what a shared library exports against its list in abi/: every symbol applications may
# link to, by its demangled name. A symbol gone from the library breaks the applications built
# against it; one that appears unlisted is an addition to the interface nobody chose. Either
# fails, with the difference. Instantiations of the standard library's and Qt's templates are
# left out: the compiler makes them as it needs them, and no application names them.
#   abi_symbols.sh LIBRARY LIST        check
#   abi_symbols.sh LIBRARY LIST --write  list what the library exports now (a deliberate change)
set -eu
[ $# -ge 2 ] || { echo "usage: $0 LIBRARY LIST [--write]" >&2; exit 2; }
library=$1
list=$2
command -v nm >/dev/null 2>&1 || { echo "nm is not installed; skipped"; exit 77; }

exported() {
  nm -DC --defined-only "$library" | sed -E 's/^[0-9a-f]+ . //' |
    grep -v -E '^(_end|_edata|__bss_start|_init|_fini)$' |
    grep -v -E '^((guard variable for |typeinfo for |typeinfo name for |vtable for )?(void )?std::|std::)' |
    grep -v -E '^((guard variable for |typeinfo for |typeinfo name for )?Q(MetaType|MetaSequence|MetaAssociation|tPrivate)::)' |
    LC_ALL=C sort -u
}

if [ "${3:-}" = "--write" ]; then
  exported >"$list"
  echo "$(wc -l <"$list") symbols written to $list"
  exit 0
fi
[ -r "$list" ] || { echo "no list $list" >&2; exit 1; }
now=$(mktemp)
trap 'rm -f "$now"' EXIT
exported >"$now"
gone=$(LC_ALL=C comm -23 "$list" "$now")
added=$(LC_ALL=C comm -13 "$list" "$now")
status=0
if [ -n "$gone" ]; then
  echo "$(basename "$library") no longer exports (applications built against it break):"
  echo "$gone" | sed 's/^/  - /'
  status=1
fi
if [ -n "$added" ]; then
  echo "$(basename "$library") exports what $list does not list (add it there when meant):"
  echo "$added" | sed 's/^/  + /'
  status=1
fi
[ "$status" -ne 0 ] || echo "$(basename "$library"): the $(wc -l <"$now") symbols listed, no more"
exit "$status"
