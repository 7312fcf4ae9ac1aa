#!/usr/bin/env bash
# `xkvpic batch --shard` as the tasks of a Slurm job array, on a one-node
# cluster that this script configures and starts in a temporary folder (munge,
# slurmctld and slurmd on ports of their own) and stops at the end:
#  - an array of 4 shares over 200 pictures makes the outputs of one local
#    batch, byte for byte, and the reports hold every input exactly once;
#  - a task cancelled in the middle of its share leaves no partial output,
#    and the array resubmitted with --skip-existing does only the rest.
# Usage: slurm_batch.sh XKVPIC. Runs as root (slurmd starts the jobs as
# their users); exits 77 (skipped) where Slurm is missing and cannot be
# installed.
set -euo pipefail

tool=$(readlink -f "$1")
export PATH="$PATH:/usr/sbin:/sbin"
skip() {
  echo "slurm_batch: skipped: $*"
  exit 77
}
fail() {
  echo "slurm_batch: FAILED: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || skip "the one-node cluster needs root"
have() { for p in munged slurmctld slurmd sbatch sinfo squeue scancel; do
  command -v "$p" >/dev/null || return 1
done; }
if ! have; then
  command -v apt-get >/dev/null || skip "Slurm is not installed and there is no apt-get"
  echo "slurm_batch: installing munge and Slurm"
  DEBIAN_FRONTEND=noninteractive timeout 240 apt-get install -y -q --no-install-recommends \
    -o DPkg::Lock::Timeout=60 munge slurmctld slurmd slurm-client >/dev/null 2>&1 ||
    skip "munge and Slurm cannot be installed"
  have || skip "munge and Slurm cannot be installed"
fi

T=$(mktemp -d)
mkdir "$T/logs"
pids=()
cleanup() {
  local status=$?
  # The jobs first, so that no job step outlives the daemons.
  if [ -n "${SLURM_CONF:-}" ] && [ -n "$(squeue -h 2>/dev/null)" ]; then
    scancel --partition=debug 2>/dev/null || true
    for _ in $(seq 100); do [ -z "$(squeue -h 2>/dev/null)" ] && break; sleep 0.1; done
  fi
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ "$status" -ne 0 ] && [ "$status" -ne 77 ]; then
    for log in "$T"/*.log "$T"/logs/*; do
      [ -f "$log" ] && { echo "--- $log"; tail -n 20 "$log"; }
    done >&2
  fi
  rm -rf "$T"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# munge, on a socket and key of its own.
dd if=/dev/urandom of="$T/munge.key" bs=1024 count=1 status=none
chmod 400 "$T/munge.key"
# The daemons write to files only: none holds the test's standard output.
munged -F -f --socket="$T/munge.sock" --key-file="$T/munge.key" --pid-file="$T/munged.pid" \
  --log-file="$T/munged.log" --seed-file="$T/munged.seed" </dev/null >"$T/logs/munged.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "$T/munge.sock" ] && break; sleep 0.1; done
[ -S "$T/munge.sock" ] || fail "munged did not start"

mkdir -p "$T/state" "$T/spool"
host=$(hostname -s)
cat >"$T/slurm.conf" <<EOF
ClusterName=xkvpic$$
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$(free_port)
SlurmdPort=$(free_port)
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$T/munge.sock
StateSaveLocation=$T/state
SlurmdSpoolDir=$T/spool
SlurmctldPidFile=$T/slurmctld.pid
SlurmdPidFile=$T/slurmd.pid
SlurmctldLogFile=$T/slurmctld.log
SlurmdLogFile=$T/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SlurmdParameters=config_overrides
ReturnToService=2
MpiDefault=none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
KillWait=5
MinJobAge=600
NodeName=localhost NodeAddr=127.0.0.1 CPUs=$(nproc) State=UNKNOWN
PartitionName=debug Nodes=localhost Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF="$T/slurm.conf"
slurmctld -D -i </dev/null >"$T/logs/slurmctld.out" 2>&1 &
pids+=($!)
slurmd -D -N localhost </dev/null >"$T/logs/slurmd.out" 2>&1 &
pids+=($!)
for _ in $(seq 300); do
  [ "$(sinfo -h -n localhost -o %T 2>/dev/null)" = idle ] && break
  sleep 0.2
done
[ "$(sinfo -h -n localhost -o %T 2>/dev/null)" = idle ] || fail "the node did not become idle"

# 200 pictures, large enough (but small files) that a share takes seconds.
mkdir "$T/pics"
python3 - "$T/pics" <<'EOF'
import struct, sys, zlib
def png(w, h, seed):
    first = bytearray()
    for x in range(w):
        first += bytes(((x + seed * 3) & 255, (seed * 5) & 255, (x // 7 + seed * 7) & 255))
    sub = bytearray(first)
    for i in range(len(first) - 1, 2, -1):
        sub[i] = (first[i] - first[i - 3]) & 255
    rows = b"\x01" + bytes(sub) + (b"\x02" + bytes(w * 3)) * (h - 1)
    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))
for i in range(200):
    with open("%s/p%03d.png" % (sys.argv[1], i), "wb") as f:
        f.write(png(1600 + i % 7, 1200, i))
EOF

steps=('ChangeContrastXKV(0.5)' 'PictureSepiaXKV' 'ChangeSaturationXKV(-60)')
"$tool" batch "${steps[@]}" -o "$T/local" --quiet -- "$T/pics" >"$T/local.txt" 2>&1 ||
  fail "the local batch: $(cat "$T/local.txt")"

# The job: one share per array task, its report named by the task.
cat >"$T/job.sh" <<'EOF'
#!/bin/bash
exec "$XKV_TOOL" batch 'ChangeContrastXKV(0.5)' 'PictureSepiaXKV' 'ChangeSaturationXKV(-60)' \
  -o "$XKV_OUT" -j "$XKV_JOBS" --quiet $XKV_EXTRA \
  --report "$XKV_REPORTS/report-$SLURM_ARRAY_TASK_ID.jsonl" \
  --shard "$SLURM_ARRAY_TASK_ID/$SLURM_ARRAY_TASK_COUNT" -- "$XKV_PICS"
EOF
submit() {  # OUT REPORTS JOBS EXTRA, then sbatch's own options
  local out=$1 reports=$2 jobs=$3 extra=$4
  shift 4
  mkdir -p "$reports"
  XKV_TOOL="$tool" XKV_OUT="$out" XKV_REPORTS="$reports" XKV_JOBS="$jobs" XKV_EXTRA="$extra" \
    XKV_PICS="$T/pics" timeout 120 sbatch --parsable --array=0-3 --cpus-per-task=1 --chdir="$T" \
    --output="$T/logs/%A_%a.out" "$@" "$T/job.sh"
}
same_as_local() {  # OUT: the same files as the local batch, byte for byte, and nothing else
  [ "$(cd "$1" && ls -A | sort)" = "$(cd "$T/local" && ls -A | sort)" ] ||
    fail "$1 holds other files than the local batch: $(diff <(cd "$1" && ls -A | sort) \
      <(cd "$T/local" && ls -A | sort) | head -5)"
  for f in "$T/local"/*; do cmp -s "$f" "$1/${f##*/}" || fail "$1/${f##*/} differs"; done
}
check_reports() {  # python checks of the JSON lines; see each call
  python3 - "$T/pics" "$@" <<'EOF'
import json, os, sys
pics = sys.argv[1]
mode = sys.argv[2]
every = {os.path.join(pics, n) for n in os.listdir(pics)}
def lines(folder):
    out = []
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            for line in f:
                j = json.loads(line)
                for key in ("input", "output", "status", "error", "time", "results"):
                    assert key in j, (key, line)
                out.append((name, j))
    return out
def once(entries, what):
    seen = [j["input"] for _, j in entries]
    assert len(seen) == len(set(seen)), what + ": an input reported twice"
    assert set(seen) == every, what + ": %d of %d inputs reported" % (len(set(seen) & every), len(every))
if mode == "whole":
    entries = lines(sys.argv[3])
    once(entries, "the array")
    assert all(j["status"] == "done" for _, j in entries), "not all done"
    per = {}
    for name, _ in entries:
        per[name] = per.get(name, 0) + 1
    assert sorted(per.values()) == [50, 50, 50, 50], per
else:  # cut FOLDER (the cancelled array's), then the resubmitted one's
    cut, again = lines(sys.argv[3]), lines(sys.argv[4])
    once(again, "the resubmitted array")
    done_before = {j["input"] for _, j in cut if j["status"] == "done"}
    done_again = {j["input"] for _, j in again if j["status"] == "done"}
    skipped = {j["input"] for _, j in again if j["status"] == "skipped"}
    assert not done_before & done_again, "%d inputs done twice" % len(done_before & done_again)
    assert done_before <= skipped, "inputs done before were not skipped"
    assert done_again, "the resubmitted array did nothing"
    assert all(j["status"] != "failed" for _, j in cut + again), "an input failed"
EOF
}

# 1. The array against the local batch.
job=$(submit "$T/out1" "$T/reports1" 2 "" --wait) || fail "the array failed"
same_as_local "$T/out1"
check_reports whole "$T/reports1" || fail "the array's reports"
echo "slurm_batch: 4 shares over 200 pictures, as one local batch"

# 2. Task 1 cancelled as it works (one worker: its share takes seconds), then
# the whole array again with --skip-existing.
job=$(submit "$T/out2" "$T/reports2" 1 "")
report="$T/reports2/report-1.jsonl"
for _ in $(seq 600); do
  [ -f "$report" ] && [ "$(wc -l <"$report")" -ge 5 ] && break
  sleep 0.05
done
[ -f "$report" ] && [ "$(wc -l <"$report")" -ge 5 ] || fail "task 1 did not start its share"
scancel "${job}_1"
for _ in $(seq 600); do
  [ -z "$(squeue -h -j "$job" 2>/dev/null)" ] && break
  sleep 0.1
done
[ -z "$(squeue -h -j "$job" 2>/dev/null)" ] || fail "the cancelled array did not end"
cut=$(wc -l <"$report")
[ "$cut" -lt 50 ] || fail "task 1 finished its share before it was cancelled"
[ -z "$(cd "$T/out2" && ls -A | grep '^\.')" ] || fail "the cancelled task left staged files"
[ "$(ls "$T/out2" | wc -l)" -lt 200 ] || fail "the cancelled array made every output"
submit "$T/out2" "$T/reports3" 2 --skip-existing --wait >/dev/null || fail "the resubmitted array failed"
same_as_local "$T/out2"
check_reports cut "$T/reports2" "$T/reports3" || fail "the reports of the resubmitted array"
echo "slurm_batch: task 1 cancelled after $cut of 50; the resubmitted array did the rest"
