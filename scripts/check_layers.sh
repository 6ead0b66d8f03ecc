#!/usr/bin/env bash
# check_layers.sh BUILD_DIR [C++ compiler] [nm]: the layers of src/ as the
# README states them, checked three ways:
#  1. every header under src/ compiles on its own (twice in a row: its
#     include guard works too);
#  2. every #include "..." of a file under src/ names its own layer or one
#     it may use, a layer's *_int.h only from that layer, and none the
#     all-layers qnftpc_internal.h (that one is for tests);
#  3. in the compiled objects of BUILD_DIR (the library's and the TLS
#     companion's), every symbol an object leaves undefined and another
#     object of the same library defines is defined in the object's own
#     layer or in one it may use.
# An object or file belongs to the layer of its folder; the settings parser
# (api/qnftpc_settings.*), which the tool links alone, counts as a layer of
# its own on base.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: check_layers.sh BUILD_DIR [C++ compiler] [nm]}
cxx=${2:-c++}
nm=${3:-nm}

# The layers each layer may use, itself included; the order of the README:
# base -> net and the simulated server -> ftp -> engine -> api, the TLS
# companion beside net (with ftp's reply reader for its probe).
declare -A uses=(
  [base]="base"
  [net]="base net"
  [fake]="base fake"
  [ftp]="base ftp"
  [engine]="base net ftp engine"
  [settings]="base settings"
  [api]="base net fake ftp engine settings api"
  [tls]="base net ftp tls"
)

layer_of() {  # path (src/<folder>/file or an object under .../src/<folder>/)
  local p=${1#*src/}
  local folder=${p%%/*}
  case $p in api/qnftpc_settings.*) echo settings ;; *) echo "$folder" ;; esac
}

may_use() {  # user layer, used layer
  [[ " ${uses[$1]:-} " == *" $2 "* ]]
}

status=0
fail() {
  echo "layers: $*" >&2
  status=1
}

# ---- 1. headers alone ----
nheaders=0
nbad=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for h in src/*.h src/*/*.h; do
  rel=${h#src/}
  printf '#include "%s"\n#include "%s"\n' "$rel" "$rel" >"$tmp/one.cc"
  if ! "$cxx" -std=c++20 -fsyntax-only -Wall -Wextra -Werror -Iinclude -Isrc \
      "$tmp/one.cc" 2>"$tmp/err"; then
    fail "$h does not compile on its own:"
    sed 's/^/  /' "$tmp/err" >&2
    nbad=$((nbad + 1))
  fi
  nheaders=$((nheaders + 1))
done
echo "headers: $nheaders, $((nheaders - nbad)) of them compile on their own"

# ---- 2. includes ----
nincludes=0
nbad=0
for f in src/*/*.h src/*/*.cc; do
  from=$(layer_of "$f")
  while IFS= read -r inc; do
    nincludes=$((nincludes + 1))
    case $inc in
      qnftpc_internal.h)
        fail "$f includes qnftpc_internal.h (every layer at once)"
        nbad=$((nbad + 1)) ;;
      */*)
        to=$(layer_of "src/$inc")
        if ! may_use "$from" "$to"; then
          fail "$f ($from) includes $inc ($to)"
          nbad=$((nbad + 1))
        elif [[ $inc == *_int.h && $to != "$from" ]]; then
          fail "$f ($from) includes $inc, internal to $to"
          nbad=$((nbad + 1))
        fi ;;
    esac
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$f")
done
echo "includes: $nincludes in src/, $nbad of them upward or across"

# ---- 3. links ----
# One library at a time: its objects, every symbol each defines (weak
# definitions aside: inline code every user carries) and leaves undefined.
check_unit() {  # name, objects...
  local name=$1
  shift
  [ $# -gt 0 ] || { fail "$name: no objects in $build (build it first)"; return; }
  local defs="$tmp/defs" refs="$tmp/refs"
  : >"$defs"
  : >"$refs"
  local o l
  for o in "$@"; do
    l=$(layer_of "$o")
    [ -n "${uses[$l]:-}" ] || { fail "$o: no layer for its folder"; continue; }
    "$nm" -P --defined-only "$o" |
      awk -v l="$l" -v o="${o##*/src/}" '$2 ~ /^[TDBRVu]$/ {print $1, l, o}' >>"$defs"
    "$nm" -P -u "$o" | awk -v l="$l" -v o="${o##*/src/}" '{print $1, l, o}' >>"$refs"
  done
  # symbol defined-by-layer object, joined with every reference to it.
  sort -u -k1,1 "$defs" >"$defs.s"
  sort -k1,1 "$refs" >"$refs.s"
  join "$refs.s" "$defs.s" >"$tmp/edges"
  local n=0 bad=0 sym ul uo dl do_
  declare -A pairs=()
  while read -r sym ul uo dl do_; do
    n=$((n + 1))
    pairs[$ul" -> "$dl]=$(( ${pairs[$ul" -> "$dl]:-0} + 1 ))
    if ! may_use "$ul" "$dl"; then
      bad=$((bad + 1))
      fail "$name: $uo ($ul) uses $(echo "$sym" | c++filt) from $do_ ($dl)"
    fi
  done <"$tmp/edges"
  local list=""
  for p in "${!pairs[@]}"; do list+="$p ${pairs[$p]}"$'\n'; done
  echo "links of $name: $# objects, $n references between them, $bad upward"
  sort <<<"$list" | sed '/^$/d; s/^/  /'
}

mapfile -t core < <(find "$build/CMakeFiles" -path '*/qnftpc_*_obj.dir/src/*' \
  -name '*.o' | sort)
check_unit "the library" "${core[@]}"
mapfile -t tls < <(find "$build/CMakeFiles/qnftpc_tls.dir" -path '*/src/*' \
  -name '*.o' 2>/dev/null | sort)
check_unit "the TLS companion" "${tls[@]}"

[ $status = 0 ] && echo "layers: ok"
exit $status
