#!/bin/sh
# The agent at its main job, without a display: the stand-in test manager on loopback logs one
# agent in and has it open a receiving port and send a voice-like stream to it (G.711 with 20 ms
# packets: 172-byte datagrams, 50 a second, 5 s measurement intervals); each interval that the
# agent reports is printed as one line. Ctrl+C (or SIGTERM) ends everything it started.
#
# Usage: scripts/demo.sh [BUILD_DIR]   (default: build; needs the targets NorvastelleRavidadIrerod
# and testmanager built there). The working folder, BUILD_DIR/demo unless NRI_DEMO_DIR names
# another, keeps the plan, the request log and the agent's output.
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
agent="$build/NorvastelleRavidadIrerod"
manager="$build/testmanager/testmanager"
for program in "$agent" "$manager"; do
    if [ ! -x "$program" ]; then
        echo "demo: $program is not built" >&2
        exit 1
    fi
done
work=${NRI_DEMO_DIR:-$build/demo}
mkdir -p "$work"
work=$(cd "$work" && pwd)

# A port that no local socket of the protocol (tcp or udp) holds, from $2 upwards; read from
# /proc so that nothing beyond a base system is needed. Another program may still take it
# before the demo does; the demo then fails with that program's port named.
freePort() {
    port=$2
    while for table in /proc/net/"$1" /proc/net/"$1"6; do [ -r "$table" ] && cat "$table"; done |
        awk -v p="$(printf ':%04X' "$port")" 'substr($2, length($2) - 4) == p { found = 1 } END { exit !found }'; do
        port=$((port + 1))
    done
    echo "$port"
}
# Spread by process id, so that demos started at the same time seldom try the same ports.
httpPort=$(freePort tcp $((18080 + $$ % 500)))
udpPort=$(freePort udp $((40000 + $$ % 500)))
token=DEMO
bitsPerSecond=$((172 * 8 * 50))

cat > "$work/plan.json" <<EOF
{ "accounts": [ { "token": "$token" } ],
  "agents": [ { "token": "$token", "pingPeriodS": 5,
    "minimalGuiStatus": "Demo: receiving on UDP port $udpPort and sending a voice-like stream to it",
    "signals": [
      { "afterS": 0, "xml": "<udpRxStreamsConfig><udpRxStreamConfig LocalPort='$udpPort' ReceiverObservationParams_codecPt='0' ReceiverObservationParams_jbMaxSizeMs='60' /></udpRxStreamsConfig>" },
      { "afterS": 0, "xml": "<udpTxStreamsConfig><udpTxStreamConfig DestinationHost='127.0.0.1' DestinationPort='$udpPort' TargetBandwidthBitsPerSecond='$bitsPerSecond' PacketSizeInBytes='172' MeasurementsIntervalS='5' LocalPort='0' EnableReceiver='false' ReceiverObservationParams_codecPt='0' ReceiverObservationParams_jbMaxSizeMs='60' SendBackToSender='false' /></udpTxStreamsConfig>" }
    ] } ] }
EOF

# The agent logs in with the token and host in its own file name.
agentName="NorvastelleRavidadIrerod-token$token-host127.0.0.1:$httpPort"
rm -f "$work"/NorvastelleRavidadIrerod-token*
ln -f "$agent" "$work/$agentName" 2>/dev/null || cp "$agent" "$work/$agentName"

managerPid=""
agentPid=""
alive() {
    state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)
    [ -n "$state" ] && [ "$state" != Z ]
}
stopAll() {
    for pid in $agentPid $managerPid; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in $agentPid $managerPid; do
        waited=0
        while alive "$pid" && [ $waited -lt 50 ]; do
            sleep 0.1
            waited=$((waited + 1))
        done
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    agentPid=""
    managerPid=""
}
trap 'stopAll; echo "demo: stopped"; exit 0' INT TERM
trap stopAll EXIT

cat <<EOF
Demo without a display: the stand-in test manager on 127.0.0.1:$httpPort logs in an agent, which
opens UDP port $udpPort and sends itself a G.711-sized stream (172-byte datagrams, 50 a second).
Every 5 s the agent reports the interval it measured; each report is one line below:
time, source -> receiving port, packet loss, RFC 3550 jitter (and the largest instant jitter),
the G.107 MOS estimate, packets a second. Ctrl+C stops the demo.
Plan, request log (requests.jsonl) and agent output (agent.log): $work
EOF

"$manager" --plan "$work/plan.json" --listen "127.0.0.1:$httpPort" --log "$work/requests.jsonl" \
    --print-intervals &
managerPid=$!
(cd "$work" && exec "./$agentName" -platform offscreen > agent.log 2>&1) &
agentPid=$!

while alive "$managerPid" && alive "$agentPid"; do
    sleep 1
done
if alive "$managerPid"; then
    echo "demo: the agent ended by itself; see $work/agent.log" >&2
else
    echo "demo: the test manager ended by itself" >&2
fi
exit 1
