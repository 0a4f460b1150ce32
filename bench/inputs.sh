# shellcheck shell=bash
# The benchmarks' input of real files, for bench/compare and bench/threads.

# The first bytes bytes of /usr/lib's larger files, concatenated in name order, to file: the same
# bytes wherever /usr/lib holds the same files. Where it holds less, they are repeated.
usr_lib_input() {  # bytes file
  local want=$1 out=$2 have i
  find /usr/lib -type f -size +64k -print0 2>/dev/null | sort -z | xargs -0 cat 2>/dev/null |
    head -c "$want" > "$out" || true
  have=$(stat -c %s "$out")
  if [ "$have" -eq 0 ]; then
    echo "no files of more than 64 KB in /usr/lib" >&2
    return 1
  fi
  if [ "$have" -lt "$want" ]; then
    for ((i = 0; i < (want + have - 1) / have; i++)); do cat "$out"; done | head -c "$want" \
      > "$out.more" || true
    mv "$out.more" "$out"
  fi
}
