// The PDF print path. Placeholder until the PDF renderer arrives:
// the PDF path replaces this file and adds its renderer state to WinSpooler.
#include "agent/win_spooler.h"

namespace qb::agent {

base::Result<std::string> WinSpooler::submitPDF(const base::ContextPtr&, const SubmitRequest&) {
  return base::Error::New("pdf renderer: PDF printing is not available in this build yet");
}

}  // namespace qb::agent
