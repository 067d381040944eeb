# Sourced by the benchmarks: ours against one or more references, measured side by side.
#   compare RUNS OURS NAME:REF [NAME:REF...]
# OURS and each REF are commands (functions) that print their seconds. A warm-up round runs
# first and is dropped; then RUNS rounds, each running ours and every reference once, with `sync`
# before every timed run so that one run's write-back does not land in the next. This machine
# hands freed memory back to its host and writes into fresh page-cache pages are much slower, so
# whoever runs right after a large free pays for it: the order within a round is shuffled
# (KVX_BENCH_ORDER=random, the default) or alternated, ours first in even rounds and last in odd
# ones (KVX_BENCH_ORDER=alternate), and KVX_BENCH_PAUSE=S sleeps S seconds before every timed run
# (0 by default). Prints per reference
#   NAME: ratio=R ours=Xs ref=Ys (median of N, ours range a-b max/min M, ref range c-d)
# with R = ref median / ours median (ratio > 1: ours is faster) and M = ours' highest / lowest.

# The wall seconds of a command, its output dropped.
elapsed() {
  local start
  start=$(date +%s.%N)
  "$@" >/dev/null
  awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.4f\n", b - a }'
}

# Median, lowest and highest of numbers given one per line.
summary() {
  sort -g | awk '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%s %s %s\n", m, v[1], v[NR] }'
}

# The order of one round's runs: ours and the indices of the references.
round_order() {
  local round=$1 count=$2 order=(ours) i
  for ((i = 0; i < count; i++)); do order+=("$i"); done
  case ${KVX_BENCH_ORDER:-random} in
    random) shuf -e "${order[@]}" ;;
    alternate)
      if ((round % 2)); then order=("${order[@]:1}" ours); fi
      printf '%s\n' "${order[@]}" ;;
    *) echo "KVX_BENCH_ORDER: random or alternate, not ${KVX_BENCH_ORDER}" >&2; return 2 ;;
  esac
}

compare() {
  local runs=$1 ours_cmd=$2
  shift 2
  local refs=("$@") ours=() order round i seconds pause=${KVX_BENCH_PAUSE:-0}
  local -A times=()
  for ((round = 0; round <= runs; round++)); do
    order=$(round_order "$round" "${#refs[@]}") || return
    for i in $order; do
      sync
      [[ $pause == 0 ]] || sleep "$pause"
      if [[ $i == ours ]]; then
        seconds=$($ours_cmd)
        ((round > 0)) && ours+=("$seconds")
      else
        seconds=$(${refs[i]#*:})
        ((round > 0)) && times[$i]+="$seconds "
      fi
    done
  done
  local o o_lo o_hi r r_lo r_hi
  read -r o o_lo o_hi < <(printf '%s\n' "${ours[@]}" | summary)
  for ((i = 0; i < ${#refs[@]}; i++)); do
    read -r r r_lo r_hi < <(printf '%s\n' ${times[$i]} | summary)
    awk -v n="${refs[i]%%:*}" -v o="$o" -v r="$r" -v N="$runs" -v a="$o_lo" -v b="$o_hi" \
      -v c="$r_lo" -v d="$r_hi" 'BEGIN {
        printf "%s: ratio=%.2f ours=%.3fs ref=%.3fs (median of %d, ours range %.3f-%.3f max/min %.2f, ref range %.3f-%.3f)\n",
          n, r / o, o, r, N, a, b, b / a, c, d }'
  done
}
