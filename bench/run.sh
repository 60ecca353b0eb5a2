#!/usr/bin/env bash
# Benchmark chaffer against plain cat and cp on generated packets held in tmpfs.
#
#   bench/run.sh                   one 1024 MB packet
#   bench/run.sh --scale           16, 128 and 1024 MB: does the cost per MB stay flat,
#                                  does memory stay fixed?
#   bench/run.sh --empty-rules     also time chaffer with no rules, and with 100 and with
#                                  10,000 rules that kill nothing: the difference is the
#                                  price of judging
#   bench/run.sh --match           also time chaffer with an empty rule file and a match
#                                  file (CHAFFER_MATCH) of 10,000 address, name and kludge
#                                  rules (6,000 of them wildcards and regular expressions on
#                                  the subject, From, TID and PID: ~"*casino 705*",
#                                  ~"MassMailer 502*"), and one of 100 body regular
#                                  expressions and 1,000 other rules, all killing nothing,
#                                  against no match file;
#                                  and chaffer-check --rules reading 65,535 match rules
#   bench/run.sh --flood           also time chaffer with a match file of a copies and a posts
#                                  rule (and its state file) against the same without them, on
#                                  the large packet and on 200 small ones, every message new to
#                                  the state file, and the state file's size after 1,000,000
#                                  arrivals (bench/flood.py)
#   bench/run.sh --round           also time a round of `chaffer-inbound -t` over 200 ZIP
#                                  bundles of 20 packets of 5 messages (example rules, 20 match
#                                  rules with one body regex, a quarantine) against `unzip -q`
#                                  of them and a sync, here and on a disk (--disk); the same
#                                  round counting floods against it not counting; its peak
#                                  memory at 50, 200 and 800 bundles; and the old way, one
#                                  chaffer per packet, for context (bench/round.py)
#   bench/run.sh --small           only the small packet (below), no large one
#   options: --chaffer PATH  --check PATH (chaffer-check; default: beside chaffer)
#            --inbound PATH (chaffer-inbound; default: beside chaffer)
#            --disk DIR (default /var/tmp; skipped when it is in memory too, or given as '')
#            --size MB  --rounds N (default 5)  --seed N  --small-rounds N (default 200)
#
# Every run also times chaffer on a 41 KB packet, the size of most inbound packets,
# against dd conv=fsync: there a run costs what its start costs. The figures go into
# bench/RESULTS.md, which keeps the last value of every figure.
#
# Everything lives in one directory under /dev/shm, removed on exit. chaffer renames
# its packet into the working directory, so both must be on the same file system.
# In memory a sync costs nothing, so --round also times its first figure in a directory
# under --disk, removed on exit too.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
sizes=(1024) rounds=5 seed=1996 chaffer="" empty=0 scale=0 small_rounds=200 match=0 check="" flood=0
round=0 inbound="" disk=/var/tmp

while (($#)); do
    case $1 in
        --scale) scale=1; sizes=(16 128 1024) ;;
        --empty-rules) empty=1 ;;
        --match) match=1 ;;
        --chaffer) chaffer=$2; shift ;;
        --check) check=$2; shift ;;
        --size) sizes=("$2"); shift ;;
        --rounds) rounds=$2; shift ;;
        --seed) seed=$2; shift ;;
        --small) sizes=() ;;
        --small-rounds) small_rounds=$2; shift ;;
        --flood) flood=1 ;;
        --round) round=1 ;;
        --inbound) inbound=$2; shift ;;
        --disk) disk=$2; shift ;;
        -h|--help) sed -n '2,43p' "$0"; exit 0 ;;
        *) echo "run.sh: unknown option $1 (try --help)" >&2; exit 2 ;;
    esac
    shift
done

if [[ -z $chaffer ]]; then
    # Prefer the build that sysops run (optimised, the C++ library linked in)
    # when several are lying around: release, then package, then any.
    chaffer=$(find "$here/../build" -name chaffer -type f -perm -u+x -not -path "*/_CPack_Packages/*" 2>/dev/null |
              awk '{ print (/\/release\// ? 0 : /\/package\// ? 1 : 2), $0 }' | sort |
              head -n1 | cut -d' ' -f2-)
fi
if [[ -z $chaffer || ! -x $chaffer ]]; then
    echo "run.sh: no chaffer binary found; build it or pass --chaffer PATH" >&2
    exit 2
fi

# Too slow for every run while regular expressions cost what they do: only on demand.
if ((match)); then
    [[ -n $check ]] || check=$(dirname "$chaffer")/chaffer-check
    if [[ ! -x $check ]]; then
        echo "run.sh: no chaffer-check at $check; pass --check PATH" >&2
        exit 2
    fi
fi

# The file system that holds a directory, and the device under it: tmpfs, ext4 ...
fs_of() { df --output="${2:-fstype}" "$1" | awk 'NR == 2 { print $1 }'; }

if ((round)); then
    [[ -n $inbound ]] || inbound=$(dirname "$chaffer")/chaffer-inbound
    if [[ ! -x $inbound ]]; then
        echo "run.sh: no chaffer-inbound at $inbound; pass --inbound PATH" >&2
        exit 2
    fi
    for tool in unzip sync; do
        if ! command -v "$tool" >/dev/null; then
            echo "run.sh: --round needs $tool" >&2
            exit 2
        fi
    done
    if [[ -n $disk ]] && [[ ! -d $disk || $(fs_of "$disk") =~ ^(tmpfs|ramfs)$ ]]; then
        echo "run.sh: $disk is no directory on a disk; the round is timed in memory only"
        disk=""
    fi
fi

if [[ ! -x /usr/bin/time ]]; then
    if ((EUID == 0)); then apt-get install -y time >/dev/null
    else echo "run.sh: needs /usr/bin/time (apt-get install time)" >&2; exit 2; fi
fi

# Master packet, chaffer's copy and one output exist at the same time (and with --flood
# the packet that the state file is made from).
biggest=$(printf '%s\n' 1 "${sizes[@]}" | sort -n | tail -n1)
free_mb=$(df -Pm /dev/shm | awk 'NR == 2 { print $4 }')
need=$((biggest * (3 + flood) + 64 + round * 512))
if ((free_mb < need)); then
    echo "run.sh: /dev/shm has ${free_mb} MB free, needs about ${need} MB" >&2
    exit 2
fi

dir=$(mktemp -d /dev/shm/chaffer-bench.XXXXXX)
disk_dir=""
trap 'rm -rf "$dir" ${disk_dir:+"$disk_dir"}' EXIT
trap 'exit 130' INT TERM
if ((round)) && [[ -n $disk ]]; then
    disk_dir=$(mktemp -d "$disk/chaffer-bench.XXXXXX")
fi

# The processor and whether it has AVX-512 matter to the body patterns (see HACKING.md
# on Vectorscan); the file system of each figure is in its name.
cpu=$(awk -F': *' '/^model name/ { print $2; exit }' /proc/cpuinfo)
avx512=$(grep -c avx512f /proc/cpuinfo || true)
machine="${cpu:-unknown processor} (avx512f on $avx512 of $(nproc)), $(nproc) cores, $(uname -sr)"
echo "chaffer: $chaffer"
echo "machine: $machine; $rounds rounds per command"
python3 "$here/gen_packet.py" --rules "$dir/kill.rul" --inert-rules "$dir/inert.rul" \
    --many-rules "$dir/many.rul"
((match)) && python3 "$here/gen_packet.py" --match-rules "$dir/rules.match" \
    --match-regex "$dir/regex.match" --match-load "$dir/load.match"
: > "$dir/empty.rul"

status=0
for mb in "${sizes[@]}"; do
    python3 "$here/gen_packet.py" --size-mb "$mb" --seed "$seed" \
        --out "$dir/master.pkt" --expect "$dir/expect.json"
    extra=()
    ((empty)) && extra=(--inert-rules "$dir/inert.rul" --many-rules "$dir/many.rul")
    ((match)) && extra+=(--match-rules "$dir/rules.match" --match-regex "$dir/regex.match")
    ((empty || match)) && extra+=(--empty-rules "$dir/empty.rul")
    python3 "$here/measure.py" --packet "$dir/master.pkt" --expect "$dir/expect.json" \
        --chaffer "$chaffer" --rules "$dir/kill.rul" "${extra[@]}" \
        --work "$dir/work" --rounds "$rounds" --result "$dir/results" --rows "$dir/rows" ||
        status=$?
    if ((flood)); then
        # Another packet of the size, for the state file that the counting
        # runs start from: the measured packet's messages are all new to it.
        python3 "$here/gen_packet.py" --size-mb "$mb" --seed "$((seed + 1))" \
            --out "$dir/seed.pkt" >/dev/null
        python3 "$here/flood.py" --chaffer "$chaffer" --rules "$dir/empty.rul" \
            --packet "$dir/master.pkt" --seed-packet "$dir/seed.pkt" --mb "$mb" \
            --work "$dir/flood" --rounds "$rounds" --rows "$dir/rows" || status=$?
        rm -rf "$dir/flood" "$dir/seed.pkt"
    fi
    rm -f "$dir/master.pkt"
done

if ((match)); then
    python3 "$here/measure.py" --load-match "$dir/load.match" --check "$check" \
        --packet /dev/null --expect /dev/null --chaffer "$chaffer" --rules "$dir/kill.rul" \
        --work "$dir/work" --rounds "$rounds" --rows "$dir/rows" || status=$?
fi

# 0.04 MB: 41,841 bytes, 17 messages, 4 of them killed.
python3 "$here/gen_packet.py" --size-mb 0.04 --seed "$seed" \
    --out "$dir/master.pkt" --expect "$dir/expect.json"
python3 "$here/measure.py" --small --packet "$dir/master.pkt" --expect "$dir/expect.json" \
    --chaffer "$chaffer" --rules "$dir/kill.rul" --work "$dir/work" --rounds "$small_rounds" \
    --rows "$dir/rows" || status=$?
if ((flood)); then
    # As many small packets as runs, none of them seen before: the messages of
    # a packet of that many small ones' size, dealt out.
    python3 "$here/gen_packet.py" --size-mb "$(awk -v n="$small_rounds" 'BEGIN { print 0.04 * n }')" \
        --seed "$((seed + 2))" --out "$dir/smalls.pkt" >/dev/null
    python3 "$here/flood.py" --chaffer "$chaffer" --rules "$dir/empty.rul" \
        --small "$dir/smalls.pkt" --work "$dir/flood" --small-rounds "$small_rounds" \
        --rows "$dir/rows" || status=$?
    rm -rf "$dir/flood" "$dir/smalls.pkt"
fi
rm -f "$dir/master.pkt"

if ((round)); then
    disk_args=()
    if [[ -n $disk_dir ]]; then
        disk_args=(--disk "$disk_dir"
                   --disk-fs "$(fs_of "$disk_dir") on $(fs_of "$disk_dir" source) ($disk)")
    fi
    python3 "$here/round.py" --inbound "$inbound" --chaffer "$chaffer" \
        --rules "$here/../examples/chaffer.rules" --work "$dir/round" --fs "$(fs_of "$dir")" \
        "${disk_args[@]}" \
        --rounds "$rounds" --seed "$seed" --rows "$dir/rows" || status=$?
    rm -rf "$dir/round"
fi

if ((scale)); then
    # results: bytes, median seconds, peak RSS KiB of the 100-rule chaffer, one line per size
    awk '{ b[NR] = $1; t[NR] = $2; r[NR] = $3 }
         END {
             if (NR < 3) exit
             per2 = t[2] / b[2]; per3 = t[3] / b[3]
             printf "\nscaling: time per MB at 1024 MB is %.2fx that at 128 MB\n", per3 / per2
             printf "scaling: peak RSS 16 / 128 / 1024 MB: %d / %d / %d KiB (1024 - 128: %+d KiB)\n",
                    r[1], r[2], r[3], r[3] - r[2]
             printf "time per MB, 1024 MB / 128 MB\t%.2f\n", per3 / per2 >> rows
             printf "peak memory, 16 / 128 / 1024 MB\t%.1f / %.1f / %.1f MB\n",
                    r[1] / 1024, r[2] / 1024, r[3] / 1024 >> rows
         }' rows="$dir/rows" "$dir/results"
fi
# A run that found chaffer's output wrong leaves the results alone.
if ((status == 0)); then
    python3 "$here/results.py" --rows "$dir/rows" --results "$here/RESULTS.md" --machine "$machine"
fi
exit "$status"
