#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Soak test (not part of the default test run): masters and verifies random
# trees one after another with the built tool, and has every installed reader
# check each image: `orlevant check --against` the source, libudfread (a small
# walker compiled here), 7-Zip, udfinfo, blkid and udfdump. Among the trees:
# one of more than 3,710 entries and one whose directory structures fill the
# header region to its last block (9,679 blocks).
#
#   bench/soak.sh [COUNT] [SEED]     (default 50 trees, seed 1)
#
# Environment: ORLEVANT (the tool; default build/release/tools/orlevant),
# SOAK_DIR (the scratch folder; default a new one under /tmp, removed at the
# end unless a tree failed). Exit status 0 when every image passed.
set -euo pipefail
cd "$(dirname "$0")/.."
count="${1:-50}"
seed="${2:-1}"
tool="$(realpath "${ORLEVANT:-build/release/tools/orlevant}")"
[ -x "$tool" ] || { echo "soak: no tool at $tool; build the release preset first" >&2; exit 2; }
command -v python3 >/dev/null || { echo "soak: python3 is needed to make the trees" >&2; exit 2; }
work="${SOAK_DIR:-$(mktemp -d /tmp/orlevant-soak-XXXXXX)}"
mkdir -p "$work"
failed=0
cleanup() { if [ "$failed" -eq 0 ] && [ -z "${SOAK_DIR:-}" ]; then rm -rf "$work"; fi; }
trap cleanup EXIT

# libudfread: walk every directory, read every file, print "files DIRS FILES BYTES".
walker=""
if pkg-config --exists libudfread 2>/dev/null && command -v cc >/dev/null; then
  cat >"$work/udfread_walk.c" <<'EOF'
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <udfread/udfread.h>
static long long dirs, files, bytes;
static int walk(UDFDIR *d) {
  struct udfread_dirent e;
  char buf[65536];
  while (udfread_readdir(d, &e)) {
    if (!strcmp(e.d_name, ".") || !strcmp(e.d_name, "..")) continue;
    if (e.d_type == UDF_DT_DIR) {
      UDFDIR *s = udfread_opendir_at(d, e.d_name);
      if (!s) { fprintf(stderr, "cannot open directory %s\n", e.d_name); return 1; }
      ++dirs;
      if (walk(s)) return 1;
      udfread_closedir(s);
      continue;
    }
    UDFFILE *f = udfread_file_openat(d, e.d_name);
    if (!f) { fprintf(stderr, "cannot open %s\n", e.d_name); return 1; }
    long long size = udfread_file_size(f), got = 0;
    ssize_t n;
    while ((n = udfread_file_read(f, buf, sizeof buf)) > 0) got += n;
    if (n < 0 || got != size) { fprintf(stderr, "%s: read %lld of %lld bytes\n", e.d_name, got, size); return 1; }
    ++files;
    bytes += got;
    udfread_file_close(f);
  }
  return 0;
}
int main(int argc, char **argv) {
  udfread *u = udfread_init();
  if (argc != 2 || !u || udfread_open(u, argv[1]) < 0) { fprintf(stderr, "cannot open the image\n"); return 1; }
  UDFDIR *root = udfread_opendir(u, "/");
  if (!root || walk(root)) return 1;
  printf("files %lld %lld %lld\n", dirs, files, bytes);
  udfread_closedir(root);
  udfread_close(u);
  return 0;
}
EOF
  cc -O1 -o "$work/udfread_walk" "$work/udfread_walk.c" $(pkg-config --cflags --libs libudfread) && walker="$work/udfread_walk"
fi
[ -n "$walker" ] || echo "soak: libudfread-dev (or cc) missing: libudfread is not run" >&2

# Makes tree number $1 under $2 and prints "DIRS FILES BYTES" (directories
# below the root, files, data bytes).
make_tree() {
  python3 - "$1" "$2" "$seed" <<'EOF'
import os, random, sys
number, root, base = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
rng = random.Random(base * 100003 + number)
dirs = files = data = 0

def write(path, size):
    global files, data
    with open(path, "wb") as out:
        out.write(rng.randbytes(size) if size < 65536 else bytes(size))
    files += 1
    data += size

def size_of():
    r = rng.random()
    if r < 0.15: return 0
    if r < 0.45: return rng.choice([1, 2047, 2048, 2049, 4096, 32768])
    if r < 0.97: return rng.randrange(1, 200000)
    return rng.randrange(1, 24 << 20)

pieces = ["index", "MovieObject", "00000", "clip", "STREAM", "PLAYLIST", "caf\u00e9", "\u6620\u753b",
          "\U0001F3AC", "na\u00efve", "README", "x", "long" * 30, "\u00e9" * 120, "\u4e2d" * 60, "a b", "tab\tname"]

def name(taken, is_dir):
    for _ in range(100):
        n = rng.choice(pieces)
        if rng.random() < 0.5: n += str(rng.randrange(1000))
        if not is_dir and rng.random() < 0.7: n += rng.choice([".m2ts", ".mpls", ".clpi", ".bdmv", ".txt"])
        key = n.lower() + ("" if is_dir or "." in n else ".")
        units = len(n.encode("utf-16-le")) // 2 + (0 if is_dir or "." in n else 1)
        wide = any(ord(c) > 0xFF for c in n)
        # Siblings may not meet on the disc (keys) nor in the folder (names).
        if (2 * units if wide else units) + 1 > 255 or key in taken or "/" + n.lower() in taken: continue
        taken.update([key, "/" + n.lower()])
        return n
    raise SystemExit("no free name")

def fill(folder, depth):
    global dirs
    taken = set()
    for _ in range(rng.randrange(0, 40 if depth < 2 else 12)):
        write(os.path.join(folder, name(taken, False)), size_of())
    if depth < 4:
        for _ in range(rng.randrange(0, 5 if depth < 2 else 3)):
            sub = os.path.join(folder, name(taken, True))
            os.mkdir(sub)
            dirs += 1
            fill(sub, depth + 1)

os.makedirs(root)
if number == 1:
    # More than 3,710 entries: a BDMV tree with a crowded STREAM folder.
    for d in ["BDMV", "BDMV/STREAM", "BDMV/PLAYLIST", "BDMV/CLIPINF", "CERTIFICATE"]:
        os.mkdir(os.path.join(root, d)); dirs += 1
    write(os.path.join(root, "BDMV/index.bdmv"), 120)
    for i in range(3800):
        write(os.path.join(root, "BDMV/STREAM/%05d.m2ts" % i), rng.choice([0, 1, 2048, 6144]))
    for i in range(100):
        write(os.path.join(root, "BDMV/PLAYLIST/%05d.mpls" % i), 300)
        write(os.path.join(root, "BDMV/CLIPINF/%05d.clpi" % i), 400)
elif number == 2:
    # The directory structures take the header region's last block: 9,344
    # files of 11-character names in the root make 9,679 blocks.
    for i in range(9344):
        write(os.path.join(root, "f%06d.bin" % i), rng.choice([0, 5, 3000]))
else:
    fill(root, 0)
    if rng.random() < 0.3:
        os.makedirs(os.path.join(root, "empty", "deeper")); dirs += 2
print(dirs, files, data)
EOF
}

# Fails the current tree with a message (the scratch folder is kept).
bad() {
  echo "soak: tree $i: $*" >&2
  failed=1
}

start=$(date +%s)
for i in $(seq 1 "$count"); do
  src="$work/src$i"
  img="$work/img$i.iso"
  read -r dirs files bytes < <(make_tree "$i" "$src")
  before=$failed
  if ! out=$("$tool" master "$src" -o "$img" -q --no-progress --date 1700000000 -V "SOAK $i" 2>&1); then
    bad "master failed: $out"
    continue
  fi
  if ! out=$("$tool" check --against "$src" --no-progress -q "$img" 2>&1); then bad "check: $out"; fi
  if [ -n "$walker" ]; then
    if ! out=$(UDFREAD_LOG=1 "$walker" "$img" 2>&1) || grep -q "udfread ERROR" <<<"$out"; then
      bad "libudfread: $out"
    elif ! grep -q "^files $dirs $files $bytes$" <<<"$out"; then
      bad "libudfread saw '$(grep ^files <<<"$out")', expected files $dirs $files $bytes"
    fi
  fi
  if command -v 7zz >/dev/null; then
    if ! out=$(7zz t -tUdf "$img" 2>&1) || grep -qE "WARNINGS|Headers Error|data after the end" <<<"$out"; then
      bad "7-Zip: $(tail -5 <<<"$out")"
    fi
  fi
  if command -v udfinfo >/dev/null; then
    out=$(udfinfo "$img" 2>&1) || bad "udfinfo failed: $out"
    for want in "numfiles=$files" "numdirs=$((dirs + 1))" "udfrev=2.50" "integrity=closed" "label=SOAK $i"; do
      grep -qxF -- "$want" <<<"$out" || bad "udfinfo lacks $want"
    done
  fi
  blkid=$(command -v blkid || echo /usr/sbin/blkid)
  if [ -x "$blkid" ]; then
    out=$("$blkid" -p -o export "$img" 2>&1) || bad "blkid failed: $out"
    for want in "TYPE=udf" "VERSION=2.50" 'LABEL=SOAK\ '"$i"; do
      grep -qxF -- "$want" <<<"$out" || bad "blkid lacks $want"
    done
  fi
  if command -v udfdump >/dev/null; then
    cp --sparse=always "$img" "$work/copy.iso"
    out=$(udfdump -b 2048 -t "$work/copy.iso" 2>&1 || true)
    if grep -qE "UDF sessions : No|BROKEN DIRECTORY|bad partition|length mismatch|Aborted" <<<"$out"; then
      bad "udfdump: $(grep -E 'UDF sessions|BROKEN|bad partition|length mismatch|Aborted' <<<"$out" | head -3)"
    fi
    rm -f "$work/copy.iso"
  fi
  if [ "$failed" -eq "$before" ]; then
    echo "tree $i: $files files, $dirs folders, $bytes bytes: every reader agrees"
    rm -rf "$src" "$img"
  fi
done
echo "soak: $count trees in $(( $(date +%s) - start )) s; $([ "$failed" -eq 0 ] && echo "all passed" || echo "FAILURES (kept in $work)")"
exit "$failed"
