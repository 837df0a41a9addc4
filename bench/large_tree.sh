#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The largest tree an image holds: 200,000 entries (tiny files, 1,000
# folders, one folder of 50,000 files, names and a path at their limits).
#
#   1. `orlevant master` of it: time, peak memory (maximum resident set size,
#      /usr/bin/time -v) and the header region it sized from the walk.
#   2. The readers' commands on its image, page cache warm, alternating in
#      one hyperfine run (a round parameter makes hyperfine run A1 B1 C1 D1
#      A2 ...): `orlevant check` and `orlevant ls -l` of the folder of
#      50,000 beside 7-Zip's test (`7zz t`) and listing (`7zz l`) of the
#      whole image.
#   3. Every installed reader on the image, as bench/soak.sh has them judge
#      its trees: `orlevant check --against` the source, libudfread (the
#      tests' udfread_walk) reading every file, 7-Zip extracting every file
#      (compared with the source by diff -r), udfinfo's counts, blkid's type
#      and label, udfdump's listing.
#
# Usage: bench/large_tree.sh [-d DATA_DIR] [-r ROUNDS] [-t ORLEVANT] [-w UDFREAD_WALK]
#   -d  where the tree, the image and the results go (default
#       /work/bench-data/large); about 2 GB, not deleted
#   -r  rounds of each reader command (default 5)
#   -t  the orlevant program (default build/dist/tools/orlevant)
#   -w  the tests' libudfread walker (default build/release/tests/readers/udfread_walk)
# Needs python3, hyperfine and /usr/bin/time (Debian packages hyperfine,
# time); 7zz, udfinfo, blkid, udfdump and the walker are used where found.
# Exit status 0 when the tree was mastered and every reader read it all.
set -euo pipefail

cd "$(dirname "$0")/.."
data=/work/bench-data/large
rounds=5
tool=$PWD/build/dist/tools/orlevant
walker=$PWD/build/release/tests/readers/udfread_walk
while getopts "d:r:t:w:" option; do
  case $option in
    d) data=$OPTARG ;;
    r) rounds=$OPTARG ;;
    t) tool=$OPTARG ;;
    w) walker=$OPTARG ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d' >&2; exit 2 ;;
  esac
done
for program in python3 hyperfine /usr/bin/time "$tool"; do
  command -v "$program" >/dev/null || { echo "large_tree.sh: $program is missing" >&2; exit 1; }
done
mkdir -p "$data"
data=$(cd "$data" && pwd)
source_dir=$data/LARGE
image=$data/large.iso
results=$data/results
mkdir -p "$results"
failed=0
fail() { echo "FAILED: $*"; failed=1; }

echo "machine: $(nproc) CPUs, $(free -g | awk '/^Mem:/ {print $2}') GiB memory;" \
  "$(df -hT "$data" | awk 'NR == 2 {print $2 " on " $1 ", " $3 " (" $5 " free)"}')"

# The tree: sets/setNNNN (1,000 folders of 148 or 149 files), wide (50,000
# files), limits (names of 254 characters, of 127 UTF-16 units, a dotless
# name, a path of 949 bytes): 200,000 entries. Nine files in ten hold a few
# bytes that name them, every tenth none.
if [ ! -e "$data/LARGE.complete" ]; then
  rm -rf "$source_dir"
  python3 - "$source_dir" <<'EOF'
import os, sys
root = sys.argv[1]
count = 0
def tiny(path, number):
    global count
    with open(path, "wb") as f:
        if number % 10 != 9:
            f.write(("%s %d\n" % (os.path.basename(path), number)).encode())
    count += 1
def folder(path):
    global count
    os.makedirs(path)
    count += 1
folder(os.path.join(root, "sets"))
folder(os.path.join(root, "wide"))
for i in range(50000):
    tiny(os.path.join(root, "wide", "w%05d.txt" % i), i)
limits = os.path.join(root, "limits")
folder(limits)
tiny(os.path.join(limits, "n" * 250 + ".txt"), 1)
folder(os.path.join(limits, "F" * 254))
tiny(os.path.join(limits, "\u0101" * 123 + ".txt"), 2)
folder(os.path.join(limits, "\u0101" * 127))
tiny(os.path.join(limits, "README"), 3)
deep = limits
for level in range(4):
    deep = os.path.join(deep, chr(ord("a") + level) * 200)
    folder(deep)
tiny(os.path.join(deep, "z" * 134 + ".bin"), 4)
sets = [os.path.join(root, "sets", "set%04d" % i) for i in range(1000)]
for path in sets:
    folder(path)
number = 0
while count < 200000:
    tiny(os.path.join(sets[number % len(sets)], "item%06d.dat" % number), number)
    number += 1
EOF
  touch "$data/LARGE.complete"
fi
files=$(find "$source_dir" -type f | wc -l)
folders=$(($(find "$source_dir" -type d | wc -l) - 1))
echo "tree: $((files + folders)) entries ($files files, $folders folders)"
find "$source_dir" -type f -exec cat {} + >/dev/null

# 1. Mastering: time, peak memory, header region.
rm -f "$image"
/usr/bin/time -v "$tool" master --no-progress --date 2024-01-02T03:04:05Z -o "$image" "$source_dir" \
  >"$results/master.out" 2>"$results/master.time" || fail "orlevant master (see $results/master.time)"
elapsed=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$results/master.time")
peak_kib=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$results/master.time")
header=$(awk -F':  +' '/^Header:/ {print $2}' "$results/master.out")
echo "master: $elapsed, peak memory $((peak_kib / 1024)) MiB ($peak_kib KiB), header region $header," \
  "image $(stat -c %s "$image") bytes"

# 2. The readers' commands, alternating.
have_7zz=0
command -v 7zz >/dev/null && have_7zz=1
commands=("'$tool' check -q --no-progress '$image'" "'$tool' ls -l '$image' /wide")
names=("orlevant check" "orlevant ls -l /wide")
if [ $have_7zz = 1 ]; then
  commands+=("7zz t -tUdf '$image'" "7zz l -tUdf '$image'")
  names+=("7zz t" "7zz l")
fi
# Each command names the round (as a comment) so that hyperfine runs it once per round.
hyperfine --runs 1 -L round "$(seq -s, 1 "$rounds")" --export-json "$results/readers.json" --style basic \
  "${commands[@]/%/ # {round}}" >"$results/readers.log"
python3 - "$results/readers.json" "${names[@]}" <<'EOF'
import json, statistics, sys
path, names = sys.argv[1], sys.argv[2:]
results = json.load(open(path))["results"]
times = {name: [] for name in names}
for index, result in enumerate(results):
    times[names[index % len(names)]].append(result["times"][0])
median = {name: statistics.median(values) for name, values in times.items()}
for name in names:
    print("  %-22s median %.3f s (min %.3f, max %.3f, %d runs)" %
          (name, median[name], min(times[name]), max(times[name]), len(times[name])))
if "7zz t" in median:
    print("  check / 7zz t = %.2f, ls -l / 7zz l = %.2f" %
          (median["orlevant check"] / median["7zz t"], median["orlevant ls -l /wide"] / median["7zz l"]))
EOF

# 3. Every reader reads every entry.
"$tool" check --no-progress --against "$source_dir" "$image" >"$results/check.out" 2>&1 \
  || fail "orlevant check --against: $(head -3 "$results/check.out")"
echo "orlevant check --against: $(tail -1 "$results/check.out")"
if [ -x "$walker" ]; then
  if UDFREAD_LOG=1 "$walker" "$image" >"$results/udfread.out" 2>"$results/udfread.err"; then
    read_files=$(grep -c '^file' "$results/udfread.out" || true)
    short=$(awk -F'\t' '$1 == "file" && $3 != $4' "$results/udfread.out" | wc -l)
    [ "$read_files" = "$files" ] && [ "$short" = 0 ] || fail "libudfread read $read_files files ($short short)"
    grep -q "udfread ERROR" "$results/udfread.err" && fail "libudfread: $(grep -m1 'udfread ERROR' "$results/udfread.err")"
    echo "libudfread: $read_files files read"
  else
    fail "libudfread: $(head -3 "$results/udfread.err")"
  fi
else
  echo "libudfread: no walker at $walker (build the release preset with libudfread-dev)"
fi
if [ $have_7zz = 1 ]; then
  rm -rf "$data/extracted"
  if 7zz x -tUdf -y -o"$data/extracted" "$image" >"$results/7zz.out" 2>&1 &&
    ! grep -qE "WARNINGS|Headers Error|data after the end" "$results/7zz.out"; then
    diff -r "$source_dir" "$data/extracted" >"$results/diff.out" 2>&1 || true
    # The disc adds a dot to a dotless name: README is README. there.
    differences=$(grep -cv -e '^Only in .*/limits: README\.\?$' "$results/diff.out" || true)
    [ "$differences" = 0 ] || fail "7-Zip's extraction differs from the source: $(head -3 "$results/diff.out")"
    echo "7-Zip: extracted, $(find "$data/extracted" -type f | wc -l) files, no difference but README's dot"
  else
    fail "7-Zip: $(grep -m3 -E 'ERROR|WARNINGS|Error' "$results/7zz.out")"
  fi
  rm -rf "$data/extracted"
fi
if command -v udfinfo >/dev/null; then
  info=$(udfinfo "$image" 2>"$results/udfinfo.err")
  numfiles=$(echo "$info" | sed -n 's/^numfiles=//p')
  numdirs=$(echo "$info" | sed -n 's/^numdirs=//p')
  [ "$numfiles" = "$files" ] && [ "$numdirs" = $((folders + 1)) ] && [ ! -s "$results/udfinfo.err" ] ||
    fail "udfinfo: numfiles=$numfiles numdirs=$numdirs $(head -2 "$results/udfinfo.err")"
  echo "udfinfo: numfiles=$numfiles numdirs=$numdirs $(echo "$info" | grep '^integrity=')"
fi
if command -v blkid >/dev/null; then
  probe=$(blkid -p -o export "$image" || true)
  echo "$probe" | grep -qx TYPE=udf && echo "$probe" | grep -qx LABEL=LARGE || fail "blkid: $probe"
  echo "blkid: $(echo "$probe" | grep -E '^(TYPE|VERSION|LABEL)=' | tr '\n' ' ')"
fi
if command -v udfdump >/dev/null; then
  # udfdump may write to what it opens: it gets a copy, holes kept.
  cp --sparse=always "$image" "$data/copy.iso"
  udfdump -b 2048 -t "$data/copy.iso" >"$results/udfdump.out" 2>&1 || true
  rm -f "$data/copy.iso"
  if grep -qE "UDF sessions : No|BROKEN DIRECTORY|bad partition|length mismatch|Aborted|overflow" \
    "$results/udfdump.out"; then
    fail "udfdump: $(grep -m2 -E 'No|BROKEN|bad|mismatch|Aborted|overflow' "$results/udfdump.out")"
  fi
  echo "udfdump: $(grep -c '' "$results/udfdump.out") lines of listing"
fi
[ $failed = 0 ] && echo "every reader read the image" || echo "see $results"
exit $failed
