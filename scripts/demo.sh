#!/usr/bin/env bash
# The agent's main job, end to end, on one machine:
#   1. installs what is needed (scripts/setup.sh) and builds qbagent and the
#      local test service
#   2. starts a private CUPS server with virtual printers that write what they
#      print to files (scripts/cups-session.sh)
#   3. starts the local test service, a small stand-in for the cloud, and asks
#      it for an enrollment token
#   4. enrolls the agent (qbagent enroll) and runs it (qbagent run)
#   5. dispatches a PDF job and a raw job to the virtual printers and shows
#      each job's statuses as the service receives them, and the printed output
# Everything it started is stopped again when it ends, however it ends. The
# printed output is kept in build/demo-output/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

./scripts/setup.sh
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/qbagent-ccache}
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true
cmake -S . -B build/linux -G Ninja >/dev/null
cmake --build build/linux --target qbagent qb_test_service_main
qbagent=$root/build/linux/src/cmd/qbagent/qbagent
service_bin=$root/build/linux/tests/qb-test-service
qbservice=$root/scripts/qb-service.py

# In /tmp: CUPS's filters run as lp and must reach the session's spool.
work=$(mktemp -d /tmp/qbagent-demo.XXXXXX)
chmod 755 "$work"
agent_pid= service_pid=
cleanup() {
  set +e
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
  "$root/scripts/cups-session.sh" stop "$work/cups"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

say "private CUPS server with virtual printers"
"$root/scripts/cups-session.sh" start "$work/cups" >/dev/null
. "$work/cups/env"
lpstat -v

say "local test service (the stand-in for the cloud)"
"$service_bin" -strict -state "$work/devices.json" >"$work/service.log" 2>&1 &
service_pid=$!
url=
for _ in $(seq 100); do
  url=$(sed -n 's/^listening on //p' "$work/service.log")
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { cat "$work/service.log" >&2; echo "demo: the service did not start" >&2; exit 1; }
export QB_SERVICE_URL=$url
echo "listening on $url"

say "qbagent enroll"
token=$("$qbservice" token)
echo "enrollment token from the service: $token"
echo "\$ qbagent enroll -token $token -server $url -config $work/agent.json"
"$qbagent" enroll -token "$token" -server "$url" -config "$work/agent.json"

say "qbagent run"
echo "\$ qbagent run -config $work/agent.json   (log: below, at the end)"
"$qbagent" run -config "$work/agent.json" 2>"$work/agent.log" &
agent_pid=$!

rc=0
say "a PDF job to qb-pdf (2 copies, A4, black and white, long-edge duplex)"
"$qbservice" submit -p qb-pdf -f pdf -n 2 -o paper=A4 -o color=false -o duplex=long_edge \
  -t "CUPS test page" --wait 120 /usr/share/cups/data/default-testpage.pdf || rc=1

say "a raw job to qb-raw (a label, 3 copies, sent to the printer byte for byte)"
printf '^XA\n^FO50,50^ADN,36,20^FDHello from qbagent^FS\n^XZ\n' >"$work/label.zpl"
"$qbservice" submit -p qb-raw -f raw -n 3 -t "Shipping label" --wait 60 "$work/label.zpl" || rc=1

say "where the printed output landed"
out=$root/build/demo-output
rm -rf "$out"
mkdir -p "$out"
for q in pdf raw; do
  for f in "$QB_CUPS_SINK/$q"/*.bin; do
    [ -e "$f" ] || continue
    cp "$f" "$out/$q-$(basename "$f")"
    echo "$out/$q-$(basename "$f")  ($(stat -c %s "$f") bytes, from queue qb-$q)"
  done
done
echo
echo "qb-pdf received PJL settings followed by the PDF that CUPS prepared:"
grep -a '^@PJL SET' "$out"/pdf-*.bin | sed 's/^[^:]*:/  /' | head -8 || true
echo "qb-raw received exactly the label, three times:"
sed 's/^/  /' "$out"/raw-*.bin

say "what the agent logged"
kill "$agent_pid" && wait "$agent_pid" 2>/dev/null || true
agent_pid=
cat "$work/agent.log"

if [ $rc -eq 0 ]; then
  say "done: both jobs succeeded"
else
  say "a job did not succeed (see above)"
fi
exit $rc
