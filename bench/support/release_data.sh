# Sourced by the install benchmarks: published release trees under $DATA, made once.
#   prepare NAME FILES BYTES [FLAG...]   makes $DATA/NAME/tree from FILES generated files of BYTES
#                                        each, FLAGs passed on to the publisher
# Needs BIN (bench_install), PUBLISH (kvx-publish), KEY (the test signing key) and DATA.
prepare() {
  local name=$1 files=$2 bytes=$3
  shift 3
  local dir=$DATA/$name
  [[ -f $dir/made ]] && return
  rm -rf "$dir" && mkdir -p "$dir"
  "$BIN" make "$dir/input" "$files" "$bytes"
  "$PUBLISH" --input "$dir/input" --output "$dir/tree" --version 1.0 --key "$KEY" \
    --encoding zstd --launch linux=d0/f0.pak "$@" >/dev/null
  rm -rf "$dir/input"
  touch "$dir/made"
}
