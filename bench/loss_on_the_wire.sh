#!/bin/bash
# Loss, duplicates and reordering made by the Linux kernel on a real path, as the agent, iperf 2
# and iperf3 report them and as a capture at the receiving interface saw them, in one run.
#
# Two network namespaces joined by a veth pair. On the sending interface's egress (where a drop
# does not fail the sender's send call, as one in the output hook would) nft drops 2 % of the UDP
# datagrams (numgen random mod 100 < 2), duplicates 1 % (dup to DEV) and sends 10 %
# through a slow HTB class (meta priority set 1:2), which holds them back behind the datagrams
# sent after them: reordering. Three streams of 172-byte payloads at 50 packets/s cross the same
# impairments at the same time: the agent's test packets (udp_blaster, 5 s intervals) to one
# headless receiving port of the agent (wire_receiver, printing the agent's CSV rows), iperf 2's
# client to its server and iperf3's client to its server. tcpdump on the receiving interface is
# the truth: lost = highest - lowest sequence + 1 - distinct sequence numbers, duplicates =
# captured - distinct, late = first arrivals below a sequence number already seen.
#
# The agent's stream runs without pauses, so a late datagram may arrive in the interval after
# the one its sequence number belongs to; that interval had already counted it lost (as a call
# would have lost it). The agent's lost total may therefore exceed the capture's by at most the
# number of such crossings, which are among its late count.
#
# The capture also follows the agent's intervals on its own clock and counts those crossings, so
# the agent's lost total is checked exactly: it must be the capture's plus the crossings.
#
# Usage: bench/loss_on_the_wire.sh [--seconds N] (default 600) [--report-only FOLDER]
# Needs root. BUILD names the build folder (default build-benchrx, Release, built here). With
# KEEP_WORK=1 the working folder (capture, the agent's rows, iperf's outputs) is kept and named;
# --report-only prints the table again from such a folder. Nothing is asserted.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=600
reportOnly=""
while [ $# -gt 0 ]; do
    case "$1" in
        --seconds) seconds=$2; shift 2 ;;
        --report-only) reportOnly=$2; shift 2 ;;
        *) echo "usage: $0 [--seconds N] [--report-only FOLDER]" >&2; exit 2 ;;
    esac
done
truth="$PWD/bench/wire_truth.py"
agentPort=5001
iperf2Port=5002
iperf3Port=5003
report() { # folder
python3 - "$1" "$truth" "$agentPort" "$iperf2Port" "$iperf3Port" "$(cat "$1/seconds")" <<'PY'
import csv, json, re, subprocess, sys
work, truth, agentPort, iperf2Port, iperf3Port, seconds = sys.argv[1:]
lines = subprocess.run([truth, work + '/wire.pcap', agentPort + ':agent:5', iperf2Port + ':iperf2',
                        iperf3Port + ':iperf3'], check=True, capture_output=True, text=True).stdout.split('\n')
capture = {json.loads(l)['format']: json.loads(l) for l in lines if l}

rows = [l for l in open(work + '/agent.csv').read().split('\n')[1:] if l]
table = list(csv.DictReader(rows))
agent = {k: sum(int(r[k]) for r in table) for k in
         ('ExpectedPackets', 'ReceivedPackets', 'LostPackets', 'DuplicatePackets', 'LatePackets',
          'HostDroppedPackets')}
negative = sum(1 for r in table if int(r['LostPackets']) < 0 or int(r['PacketLost']) < 0)

iperf2 = {}
text = open(work + '/iperf2.out').read()
m = re.findall(r'(\d+)/\s*(\d+)\s+\(([\d.e+-]+)%\)', text)
if m:
    iperf2['lost'], iperf2['total'] = int(m[-1][0]), int(m[-1][1])
m = re.findall(r'(\d+) datagrams received out-of-order', text)
iperf2['ooo'] = int(m[-1]) if m else None
iperf3 = {}
try:
    report = json.load(open(work + '/iperf3.json'))
    s = report['end']['sum']
    iperf3['lost'], iperf3['total'] = s['lost_packets'], s['packets']
    streams = report['end'].get('streams', [])
    iperf3['ooo'] = streams[0]['udp'].get('out_of_order') if streams else None
except Exception as error:
    iperf3['error'] = str(error)

def row(name, lost, dup, late, total):
    print('| %-34s | %6s | %10s | %15s | %s |' % (name, lost, dup, late, total))
print()
print('%s s at 50 packets/s, 172-byte payloads; nft: 2 %% drop, 1 %% dup, 10 %% through a 32 kbit/s HTB class' % seconds)
print()
print('| %-34s | %6s | %10s | %15s | %s |' % ('', 'lost', 'duplicates', 'late/out-of-order', 'expected'))
print('|' + '-' * 36 + '|--------|------------|-----------------|----------|')
c = capture['agent']
row('capture, agent stream', c['lost'], c['duplicates'], c['late'], c['highest'] - c['lowest'] + 1)
row('agent (sum of its intervals)', agent['LostPackets'], agent['DuplicatePackets'], agent['LatePackets'],
    agent['ExpectedPackets'])
c = capture['iperf2']
row('capture, iperf 2 stream', c['lost'], c['duplicates'], c['late'], c['highest'] - c['lowest'] + 1)
row('iperf 2 server', iperf2.get('lost'), '-', iperf2.get('ooo'), iperf2.get('total'))
c = capture['iperf3']
row('capture, iperf3 stream', c['lost'], c['duplicates'], c['late'], c['highest'] - c['lowest'] + 1)
row('iperf3 server', iperf3.get('lost'), '-', iperf3.get('ooo'), iperf3.get('total'))
print()
c = capture['agent']
print('capture, agent stream: %d late arrivals of an interval already closed; the agent must count '
      '%d + %d = %d lost: %s' % (c['crossing'], c['lost'], c['crossing'], c['lost'] + c['crossing'],
                                 'it did' if agent['LostPackets'] == c['lost'] + c['crossing'] else
                                 'IT COUNTED %d' % agent['LostPackets']))
print('agent: %d intervals (capture: %d)' % (len(table), c['intervals']))
print('agent: %d intervals, %d with a negative loss, expected %d, host drops %d' %
      (len(table), negative, agent['ExpectedPackets'], agent['HostDroppedPackets']))
print('capture: agent stream %d..%d, %d captured' % (capture['agent']['lowest'], capture['agent']['highest'],
                                                     capture['agent']['captured']))
if 'error' in iperf3:
    print('iperf3 report unread: ' + iperf3['error'])
PY
}
if [ -n "$reportOnly" ]; then
    report "$reportOnly"
    exit 0
fi
[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces, nft, tc, tcpdump)" >&2; exit 1; }
build=${BUILD:-build-benchrx}
payload=172
rate=50

missing=()
for tool in iperf iperf3 tcpdump nft tc ip; do command -v "$tool" >/dev/null || missing+=("$tool"); done
if [ ${#missing[@]} -gt 0 ]; then
    echo "installing what provides ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y iperf iperf3 tcpdump nftables iproute2 >/dev/null 2>&1 ||
        { apt-get update >/dev/null && apt-get install -y iperf iperf3 tcpdump nftables iproute2 >/dev/null; }
fi
if [ -z "${BUILD:-}" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNRI_BUILD_TESTS=OFF \
        -DNRI_BUILD_BENCHMARKS=ON >/dev/null
fi
ninja -C "$build" udp_blaster wire_receiver >/dev/null
blaster="$PWD/$build/bench/udp_blaster"
receiver="$PWD/$build/bench/wire_receiver"

tx="nri-wire-tx-$$"
rx="nri-wire-rx-$$"
txAddress=10.77.0.1
rxAddress=10.77.0.2
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    ip netns del "$tx" 2>/dev/null || true
    ip netns del "$rx" 2>/dev/null || true
    if [ -n "${KEEP_WORK:-}" ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

ip netns add "$tx"
ip netns add "$rx"
ip -n "$tx" link add wtx0 type veth peer name wrx0 netns "$rx"
ip -n "$tx" addr add "$txAddress/24" dev wtx0
ip -n "$rx" addr add "$rxAddress/24" dev wrx0
for ns in "$tx" "$rx"; do ip -n "$ns" link set lo up; done
ip -n "$tx" link set wtx0 up
ip -n "$rx" link set wrx0 up

# Reordering: class 1:2 sends at 32 kbit/s with no burst to spare, so a datagram put there waits
# behind the one before it (a 214-byte frame takes 53 ms) while class 1:1 goes on at once.
ip netns exec "$tx" tc qdisc add dev wtx0 root handle 1: htb default 1
ip netns exec "$tx" tc class add dev wtx0 parent 1: classid 1:1 htb rate 1gbit
ip netns exec "$tx" tc class add dev wtx0 parent 1: classid 1:2 htb rate 32kbit ceil 32kbit burst 1 cburst 1
ip netns exec "$tx" nft -f - <<NFT
table netdev impair {
    chain out {
        type filter hook egress device "wtx0" priority 0; policy accept;
        ip daddr $rxAddress meta l4proto udp numgen random mod 100 < 2 drop
        ip daddr $rxAddress meta l4proto udp numgen random mod 100 < 10 meta priority set 1:2
        ip daddr $rxAddress meta l4proto udp numgen random mod 100 < 1 dup to "wtx0"
    }
}
NFT

ip netns exec "$rx" tcpdump -i wrx0 -s 96 -w "$work/wire.pcap" -U --immediate-mode udp 2> "$work/tcpdump.err" &
pids+=($!)
for _ in $(seq 50); do grep -q "listening on" "$work/tcpdump.err" && break; sleep 0.1; done

ip netns exec "$rx" "$receiver" "$rxAddress" "$agentPort" > "$work/agent.csv" 2> "$work/agent.err" &
agentPid=$!
pids+=($agentPid)
ip netns exec "$rx" iperf -s -u -e -p "$iperf2Port" -B "$rxAddress" > "$work/iperf2.out" 2>&1 &
iperf2ServerPid=$!
pids+=($iperf2ServerPid)
ip netns exec "$rx" iperf3 -s -1 -J -p "$iperf3Port" -B "$rxAddress" > "$work/iperf3.json" 2>&1 &
iperf3ServerPid=$!
pids+=($iperf3ServerPid)
for _ in $(seq 50); do grep -q "^ready" "$work/agent.csv" && break; sleep 0.1; done
sleep 1

echo "running ${seconds} s: three streams of $rate packets/s, $payload-byte payloads" >&2
bits=$((rate * payload * 8))
ip netns exec "$tx" "$blaster" "$rxAddress:$agentPort" "$rate" "$payload" "$seconds" 5 > "$work/blaster.out" &
blasterPid=$!
ip netns exec "$tx" iperf -c "$rxAddress" -u -p "$iperf2Port" -l "$payload" -b "${rate}pps" -t "$seconds" \
    > "$work/iperf2client.out" 2>&1 &
iperf2ClientPid=$!
ip netns exec "$tx" iperf3 -c "$rxAddress" -u -p "$iperf3Port" -l "$payload" -b "$bits" -t "$seconds" \
    > "$work/iperf3client.out" 2>&1 &
iperf3ClientPid=$!
wait "$blasterPid" "$iperf2ClientPid" || true
wait "$iperf3ClientPid" || true
sleep 2
kill -INT "$agentPid"; wait "$agentPid" || true
for _ in $(seq 50); do kill -0 "$iperf3ServerPid" 2>/dev/null || break; sleep 0.1; done
kill "$iperf2ServerPid" "$iperf3ServerPid" 2>/dev/null || true
sleep 0.5
kill -INT "${pids[0]}" 2>/dev/null || true
sleep 0.5

echo "$seconds" > "$work/seconds"
ip netns exec "$tx" nft list ruleset > "$work/nft.txt"
report "$work"
