/*
 * Fetches a small JSON document over HTTP, decodes it into a Release and hands it out only if it
 * passes two checks, a three-part version and an https download address. The steps run as a chain
 * in which the first failure returns its error, so later steps can rely on the earlier ones. The
 * version parser serves both the fetch and the comparison, so a version that was accepted here can
 * also be compared.
 */
#include "update/update.h"

#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "build_config.h"
#include "transport/url.h"

namespace qb::update {

using base::Error;

namespace {

// An address that cannot make a request at all fails with the parser's own
// error, before anything is sent: control characters (which would smuggle
// header lines), a missing scheme or host, a bad port.
Error checkAddress(const std::string& url) {
  // Reading bytes as unsigned keeps those from 0x80 up, as in UTF-8 text, out of the control
  // range; as signed values they would be negative and so below 0x20.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) {
      return Error::New("parse " + base::Quote(transport::redactUrl(url)) +
                        ": invalid control character in URL");
    }
  }
  auto parsed = transport::parseUrl(url);
  return parsed.ok() ? Error() : parsed.error();
}

}  // namespace

base::Result<Release> Checker::Check(const base::ContextPtr& ctx) const {
  std::shared_ptr<transport::HttpClient> http =
      HTTP ? HTTP : transport::NewHttpClient(kCheckTimeout);
  const std::string url = URL.empty() ? std::string(build::kUpdateURL) : URL;
  if (Error err = checkAddress(url)) return err;
  // Error texts reach logs and the tray's menu: they name the address masked.
  const std::string shown = transport::redactUrl(url);

  transport::HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.headers = {{"User-Agent", "qbagent/" + Current}, {"Cache-Control", "no-cache"}};
  auto resp = http->Do(ctx, req, kMaxSidecarBytes);
  if (!resp.ok()) return Error::Wrap("fetch " + shown, resp.error());
  if (resp->status != 200) {
    return Error::New("fetch " + shown + ": unexpected status " + resp->statusText);
  }

  auto parsed = base::ParseFirstJSON(resp->body);
  if (!parsed.ok()) return Error::Wrap("decode " + shown, parsed.error());
  Release rel;
  Error err = base::DecodeObject(*parsed, "update.Release",
                                 {{"version", base::Into(&rel.Version)},
                                  {"build_date", base::Into(&rel.BuildDate)},
                                  {"sha256", base::Into(&rel.SHA256)},
                                  {"size", base::Into(&rel.Size)},
                                  {"url", base::Into(&rel.URL)}});
  if (err) return Error::Wrap("decode " + shown, err);

  // A document without a "version" key ends here too, because the field is then still empty.
  if (!parseVersion(rel.Version)) {
    return Error::New(shown + ": " + base::Quote(rel.Version) + " is not a vX.Y.Z version");
  }
  if (rel.URL.compare(0, 8, "https://") != 0) {
    return Error::New(shown + ": download url " + base::Quote(transport::redactUrl(rel.URL)) +
                      " is not https");
  }
  return rel;
}

std::optional<std::array<int64_t, 3>> parseVersion(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  std::array<int64_t, 3> parts{};
  size_t n = 0;
  for (;;) {
    size_t dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    if (n == parts.size()) return std::nullopt;
    if (!base::ParseInt64(part, &parts[n]) || parts[n] < 0) return std::nullopt;
    ++n;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  // Too few parts end the loop normally, as "1.2" does with n at 2.
  if (n != parts.size()) return std::nullopt;
  return parts;
}

bool Newer(std::string_view current, std::string_view candidate) {
  auto cur = parseVersion(current);
  if (!cur) return false;
  auto cand = parseVersion(candidate);
  if (!cand) return false;
  // The first differing part decides, as numbers and not as text: 1.10.0 is newer than 1.9.5
  // because 10 > 9, and the last part is not looked at.
  for (size_t i = 0; i < 3; ++i) {
    if ((*cand)[i] != (*cur)[i]) return (*cand)[i] > (*cur)[i];
  }
  return false;
}

}  // namespace qb::update
