#!/usr/bin/env bash
# Checks that the TLS companion library exports exactly its own functions
# and links no part of the core library.
set -euo pipefail
lib=$1
want="qnftpc_tls_free
qnftpc_tls_last_failure
qnftpc_tls_new
qnftpc_tls_probe
qnftpc_tls_version"
have=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
if [ "$want" != "$have" ]; then
  echo "exported symbols differ from the intended set:" >&2
  diff <(echo "$want") <(echo "$have") >&2 || true
  exit 1
fi
if readelf -d "$lib" | grep -q 'lumetra-quenlo-ftp-file-client'; then
  echo "$lib depends on the core library" >&2
  exit 1
fi
echo "$(echo "$have" | wc -l) exports, as intended"
