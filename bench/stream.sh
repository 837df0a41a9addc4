#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Streaming against file output: `orlevant master SRC -o - | cat > FILE`
# followed by `sync -f FILE` (the file path makes its image durable before
# it returns, so the pipe's file is flushed too) against `orlevant master SRC
# -o FILE`, page cache warm, beside the floor of the pipe on this machine:
# the source's bytes alone through `cat | cat > FILE && sync -f FILE`
# ("floor"), on two workloads:
#
#   large   a tree of 1 GiB in a few large files (600, 300 and 124 MiB)
#   tiny    9,000 files of 1 to 100 bytes in 100 folders
#
# Each round runs the three commands once, in an order shuffled anew, through
# hyperfine (one run each, the outputs removed and the file system synced
# before each run). The figures are the medians over the rounds of each
# command's time and of the per-round ratios pipe / file, pipe / floor and
# floor / file, with their minimum
# and maximum, and the load average (1 minute) during the rounds. Then the
# peak memory (maximum resident set size) of one run of each
# (/usr/bin/time -v; for the pipe, of orlevant alone).
#
# Usage: bench/stream.sh [-d DATA_DIR] [-r ROUNDS] [-s SEED] [-t ORLEVANT] [WORKLOAD...]
#   -d  where the workloads and outputs go (default /work/bench-data); about
#       1.1 GB for the sources and 2.2 GB for the outputs
#   -r  rounds per workload (default 7)
#   -s  seed of the shuffles (default: a random one, printed)
#   -t  the orlevant program (default build/dist/tools/orlevant:
#       cmake --preset dist && cmake --build --preset dist)
# Needs hyperfine, python3 and /usr/bin/time (Debian packages hyperfine,
# time). Delete DATA_DIR/stream-* when done.
set -euo pipefail

cd "$(dirname "$0")/.."
data=/work/bench-data
rounds=7
seed=""
tool=$PWD/build/dist/tools/orlevant
while getopts "d:r:s:t:" option; do
  case $option in
    d) data=$OPTARG ;;
    r) rounds=$OPTARG ;;
    s) seed=$OPTARG ;;
    t) tool=$(realpath "$OPTARG") ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d' >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
workloads=("$@")
[ ${#workloads[@]} -gt 0 ] || workloads=(large tiny)
[ -n "$seed" ] || seed=$RANDOM

for program in hyperfine python3 /usr/bin/time sync "$tool"; do
  command -v "$program" >/dev/null || { echo "stream.sh: $program is missing" >&2; exit 1; }
done

mkdir -p "$data"
data=$(cd "$data" && pwd)
out=$data/stream-out
results=$data/stream-results
mkdir -p "$out" "$results"

make_large() {
  local root=$data/stream-large/DISC mib
  mkdir -p "$root"
  for mib in 600 300 124; do head -c $((mib * 1024 * 1024)) /dev/urandom >"$root/clip$mib.m2ts"; done
}

make_tiny() {
  python3 - "$data/stream-tiny/DISC" <<'EOF'
import os, random, sys
root = sys.argv[1]
sizes = random.Random(16).choices(range(1, 101), k=9000)
for i, size in enumerate(sizes):
    folder = os.path.join(root, "D%03d" % (i // 90))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "F%05d.bin" % i), "wb") as f:
        f.write(os.urandom(size))
EOF
}

for workload in "${workloads[@]}"; do
  case $workload in
    large | tiny) ;;
    *) echo "stream.sh: unknown workload $workload (large, tiny)" >&2; exit 2 ;;
  esac
  if [ ! -e "$data/stream-$workload/.complete" ]; then
    echo "making the $workload workload in $data/stream-$workload"
    rm -rf "${data:?}/stream-$workload"
    "make_$workload"
    touch "$data/stream-$workload/.complete"
  fi
done

cpu=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)
echo "machine: $cpu, $(nproc) CPUs, $(free -g | awk '/^Mem:/ {print $2}') GiB memory, Linux $(uname -r)"
echo "output file system: $(df -hT "$data" | awk 'NR == 2 {print $2 " on " $1 ", " $3 " (" $5 " free)"}')"
echo "tools: $("$tool" --version 2>&1 | head -1); $(hyperfine --version)"
echo "rounds: $rounds, shuffle seed: $seed"

for workload in "${workloads[@]}"; do
  source_dir=$data/stream-$workload/DISC
  bytes=$(find "$source_dir" -type f -printf '%s\n' | awk '{sum += $1} END {printf "%.0f", sum}')
  files=$(find "$source_dir" -type f | wc -l)
  echo
  echo "== $workload: $files files, $bytes bytes"
  # Page cache warm: every source byte read once before the first run.
  find "$source_dir" -type f -exec cat {} + >/dev/null
  python3 - "$workload" "$rounds" "$seed" "$out" "$results" "$source_dir" "$tool" <<'EOF'
import json, os, random, shlex, statistics, subprocess, sys

workload, rounds, seed, out, results, source, tool = sys.argv[1:]
rounds = int(rounds)
q = shlex.quote
date = "--date 2024-01-02"
commands = {
    "file": f"{q(tool)} master -q --no-progress {date} -o {q(out + '/file.iso')} {q(source)}",
    "pipe": f"{q(tool)} master -q --no-progress {date} -o - {q(source)} | cat > {q(out + '/pipe.iso')}"
    f" && sync -f {q(out + '/pipe.iso')}",
    # The pipe's own cost, without orlevant: the source's bytes through the
    # same pipe into cat and a durable file.
    "floor": f"find {q(source)} -type f -exec cat {{}} + | cat > {q(out + '/floor.bin')} && sync -f {q(out + '/floor.bin')}",
}
prepare = f"rm -rf {q(out)} && mkdir -p {q(out)} && sync -f {q(out)}"
shuffle = random.Random(f"{seed}/{workload}")
times = {name: [] for name in commands}
loads, orders = [], []
for round_number in range(rounds):
    order = list(commands)
    shuffle.shuffle(order)
    orders.append(order)
    export = os.path.join(results, f"stream-{workload}-{round_number}.json")
    arguments = ["hyperfine", "--runs", "1", "--prepare", prepare, "--style", "none", "--export-json", export]
    for name in order:
        arguments += ["-n", name, commands[name]]
    subprocess.run(arguments, check=True, stdout=subprocess.DEVNULL)
    with open(export) as f:
        for result in json.load(f)["results"]:
            times[result["command"]].append(result["times"][0])
    loads.append(os.getloadavg()[0])
# Both commands made the same image.
subprocess.run(f"{commands['file']} && {commands['pipe']} && cmp {q(out + '/file.iso')} {q(out + '/pipe.iso')}",
               shell=True, check=True)

def summary(values):
    return f"median {statistics.median(values):.3f} (min {min(values):.3f}, max {max(values):.3f})"

for name in commands:
    print(f"  {name:5} {summary(times[name])} s")
ratios = [p / f for p, f in zip(times["pipe"], times["file"])]
print(f"  pipe / file: {summary(ratios)}")
print(f"  pipe / floor: {summary([p / f for p, f in zip(times['pipe'], times['floor'])])}")
print(f"  floor / file: {summary([p / f for p, f in zip(times['floor'], times['file'])])}")
print(f"  load average (1 min) during the rounds: {summary(loads)}")
print(f"  orders: {' '.join('/'.join(order) for order in orders)}")

def peak(command):
    result = subprocess.run(["/usr/bin/time", "-v", "bash", "-c", command], capture_output=True, text=True)
    for line in result.stderr.splitlines():
        if "Maximum resident set size" in line:
            return int(line.split(":")[1]) // 1024
    return -1

subprocess.run(prepare, shell=True, check=True)
file_peak = peak(commands["file"])
subprocess.run(prepare, shell=True, check=True)
# orlevant alone, its output into cat.
result = subprocess.run(["bash", "-c", f"/usr/bin/time -v {q(tool)} master -q --no-progress {date} -o - {q(source)}"
                         f" 2>{q(out + '/time.txt')} | cat > {q(out + '/pipe.iso')}"], check=True)
pipe_peak = -1
with open(out + "/time.txt") as f:
    for line in f:
        if "Maximum resident set size" in line:
            pipe_peak = int(line.split(":")[1]) // 1024
print(f"  peak memory: file {file_peak} MiB, pipe {pipe_peak} MiB (orlevant alone)")
EOF
done
rm -rf "$out"
