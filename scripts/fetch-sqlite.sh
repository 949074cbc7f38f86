#!/usr/bin/env bash
# Makes the SQLite amalgamation for the Windows build from Debian's own sqlite3 source package,
# once; later runs find sqlite3.c in the cache folder and return at once.
# The deb-src entry is derived from the machine's own Debian entry, so no mirror is named here.
set -euo pipefail
cache=${1:?usage: fetch-sqlite.sh CACHE_DIR}
[ -f "$cache/sqlite3.c" ] && [ -f "$cache/sqlite3.h" ] && exit 0

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

have_deb_src() {
  grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null
}

if ! have_deb_src; then
  src=/etc/apt/sources.list.d/debian.sources
  list=/etc/apt/sources.list
  if [ -f "$src" ]; then
    # Copy the first stanza that is a plain Debian entry, with its type turned into deb-src.
    awk 'BEGIN{RS=""; ORS="\n\n"} /(^|\n)Types:[^\n]*deb/ && !/security/ {
           gsub(/Types:[^\n]*/, "Types: deb-src"); print; exit }' "$src" \
      | as_root tee /etc/apt/sources.list.d/lark-deb-src.sources >/dev/null
  elif [ -f "$list" ]; then
    grep -E '^deb ' "$list" | grep -v security | head -n 1 | sed 's/^deb /deb-src /' \
      | as_root tee /etc/apt/sources.list.d/lark-deb-src.list >/dev/null
  fi
  have_deb_src || { echo "fetch-sqlite: no Debian apt entry to derive a deb-src entry from" >&2; exit 1; }
  as_root apt-get update -qq
fi

work=$(mktemp -d)
chmod 755 "$work"  # lets apt's own user write the download
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get source --download-only -qq sqlite3 >/dev/null)
orig=$(ls "$work"/sqlite3_*.orig.tar.* | head -n 1)
mkdir -p "$work/src"
tar -xf "$orig" -C "$work/src" --strip-components=1
mkdir -p "$work/bld"
(cd "$work/bld" && ../src/configure >/dev/null && make -s sqlite3.c >/dev/null)
mkdir -p "$cache"
cp "$work/bld/sqlite3.c" "$work/bld/sqlite3.h" "$cache/"
echo "fetch-sqlite: amalgamation cached in $cache"
