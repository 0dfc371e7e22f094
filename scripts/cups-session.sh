#!/usr/bin/env bash
# Starts or stops a private CUPS server for the printing tests:
#   cups-session.sh start <dir>   a cupsd with its configuration, spool and logs
#                                 in <dir>, listening on a free loopback port,
#                                 and a loopback printer (cups-sink.py) that
#                                 writes every job it receives to a file
#   cups-session.sh stop <dir>    ends the cupsd and the sink of that folder
#
# Every port is bound by the process that serves it and held from then on
# (tests run in parallel: a port chosen, released and handed on could be
# taken in between). The sink binds its own; cupsd is handed a socket already
# listening, as systemd hands one over (`cupsd -l` with LISTEN_FDS).
#
# Queues (all print to the sink over socket://127.0.0.1:<port>):
#   qb-raw   a raw queue: jobs arrive byte for byte in <dir>/sink/raw/
#   qb-ps    a PostScript queue (Generic PostScript Printer): jobs pass through
#            CUPS's filters and arrive in <dir>/sink/ps/
#   qb-pdf   a PDF queue (Generic PDF Printer PPD): jobs arrive in
#            <dir>/sink/pdf/ as PDF behind a PJL header naming the options the
#            queue applied (RENDERMODE, DUPLEX, PAPER, RESOLUTION)
#   qb-hold  a raw queue that holds every job until it is released
#            (lp -i <id> -H resume) or cancelled; releases arrive in <dir>/sink/hold/
#
# `start` writes the environment the tests need to <dir>/env and prints it:
#   CUPS_SERVER=127.0.0.1:<port>   (libcups clients, Wine's spooler, lpstat)
#   QB_CUPS_SINK=<dir>/sink  QB_CUPS_RAW_QUEUE=qb-raw  QB_CUPS_PS_QUEUE=qb-ps
#   QB_CUPS_PDF_QUEUE=qb-pdf  QB_CUPS_HOLD_QUEUE=qb-hold
# Use it with:  ./scripts/cups-session.sh start "$dir" && . "$dir/env"
#
# The server takes any number of jobs (MaxJobs 0; a stock cupsd keeps 500
# and refuses a new job once that many are still queued or printing);
# QB_CUPS_MAX_JOBS=<n> sets that limit. QB_CUPS_ACCESS_LOG_LEVEL=all logs every IPP request in
# <dir>/log/access_log (default "actions": only changes), for counting them.
set -euo pipefail
cmd=${1:?start or stop}
dir=${2:?session folder}
here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3
[ -x "$python" ] || python=python3

stop() {
  for name in cupsd sink; do
    if [ -f "$dir/$name.pid" ]; then
      pid=$(cat "$dir/$name.pid")
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$pid" 2>/dev/null || true
      rm -f "$dir/$name.pid"
    fi
  done
}

case "$cmd" in
  start)
    stop
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    rm -rf "$dir/etc" "$dir/spool" "$dir/cache" "$dir/state" "$dir/log" "$dir/tmp" "$dir/sink" \
      "$dir/port"
    mkdir -p "$dir/etc/ppd" "$dir/etc/ssl" "$dir/spool/tmp" "$dir/cache" "$dir/state/certs" \
      "$dir/log" "$dir/sink/raw" "$dir/sink/ps" "$dir/sink/pdf" "$dir/sink/hold"
    # Filters run as lp: it must reach the spool through the parent folders.
    chmod 755 "$dir"
    cat >"$dir/etc/cups-files.conf" <<EOF
ServerRoot $dir/etc
RequestRoot $dir/spool
TempDir $dir/spool/tmp
CacheDir $dir/cache
StateDir $dir/state
AccessLog $dir/log/access_log
ErrorLog $dir/log/error_log
PageLog $dir/log/page_log
Printcap $dir/etc/printcap
ServerBin /usr/lib/cups
DataDir /usr/share/cups
DocumentRoot /usr/share/cups/doc-root
FileDevice Yes
User lp
Group lp
SystemGroup root
Sandboxing Relaxed
EOF
    # No Listen line: cupsd listens on the socket it is handed. Started that
    # way (on demand) it would end after a minute without work, unless told
    # not to (IdleExitTimeout 0).
    cat >"$dir/etc/cupsd.conf" <<EOF
ServerName 127.0.0.1
IdleExitTimeout 0
LogLevel warn
AccessLogLevel ${QB_CUPS_ACCESS_LOG_LEVEL:-actions}
Browsing No
BrowseLocalProtocols none
WebInterface No
DefaultAuthType None
PreserveJobHistory Yes
PreserveJobFiles No
MaxJobs ${QB_CUPS_MAX_JOBS:-0}
<Location />
  Order allow,deny
  Allow from 127.0.0.1
</Location>
<Location /admin>
  Order allow,deny
  Allow from 127.0.0.1
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
EOF

    setsid "$python" "$here/cups-sink.py" "$dir/sink" raw ps pdf hold \
      >"$dir/log/sink.log" 2>&1 </dev/null &
    echo $! >"$dir/sink.pid"
    # Binds a free port, writes it to <dir>/port and becomes cupsd, which
    # finds the listening socket as fd 3 (the same process: LISTEN_PID).
    setsid "$python" -c '
import os, socket, sys
conf, files, port_file = sys.argv[1:]
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(128)
os.dup2(s.fileno(), 3)
os.set_inheritable(3, True)
os.environ.update(LISTEN_FDS="1", LISTEN_PID=str(os.getpid()))
with open(port_file + ".part", "w") as f:
    f.write("%d\n" % s.getsockname()[1])
os.rename(port_file + ".part", port_file)
os.execv("/usr/sbin/cupsd", ["cupsd", "-l", "-c", conf, "-s", files])
' "$dir/etc/cupsd.conf" "$dir/etc/cups-files.conf" "$dir/port" \
      >"$dir/log/cupsd.out" 2>&1 </dev/null &
    echo $! >"$dir/cupsd.pid"

    up=0
    for _ in $(seq 100); do
      if [ -f "$dir/port" ] && [ -f "$dir/sink/ports" ]; then
        port=$(cat "$dir/port")
        export CUPS_SERVER=127.0.0.1:$port
        if lpstat -r 2>/dev/null | grep "is running" >/dev/null; then up=1; break; fi
      fi
      sleep 0.1
    done
    if [ $up -ne 1 ]; then
      echo "cups-session: cupsd or the sink did not start; see $dir/log" >&2
      cat "$dir/log/cupsd.out" "$dir/log/error_log" "$dir/log/sink.log" >&2 2>/dev/null || true
      stop
      exit 1
    fi
    sink_port() { sed -n "s/^$1=//p" "$dir/sink/ports"; }
    # A queue without a model is a raw queue. (lpadmin warns that drivers are
    # deprecated: its messages go to the log and are shown only on failure.)
    if ! {
      lpadmin -p qb-raw -E -v "socket://127.0.0.1:$(sink_port raw)" -D "qbagent raw test queue" &&
        lpadmin -p qb-ps -E -v "socket://127.0.0.1:$(sink_port ps)" \
          -m drv:///sample.drv/generic.ppd -D "qbagent PostScript test queue" &&
        lpadmin -p qb-pdf -E -v "socket://127.0.0.1:$(sink_port pdf)" \
          -m lsb/usr/cupsfilters/Generic-PDF_Printer-PDF.ppd -D "qbagent PDF test queue" &&
        lpadmin -p qb-hold -E -v "socket://127.0.0.1:$(sink_port hold)" \
          -o job-hold-until-default=indefinite -D "qbagent held-jobs test queue" &&
        lpadmin -d qb-ps
    } 2>>"$dir/log/lpadmin.log"; then
      echo "cups-session: creating the queues failed:" >&2
      cat "$dir/log/lpadmin.log" >&2
      stop
      exit 1
    fi

    cat >"$dir/env" <<EOF
export CUPS_SERVER=127.0.0.1:$port
export QB_CUPS_SINK=$dir/sink
export QB_CUPS_RAW_QUEUE=qb-raw
export QB_CUPS_PS_QUEUE=qb-ps
export QB_CUPS_PDF_QUEUE=qb-pdf
export QB_CUPS_HOLD_QUEUE=qb-hold
EOF
    cat "$dir/env"
    ;;
  stop)
    [ -d "$dir" ] && stop
    ;;
  *)
    echo "usage: $0 start|stop <dir>" >&2
    exit 2
    ;;
esac
