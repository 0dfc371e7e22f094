// Small PDFs written by the tests themselves, with a correct cross-reference
// table, so each test states the page it needs next to its checks.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace qb::pdfrender::testing {

struct TestPage {
  std::string mediaBox = "0 0 612 792";
  std::string content;  // the page's content stream
  std::string resources = "<<>>";
  std::string extra;  // more page dictionary entries, e.g. "/Rotate 90"
};

// A PDF of the given objects, numbered from 1; object 1 is the catalog.
inline std::string PdfFromObjects(const std::vector<std::string>& objects) {
  std::string out = "%PDF-1.7\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); i++) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[24];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// Extra objects are numbered from 3 + 2 × pages.size() on, in order, so pages
// can refer to them.
inline std::string MakePdf(const std::vector<TestPage>& pages,
                           const std::vector<std::string>& extraObjects = {}) {
  std::vector<std::string> objects;
  std::string kids;
  for (size_t i = 0; i < pages.size(); i++) kids += std::to_string(3 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) +
                    " >>");
  for (size_t i = 0; i < pages.size(); i++) {
    const TestPage& p = pages[i];
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [" + p.mediaBox + "] /Resources " +
                      p.resources + " /Contents " + std::to_string(4 + 2 * i) + " 0 R " + p.extra +
                      " >>");
    objects.push_back("<< /Length " + std::to_string(p.content.size()) + " >>\nstream\n" +
                      p.content + "\nendstream");
  }
  objects.insert(objects.end(), extraObjects.begin(), extraObjects.end());
  return PdfFromObjects(objects);
}

// A stream object for MakePdf's extra objects.
inline std::string StreamObject(const std::string& dict, const std::string& data) {
  return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
         "\nendstream";
}

}  // namespace qb::pdfrender::testing
