// The PDF print path: WinSpooler::submitPDF (pdf_print.cc) opens a job's
// PDF with the process's renderer and prints it through winspool.SubmitGDI,
// rendering each page at the printer's resolution just before it is drawn.
// These are its pure parts, shared with the tests and the benchmark.
#pragma once

#include "pdfrender/renderer.h"
#include "spooler/spooler.h"
#include "spooler/win/winspool.h"

namespace qb::spooler::win {

// The dispatch's print options as a GDI job's options. Copies below 1 become
// 1. Recognised keys, compared exactly: "dpi" (a string, the number before
// any "x", used when above 0), "color" and "collate" (booleans), "paper" (a
// string), "duplex" ("none", "long_edge" or "short_edge"). A value of another
// type, or another text, leaves its field unset; other keys are ignored.
gdiOptions gdiJobOptions(const SubmitRequest& req);

// The resolution a page is rendered at for a device reporting `deviceDPI`:
// below 72 means the driver reported nothing usable, so a common thermal
// label printer's 203 is taken; above 600 is capped at 600, which bounds a
// letter page image to 5100 x 6600 pixels.
int pageRenderDPI(int deviceDPI);

// The image as a GDI page: blue, green, red, 255 in packed rows. The
// conversion happens inside the image's own buffer, which the page then owns,
// so no second page-sized buffer is allocated. Colour bytes are kept as they
// are and the alpha byte is dropped: print images are opaque already.
gdiPage toGDIPage(pdfrender::RGBAImage image);

}  // namespace qb::spooler::win
