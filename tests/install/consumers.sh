#!/usr/bin/env bash
# consumers.sh BUILD SOURCE: installs the build into temporary prefixes and
# checks what a host finds there: the layout, the SONAME, DESTDIR, a
# consumer built with pkg-config and one built with find_package, and the
# installed tool loading the installed library.
set -euo pipefail
build=$1
src=$2
tmp=$(mktemp -d /tmp/qnftpc-consumers.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
lib=liblumetra-quenlo-ftp-file-client.so

cmake --install "$build" --prefix "$tmp/p" >"$tmp/install.log" ||
  { cat "$tmp/install.log"; fail "cmake --install"; }
libdir=$(cd "$tmp/p" && dirname "$(find . -name "$lib" -print -quit)")
libdir=${libdir#./}
[ -n "$libdir" ] && [ "$libdir" != . ] || fail "$lib not installed"

# ---- layout ----
for f in include/qnftpc/qnftpc.h include/qnftpc/qnrch.h \
         include/qnftpc/lumetra-io.h "$libdir/$lib" bin/qnftpc \
         "$libdir/pkgconfig/qnftpc.pc" "$libdir/cmake/qnftpc/qnftpcConfig.cmake" \
         "$libdir/cmake/qnftpc/qnftpcConfigVersion.cmake"; do
  [ -f "$tmp/p/$f" ] || fail "missing $f"
done
# What the build generates is installed too.
[ ! -f "$build/qnftpc.1" ] || [ -f "$tmp/p/share/man/man1/qnftpc.1" ] ||
  fail "the man page is not installed"
[ ! -f "$build/qnftpc.bash" ] ||
  [ -f "$tmp/p/share/bash-completion/completions/qnftpc" ] ||
  fail "the bash completion is not installed"
[ ! -f "$build/libqnftpc-tls.so" ] ||
  { [ -f "$tmp/p/$libdir/libqnftpc-tls.so" ] && [ -f "$tmp/p/include/qnftpc/qnftpc_tls.h" ] &&
    [ -f "$tmp/p/$libdir/pkgconfig/qnftpc-tls.pc" ]; } ||
  fail "the TLS companion is not installed"
# One file name only: no versioned names, no static archive.
extra=$(cd "$tmp/p/$libdir" && ls | grep -v -x -e "$lib" -e libqnftpc-tls.so \
  -e pkgconfig -e cmake || true)
[ -z "$extra" ] || fail "unexpected files in $libdir: $extra"
soname=$(readelf -d "$tmp/p/$libdir/$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "$lib" ] || fail "SONAME is '$soname'"
rpath=$(readelf -d "$tmp/p/bin/qnftpc" | sed -n 's/.*(RPATH).*\[\(.*\)\]/\1/p')
[ "$rpath" = "\$ORIGIN/../$libdir" ] || fail "the tool's RPATH is '$rpath'"

# ---- DESTDIR: files land under it, paths inside name the real prefix ----
DESTDIR="$tmp/stage" cmake --install "$build" --prefix /opt/qnftpc >/dev/null
[ -f "$tmp/stage/opt/qnftpc/$libdir/$lib" ] || fail "DESTDIR not honoured"
grep -qx 'prefix=/opt/qnftpc' "$tmp/stage/opt/qnftpc/$libdir/pkgconfig/qnftpc.pc" ||
  fail "the pkg-config prefix under DESTDIR is not /opt/qnftpc"

# ---- pkg-config consumer ----
export PKG_CONFIG_PATH="$tmp/p/$libdir/pkgconfig"
grep -qx "prefix=$tmp/p" "$PKG_CONFIG_PATH/qnftpc.pc" ||
  fail "the pkg-config prefix is not the install prefix"
flags=$(pkg-config --cflags --libs qnftpc)
pc_libdir=$(pkg-config --variable=libdir qnftpc)
# shellcheck disable=SC2086
cc -std=c11 -Wall -Werror -o "$tmp/pc_consumer" "$src/tests/install/consumer.c" \
  $flags -Wl,-rpath,"$pc_libdir" -ldl || fail "pkg-config consumer does not build"
out=$("$tmp/pc_consumer") || fail "pkg-config consumer: $out"
[ "$out" = "FTP 35 1.0.0" ] || fail "pkg-config consumer said '$out'"
ldd "$tmp/pc_consumer" | grep -q "$tmp/p/$libdir/$lib" ||
  fail "pkg-config consumer did not load the installed library"

# The TLS companion's file names the core as a requirement.
if [ -f "$build/libqnftpc-tls.so" ]; then
  flags=$(pkg-config --cflags --libs qnftpc-tls)
  case " $flags " in *" -lqnftpc-tls "*"-llumetra-quenlo-ftp-file-client "*) ;;
    *) fail "pkg-config qnftpc-tls gave '$flags'" ;; esac
  # shellcheck disable=SC2086
  cc -std=c11 -Wall -Werror -o "$tmp/pc_tls_consumer" \
    "$src/tests/install/tls_consumer.c" $flags -Wl,-rpath,"$pc_libdir" ||
    fail "pkg-config TLS consumer does not build"
  out=$("$tmp/pc_tls_consumer") || fail "pkg-config TLS consumer: $out"
  [ "$out" = "TLS transport ok" ] || fail "pkg-config TLS consumer said '$out'"
  ldd "$tmp/pc_tls_consumer" | grep -q "$tmp/p/$libdir/libqnftpc-tls.so" ||
    fail "pkg-config TLS consumer did not load the installed companion"
fi

# ---- CMake consumer ----
expect_tls=OFF
[ ! -f "$build/libqnftpc-tls.so" ] || expect_tls=ON
cmake -S "$src/tests/install" -B "$tmp/cm" -G Ninja -DCMAKE_PREFIX_PATH="$tmp/p" \
  -DQNFTPC_EXPECT_TLS=$expect_tls \
  >"$tmp/cm.log" 2>&1 || { cat "$tmp/cm.log"; fail "find_package(qnftpc)"; }
cmake --build "$tmp/cm" >"$tmp/cmb.log" 2>&1 ||
  { cat "$tmp/cmb.log"; fail "CMake consumer does not build"; }
out=$("$tmp/cm/consumer") || fail "CMake consumer: $out"
[ "$out" = "FTP 35 1.0.0" ] || fail "CMake consumer said '$out'"
"$tmp/cm/headers_only" || fail "headers-only consumer"
! readelf -d "$tmp/cm/headers_only" | grep -q "$lib" ||
  fail "qnftpc::headers linked the library"

# ---- the installed tool, moved elsewhere, loads the installed library ----
mv "$tmp/p" "$tmp/moved"
loaded=$(LD_DEBUG=libs "$tmp/moved/bin/qnftpc" version 2>&1 >/dev/null |
  sed -n "s/.*calling init: \(.*$lib\)$/\1/p" | head -1)
[ "$loaded" = "$tmp/moved/bin/../$libdir/$lib" ] || fail "the tool loaded '$loaded'"
"$tmp/moved/bin/qnftpc" demo >"$tmp/demo.log" 2>&1 ||
  { cat "$tmp/demo.log"; fail "installed qnftpc demo"; }
# An explicit library still wins.
if "$tmp/moved/bin/qnftpc" --lib /nonexistent/lib.so version >/dev/null 2>&1; then
  fail "--lib is not used"
fi
QNFTPC_LIB="$build/$lib" "$tmp/moved/bin/qnftpc" version | grep -q "\"library\":\"$build/$lib\"" ||
  fail "QNFTPC_LIB is not used"
echo "install and consumers: ok"
