#!/usr/bin/env bash
# The real qbagent binary against the standalone test service, as a user runs
# it: enroll with an issued token, run, survive a server going away (1001),
# stop on "replaced" (4000) and on revocation (401 on the upgrade), and end
# cleanly on an interrupt where the platform delivers one.
#   run_session_e2e.sh <emulator or ""> <qbagent> <qb-test-service>
set -uo pipefail

emulator=$1 agent=$2 service=$3
work=$(mktemp -d)
service_pid="" agent_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  for f in "$work"/*.log; do
    [ -f "$f" ] && { echo "--- $f"; cat "$f"; }
  done
  exit 1
}

run() {  # run <program> <args...>: through the emulator when there is one
  if [ -n "$emulator" ]; then "$emulator" "$@"; else "$@"; fi
}
spawn() {  # spawn <program> <args...>: run in the background; $! is its own pid
  if [ -n "$emulator" ]; then "$emulator" "$@" & else "$@" & fi
}

# The Windows build is given Windows paths; Wine maps Z: to /.
config=$work/agent.json
[ -n "$emulator" ] && config="Z:${config//\//\\}"

wait_for() {  # wait_for <seconds> <command...>
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.2
  done
}

spawn "$service" -strict >"$work/service.log" 2>&1
service_pid=$!
wait_for 30 grep -q "listening on" "$work/service.log" || fail "service did not start"
url=$(sed -n 's/^listening on \(http[^[:space:]]*\).*/\1/p' "$work/service.log" | tr -d '\r')

control() {  # control <method> <path> [body]
  curl -sS --max-time 10 -X "$1" -H "Content-Type: application/json" \
    ${3:+--data "$3"} "$url$2"
}

token=$(control POST /v1/enrollment_tokens | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
[ -n "$token" ] || fail "no enrollment token issued"

# The token from standard input, as the README shows it (off the command line).
printf '%s\n' "$token" | run "$agent" enroll -server "$url" -token - -config "$config" \
  >"$work/enroll.log" 2>&1 || fail "enroll exited $?"
grep -q "^enrolled as dev_" "$work/enroll.log" || fail "enroll did not report the device"
! grep -q "$token" "$work/enroll.log" || fail "enroll echoed the token"
run "$agent" enroll -server "$url" -token "$token" -config "$config" >"$work/reenroll.log" 2>&1 &&
  fail "a second enroll over an existing config succeeded"

start_agent() {  # start_agent <log>
  current_log=$1
  spawn "$agent" run -config "$config" >"$work/$1" 2>&1
  agent_pid=$!
}
sessions() { grep -c 'msg=connected' "$work/$1" 2>/dev/null; }
connected_times() {  # connected_times <log> <n>: the agent has connected n times
  [ "$(sessions "$1")" -ge "$2" ]
}
expect_exit() {  # expect_exit <status> <message>: the agent stops with both
  wait_for 60 bash -c "! kill -0 $agent_pid 2>/dev/null" || fail "agent kept running, want: $2"
  local status
  wait "$agent_pid"
  status=$?
  agent_pid=""
  [ "$status" = "$1" ] || fail "exit status $status, want $1 ($2)"
  [ -z "$2" ] || grep -qF "qbagent: $2" "$work/$current_log" || fail "no message: $2"
}

# A server going away: the agent connects again on its own.
start_agent run1.log
wait_for 30 connected_times run1.log 1 || fail "agent did not connect"
control POST /_control/close '{"code":1001,"reason":"going away"}' >/dev/null
wait_for 30 connected_times run1.log 2 || fail "agent did not reconnect after 1001"

# Another agent took the device over: stop with status 1 and say why.
control POST /_control/close '{"code":4000,"reason":"replaced"}' >/dev/null
expect_exit 1 "another agent connected for this device"

# Revoked while away: the next upgrade is refused with 401.
start_agent run2.log
wait_for 30 connected_times run2.log 1 || fail "agent did not connect again"
control POST /_control/revoke >/dev/null
control POST /_control/close '{"code":1001,"reason":"going away"}' >/dev/null
expect_exit 1 "device was revoked; re-enroll with a new enrollment token"

# An interrupt ends the run with status 0 (POSIX signals; Wine gives a
# GUI-subsystem program no console to send Ctrl+C to).
if [ -z "$emulator" ]; then
  rm -f "$config"
  token=$(control POST /v1/enrollment_tokens | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
  run "$agent" enroll -server "$url" -token "$token" -config "$config" >/dev/null 2>&1 ||
    fail "second enrollment failed"
  start_agent run3.log
  wait_for 30 connected_times run3.log 1 || fail "agent did not connect for the interrupt"
  kill -INT "$agent_pid"
  expect_exit 0 ""
  ! grep -q "qbagent:" "$work/run3.log" || fail "an interrupted run printed a failure"
  # The terminate signal ends it the same way.
  start_agent run4.log
  wait_for 30 connected_times run4.log 1 || fail "agent did not connect for the terminate signal"
  kill -TERM "$agent_pid"
  expect_exit 0 ""
  ! grep -q "qbagent:" "$work/run4.log" || fail "a terminated run printed a failure"
fi
echo "PASS"
