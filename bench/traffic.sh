#!/bin/bash
# Real traffic through the peer, side by side with no firewall and with the
# floor (a queue reader that accepts everything at once, behind chains of the
# same shape). Run by hand, as root; every measurement gets a network
# namespace of its own, so nothing of the machine's traffic is touched.
#
#   bench/traffic.sh [-b BUILD] [-p PEER] [-s SECONDS] [-r REPEATS] [-S SUSTAIN_SECONDS] [-c SUSTAIN_CLIENTS] [-o OUT]
#
# For each repeat, the setups rotate (none, floor, the peer with no rules,
# the peer with 1,000 rules) at 1 and 8 clients: connections per second,
# connect latency p50/p99 and the deciding process's CPU per connection.
# Then, unless -S 0, one sustained run of the peer with 1,000 rules, its
# rate, resident memory and listed sockets every 10 s. PEER defaults to the
# build's own tarvelle-kpeer (another build's peer compares before/after).
set -euo pipefail

BUILD=$(cd "$(dirname "$0")/.." && pwd)/build
PEER=
SECONDS_EACH=5
REPEATS=3
SUSTAIN=600
SUSTAIN_CLIENTS=1
OUT=
while getopts "b:p:s:r:S:c:o:" opt; do
    case $opt in
        b) BUILD=$OPTARG ;;
        p) PEER=$OPTARG ;;
        s) SECONDS_EACH=$OPTARG ;;
        r) REPEATS=$OPTARG ;;
        S) SUSTAIN=$OPTARG ;;
        c) SUSTAIN_CLIENTS=$OPTARG ;;
        o) OUT=$OPTARG ;;
        *) sed -n '2,15p' "$0"; exit 2 ;;
    esac
done
PEER=${PEER:-$BUILD/kernel/tarvelle-kpeer}
LOAD=$BUILD/bench/traffic-load
FLOOR=$BUILD/bench/nfq-floor
OUT=${OUT:-$(mktemp -d /tmp/tarvelle-traffic.XXXXXX)}
mkdir -p "$OUT"
IPT=/usr/sbin/iptables-nft
QUEUE=4707
for f in "$PEER" "$LOAD" "$FLOOR" "$IPT"; do [ -x "$f" ] || { echo "missing $f" >&2; exit 1; }; done
[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces, netfilter)" >&2; exit 1; }

# Inside a fresh namespace: start the setup, run the load, stop the setup.
#   inner SETUP CLIENTS SECONDS SAMPLE
inner() {
    local setup=$1 clients=$2 seconds=$3 sample=$4 watch=0 pid=
    ip link set lo up
    sysctl -q -w net.ipv4.ip_local_port_range="1024 65535"
    local root
    root=$(mktemp -d /tmp/tarvelle-traffic-root.XXXXXX)
    export TARVELLE_ROOT=$root
    case $setup in
        none) ;;
        floor)
            for c in OUTPUT INPUT; do
                $IPT -w 5 -N "bench-$c"
                for p in tcp udp; do
                    $IPT -w 5 -A "bench-$c" -p $p -m conntrack --ctstate NEW -j NFQUEUE --queue-num $QUEUE
                done
                $IPT -w 5 -I $c 1 -j "bench-$c"
            done
            "$FLOOR" $QUEUE > "$root/floor.log" 2>&1 &
            pid=$!
            until grep -q ready "$root/floor.log"; do sleep 0.05; done
            ;;
        peer-*)
            echo '{"netfilter": {"enabled": true}}' > "$root/kpeer.json"
            "$PEER" --settings "$root/kpeer.json" > "$root/peer.log" 2>&1 &
            pid=$!
            until grep -q "deciding new IPv4" "$root/peer.log"; do
                kill -0 $pid 2>/dev/null || { cat "$root/peer.log" >&2; return 1; }
                sleep 0.05
            done
            local rules=${setup#peer-}
            [ "$rules" = 0 ] || "$LOAD" rules "$rules" > /dev/null
            ;;
    esac
    [ -n "$pid" ] && watch=$pid
    local sampleArgs=()
    [ "$sample" = 0 ] || sampleArgs=(--sample "$sample")
    "$LOAD" flood --clients "$clients" --seconds "$seconds" --watch "$watch" "${sampleArgs[@]}" |
        sed "s/^{/{\"setup\": \"$setup\", /"
    if [ -n "$pid" ]; then
        kill -TERM $pid
        wait $pid || true
    fi
    rm -rf "$root"
}

measure() {
    local ns="tvbench-$$"
    ip netns add $ns
    ip netns exec $ns bash -c "$(declare -f inner); IPT=$IPT QUEUE=$QUEUE PEER='$PEER' LOAD='$LOAD' FLOOR='$FLOOR' inner $*" || true
    ip netns del $ns
}
trap 'ip netns del tvbench-$$ 2>/dev/null || true' EXIT

echo "peer: $PEER" | tee "$OUT/about.txt"
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) at start" | tee -a "$OUT/about.txt"
setups=(none floor peer-0 peer-1000)
: > "$OUT/runs.jsonl"
for ((r = 0; r < REPEATS; r++)); do
    for ((i = 0; i < ${#setups[@]}; i++)); do
        setup=${setups[(i + r) % ${#setups[@]}]}
        for clients in 1 8; do
            measure "$setup" "$clients" "$SECONDS_EACH" 0 | tee -a "$OUT/runs.jsonl"
        done
    done
done

[ "$REPEATS" = 0 ] || python3 - "$OUT/runs.jsonl" <<'EOF' | tee "$OUT/summary.txt"
import json, statistics, sys
runs = [json.loads(l) for l in open(sys.argv[1]) if l.startswith("{")]
base = {}
for c in (1, 8):
    none = [r for r in runs if r["setup"] == "none" and r["clients"] == c]
    if none:
        base[c] = (statistics.median(r["p50_us"] for r in none), statistics.median(r["p99_us"] for r in none))
print(f"{'setup':<10} {'clients':>7} {'conn/s':>8} {'p50 us':>7} {'p99 us':>7} {'+p50':>6} {'+p99':>6} {'cpu us/conn':>11}")
for setup in ("none", "floor", "peer-0", "peer-1000"):
    for c in (1, 8):
        rs = [r for r in runs if r["setup"] == setup and r["clients"] == c]
        if not rs:
            continue
        med = lambda k: statistics.median(r[k] for r in rs)
        b50, b99 = base.get(c, (0, 0))
        cpu = med("cpu_us_per_conn")
        print(f"{setup:<10} {c:>7} {med('conn_per_s'):>8.0f} {med('p50_us'):>7.0f} {med('p99_us'):>7.0f} "
              f"{med('p50_us') - b50:>6.0f} {med('p99_us') - b99:>6.0f} {cpu if cpu >= 0 else float('nan'):>11.1f}")
EOF

if [ "$SUSTAIN" != 0 ]; then
    measure peer-1000 "$SUSTAIN_CLIENTS" "$SUSTAIN" 10 | tee "$OUT/sustained.jsonl"
fi
echo "results in $OUT"
