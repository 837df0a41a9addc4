#!/usr/bin/env bash
# Mastering throughput: `orlevant master` against `cp -r` of the same folder to
# the same file system (and against `genisoimage -udf` where it is installed),
# page cache warm, on three workloads:
#
#   bdmv    a Blu-ray-like BDMV/CERTIFICATE tree of about 1 GB
#   single  one 3 GB file
#   small   9,000 small files in 100 folders (about the most the header
#           region holds)
#
# The commands run alternately in one hyperfine run (a round parameter makes
# hyperfine run A1 B1 C1 A2 B2 C2 ...). `orlevant master` flushes its image to
# disk before renaming it into place, so `cp -r` and genisoimage are followed
# by `sync -f` of what they wrote: every command does the same work. Before
# each command the outputs are removed and the file system is synced, so no
# command pays for the previous one's writeback.
#
# Then the peak memory (maximum resident set size) of one `orlevant master` run
# per workload, from /usr/bin/time -v.
#
# Usage: bench/mastering.sh [-d DATA_DIR] [-r ROUNDS] [-t ORLEVANT] [WORKLOAD...]
#   -d  where the workloads and outputs go (default /work/bench-data); must be
#       on the file system to measure, with about 9 GB free
#   -r  rounds of each command per workload (default 5)
#   -t  the orlevant program (default build/dist/tools/orlevant: cmake --preset dist && cmake --build --preset dist)
# Needs hyperfine and /usr/bin/time (Debian packages hyperfine, time);
# genisoimage (package genisoimage) is optional. Delete DATA_DIR when done.
set -euo pipefail

cd "$(dirname "$0")/.."
data=/work/bench-data
rounds=5
tool=$PWD/build/dist/tools/orlevant
while getopts "d:r:t:" option; do
  case $option in
    d) data=$OPTARG ;;
    r) rounds=$OPTARG ;;
    t) tool=$OPTARG ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d' >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
workloads=("$@")
[ ${#workloads[@]} -gt 0 ] || workloads=(bdmv single small)

for program in hyperfine /usr/bin/time python3 "$tool"; do
  command -v "$program" >/dev/null || { echo "mastering.sh: $program is missing" >&2; exit 1; }
done
have_genisoimage=0
command -v genisoimage >/dev/null && have_genisoimage=1

mkdir -p "$data"
data=$(cd "$data" && pwd)
out=$data/out
results=$data/results
mkdir -p "$out" "$results"

# Random bytes, so that nothing can be skipped as a hole or compressed away.
random_file() {  # path bytes
  head -c "$2" /dev/urandom >"$1"
}

make_bdmv() {
  local root=$data/bdmv/DISC
  mkdir -p "$root"/BDMV/{PLAYLIST,CLIPINF,STREAM,AUXDATA,JAR,META/DL,BDJO} \
    "$root"/BDMV/BACKUP/{PLAYLIST,CLIPINF,BDJO} "$root"/CERTIFICATE/BACKUP
  random_file "$root/BDMV/index.bdmv" 278
  random_file "$root/BDMV/MovieObject.bdmv" 18642
  random_file "$root/BDMV/META/DL/bdmt_eng.xml" 1320
  random_file "$root/CERTIFICATE/id.bdmv" 92
  local i name
  for i in $(seq 0 9); do
    name=$(printf %05d "$i")
    random_file "$root/BDMV/PLAYLIST/$name.mpls" $((200 + i * 731))
  done
  for i in $(seq 0 19); do
    name=$(printf %05d "$i")
    random_file "$root/BDMV/CLIPINF/$name.clpi" $((1000 + i * 517))
    # 20 clips of 40 to 60 MB: about 1 GB of streams.
    random_file "$root/BDMV/STREAM/$name.m2ts" $(((40 + i) * 1024 * 1024 + i * 6144))
  done
  cp "$root"/BDMV/{index.bdmv,MovieObject.bdmv} "$root/BDMV/BACKUP/"
  cp "$root"/BDMV/PLAYLIST/* "$root/BDMV/BACKUP/PLAYLIST/"
  cp "$root"/BDMV/CLIPINF/* "$root/BDMV/BACKUP/CLIPINF/"
  cp "$root/CERTIFICATE/id.bdmv" "$root/CERTIFICATE/BACKUP/"
}

make_single() {
  mkdir -p "$data/single/DISC"
  random_file "$data/single/DISC/feature.m2ts" $((3 * 1024 * 1024 * 1024))
}

make_small() {
  local root=$data/small/DISC
  mkdir -p "$root"
  python3 - "$root" <<'EOF'
import os, sys
root = sys.argv[1]
for i in range(9000):
    folder = os.path.join(root, "D%03d" % (i // 90))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "F%05d.bin" % i), "wb") as f:
        f.write(os.urandom(1 + (i * 997) % 16384))
EOF
}

for workload in "${workloads[@]}"; do
  case $workload in
    bdmv | single | small) ;;
    *) echo "mastering.sh: unknown workload $workload (bdmv, single, small)" >&2; exit 2 ;;
  esac
  if [ ! -e "$data/$workload/.complete" ]; then
    echo "making the $workload workload in $data/$workload"
    rm -rf "${data:?}/$workload"
    "make_$workload"
    touch "$data/$workload/.complete"
  fi
done

echo "machine: $(nproc) CPUs, $(free -g | awk '/^Mem:/ {print $2}') GiB memory;" \
  "$(df -hT "$data" | awk 'NR == 2 {print $2 " on " $1 ", " $3 " (" $5 " free)"}')"

round_list=$(seq -s, 1 "$rounds")
for workload in "${workloads[@]}"; do
  source_dir=$data/$workload/DISC
  bytes=$(du -sb "$source_dir" | cut -f1)
  files=$(find "$source_dir" -type f | wc -l)
  echo
  echo "== $workload: $files files, $bytes bytes"
  # Page cache warm: every source byte read once before the first run.
  find "$source_dir" -type f -exec cat {} + >/dev/null

  commands=(
    "'$tool' master -q --no-progress -o '$out/{round}.iso' '$source_dir'"
    "cp -r '$source_dir' '$out/{round}.copy' && sync -f '$out'"
  )
  names=(orlevant cp)
  if [ $have_genisoimage = 1 ]; then
    commands+=("genisoimage -quiet -udf -o '$out/{round}.geniso' '$source_dir' && sync -f '$out'")
    names+=(genisoimage)
  fi
  hyperfine --runs 1 -L round "$round_list" \
    --prepare "rm -rf '$out' && mkdir -p '$out' && sync -f '$out'" \
    --export-json "$results/$workload.json" --style basic "${commands[@]}" >"$results/$workload.log"
  rm -rf "$out" && mkdir -p "$out"

  # Peak memory of one whole run.
  /usr/bin/time -v "$tool" master -q --no-progress -o "$out/memory.iso" "$source_dir" 2>"$results/$workload.time"
  rm -f "$out/memory.iso"
  peak_kib=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$results/$workload.time")

  python3 - "$results/$workload.json" "$peak_kib" "${names[@]}" <<'EOF'
import json, statistics, sys
path, peak_kib, names = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
results = json.load(open(path))["results"]
# Results come as command 1 round 1, command 2 round 1, ...: group by command.
times = {name: [] for name in names}
for index, result in enumerate(results):
    times[names[index % len(names)]].append(result["times"][0])
median = {name: statistics.median(values) for name, values in times.items()}
for name in names:
    values = times[name]
    print(f"  {name:12s} median {median[name]:7.3f} s  min {min(values):7.3f} s  max {max(values):7.3f} s"
          f"  ({len(values)} runs)")
print(f"  orlevant / cp          = {median['orlevant'] / median['cp']:.3f}")
if "genisoimage" in median:
    print(f"  orlevant / genisoimage = {median['orlevant'] / median['genisoimage']:.3f}")
print(f"  peak memory of orlevant master: {peak_kib / 1024:.1f} MiB")
EOF
done
rm -rf "$out"
