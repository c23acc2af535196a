#!/bin/sh
# The fleet manager and two agents at their main job, without a display: the test manager runs
# on an SQLite file on loopback; two agents are enrolled through its operator API and started
# with their tokens in their program names; a G.711 test both ways between them is created
# through the API (172-byte datagrams, 50 a second, 5 s measurement intervals); each interval
# stored is printed as one line, after the API calls a user would type next. Ctrl+C (or SIGTERM)
# ends everything it started.
#
# Usage: scripts/demo.sh [BUILD_DIR]   (default: build; needs the targets NorvastelleRavidadIrerod
# and testmanager built there, and curl). The working folder, BUILD_DIR/demo unless NRI_DEMO_DIR
# names another, keeps the database, the API token, the request log and the agents' output.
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
if ! command -v curl >/dev/null 2>&1; then
    echo "demo: curl is needed (package curl)" >&2
    exit 1
fi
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
address=127.0.0.1:$httpPort
api=http://$address/api/v1
# Each demo starts from an empty fleet.
rm -rf "$work/fleet.sqlite" "$work/fleet.sqlite-wal" "$work/fleet.sqlite-shm" "$work/api.token" "$work"/site-*

managerPid=""
agentPids=""
tailPid=""
alive() {
    state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)
    [ -n "$state" ] && [ "$state" != Z ]
}
stopAll() {
    for pid in $tailPid $agentPids $managerPid; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in $tailPid $agentPids $managerPid; do
        waited=0
        while alive "$pid" && [ $waited -lt 50 ]; do
            sleep 0.1
            waited=$((waited + 1))
        done
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    tailPid=""
    agentPids=""
    managerPid=""
}
trap 'stopAll; echo "demo: stopped"; exit 0' INT TERM
trap stopAll EXIT

"$manager" --db "sqlite:$work/fleet.sqlite" --listen "$address" --api-token-file "$work/api.token" \
    --ping-period-s 5 --log "$work/requests.jsonl" --print-intervals > "$work/manager.out" &
managerPid=$!
waited=0
while ! grep -q '^listening on' "$work/manager.out" 2>/dev/null; do
    if ! alive "$managerPid" || [ $waited -ge 100 ]; then
        echo "demo: the test manager did not start:" >&2
        cat "$work/manager.out" >&2
        exit 1
    fi
    sleep 0.1
    waited=$((waited + 1))
done
token=$(cat "$work/api.token")

# The operator API: METHOD PATH [BODY]; the answer is one line of JSON.
call() {
    curl -sS -X "$1" -H "Authorization: Bearer $token" -H 'Content-Type: application/json' ${3:+-d "$3"} "$api$2"
}
# A text or number field of the one-line JSON answer on stdin.
field() {
    sed -n "s/.*\"$1\":\"\{0,1\}\([^\",}]*\).*/\1/p"
}

# Two agents enrolled, each started as a copy named with its token and this manager's address.
for site in site-a site-b; do
    answer=$(call POST /agents "{\"name\": \"$site\", \"tags\": [\"demo\"]}")
    programName=$(echo "$answer" | field programName)
    if [ -z "$programName" ]; then
        echo "demo: enrolling $site failed: $answer" >&2
        exit 1
    fi
    mkdir -p "$work/$site"
    ln -f "$agent" "$work/$site/$programName" 2>/dev/null || cp "$agent" "$work/$site/$programName"
    (cd "$work/$site" && exec "./$programName" -platform offscreen > agent.log 2>&1) &
    agentPids="$agentPids $!"
done

# The test once both are online, so that each stream goes to where its receiver is.
waited=0
while [ "$(call GET /agents | grep -o '"state":"online"' | wc -l)" -lt 2 ]; do
    if [ $waited -ge 60 ]; then
        echo "demo: the agents did not log in; see $work/site-*/agent.log" >&2
        exit 1
    fi
    sleep 1
    waited=$((waited + 1))
done
test=$(call POST /tests '{"kind": "stream", "from": 1, "to": 2, "bothWays": true, "codec": "G.711", "intervalS": 5}' |
    field id)

cat <<EOF
Demo without a display: the fleet manager on $address keeps its fleet in
$work/fleet.sqlite. Two enrolled agents, site-a (id 1) and site-b (id 2), send each other a
G.711-sized stream (172-byte datagrams, 50 a second): test $test. Every 5 s each agent reports the
interval it measured; each report stored is one line below: time, source -> receiving port,
packet loss, RFC 3550 jitter (and the largest instant jitter), the G.107 MOS estimate, packets a
second. Ctrl+C stops the demo.

What to type next, in another terminal (the operator's token is in $work/api.token):
  TOKEN=\$(cat $work/api.token)
  curl -H "Authorization: Bearer \$TOKEN" $api/agents
  curl -H "Authorization: Bearer \$TOKEN" "$api/intervals?test=$test"
  curl -H "Authorization: Bearer \$TOKEN" "$api/intervals?from=1&to=2&format=csv"
  curl -H "Authorization: Bearer \$TOKEN" "$api/matrix?minutes=15"
  curl -H "Authorization: Bearer \$TOKEN" -X DELETE $api/tests/$test
Request log: $work/requests.jsonl; agents' output: $work/site-*/agent.log

EOF
# The interval lines, as the manager prints them (after its three start lines).
tail -n +4 -f "$work/manager.out" &
tailPid=$!

stillRunning() {
    alive "$managerPid" || return 1
    for pid in $agentPids; do
        alive "$pid" || return 1
    done
}
while stillRunning; do
    sleep 1
done
if alive "$managerPid"; then
    echo "demo: an agent ended by itself; see $work/site-*/agent.log" >&2
else
    echo "demo: the test manager ended by itself" >&2
fi
exit 1
