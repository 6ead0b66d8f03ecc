#!/usr/bin/env bash
# Makes a Debian 12 machine ready to build and test qnftpc. Idempotent: when
# everything is already installed it only checks and returns.
#   scripts/setup.sh          build tools, GoogleTest, Google Benchmark, yyjson
#   scripts/setup.sh servers  also vsftpd, proftpd, pure-ftpd and pyftpdlib
#                             for the real-server tests (proftpd and
#                             pure-ftpd are unpacked into .deps/, see below)
#   scripts/setup.sh fuzz     also clang and its libFuzzer runtime (make fuzz)
#   scripts/setup.sh arm64    also the aarch64 cross compiler, qemu-user and
#                             arm64 yyjson and GoogleTest through multiarch
#                             (make test-arm64)
#   scripts/setup.sh package  also what make package and the package and
#                             player tests use (dpkg-dev, FFmpeg, libmpv)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
want_servers=0
want_fuzz=0
want_arm64=0
want_package=0
[ "${1:-}" = servers ] && want_servers=1
[ "${1:-}" = fuzz ] && want_fuzz=1
[ "${1:-}" = arm64 ] && want_arm64=1
[ "${1:-}" = package ] && want_package=1

sudo_cmd=()
if [ "$(id -u)" != 0 ]; then sudo_cmd=(sudo); fi

updated=0
apt_update() {
  if [ $updated = 0 ]; then
    "${sudo_cmd[@]}" apt-get update -qq
    updated=1
  fi
}

missing=()
need_pkg() {
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$p")
  done
}

need_pkg g++ cmake ninja-build pkg-config make python3 libgtest-dev man-db \
  libgmock-dev libbenchmark-dev libcurl4-openssl-dev ca-certificates \
  libssl-dev openssl android-libboringssl-dev clang-14
if [ ${#missing[@]} -gt 0 ]; then
  apt_update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi

# yyjson 0.10 is only in Debian 13. Take that one package from trixie with a
# pin so low that nothing else ever moves to trixie.
yy_ver=$(dpkg-query -W -f='${Version}' libyyjson-dev 2>/dev/null || true)
case "$yy_ver" in
  0.10.*) ;;
  *)
    if [ ! -e /etc/apt/sources.list.d/qnftpc-trixie.sources ]; then
      "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/qnftpc-trixie.sources >/dev/null <<'SRC'
Types: deb
URIs: http://deb.debian.org/debian
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
      "${sudo_cmd[@]}" tee /etc/apt/preferences.d/qnftpc-trixie >/dev/null <<'PIN'
Package: *
Pin: release n=trixie
Pin-Priority: 100
PIN
      updated=0
    fi
    apt_update
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq -t trixie libyyjson-dev
    ;;
esac

# ---- clang and libFuzzer, for make fuzz only ----
if [ $want_fuzz = 1 ]; then
  missing=()
  need_pkg clang libclang-rt-14-dev
  if [ ${#missing[@]} -gt 0 ]; then
    apt_update
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
  fi
fi

# ---- packaging and the player examples (make package, make test) ----
if [ $want_package = 1 ]; then
  missing=()
  need_pkg dpkg-dev file ffmpeg libavformat-dev libavcodec-dev \
    libavutil-dev libmpv-dev
  if [ ${#missing[@]} -gt 0 ]; then
    apt_update
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
  fi
  exit 0
fi

# ---- aarch64 cross build, run under qemu-user (make test-arm64) ----
# The arm64 libraries come through multiarch: yyjson from trixie like the
# native one (same pin), GoogleTest from bookworm.
if [ $want_arm64 = 1 ]; then
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    "${sudo_cmd[@]}" dpkg --add-architecture arm64
    updated=0
  fi
  missing=()
  need_pkg crossbuild-essential-arm64 qemu-user libc6:arm64 libstdc++6:arm64 \
    libgtest-dev:arm64 libgmock-dev:arm64 libssl-dev:arm64
  if [ ${#missing[@]} -gt 0 ]; then
    apt_update
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
  fi
  case "$(dpkg-query -W -f='${Version}' libyyjson-dev:arm64 2>/dev/null || true)" in
    0.10.*) ;;
    *)
      apt_update
      DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq \
        -t trixie libyyjson-dev:arm64
      ;;
  esac
  exit 0
fi

[ $want_servers = 1 ] || exit 0

# ---- real FTP servers ----
# vsftpd, proftpd and pure-ftpd each Provide and Conflict with ftp-server, so
# only vsftpd is installed; the other two are unpacked from their .deb files
# into .deps/servers without running any maintainer script. pyftpdlib (with
# pyOpenSSL for its TLS handler) is a plain Python library.
missing=()
need_pkg vsftpd openssl iproute2 procps libhiredis0.14 libmemcached11 \
  libmemcachedutil2 libpcre2-posix3 libsodium23 python3-pyftpdlib \
  python3-openssl libpam-pwdfile
if [ ${#missing[@]} -gt 0 ]; then
  # No init system here, but make sure no package start brings up a daemon
  # on port 21 on a machine that has one.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee /usr/sbin/policy-rc.d >/dev/null
    "${sudo_cmd[@]}" chmod 755 /usr/sbin/policy-rc.d
  fi
  apt_update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi

# vsftpd authenticates only through PAM. The tests' vsftpd logins are
# virtual users of this service of their own: pam_pwdfile reads the users
# file in the working folder of the server that asks, which the tests start
# in its own temporary folder; only a root caller gets that far. No system
# account is involved (the logins are served as the system user ftp).
pam_service=/etc/pam.d/qnftpc-real-vsftpd
pam_text='# qnftpc real-server tests (scripts/setup.sh servers): vsftpd virtual
# users from the file vsftpd.users in the working folder of the server.
auth     requisite pam_rootok.so
auth     required  pam_pwdfile.so pwdfile=vsftpd.users nodelay
account  required  pam_permit.so
session  required  pam_permit.so
password required  pam_deny.so'
if [ "$(cat "$pam_service" 2>/dev/null)" != "$pam_text" ]; then
  printf '%s\n' "$pam_text" | "${sudo_cmd[@]}" tee "$pam_service" >/dev/null
  "${sudo_cmd[@]}" chmod 644 "$pam_service"
fi

dest="$here/.deps/servers"
if [ ! -x "$dest/usr/sbin/proftpd" ] || [ ! -x "$dest/usr/sbin/pure-ftpd" ] ||
   [ ! -e "$dest/usr/lib/proftpd/mod_tls.so" ]; then
  apt_update
  tmp=$(mktemp -d)
  chmod 755 "$tmp"
  (cd "$tmp" && apt-get download -qq proftpd-core proftpd-mod-crypto pure-ftpd 2>&1 |
     grep -v 'unsandboxed' || true)
  mkdir -p "$dest"
  for f in "$tmp"/*.deb; do dpkg-deb -x "$f" "$dest"; done
  rm -rf "$tmp"
fi
for b in "$dest/usr/sbin/proftpd" "$dest/usr/sbin/pure-ftpd" "$dest/usr/bin/pure-pw" /usr/sbin/vsftpd; do
  [ -x "$b" ] || { echo "setup: $b is missing" >&2; exit 1; }
done
