#include "tray/redirect_file.h"

#include "base/file.h"
#include "tray/enroll.h"

namespace qb::tray {

std::string redirectPage(const std::string& target) {
  std::string to = escapeHTML(target);
  // The script reads the address back from the link, so it is written in
  // one kind of place only (an attribute) with one kind of escaping.
  // location.replace keeps this file out of the tab's history; the refresh
  // and the link serve a browser that runs no script.
  return "<!DOCTYPE html>\n"
         "<html lang=\"en\">\n"
         "<head>\n"
         "<meta charset=\"utf-8\">\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<meta http-equiv=\"refresh\" content=\"0;url=" +
         to +
         "\">\n"
         "<title>Enroll — Quillbridge Agent</title>\n"
         "</head>\n"
         "<body>\n"
         "<p><a id=\"page\" href=\"" +
         to +
         "\">Open the enrollment page</a></p>\n"
         "<script>location.replace(document.getElementById(\"page\").href);</script>\n"
         "</body>\n"
         "</html>\n";
}

std::string fileURL(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string p = path;
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  std::string out = "file:";
  if (p.rfind("//", 0) == 0) {
    // A UNC path: its host becomes the URL's.
  } else if (p.rfind("/", 0) == 0) {
    out += "//";
  } else {
    out += "///";  // a drive letter
  }
  for (unsigned char c : p) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == ':';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

base::Result<std::unique_ptr<RedirectFile>> RedirectFile::Create(const std::string& target) {
  auto dir = makePrivateDir();
  if (!dir.ok()) return base::Error::Wrap("redirect file", dir.error());
  // The folder is new and nobody else can enter it, so a fixed name is safe;
  // the ".html" suffix is what makes the desktop hand the file to a browser.
  std::string path = base::JoinPath(*dir, "enroll.html");
  if (base::Error err = base::WriteFile(path, redirectPage(target), 0600)) {
    (void)base::RemoveFile(path);
    removePrivateDir(*dir);
    return base::Error::Wrap("redirect file", err);
  }
  return std::unique_ptr<RedirectFile>(new RedirectFile(std::move(*dir), std::move(path)));
}

RedirectFile::~RedirectFile() {
  (void)base::RemoveFile(path_);
  removePrivateDir(dir_);
}

std::string RedirectFile::URL() const {
  return fileURL(path_);
}

}  // namespace qb::tray
