#!/bin/bash
# Receiver accuracy and capacity of this agent against iperf 2 and iperf3, all on loopback, in one run.
#
# A. Accuracy. Each tool receives the same kinds of stream, 172-byte payloads: voice-like 50
#    packets/s and 1000 packets/s, each (a) straight from its sender and (b) through
#    impairment_relay, which drops (bursts), delays (order kept) and reorders with a fixed seed per
#    rate, so every tool meets the same pattern. The agent's stream comes from udp_blaster (the
#    agent's own test header, 5 s measurement interval); iperf's from its own client, and iperf 2's
#    also from udp_blaster writing iperf 2's header (iperf2-blaster: the same sender as the agent's). The relay
#    logs every datagram; receiver_truth.py applies each tool's formulas to that log and prints
#    the reported figures next to the truth: the agent's per-interval loss, mean / max instant /
#    max RFC 3550 jitter (from its CSV file and its udpRxObservation reports to the stand-in test
#    manager), and iperf's whole-run loss and RFC 3550 jitter.
# B. Capacity. Step search for the highest packet rate one receiving port takes with < 0.1 % loss
#    after the first second (172-byte payloads, a few seconds a step, the better of two tries): the
#    agent fed by udp_blaster, iperf 2 and iperf3 by their own clients, iperf 2 also by
#    udp_blaster writing iperf 2's header, with its default receive buffer and with the largest
#    the system grants; then the ratios agent/iperf2 and agent/iperf3 (iperf 2: the best of its
#    feeds).
#
# Usage: bench/receiver_accuracy.sh [seconds per accuracy case, default 16] [seconds per capacity step, default 5]
#                                   [parts: A, B or AB, default AB]
# With KEEP_WORK=1 the working folder (logs, relay logs, the agent's CSV file) is kept and named.
# Builds what it needs in build-benchrx (Release); installs iperf and iperf3 when missing. Takes
# about 15 minutes with the defaults (the capacity search takes more steps where the receivers
# take more). Nothing is asserted: the figures are printed.
set -euo pipefail
cd "$(dirname "$0")/.."
caseSeconds=${1:-16}
stepSeconds=${2:-5}
parts=${3:-AB}
build="build-benchrx"
payload=172
token=RXBENCH1

installMissing() {
    local missing=()
    command -v iperf >/dev/null || missing+=(iperf)
    command -v iperf3 >/dev/null || missing+=(iperf3)
    [ ${#missing[@]} -eq 0 ] && return
    echo "installing ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y "${missing[@]}" >/dev/null 2>&1 ||
        { apt-get update >/dev/null && apt-get install -y "${missing[@]}" >/dev/null; }
}
installMissing
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNRI_BUILD_TESTS=OFF \
    -DNRI_BUILD_BENCHMARKS=ON >/dev/null
ninja -C "$build" NorvastelleRavidadIrerod testmanager impairment_relay udp_blaster >/dev/null
relay="$PWD/$build/bench/impairment_relay"
blaster="$PWD/$build/bench/udp_blaster"
truth="$PWD/bench/receiver_truth.py"

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    if [ -n "${KEEP_WORK:-}" ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

freePort() {
    python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
waitForLine() { # file pattern
    for _ in $(seq 100); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
    echo "timed out waiting for '$2' in $1" >&2
    return 1
}
stopProcess() { # pid: SIGTERM, SIGKILL after 2 s (a busy iperf 2 server may not end on SIGTERM)
    kill "$1" 2>/dev/null || true
    for _ in $(seq 20); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

# ---- the agent, logged in to the stand-in test manager, receiving on one port ----
agentPort=$(freePort)
cat > "$work/plan.json" <<PLAN
{ "accounts": [ { "token": "$token" } ],
  "agents": [ { "token": "$token", "pingPeriodS": 1,
    "signals": [ { "afterS": 0, "xml": "<udpRxStreamsConfig><udpRxStreamConfig LocalPort='$agentPort' ReceiverObservationParams_codecPt='0' ReceiverObservationParams_jbMaxSizeMs='60'/></udpRxStreamsConfig>" } ] } ] }
PLAN
managerLog="$work/manager.jsonl"
"$build/testmanager/testmanager" --listen 127.0.0.1:0 --plan "$work/plan.json" --log "$managerLog" > "$work/manager.out" &
pids+=($!)
waitForLine "$work/manager.out" listening
managerAddress=$(sed -n 's/^listening on //p' "$work/manager.out")

agentDir="$work/agent"
mkdir -p "$agentDir"
agentExe="$agentDir/NorvastelleRavidadIrerod-token$token-host$managerAddress"
cp "$build/NorvastelleRavidadIrerod" "$agentExe"
cat > "$agentExe.settings.xml" <<'SETTINGS'
<?xml version="1.0" encoding="UTF-8"?>
<settings>
    <setting name="UDPRX_SaveToCsvFiles" type="int">1</setting>
    <setting name="UX_DontAskFeedback" type="int">1</setting>
</settings>
SETTINGS
(cd "$agentDir" && exec "$agentExe" -platform offscreen > "$work/agent.out" 2>&1) &
pids+=($!)
waitForLine "$managerLog" '"kind":"loginPing"'
for _ in $(seq 100); do
    [ -n "$(ss -Hlun "sport = :$agentPort")" ] && break
    sleep 0.1
done
[ -n "$(ss -Hlun "sport = :$agentPort")" ] || { echo "the agent opened no receiving port $agentPort" >&2; exit 1; }

# ---- A. accuracy ----

# Impairment per rate: the 50 pps stream gets longer delays, the 1000 pps stream shorter ones,
# each reordering past a few neighbours.
relayProfile() { # rate
    case "$1" in
        50) echo "--seed 50 --loss 0.02 --burst 2 --jitter-ms 8 --reorder 0.02 --reorder-ms 45" ;;
        *) echo "--seed 1000 --loss 0.01 --burst 3 --jitter-ms 3 --reorder 0.01 --reorder-ms 4.5" ;;
    esac
}

relayPid=""
relayOutbound=""
startRelay() { # listenPort targetPort format rate log [--tcp]
    local options
    read -r -a options <<< "$(relayProfile "$4") ${6:-}"
    "$relay" --listen "$1" --target "127.0.0.1:$2" --format "$3" --log "$5" "${options[@]}" > "$5.out" &
    relayPid=$!
    waitForLine "$5.out" ready
    relayOutbound=$(sed -n 's/^ready outbound=//p' "$5.out")
}

cases="$work/cases.jsonl"
: > "$cases"

agentCase() { # rate condition
    local rate=$1 condition=$2 name="agent-$1-$2" target=$agentPort relayLog="" source
    if [ "$condition" = relay ]; then
        target=$(freePort)
        relayLog="$work/$name.relay"
        startRelay "$target" "$agentPort" agent "$rate" "$relayLog"
    fi
    "$blaster" "127.0.0.1:$target" "$rate" "$payload" "$caseSeconds" 5 > "$work/$name.out"
    source=$(sed -n 's/.*source=\([0-9]*\).*/\1/p' "$work/$name.out")
    if [ -n "$relayLog" ]; then
        sleep 0.2
        stopProcess "$relayPid"
        source=$relayOutbound
    fi
    printf '{"tool":"agent","rate":%s,"condition":"%s","sourcePort":%s,"intervalS":5,"sent":%s,"relayLog":"%s"}\n' \
        "$rate" "$condition" "$source" "$(sed -n 's/^sent=\([0-9]*\).*/\1/p' "$work/$name.out")" "$relayLog" >> "$cases"
}

# An iperf server on a port of its own for one run: iperf 2 with a CSV line per second and one
# for the whole run, iperf3 with its JSON report (it ends by itself after one test).
serverPid=""
startIperfServer() { # tool port output [more server options]
    if [ "$1" = iperf2 ]; then
        iperf -s -u -B 127.0.0.1 -p "$2" -y C -i 1 "${@:4}" > "$3" 2>&1 &
    else
        iperf3 -s -1 -B 127.0.0.1 -p "$2" --json > "$3" 2>&1 &
    fi
    serverPid=$!
    sleep 0.3
}

# iperf 2 prints its line when the test ends; iperf3 its report when it exits, shortly after.
stopIperfServer() { # tool
    if [ "$1" = iperf3 ]; then
        for _ in $(seq 30); do kill -0 "$serverPid" 2>/dev/null || break; sleep 0.1; done
    else
        sleep 0.3
    fi
    stopProcess "$serverPid"
}

runIperfClient() { # tool port rate seconds output
    if [ "$1" = iperf2 ]; then
        iperf -c 127.0.0.1 -p "$2" -u -l "$payload" -b "${3}pps" -t "$4" > "$5" 2>&1 || true
    else
        iperf3 -c 127.0.0.1 -p "$2" -u -l "$payload" -b $(($3 * payload * 8)) -t "$4" > "$5" 2>&1 || true
    fi
}

# iperf2-blaster: iperf 2's server fed by udp_blaster writing iperf 2's header, that is by the
# very sender of the agent's stream, so that only the receivers differ.
iperfCase() { # tool rate condition
    local tool=$1 rate=$2 condition=$3 name="$1-$2-$3" server=${1%-blaster} serverPort target relayLog=""
    serverPort=$(freePort)
    target=$serverPort
    startIperfServer "$server" "$serverPort" "$work/$name.server"
    if [ "$condition" = relay ]; then
        target=$(freePort)
        relayLog="$work/$name.relay"
        # iperf3's control connection goes through the relay too, untouched.
        startRelay "$target" "$serverPort" "$server" "$rate" "$relayLog" "$([ "$server" = iperf3 ] && echo --tcp)"
    fi
    if [ "$tool" = iperf2-blaster ]; then
        "$blaster" "127.0.0.1:$target" "$rate" "$payload" "$caseSeconds" 1 iperf2 > "$work/$name.client"
    else
        runIperfClient "$tool" "$target" "$rate" "$caseSeconds" "$work/$name.client"
    fi
    stopIperfServer "$server"
    if [ -n "$relayLog" ]; then stopProcess "$relayPid"; fi
    printf '{"tool":"%s","rate":%s,"condition":"%s","output":"%s","relayLog":"%s"}\n' \
        "$tool" "$rate" "$condition" "$work/$name.server" "$relayLog" >> "$cases"
}

accuracy() {
    echo "A. Accuracy: ${caseSeconds} s per case" >&2
    for rate in 50 1000; do
        for condition in clean relay; do
            echo "  $rate pps $condition: agent, iperf2, iperf2-blaster, iperf3" >&2
            agentCase "$rate" "$condition"
            iperfCase iperf2 "$rate" "$condition"
            iperfCase iperf2-blaster "$rate" "$condition"
            iperfCase iperf3 "$rate" "$condition"
        done
    done
    sleep 2 # the last intervals' reports reach the test manager with the agent's next request
    echo "A. Accuracy (${caseSeconds} s per case, ${payload}-byte payloads, loopback)"
    python3 "$truth" report "$cases" "$managerLog" "$agentDir"
    echo
}

# ---- B. capacity ----

steps="$work/steps.jsonl"
: > "$steps"

stepResult() { # tool target sentRate expected lost: appends the step, succeeds when loss < 0.1 %
    local expected=$4 lost=$5
    printf '{"tool":"%s","target":%s,"sentRate":%s,"expected":%s,"lost":%s}\n' "$1" "$2" "$3" "$expected" "$lost" \
        >> "$steps"
    [ "$expected" -gt 0 ] && [ $((lost * 1000)) -lt "$expected" ]
}

agentStep() { # rate
    local out source sentRate expected lost
    out=$("$blaster" "127.0.0.1:$agentPort" "$1" "$payload" "$stepSeconds" 1)
    source=$(sed -n 's/.*source=\([0-9]*\).*/\1/p' <<< "$out")
    sentRate=$(sed -n 's/.*rate=\([0-9.]*\).*/\1/p' <<< "$out")
    read -r expected lost <<< "$(python3 "$truth" step-loss agent "$agentDir" "$source" $((stepSeconds - 1)))"
    stepResult agent "$1" "$sentRate" "$expected" "$lost"
}

# iperf's server fed by its own client, or iperf 2's by udp_blaster writing iperf 2's header (to
# see whether the sender makes the difference); "bigbuf": that, with a receive buffer as large as
# the system lets it ask for (-w 8M; the agent forces 8 MiB, which the kernel doubles), so the
# buffers do not make the difference either.
iperfStep() { # tool rate [blaster|bigbuf]
    local serverPort sentRate expected lost name=$1 options=()
    [ "${3:-}" = bigbuf ] && options=(-w 8M)
    serverPort=$(freePort)
    startIperfServer "$1" "$serverPort" "$work/step.server" "${options[@]}"
    if [ -n "${3:-}" ]; then
        "$blaster" "127.0.0.1:$serverPort" "$2" "$payload" "$stepSeconds" 1 iperf2 > /dev/null
        name="$1-$3"
    else
        runIperfClient "$1" "$serverPort" "$2" "$stepSeconds" "$work/step.client"
    fi
    stopIperfServer "$1"
    read -r sentRate expected lost <<< "$(python3 "$truth" step-loss "$1" "$work/step.server")"
    stepResult "$name" "$2" "$sentRate" "$expected" "$lost"
}

tryStep() { # tool rate
    case "$1" in
        agent) agentStep "$2" ;;
        iperf2-blaster) iperfStep iperf2 "$2" blaster ;;
        iperf2-bigbuf) iperfStep iperf2 "$2" bigbuf ;;
        *) iperfStep "$1" "$2" ;;
    esac
}

# A step passes when one of two tries loses less than 0.1 %.
step() { # tool rate
    tryStep "$1" "$2" || tryStep "$1" "$2"
}

# Coarse steps of 25 000 packets/s until a step fails, then 5 000 packets/s steps up from the
# last rate that passed. The tools take turns at each rate, so that whatever else the machine is
# doing meanwhile falls on all of them alike.
searchCapacity() {
    local tools=(agent iperf2 iperf2-blaster iperf2-bigbuf iperf3) rate extra tool still
    declare -A good
    for tool in "${tools[@]}"; do good[$tool]=0; done
    still=("${tools[@]}")
    for ((rate = 25000; rate <= 600000 && ${#still[@]} > 0; rate += 25000)); do
        local next=()
        for tool in "${still[@]}"; do
            echo "  $tool $rate" >&2
            if step "$tool" "$rate"; then good[$tool]=$rate; next+=("$tool"); fi
        done
        still=("${next[@]}")
    done
    still=("${tools[@]}")
    for ((extra = 5000; extra < 25000 && ${#still[@]} > 0; extra += 5000)); do
        local next=()
        for tool in "${still[@]}"; do
            echo "  $tool $((good[$tool] + extra))" >&2
            if step "$tool" $((good[$tool] + extra)); then next+=("$tool"); fi
        done
        still=("${next[@]}")
    done
}

capacity() {
    echo "B. Capacity: ${stepSeconds} s per step" >&2
    searchCapacity
    echo "B. Capacity steps (${stepSeconds} s each, ${payload}-byte payloads; loss after the first second)"
    python3 "$truth" capacity "$steps"
}

if [[ $parts == *A* ]]; then accuracy; fi
if [[ $parts == *B* ]]; then capacity; fi
