#!/usr/bin/env bash
# package.sh BUILD: builds the Debian package from the build with CPack and
# checks it without installing it: its file list, its Depends (they must
# resolve with this machine's apt sources), and its tool unpacked into a
# temporary folder running "qnftpc version" and "qnftpc demo" against the
# packaged library.
set -euo pipefail
build=$1
tmp=$(mktemp -d /tmp/qnftpc-package.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
lib=liblumetra-quenlo-ftp-file-client.so

cpack --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log"; fail "cpack"; }
arch=$(dpkg --print-architecture)
deb=$(ls "$tmp"/out/qnftpc_*_"$arch".deb)
[ "$(echo "$deb" | wc -l)" = 1 ] || fail "expected one qnftpc_*_$arch.deb: $deb"

# ---- files: exactly these ----
want=(
  ./usr/bin/qnftpc
  ./usr/include/qnftpc/lumetra-io.h
  ./usr/include/qnftpc/qnftpc.h
  ./usr/include/qnftpc/qnrch.h
  ./usr/lib/cmake/qnftpc/qnftpcConfig.cmake
  ./usr/lib/cmake/qnftpc/qnftpcConfigVersion.cmake
  "./usr/lib/$lib"
  ./usr/lib/pkgconfig/qnftpc.pc
)
# The files other parts of the build generate, when the build has them.
[ ! -f "$build/qnftpc.1" ] || want+=(./usr/share/man/man1/qnftpc.1)
[ ! -f "$build/qnftpc.bash" ] || want+=(./usr/share/bash-completion/completions/qnftpc)
if [ -f "$build/libqnftpc-tls.so" ]; then
  want+=(./usr/include/qnftpc/qnftpc_tls.h ./usr/lib/libqnftpc-tls.so
         ./usr/lib/pkgconfig/qnftpc-tls.pc)
fi
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort >"$tmp/have"
printf '%s\n' "${want[@]}" | sort >"$tmp/want"
diff -u "$tmp/want" "$tmp/have" || fail "the package's files differ (- wanted, + packaged)"

# ---- control fields ----
[ "$(dpkg-deb -f "$deb" Package)" = qnftpc ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "architecture"
depends=$(dpkg-deb -f "$deb" Depends)
for d in 'libyyjson0 (>= 0.10.0)' libstdc++6 libc6 libgcc-s1; do
  case ", $depends," in *", $d"[\ ,]*) ;; *) fail "Depends lacks $d: $depends" ;; esac
done
if [ -f "$build/libqnftpc-tls.so" ]; then
  case "$depends" in *libssl3*) ;; *) fail "Depends lacks libssl3: $depends" ;; esac
fi
# Depends resolve from this machine's sources (yyjson through the trixie
# pin); nothing is installed.
flock /tmp/qnftpc-apt.lock apt-get install --simulate -q "$deb" >"$tmp/sim.log" 2>&1 ||
  { cat "$tmp/sim.log"; fail "apt-get cannot install the package"; }
grep -q -e '^Inst qnftpc ' -e 'qnftpc is already the newest version' "$tmp/sim.log" ||
  { cat "$tmp/sim.log"; fail "apt-get would not install qnftpc"; }

# ---- the packaged tool, unpacked, runs on the packaged library ----
dpkg-deb -x "$deb" "$tmp/root"
tool="$tmp/root/usr/bin/qnftpc"
loaded=$(LD_DEBUG=libs "$tool" version 2>&1 >/dev/null |
  sed -n "s/.*calling init: \(.*$lib\)$/\1/p" | head -1)
[ "$loaded" = "$tmp/root/usr/bin/../lib/$lib" ] || fail "the tool loaded '$loaded'"
"$tool" version | grep -q '"version":"1.0.0"' || fail "qnftpc version"
"$tool" demo >"$tmp/demo.log" 2>&1 || { cat "$tmp/demo.log"; fail "qnftpc demo"; }
if [ -f "$tmp/root/usr/share/man/man1/qnftpc.1" ] && command -v man >/dev/null; then
  MANWIDTH=80 man -P cat -l "$tmp/root/usr/share/man/man1/qnftpc.1" 2>/dev/null |
    grep -q qnftpc || fail "the man page does not render"
fi
echo "package $(basename "$deb"): ok"
