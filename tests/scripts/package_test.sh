#!/usr/bin/env bash
# Packs the build's .deb into a scratch folder and checks what Debian's tools check: the man
# page and changelog compressed, the bash, zsh and fish completions, a copyright file,
# maintainer, description and Suggests, and no lintian error (lintian is run when it is
# installed; scripts/setup.sh installs it).
# usage: package_test.sh <build dir>
set -euo pipefail
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cpack --config "$1/CPackConfig.cmake" -G DEB -B "$out" >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log"; exit 1; }
deb=$(ls "$out"/*.deb)
failed=0
expect() { grep -qx -- "$2" <<<"$3" || { echo "FAILED: $1: no '$2' in:"; echo "$3"; failed=1; }; }
files=$(dpkg-deb -c "$deb" | awk '{print $6}')
expect contents ./usr/share/man/man1/lark.1.gz "$files"
expect contents ./usr/share/doc/lark/copyright "$files"
expect contents ./usr/share/doc/lark/changelog.gz "$files"
expect contents ./usr/share/bash-completion/completions/lark "$files"
expect contents ./usr/share/zsh/vendor-completions/_lark "$files"
expect contents ./usr/share/fish/vendor_completions.d/lark.fish "$files"
# lark relay runs lark-relay from beside lark, in a build that has the relay.
if [ -x "$1/bin/lark-relay" ]; then
  expect contents ./usr/bin/lark-relay "$files"
  expect contents ./usr/share/man/man1/lark-relay.1.gz "$files"
fi
fields=$(dpkg-deb -f "$deb" Maintainer Suggests)
expect fields "Suggests: bash-completion" "$fields"
grep -q '^Maintainer: .*<.*@.*>' <<<"$fields" || { echo "FAILED: no maintainer address"; failed=1; }
[ "$(dpkg-deb -f "$deb" Description | wc -l)" -gt 1 ] || { echo "FAILED: no extended description"; failed=1; }
if command -v lintian >/dev/null; then
  lint=$(lintian "$deb" 2>&1 | grep -v 'running with root privileges' || true)
  if grep -q '^E:' <<<"$lint"; then echo "FAILED: lintian errors:"; echo "$lint"; failed=1; fi
  [ -z "$lint" ] || echo "$lint"
else
  echo "lintian not installed: its check is skipped"
fi
[ "$failed" -eq 0 ] && echo "package: ok"
exit "$failed"
