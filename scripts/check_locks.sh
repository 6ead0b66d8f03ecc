#!/usr/bin/env bash
# check_locks.sh [CLANG++]: clang's thread-safety analysis over the library
# and the TLS companion. The sources say which lock guards which data and
# which functions expect a lock held (QNFTPC_GUARDED_BY, QNFTPC_REQUIRES);
# any access or call that breaks those rules fails the check.
set -euo pipefail
cd "$(dirname "$0")/.."
cxx=${1:-clang++}
status=0
for f in src/*/qnftpc_*.cc; do
  def=-DQNFTPC_BUILDING
  case $f in src/tls/*) def=-DQNFTPC_TLS_BUILDING ;; esac
  "$cxx" -std=c++20 -fsyntax-only -Iinclude -Isrc "$def" \
    -Wthread-safety -Werror=thread-safety "$f" || status=1
done
[ $status = 0 ] && echo "lock annotations: ok"
exit $status
