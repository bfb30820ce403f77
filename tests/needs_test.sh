#!/usr/bin/env bash
# tests/needs_test.sh BIN: BIN needs the C library and, for -o's metadata,
# libacl and libattr, nothing else. A guarded static or an allocating
# library type pulls in libstdc++ (and libm, libgcc_s), doubling the
# memory of every run; this fails where one has crept in.
set -euo pipefail
bin=$1
command -v readelf >/dev/null || { echo "readelf (binutils) is missing: skipped"; exit 77; }
needed=$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
[ -n "$needed" ] || { echo "readelf found no NEEDED entry in $bin" >&2; exit 1; }
bad=$(grep -Evx 'libc\.so\.6|libacl\.so\.1|libattr\.so\.1' <<<"$needed" || true)
if [ -n "$bad" ]; then
  echo "$bin needs more than the C library, libacl and libattr:" >&2
  echo "$bad" >&2
  echo "(nm -C $bin | grep -e __cxa -e GLIBCXX names what asked for it)" >&2
  exit 1
fi
echo "$bin needs: $(tr '\n' ' ' <<<"$needed")"
