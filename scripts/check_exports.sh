#!/usr/bin/env bash
# Checks that the shared library exports exactly the intended functions
# and links no TLS library.
set -euo pipefail
lib=$1
expected="qnrch_get
qnftpc_version qnftpc_runtime_type qnftpc_caps qnftpc_result_json qnftpc_last_error
qnftpc_validate qnftpc_list_json qnftpc_stream_url qnftpc_download
qnftpc_set_transport qnftpc_use_sockets qnftpc_set_limits
qnftpc_connect qnftpc_list qnftpc_item_json qnftpc_disconnect qnftpc_session_json
qnftpc_open qnftpc_size qnftpc_read_at qnftpc_close
qnftpc_allow_writes qnftpc_parse_list_line qnftpc_parse_listing qnftpc_pasv_target qnftpc_decode_name
qnftpc_set_clock
qnftpc_fake_reset qnftpc_fake_add qnftpc_fake_set qnftpc_fake_listing qnftpc_fake_calls qnftpc_fake_log qnftpc_fake_expect
qnftpc_use_fake"
want=$(echo $expected | tr ' ' '\n' | sort)
have=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
if [ "$want" != "$have" ]; then
  echo "exported symbols differ from the intended set:" >&2
  diff <(echo "$want") <(echo "$have") >&2 || true
  exit 1
fi
# TLS lives in the companion library only.
if readelf -d "$lib" | grep -Eq 'NEEDED.*(libssl|libcrypto)'; then
  echo "$lib links a TLS library" >&2
  exit 1
fi
echo "$(echo "$have" | wc -l) exports, as intended"
