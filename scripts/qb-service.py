#!/usr/bin/env python3
"""Talks to the local test service (qb-test-service) the way the cloud would:

  qb-service.py [-s URL] token
      issues an enrollment token and prints it
  qb-service.py [-s URL] submit -p PRINTER [-f raw|pdf] [-n COPIES]
                [-o KEY=VALUE ...] [-t TITLE] [--job-id ID] [--wait SECONDS] FILE
      hands FILE to the service as a job's document and dispatches the job to
      every connected agent; prints the job id. With --wait, follows the job's
      statuses as the service receives them until a final one (exit status 0
      for "succeeded", 1 otherwise)
  qb-service.py [-s URL] cancel JOB_ID
      sends "job.cancel" for the job
  qb-service.py [-s URL] statuses [JOB_ID]
      prints the statuses received so far, one JSON object a line

URL defaults to $QB_SERVICE_URL. Print options (-o) are the job's "options":
"true" and "false" become booleans, anything else stays text, e.g.
  -o color=false -o duplex=long_edge -o paper=A4 -o dpi=300 -o collate=true
"""
import argparse
import json
import os
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

FINAL = ("succeeded", "failed")


class ServiceError(Exception):
    pass


def call(base, method, path, body=None, content_type="application/json"):
    data = body if body is None or isinstance(body, bytes) else json.dumps(body).encode()
    req = urllib.request.Request(base.rstrip("/") + path, data=data, method=method)
    if data is not None:
        req.add_header("Content-Type", content_type)
    try:
        with urllib.request.urlopen(req, timeout=30) as resp:
            text = resp.read().decode()
    except urllib.error.HTTPError as e:
        raise ServiceError("%s %s: HTTP %d %s" % (method, path, e.code, e.read().decode())) from e
    except urllib.error.URLError as e:
        raise ServiceError("%s %s: %s" % (method, path, e.reason)) from e
    return json.loads(text) if text else None


def issue_token(base):
    return call(base, "POST", "/v1/enrollment_tokens", b"")["token"]


def statuses(base, job_id=None):
    got = call(base, "GET", "/_control/statuses")
    return [s for s in got if job_id is None or s.get("job_id") == job_id]


def option_value(text):
    return {"true": True, "false": False}.get(text, text)


def dispatch(base, printer, path, fmt, copies=1, options=None, title=None, job_id=None,
             connect_wait=15.0):
    """Stores the document and dispatches the job; returns its id. Waits up to
    connect_wait seconds for an agent to be connected."""
    with open(path, "rb") as f:
        document = f.read()
    job_id = job_id or "job-%d-%s" % (int(time.time() * 1000), os.urandom(3).hex())
    call(base, "PUT", "/_control/jobs/%s/content" % urllib.parse.quote(job_id, safe=""),
         document, "application/octet-stream")
    data = {
        "job_id": job_id,
        "printer_id": "prn_" + printer,
        "printer_system_name": printer,
        "title": title or os.path.basename(path),
        "copies": copies,
        "options": options or {},
        "content": {"format": fmt, "inline": True},
    }
    deadline = time.monotonic() + connect_wait
    while True:
        sent = call(base, "POST", "/_control/dispatch", data)
        if sent["connections"] > 0:
            return job_id
        if time.monotonic() > deadline:
            raise ServiceError("no agent is connected to the service")
        time.sleep(0.2)


def cancel(base, job_id):
    return call(base, "POST", "/_control/cancel", {"job_id": job_id})["connections"]


def describe(status):
    text = status["status"]
    err = status.get("error")
    if err:
        text += " (%s: %s)" % (err.get("code"), err.get("message"))
    if status.get("completion_confidence"):
        text += " [confidence: %s]" % status["completion_confidence"]
    return text


def follow(base, job_id, timeout, out=sys.stdout):
    """Prints each new status of the job; returns the final one, or None."""
    seen = 0
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = statuses(base, job_id)
        for s in got[seen:]:
            print("  %s: %s" % (job_id, describe(s)), file=out, flush=True)
            if s["status"] in FINAL:
                return s
        seen = len(got)
        time.sleep(0.25)
    return None


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter,
                                epilog=__doc__)
    p.add_argument("-s", "--service", default=os.environ.get("QB_SERVICE_URL"),
                   help="service base URL (default: $QB_SERVICE_URL)")
    sub = p.add_subparsers(dest="cmd", required=True)
    sub.add_parser("token")
    s = sub.add_parser("submit")
    s.add_argument("-p", "--printer", required=True)
    s.add_argument("-f", "--format", default="pdf", choices=["raw", "pdf"])
    s.add_argument("-n", "--copies", type=int, default=1)
    s.add_argument("-o", "--option", action="append", default=[], metavar="KEY=VALUE")
    s.add_argument("-t", "--title")
    s.add_argument("--job-id")
    s.add_argument("--wait", type=float, metavar="SECONDS")
    s.add_argument("file")
    c = sub.add_parser("cancel")
    c.add_argument("job_id")
    st = sub.add_parser("statuses")
    st.add_argument("job_id", nargs="?")
    args = p.parse_args()
    if not args.service:
        p.error("no service URL: pass -s or set QB_SERVICE_URL")

    try:
        if args.cmd == "token":
            print(issue_token(args.service))
        elif args.cmd == "submit":
            options = {}
            for o in args.option:
                key, sep, value = o.partition("=")
                if not sep or not key:
                    p.error("option %r is not KEY=VALUE" % o)
                options[key] = option_value(value)
            job_id = dispatch(args.service, args.printer, args.file, args.format, args.copies,
                              options, args.title, args.job_id)
            print(job_id, flush=True)
            if args.wait is not None:
                final = follow(args.service, job_id, args.wait)
                return 0 if final and final["status"] == "succeeded" else 1
        elif args.cmd == "cancel":
            if cancel(args.service, args.job_id) == 0:
                raise ServiceError("no agent is connected to the service")
        elif args.cmd == "statuses":
            for s in statuses(args.service, args.job_id):
                print(json.dumps(s))
    except (ServiceError, OSError) as e:
        print("qb-service: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
