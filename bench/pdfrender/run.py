#!/usr/bin/env python3
"""Renders real PDFs with the agent's renderer and with poppler's pdftoppm,
side by side, and prints a table.

  bench/pdfrender/run.py [--build build/linux] [--rounds 3] [--dpi 300 ...] [--memory-only]
                         [--env NAME=VALUE ...]
  WINEPREFIX=... bench/pdfrender/run.py --emf build/windows/bench/pdfrender/qb_emf_spool.exe

--env sets a variable for our renderer's process only, for example
GLIBC_TUNABLES=glibc.malloc.hugetlb=1 to see what fresh 4 KiB pages cost.

The PDFs are made here with Debian tools: headless Chromium prints generated
HTML pages (text, vector drawings, photos, blend modes and opacity) to PDF.
Both renderers run as fresh processes on the same file and are timed the same
way, wall clock and CPU time (user + system) from start to exit, best of
--rounds (cold): ours starts PDFium, opens the document and renders every page
for printing at the given resolution in the BGRA rows the GDI page printer
takes; pdftoppm renders every page and writes PPM to /dev/null. Warm is ours
as a long-running agent runs it: the renderer already started and past a
first document, timed inside the process: each of --rounds processes renders
the document three times and the fastest of the later renders counts. The
warm ratio sets that against pdftoppm with its fixed cost taken off: the
process start, library set-up and document open, measured as pdftoppm on a
blank page of 1 x 1 point at the same resolution (best of --rounds).
Peak resident memory is each process's maximum; ours is the renderer's alone
(no device context is drawn to).
"""
import argparse
import json
import math
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

PAGE_CSS = """
@page { size: letter; margin: 0.5in; }
body { font-family: serif; margin: 0; }
.page { page-break-after: always; position: relative; height: 9.9in; overflow: hidden; }
"""

WORDS = ("print agent page queue spooler driver paper tray toner duplex label receipt "
         "invoice warehouse shipment customer order quantity total amount address city "
         "the of and to in is that for with as on by at from this be are").split()


def text_html(rng):
    pages = []
    for p in range(6):
        paras = []
        for _ in range(9):
            words = " ".join(rng.choice(WORDS) for _ in range(90))
            paras.append("<p>%s.</p>" % words.capitalize())
        rows = "".join("<tr><td>%d</td><td>%s</td><td>%.2f</td></tr>" % (
            i, rng.choice(WORDS), rng.random() * 1000) for i in range(12))
        pages.append(
            '<div class="page" style="font-family:%s"><h1>Report page %d</h1>%s'
            '<table border="1" style="border-collapse:collapse;font-family:sans-serif">%s</table>'
            "</div>" % (["serif", "sans-serif", "monospace"][p % 3], p + 1, "".join(paras[:6]), rows))
    return pages


def vector_html(rng):
    pages = []
    for p in range(4):
        shapes = []
        for _ in range(400):
            x, y = rng.uniform(0, 750), rng.uniform(0, 950)
            color = "#%06x" % rng.randrange(1 << 24)
            kind = rng.randrange(3)
            if kind == 0:
                shapes.append('<circle cx="%.1f" cy="%.1f" r="%.1f" fill="none" stroke="%s" '
                              'stroke-width="%.1f"/>' % (x, y, rng.uniform(5, 80), color,
                                                         rng.uniform(0.5, 4)))
            elif kind == 1:
                pts = " ".join("%.1f,%.1f" % (x + rng.uniform(-60, 60), y + rng.uniform(-60, 60))
                               for _ in range(6))
                shapes.append('<polygon points="%s" fill="%s"/>' % (pts, color))
            else:
                d = "M%.1f %.1f C%.1f %.1f %.1f %.1f %.1f %.1f" % tuple(
                    [x, y] + [v + rng.uniform(-150, 150) for v in (x, y, x, y, x, y)])
                shapes.append('<path d="%s" fill="none" stroke="%s" stroke-width="2"/>' % (d, color))
        pages.append('<div class="page"><svg width="750" height="950" viewBox="0 0 750 950">'
                     "%s</svg></div>" % "".join(shapes))
    return pages


def png(width, height, pixel):
    rows = b"".join(b"\x00" + bytes(c for x in range(width) for c in pixel(x, y))
                    for y in range(height))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))


def photo(rng, path, width=900, height=600):
    # Smooth colour fields with grain: compresses like a photograph.
    cx = [rng.uniform(0, width) for _ in range(3)]
    cy = [rng.uniform(0, height) for _ in range(3)]
    grain = [rng.randrange(-12, 12) for _ in range(4096)]

    def pixel(x, y):
        g = grain[(x * 31 + y * 17) % 4096]
        return tuple(max(0, min(255, int(127 + 120 * math.sin((math.hypot(x - cx[i], y - cy[i])) / (40 + 25 * i))) + g))
                     for i in range(3))

    with open(path, "wb") as f:
        f.write(png(width, height, pixel))


def images_html(rng, workdir):
    pages = []
    for p in range(4):
        names = []
        for i in range(2):
            name = "photo%d%d.png" % (p, i)
            photo(rng, os.path.join(workdir, name))
            names.append(name)
        pages.append('<div class="page"><h2>Photos %d</h2><img src="%s" style="width:7.5in">'
                     '<img src="%s" style="width:7.5in"></div>' % (p + 1, names[0], names[1]))
    return pages


def transparency_html(rng):
    pages = []
    modes = ["multiply", "screen", "difference", "overlay", "darken", "color-burn"]
    for p in range(3):
        boxes = []
        for _ in range(40):
            boxes.append(
                '<div style="position:absolute;left:%.0fpx;top:%.0fpx;width:%.0fpx;height:%.0fpx;'
                'background:#%06x;opacity:%.2f;mix-blend-mode:%s;border-radius:%dpx"></div>' % (
                    rng.uniform(0, 600), rng.uniform(0, 800), rng.uniform(60, 300),
                    rng.uniform(60, 300), rng.randrange(1 << 24), rng.uniform(0.4, 1),
                    rng.choice(modes), rng.choice([0, 20, 150])))
        pages.append('<div class="page"><p>%s</p>%s</div>' % (
            " ".join(rng.choice(WORDS) for _ in range(200)), "".join(boxes)))
    return pages


def scan(rng, path, width=1700, height=2200):
    """A grey page as a 200-dpi scanner sees it: paper with grain and lines of
    dark strokes, stored as an 8-bit grey PNG."""
    grain = bytes(rng.randrange(232, 252) for _ in range(width + 4096))
    rows = []
    for y in range(height):
        row = bytearray(grain[(y * 131) % 4096:(y * 131) % 4096 + width])
        if 150 < y < height - 150 and (y // 20) % 2 == 0:
            x = 150
            while x < width - 150:
                n = rng.randrange(8, 40)
                row[x:x + n] = bytes(rng.randrange(20, 90) for _ in range(n))
                x += n + rng.randrange(6, 30)
        rows.append(b"\x00" + bytes(row))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" +
                chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(b"".join(rows), 6)) + chunk(b"IEND", b""))


def page_kinds(rng, workdir):
    """One page each: text, a scanned page, a photo, as HTML that fills the page."""
    scan(rng, os.path.join(workdir, "scan.png"))
    photo(rng, os.path.join(workdir, "photo.png"), 1200, 1600)
    fill = 'style="position:absolute;left:0;top:0;width:100%;height:100%"'
    return [("text", text_html(rng)[0]),
            ("scanned", '<div class="page"><img src="scan.png" %s></div>' % fill),
            ("photo", '<div class="page"><img src="photo.png" %s></div>' % fill)]


def make_pdf(workdir, name, pages, css=PAGE_CSS):
    html = os.path.join(workdir, name + ".html")
    pdf = os.path.join(workdir, name + ".pdf")
    with open(html, "w") as f:
        f.write("<!doctype html><html><head><meta charset='utf-8'><style>%s</style></head><body>%s"
                "</body></html>" % (css, "".join(pages)))
    profile = tempfile.mkdtemp(dir=workdir)
    subprocess.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update",
                    "--disable-sync", "--user-data-dir=" + profile, "--no-pdf-header-footer",
                    "--print-to-pdf=" + pdf, "file://" + html],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return pdf


def memory(bench, workdir, rounds, env):
    """Peak memory and time per page: a text, a scanned and a photo page on
    letter and A2 paper at 300 and 600 dpi, drawn whole (as before bands) and
    in bands, against pdftoppm. Each figure is one process rendering one page
    (best of `rounds`); a process of ours that starts PDFium and draws a blank
    page of 1 x 1 point gives the part of the peak that is not the page."""
    blank = run([bench, blank_pdf(workdir), "600", "1"], rounds, env)
    print("\nbaseline (PDFium started, a 1 x 1 point page drawn): %.1f MB, %.0f ms" % (
        blank[2], blank[0]))
    print("%-8s %-6s %4s | %9s %9s %9s | %8s %8s %8s | %8s" % (
        "page", "paper", "dpi", "whole MB", "bands MB", "pp MB", "whole ms", "bands ms", "pp ms",
        "ratio"))
    rng = random.Random(3)
    kinds = page_kinds(rng, workdir)
    for paper, css in (("letter", PAGE_CSS),
                       ("A2", PAGE_CSS.replace("size: letter", "size: 420mm 594mm").replace(
                           "height: 9.9in", "height: 22.3in"))):
        for name, html in kinds:
            pdf = make_pdf(workdir, "%s-%s" % (name, paper), [html], css)
            for dpi in (300, 600):
                whole = run([bench, pdf, str(dpi), "1", "whole"], rounds, env)
                bands = run([bench, pdf, str(dpi), "1", "bands"], rounds, env)
                theirs = run(["pdftoppm", "-r", str(dpi), pdf], rounds)
                print("%-8s %-6s %4d | %9.1f %9.1f %9.1f | %8.0f %8.0f %8.0f | %8.2f" % (
                    name, paper, dpi, whole[2], bands[2], theirs[2], whole[0], bands[0],
                    theirs[0], bands[0] / theirs[0]))


# A process's peak resident memory as wait4 reports it also counts the memory
# of the process it was forked from, up to its exec: subprocess starts
# children with vfork, so every peak would be at least this script's own (40
# MB once it has made the test pages). GNU time forks the command from a
# process of its own size and reports the command's peak alone.
GNU_TIME = "/usr/bin/time"


def emf(exe, workdir):
    """EMF spool bytes of a text, a scanned and a photo letter page at 300 and
    600 dpi (qb_emf_spool under Wine, WINEPREFIX from the environment): drawn
    whole as before bands, and in bands as a colour job, a monochrome job and
    for a driver that takes PNG."""
    modes = ("whole", "colour", "grey", "png")
    print("\n%-8s %4s | %s | peak working set MB (%s)" % (
        "page", "dpi", " ".join("%12s" % m for m in modes), ", ".join(modes)))
    rng = random.Random(3)
    for name, html in page_kinds(rng, workdir):
        pdf = make_pdf(workdir, "%s-emf" % name, [html])
        for dpi in (300, 600):
            figures = []
            for mode in modes:
                out = subprocess.run(["/usr/lib/wine/wine64", exe, "Z:" + pdf, str(dpi), mode],
                                     check=True, capture_output=True, text=True).stdout
                figures.append(json.loads(out.strip().splitlines()[-1]))
            print("%-8s %4d | %s | %s" % (
                name, dpi, " ".join("%12d" % f["spool_bytes"] for f in figures),
                ", ".join("%.0f" % f["peak_working_set_mb"] for f in figures)))


def run(cmd, rounds, env=None):
    """Best wall time (ms), best CPU time, user + system (ms), and largest peak
    RSS (MB) of `rounds` runs."""
    wall, cpu, peak = math.inf, math.inf, 0.0
    timed = os.access(GNU_TIME, os.X_OK)
    for _ in range(rounds):
        with tempfile.NamedTemporaryFile("r") as peak_file:
            start = time.perf_counter()
            proc = subprocess.Popen(
                ([GNU_TIME, "-f", "%M", "-o", peak_file.name] if timed else []) + cmd,
                stdout=subprocess.DEVNULL, env=env)
            _, status, usage = os.wait4(proc.pid, 0)
            elapsed = (time.perf_counter() - start) * 1000
            if status != 0:
                sys.exit("failed: %s" % " ".join(cmd))
            wall = min(wall, elapsed)
            cpu = min(cpu, (usage.ru_utime + usage.ru_stime) * 1000)
            peak = max(peak, (int(peak_file.read().split()[-1]) if timed else usage.ru_maxrss)
                       / 1024)
    return wall, cpu, peak


def warm(bench, pdf, dpi, rounds, env):
    """Best warm wall and CPU time (ms) of the document: each of `rounds`
    processes renders it three times and reports its fastest later round."""
    wall, cpu = math.inf, math.inf
    for _ in range(rounds):
        out = subprocess.run([bench, pdf, str(dpi), "3"], check=True, capture_output=True,
                             text=True, env=env).stdout
        figures = json.loads(out)
        wall = min(wall, figures["warm_ms"])
        cpu = min(cpu, figures["warm_cpu_ms"])
    return wall, cpu


def blank_pdf(workdir):
    """A one-page PDF whose page is 1 x 1 point and empty."""
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>",
               b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 1 1] >>"]
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for i, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (
        len(objects) + 1, xref)
    path = os.path.join(workdir, "blank.pdf")
    with open(path, "wb") as f:
        f.write(out)
    return path


def page_count(pdf):
    out = subprocess.run(["pdfinfo", pdf], check=True, capture_output=True, text=True).stdout
    return int(next(l.split()[1] for l in out.splitlines() if l.startswith("Pages:")))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "linux"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--dpi", type=int, action="append")
    ap.add_argument("--env", action="append", default=[])
    ap.add_argument("--memory-only", action="store_true",
                    help="only the per-page memory and time table")
    ap.add_argument("--no-memory", action="store_true",
                    help="leave out the per-page memory and time table")
    ap.add_argument("--emf", metavar="QB_EMF_SPOOL_EXE",
                    help="only the EMF spool bytes, with this Windows build of qb_emf_spool "
                         "run under Wine")
    args = ap.parse_args()
    dpis = args.dpi or [300, 600]
    env = dict(os.environ)
    env.update(kv.split("=", 1) for kv in args.env)
    if args.emf:
        workdir = tempfile.mkdtemp(prefix="pdfrender-emf-")
        try:
            emf(os.path.abspath(args.emf), workdir)
        finally:
            shutil.rmtree(workdir, ignore_errors=True)
        return
    bench = os.path.join(args.build, "bench", "pdfrender", "pdfrender_bench")
    subprocess.run(["cmake", "--build", args.build, "--target", "pdfrender_bench"], check=True,
                   stdout=subprocess.DEVNULL)

    rng = random.Random(7)
    workdir = tempfile.mkdtemp(prefix="pdfrender-bench-")
    try:
        if args.memory_only:
            memory(bench, workdir, args.rounds, env)
            return
        docs = [("text", make_pdf(workdir, "text", text_html(rng))),
                ("vector", make_pdf(workdir, "vector", vector_html(rng))),
                ("images", make_pdf(workdir, "images", images_html(rng, workdir))),
                ("transparency", make_pdf(workdir, "transparency", transparency_html(rng)))]
        # Cold: a fresh process of ours against a fresh pdftoppm. Warm: our
        # renderer already running and past its first document, as in a
        # long-running agent, against the same fresh pdftoppm.
        print("%-13s %5s %4s | %9s %9s %9s %9s %6s %6s | %9s %9s %9s %9s %6s %6s | %7s %7s" % (
            "document", "pages", "dpi", "qb wall", "qb warm", "pp wall", "", "cold", "warm",
            "qb cpu", "qb warm", "pp cpu", "", "cold", "warm", "qb MB", "pp MB"))
        ratios = {}
        blank = blank_pdf(workdir)
        fixed = {dpi: run(["pdftoppm", "-r", str(dpi), blank], args.rounds) for dpi in dpis}
        for dpi, f in fixed.items():
            print("pdftoppm's fixed cost at %d dpi (a blank 1 x 1 point page): %.0f ms wall, "
                  "%.0f ms cpu" % (dpi, f[0], f[1]))
        for name, pdf in docs:
            pages = page_count(pdf)
            for dpi in dpis:
                ours = run([bench, pdf, str(dpi), "1"], args.rounds, env)
                hot = warm(bench, pdf, dpi, args.rounds, env)
                theirs = run(["pdftoppm", "-r", str(dpi), pdf], args.rounds)
                # Warm against pdftoppm's rendering alone, its fixed cost off.
                r = (ours[0] / theirs[0], hot[0] / (theirs[0] - fixed[dpi][0]),
                     ours[1] / theirs[1], hot[1] / (theirs[1] - fixed[dpi][1]))
                ratios.setdefault(dpi, []).append(r)
                print("%-13s %5d %4d | %9.0f %9.0f %9.0f %9s %6.2f %6.2f | %9.0f %9.0f %9.0f %9s "
                      "%6.2f %6.2f | %7.0f %7.0f" % (
                          name, pages, dpi, ours[0], hot[0], theirs[0], "", r[0], r[1], ours[1],
                          hot[1], theirs[1], "", r[2], r[3], ours[2], theirs[2]))
        for dpi, r in ratios.items():
            gm = [math.exp(sum(math.log(x[i]) for x in r) / len(r)) for i in range(4)]
            print("geometric mean ratio at %d dpi: wall cold %.2f, warm %.2f; cpu cold %.2f, "
                  "warm %.2f" % (dpi, *gm))

        # Peak memory for one letter-size page at 600 dpi.
        letter = make_pdf(workdir, "letter", text_html(random.Random(1))[:1])
        our_rss = run([bench, letter, "600", "1"], 1, env)[2]
        their_rss = run(["pdftoppm", "-r", "600", letter], 1)[2]
        print("one letter page at 600 dpi: the renderer's peak RSS %.0f MB (pdftoppm %.0f MB)" % (
            our_rss, their_rss))
        if not args.no_memory:
            memory(bench, workdir, args.rounds, env)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
