#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Mastering throughput: `orlevant master` against `cp -r --reflink=never` of
# the same folder to the same file system and against `genisoimage -udf`,
# page cache warm, on five workloads:
#
#   bdmv     a Blu-ray-like BDMV/CERTIFICATE tree of 1.05 GB: streams of
#            about 700, 200 and 100 MiB and 20 small files
#   single   one file of 3 GiB
#   small    9,000 files of 1 to 50 KB in 100 folders
#   tiny     9,000 files of 1 to 100 bytes in 100 folders
#   tiny50k  50,000 files of 1 to 100 bytes in 500 folders
#
# Every command makes its output durable: `orlevant master` flushes its image
# and its folder before it returns; cp and genisoimage are followed by
# `sync -f` of the output folder. Before each command the outputs are removed
# and the file system is synced, so that no command pays for another's
# writeback.
#
# Beside them, the durable-write limit of the machine: `dd if=/dev/zero
# bs=4M oflag=direct conv=fsync` of as many bytes as the files hold ("dd").
#
# In each round the commands run once each in an order shuffled anew (a
# rotation would give each command the same predecessor every round). The
# figures are the medians over the rounds of each command's time and of the
# per-round ratios orlevant / cp, orlevant / genisoimage, orlevant / dd and
# cp / dd, with their minimum and maximum, and the load average (1 minute)
# during the rounds.
# Then the whole set once more with every command pinned to CPUs 0 and 1
# (`taskset -c 0,1`), and the peak memory (maximum resident set size) of one
# `orlevant master` run per workload (/usr/bin/time -v).
#
# A workload the tool refuses (beyond its limits of files and folders) is
# reported with the tool's message and skipped.
#
# Usage: bench/mastering.sh [-d DATA_DIR] [-r ROUNDS] [-s SEED] [-t ORLEVANT] [-b BASELINE] [-P|-U] [WORKLOAD...]
#   -d  where the workloads and outputs go (default /work/bench-data); must be
#       on the file system to measure, with about 5 GB free for the sources
#       and 4 GB for one output
#   -r  rounds per workload (default 7)
#   -s  seed of the shuffles (default: a random one, printed)
#   -t  the orlevant program (default build/dist/tools/orlevant:
#       cmake --preset dist && cmake --build --preset dist)
#   -b  a second orlevant program timed in the same rounds ("baseline"), for
#       before/after figures: ratios orlevant / baseline
#   -P  only the pinned set; -U only the unpinned set
# Needs python3, taskset (util-linux), /usr/bin/time (Debian package time) and
# genisoimage (package genisoimage). Delete DATA_DIR when done.
set -euo pipefail

cd "$(dirname "$0")/.."
data=/work/bench-data
rounds=7
seed=""
tool=$PWD/build/dist/tools/orlevant
baseline=""
sets="unpinned pinned"
while getopts "d:r:s:t:b:PU" option; do
  case $option in
    d) data=$OPTARG ;;
    r) rounds=$OPTARG ;;
    s) seed=$OPTARG ;;
    t) tool=$(realpath "$OPTARG") ;;
    b) baseline=$(realpath "$OPTARG") ;;
    P) sets="pinned" ;;
    U) sets="unpinned" ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d' >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
workloads=("$@")
[ ${#workloads[@]} -gt 0 ] || workloads=(bdmv single small tiny tiny50k)
[ -n "$seed" ] || seed=$RANDOM

for program in python3 taskset /usr/bin/time genisoimage cp sync "$tool" ${baseline:+"$baseline"}; do
  command -v "$program" >/dev/null || { echo "mastering.sh: $program is missing" >&2; exit 1; }
done

mkdir -p "$data"
data=$(cd "$data" && pwd)
out=$data/out
results=$data/results
mkdir -p "$out" "$results"

# Random bytes, so that nothing can be skipped as a hole or compressed away.
random_file() {  # path bytes
  head -c "$2" /dev/urandom >"$1"
}

# The same behind the 8-byte type that the tool's Blu-ray check looks for.
typed_file() {  # path type bytes
  { printf %s "$2"; head -c "$(($3 - 8))" /dev/urandom; } >"$1"
}

make_bdmv() {
  local root=$data/bdmv/DISC
  mkdir -p "$root"/BDMV/{PLAYLIST,CLIPINF,STREAM,AUXDATA,JAR,META/DL,BDJO} \
    "$root"/BDMV/BACKUP/{PLAYLIST,CLIPINF,BDJO} "$root"/CERTIFICATE/BACKUP
  typed_file "$root/BDMV/index.bdmv" INDX0200 278
  typed_file "$root/BDMV/MovieObject.bdmv" MOBJ0200 18642
  random_file "$root/BDMV/AUXDATA/sound.bdmv" 96450
  random_file "$root/BDMV/META/DL/bdmt_eng.xml" 1320
  random_file "$root/CERTIFICATE/id.bdmv" 92
  local i name mib
  i=0
  for mib in 700 200 100; do
    name=$(printf %05d "$i")
    typed_file "$root/BDMV/PLAYLIST/$name.mpls" MPLS0200 $((200 + i * 731))
    typed_file "$root/BDMV/CLIPINF/$name.clpi" HDMV0200 $((1000 + i * 517))
    # Streams are whole units of 32 packets (6,144 bytes, three sectors), so
    # the next file may start on an odd sector: half a page off.
    random_file "$root/BDMV/STREAM/$name.m2ts" $(((mib * 1024 * 1024 / 6144 + 1) * 6144))
    i=$((i + 1))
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

# count files of low to high bytes (a fixed pseudo-random sequence), in
# folders of 90 (small, tiny) or 100 (tiny50k).
make_files() {  # workload count low high per_folder
  python3 - "$data/$1/DISC" "$2" "$3" "$4" "$5" <<'EOF'
import os, random, sys
root, count, low, high, per_folder = sys.argv[1], *map(int, sys.argv[2:])
sizes = random.Random(16).choices(range(low, high + 1), k=count)
for i, size in enumerate(sizes):
    folder = os.path.join(root, "D%03d" % (i // per_folder))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "F%05d.bin" % i), "wb") as f:
        f.write(os.urandom(size))
EOF
}
make_small() { make_files small 9000 1000 50000 90; }
make_tiny() { make_files tiny 9000 1 100 90; }
make_tiny50k() { make_files tiny50k 50000 1 100 100; }

for workload in "${workloads[@]}"; do
  case $workload in
    bdmv | single | small | tiny | tiny50k) ;;
    *) echo "mastering.sh: unknown workload $workload (bdmv, single, small, tiny, tiny50k)" >&2; exit 2 ;;
  esac
  if [ ! -e "$data/$workload/.complete" ]; then
    echo "making the $workload workload in $data/$workload"
    rm -rf "${data:?}/$workload"
    "make_$workload"
    touch "$data/$workload/.complete"
  fi
done

cpu=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)
disk=$(df -P "$data" | awk 'NR == 2 {print $1}')
echo "machine: $cpu, $(nproc) CPUs, $(free -g | awk '/^Mem:/ {print $2}') GiB memory, Linux $(uname -r)"
echo "output file system: $(df -hT "$data" | awk 'NR == 2 {print $2 " on " $1 ", " $3 " (" $5 " free)"}')," \
  "scheduler $(cat "/sys/block/$(basename "$disk")/queue/scheduler" 2>/dev/null || echo unknown)"
echo "tools: $("$tool" --version 2>&1 | head -1); $(cp --version | head -1); $(genisoimage --version 2>&1 | head -1)"
echo "rounds: $rounds, shuffle seed: $seed"

for workload in "${workloads[@]}"; do
  source_dir=$data/$workload/DISC
  bytes=$(find "$source_dir" -type f -printf '%s\n' | awk '{sum += $1} END {printf "%.0f", sum}')
  files=$(find "$source_dir" -type f | wc -l)
  echo
  echo "== $workload: $files files, $bytes bytes"
  # A tree the tool refuses is named with the tool's reason, and skipped.
  if ! refusal=$("$tool" master -n -o "$out/check.iso" "$source_dir" 2>&1 >/dev/null); then
    refusal=$(head -1 <<<"$refusal")
    echo "  skipped: orlevant master refuses this tree: ${refusal#orlevant: error: }"
    continue
  fi
  # Page cache warm: every source byte read once before the first run.
  find "$source_dir" -type f -exec cat {} + >/dev/null

  for set in $sets; do
    python3 - "$workload" "$set" "$rounds" "$seed" "$out" "$results" "$source_dir" "$tool" "$baseline" "$bytes" <<'EOF'
import json, os, random, shlex, statistics, subprocess, sys, time

workload, pin, rounds, seed, out, results, source, tool, baseline, data_bytes = sys.argv[1:]
rounds = int(rounds)
q = shlex.quote
prefix = "taskset -c 0,1 " if pin == "pinned" else ""
commands = {
    "orlevant": f"{prefix}{q(tool)} master -q --no-progress -o {q(out + '/image.iso')} {q(source)}",
    "cp": f"{prefix}cp -r --reflink=never {q(source)} {q(out + '/copy')} && {prefix}sync -f {q(out)}",
    "genisoimage": f"{prefix}genisoimage -quiet -udf -o {q(out + '/geniso.iso')} {q(source)} && {prefix}sync -f {q(out)}",
}
# The durable-write limit: as many bytes as the files hold, in blocks of
# 4 MiB, straight to the disk and flushed.
blocks = max(1, -(-int(data_bytes) // (4 << 20)))
commands["dd"] = f"{prefix}dd if=/dev/zero of={q(out + '/limit.bin')} bs=4M count={blocks} oflag=direct conv=fsync status=none"
if baseline:
    commands["baseline"] = f"{prefix}{q(baseline)} master -q --no-progress -o {q(out + '/base.iso')} {q(source)}"

def prepare():
    subprocess.run(f"rm -rf {q(out)} && mkdir -p {q(out)} && sync -f {q(out)}", shell=True, check=True)

def timed(command):
    start = time.perf_counter()
    result = subprocess.run(command, shell=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    seconds = time.perf_counter() - start
    if result.returncode != 0:
        sys.exit(f"mastering.sh: failed ({result.returncode}): {command}\n{result.stderr}")
    return seconds

shuffle = random.Random(f"{seed}/{workload}/{pin}")
times = {name: [] for name in commands}
loads, orders = [], []
for _ in range(rounds):
    order = list(commands)
    shuffle.shuffle(order)
    orders.append(order)
    for name in order:
        prepare()
        times[name].append(timed(commands[name]))
    loads.append(os.getloadavg()[0])
prepare()

def ratio(a, b):
    values = [x / y for x, y in zip(times[a], times[b])]
    return {"median": statistics.median(values), "min": min(values), "max": max(values)}

summary = {
    "workload": workload, "set": pin, "rounds": rounds, "seed": seed, "orders": orders, "times": times,
    "median": {name: statistics.median(values) for name, values in times.items()},
    "ratios": {
        **{f"orlevant/{other}": ratio("orlevant", other) for other in commands if other != "orlevant"},
        "cp/dd": ratio("cp", "dd"),
    },
    "load": {"min": min(loads), "max": max(loads), "median": statistics.median(loads)},
}
with open(os.path.join(results, f"{workload}.{pin}.json"), "w") as f:
    json.dump(summary, f, indent=1)
print(f"  {pin}: load average {summary['load']['min']:.1f} to {summary['load']['max']:.1f}")
for name, values in times.items():
    print(f"    {name:12s} median {statistics.median(values):7.3f} s  (min {min(values):.3f}, max {max(values):.3f})")
for name, r in summary["ratios"].items():
    print(f"    {name:22s} median {r['median']:.3f}  (min {r['min']:.3f}, max {r['max']:.3f})")
EOF
  done

  # Peak memory of one whole run.
  /usr/bin/time -v "$tool" master -q --no-progress -o "$out/memory.iso" "$source_dir" 2>"$results/$workload.time"
  rm -f "$out/memory.iso"
  peak_kib=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$results/$workload.time")
  echo "  peak memory of orlevant master: $(awk -v k="$peak_kib" 'BEGIN {printf "%.1f", k / 1024}') MiB"
done
rm -rf "$out"
