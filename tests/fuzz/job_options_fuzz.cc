// A dispatch's copies and print options on their way to the print system:
// to GDI options and the device mode a Windows driver merges them into, and
// to the IPP and PPD attributes of a CUPS queue.
#include "base/utf.h"
#include "fuzz_support.h"
#include "gateway/protocol.h"
#include "spooler/cups/cups_job_options.h"
#include "spooler/job_options.h"
#include "spooler/win/pdf_print.h"
#include "spooler/win/win32_scopers.h"
#include "support/win32_api_fake.h"

using namespace qb;

namespace {

// Fills the keyword lists and leaves PPDChoices empty, the reverse of ppdQueue, so the two
// cupsJobOptions calls meet each kind of offer on its own. Built on the first call and shared by
// all later inputs.
const spooler::cups::CupsOffer& ippQueue() {
  static const spooler::cups::CupsOffer offer{
      .Media = {"iso_a4_210x297mm", "na_letter_8.5x11in", "na_legal_8.5x14in", "iso_a5_148x210mm"},
      .ColorModes = {"monochrome", "color"},
      .Sides = {"one-sided", "two-sided-long-edge", "two-sided-short-edge"},
      .Resolutions = {{300, 300}, {600, 600}, {1200, 600}},
  };
  return offer;
}

const spooler::cups::CupsOffer& ppdQueue() {
  static const spooler::cups::CupsOffer offer{
      .PPDChoices = {{"Duplex", {"None", "DuplexNoTumble", "DuplexTumble"}},
                     {"ColorModel", {"Gray", "RGB", "CMYK"}},
                     {"Collate", {"True", "False"}},
                     {"PageSize", {"Letter", "A4", "Legal", "Env10", "Custom.4x6in"}},
                     {"Resolution", {"300dpi", "600dpi", "1200x600dpi"}}},
  };
  return offer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gateway::JobDispatchData d;
  // The decoder returns an error that tests true on failure, so only a dispatch that decoded goes
  // further.
  if (gateway::DecodeJobDispatch(fuzz::AsText(data, size), &d)) return 0;
  // As the agent's job runner builds it.
  spooler::SubmitRequest req;
  req.PrinterSystemName = d.PrinterSystemName;
  // A missing or null title reaches JobTitle as an empty string.
  req.Title = spooler::JobTitle(d.Title.value_or(""));
  req.Copies = d.Copies;
  req.Format = d.Content.Format;
  req.Options = d.Options;

  (void)spooler::cups::cupsJobOptions(req, ippQueue());
  (void)spooler::cups::cupsJobOptions(req, ppdQueue());

  const spooler::win::gdiOptions gdi = spooler::win::gdiJobOptions(req);
  (void)spooler::win::formatGdiOptions(gdi);
  // Made for the first input and kept for the whole run, so later inputs meet the same printer and
  // paper list.
  static testing::FakeWinApi* api = [] {
    auto* a = new testing::FakeWinApi();
    testing::FakePrinter p;
    p.name = "P";
    p.paperNames = {"Letter", "A4", "A5", "Legal", "Envelope #10 with a name that fills its slot"};
    // Paired with paperNames by position: A4 is 9, Legal is 5.
    p.paperIDs = {1, 9, 11, 5, 20};
    a->AddPrinter(p);
    return a;
  }();
  static const std::u16string name = u"P";
  spooler::win::PrinterHandle printer = nullptr;
  // The name matches the printer added above, so a failure here comes from the setup and not from
  // the input.
  if (!api->OpenPrinterW(name.c_str(), &printer)) __builtin_trap();
  (void)spooler::win::jobDevmode(*api, printer, name, gdi);
  api->ClosePrinter(printer);
  // The fake outlives this input; without clearing, its record of calls would grow with every run.
  api->ClearCalls();
  return 0;
}
