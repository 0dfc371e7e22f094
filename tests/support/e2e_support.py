"""What the end-to-end test scripts share: files that may not exist yet,
waiting for a condition, Wine's view of a path, small PDFs, and the test
service's command-line client (scripts/qb-service.py) as a module.

A script beside tests/support loads it with
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                    os.pardir, "support"))
    import e2e_support
"""
import importlib.util
import os
import time


def read_text(path):
    """The file's text, or "" while it does not exist."""
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def wait_until(what, predicate, timeout=60, interval=0.2):
    """The first true value of predicate(); AssertionError naming `what` once
    `timeout` seconds have passed without one."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(interval)


def windows_path(path):
    """A Unix path as Wine sees it: the root is drive Z:."""
    return "Z:" + path.replace("/", "\\")


def pdf_document(pages=1, media_box=(595, 842), content=b"0 0 m 100 100 l S"):
    """A PDF of `pages` pages of one size, each drawn by the same content
    stream, with a correct cross-reference table."""
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>",
               b"<< /Type /Pages /Kids [%s] /Count %d >>" % (
                   b" ".join(b"%d 0 R" % (4 + i) for i in range(pages)), pages),
               b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream"]
    objects += [b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] /Resources << >> "
                b"/Contents 3 0 R >>" % media_box] * pages
    out = b"%PDF-1.4\n"
    offsets = []
    for i, obj in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + obj + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % off for off in offsets)
    return out + b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (
        len(objects) + 1, xref)


def load_service_cli(source_dir):
    """scripts/qb-service.py of the source tree, as a module."""
    found = importlib.util.spec_from_file_location(
        "qb_service", os.path.join(source_dir, "scripts", "qb-service.py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module
