/*
 * Serves a local web form that trades an enrollment token for a device credential. Start draws a
 * random path, opens the server and creates the hand-over queue. Each request then goes through
 * handle, which checks the origin, lets posts through one at a time, calls the service, saves the
 * configuration and only then queues it for the reader of Done. mu_ covers the server, its address
 * and the queue, while enrollMu_ covers the flag that limits a server to one enrollment.
 */
#include "tray/enroll.h"

#include "agent/client.h"
#include "base/mutex.h"
#include "base/os_family.h"
#include "base/strings.h"

namespace qb::tray {

using base::Error;

namespace {

// The enrollment tokens' fixed prefix, shown as the field's placeholder.
constexpr std::string_view kTokenPrefix = "qbe_";

// Ends inside the open main element; renderPage adds the content and kTail closes it.
constexpr std::string_view kHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Enroll — Quillbridge Agent</title>
<style>
  html { background: #f4f6f4; }
  body { margin: 0; padding: 10vh 1rem 2rem; font-family: system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif; color: #1e261e; line-height: 1.45; }
  .card { box-sizing: border-box; max-width: 26rem; margin: 0 auto; background: #fff; border-radius: 10px; box-shadow: 0 1px 3px rgba(0, 0, 0, .08), 0 8px 24px rgba(0, 0, 0, .08); padding: 1.75rem 2rem 2rem; }
  h1 { margin: 0 0 .75rem; font-size: 1.3rem; font-weight: 600; }
  h1 .dot { color: #2e7d32; margin-right: .35rem; }
  p { margin: 0 0 1rem; }
  .box { border-radius: 6px; padding: .7rem .85rem; margin: 0 0 1rem; overflow-wrap: anywhere; }
  .error { background: #fdecea; color: #8a1c12; }
  .success { background: #e7f2e8; color: #1d5220; }
  input[name="token"] { box-sizing: border-box; display: block; width: 100%; padding: .6rem .7rem; font: 0.95rem ui-monospace, SFMono-Regular, Menlo, Consolas, "Liberation Mono", monospace; border: 1px solid #c5cec5; border-radius: 6px; }
  input[name="token"]:focus { outline: 2px solid #2e7d32; outline-offset: 1px; border-color: #2e7d32; }
  button { display: block; width: 100%; margin-top: .8rem; padding: .65rem; font: inherit; font-weight: 600; color: #fff; background: #2e7d32; border: 0; border-radius: 6px; cursor: pointer; }
  button:hover { background: #276b2b; }
</style>
</head>
<body>
<main class="card">
)";

constexpr std::string_view kTail = R"(</main>
</body>
</html>
)";

}  // namespace

// Works in one pass over the input, so the ampersands it writes are not escaped again. A NUL byte
// becomes U+FFFD, the replacement character, written as its three UTF-8 bytes.
std::string escapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\0':
        out += "\xEF\xBF\xBD";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Error and Token appear only in the form state, DeviceID and Hostname only in the enrolled state.
std::string renderPage(const pageData& d) {
  std::string page(kHead);
  if (d.Enrolled) {
    page += "<h1><span class=\"dot\">●</span>Device enrolled</h1>\n";
    page += "<p class=\"box success\">This computer is now connected as <strong>" +
            escapeHTML(d.DeviceID) + "</strong>";
    if (!d.Hostname.empty()) page += " (" + escapeHTML(d.Hostname) + ")";
    page += ".</p>\n";
    page +=
        "<p>You can close this tab — the Quillbridge tray icon is now connected and this page has "
        "shut down.</p>\n";
  } else {
    page += "<h1><span class=\"dot\">●</span>Enroll this device</h1>\n";
    page +=
        "<p>Paste an enrollment token to connect this computer's printers to Quillbridge. Each "
        "token can only be used once.</p>\n";
    if (!d.Error.empty()) {
      page += "<p class=\"box error\" role=\"alert\">" + escapeHTML(d.Error) + "</p>\n";
    }
    // Without an action the browser posts back to the page's own address, which keeps the random
    // path.
    page += "<form method=\"post\">\n";
    page += "<input type=\"text\" name=\"token\" value=\"" + escapeHTML(d.Token) +
            "\" placeholder=\"" + std::string(kTokenPrefix) +
            "...\" autofocus autocomplete=\"off\" spellcheck=\"false\" "
            "aria-label=\"Enrollment token\">\n";
    page += "<button type=\"submit\">Enroll</button>\n";
    page += "</form>\n";
  }
  page += kTail;
  return page;
}

Enroller::~Enroller() {
  // The server's handler captures this, so the server has to be closed before the members it uses
  // are destroyed.
  Stop();
}

base::Result<std::string> Enroller::Start(const base::ContextPtr& ctx) {
  base::MutexLock lock(mu_);
  // Already serving: the running server keeps its context, its queue and its enrollment state.
  if (srv_) return url_;
  {
    // A new server takes a new enrollment. No handler of an old one is left:
    // Stop waits for them.
    base::MutexLock once(enrollMu_);
    enrolled_ = false;
  }

  std::string path;
  auto drawPath = [&path](const std::string&) -> base::Result<std::string> {
    unsigned char raw[16];
    if (Error err = cryptoRandom(raw, sizeof(raw))) return err;
    static constexpr char kHex[] = "0123456789abcdef";
    // Assigned, not appended, so a repeated call starts a fresh path. Each byte then adds two
    // digits, high half first: 0xa7 gives "a7", and 16 bytes give 32 digits.
    path = "/enroll-";
    for (unsigned char b : raw) {
      path += kHex[b >> 4];
      path += kHex[b & 15];
    }
    return path;
  };
  auto srv = LocalServer::Start(
      drawPath, [this](const ServerRequest& req) { return handle(req); }, ctx);
  // srv_ is still empty here, so a later Start tries again from the beginning.
  if (!srv.ok()) return Error::Wrap("enrollment listener", srv.error());
  url_ = "http://" + (*srv)->Addr() + path;
  // Set before the first request can be read; handlers read it under mu_.
  done_ = std::make_shared<DoneQueue>(1);
  srv_ = std::move(*srv);
  return url_;
}

std::shared_ptr<Enroller::DoneQueue> Enroller::Done() {
  base::MutexLock lock(mu_);
  return done_;
}

void Enroller::Stop() {
  std::unique_ptr<LocalServer> srv;
  {
    base::MutexLock lock(mu_);
    // Leaves srv_ empty, so a second Stop finds nothing to close and the next Start opens a new
    // server. done_ stays, and a configuration already queued can still be read.
    srv = std::move(srv_);
  }
  // Closed outside mu_: a handler finishing its answer may still ask for done_.
  if (srv) srv->Close();
}

ServerResponse Enroller::render(const pageData& data) {
  ServerResponse r;
  r.contentType = "text/html; charset=utf-8";
  r.body = renderPage(data);
  return r;
}

// Answers in a fixed order: origin, method, earlier enrollment, empty token, then the service call
// and the save. Problems with the token or the enrollment come back as the form with an error box,
// not as an HTTP error status.
ServerResponse Enroller::handle(const ServerRequest& req) {
  std::string origin = req.Header("Origin");
  // Browsers name the posting page's origin in this header, so a form on another site is refused.
  // A request without the header passes.
  if (!origin.empty() && origin != "http://" + req.Header("Host")) {
    return textError(403, "forbidden");
  }
  // Answered before enrollMu_ is taken, so loading the page does not wait for an enroll call in
  // progress.
  if (req.method == "GET") return render(pageData{});
  if (req.method != "POST") return textError(405, "method not allowed");

  // A second enrollment would silently move this machine to whichever
  // device the later token names; only the first one counts.
  base::MutexLock once(enrollMu_);
  // A post that waited at the lock while another one enrolled ends here, before its token is sent
  // to the service.
  if (enrolled_) return render(pageData{.Error = std::string(kAlreadyEnrolled)});

  std::string token(base::TrimSpace(req.FormValue("token")));
  // Whitespace alone counts as empty, since the token was trimmed first.
  if (token.empty()) return render(pageData{.Error = "Paste an enrollment token first."});

  auto client = agent::Client::New(ServerURL, "", Version, http_);
  auto enrolled = client->Enroll(req.ctx, token, Hostname, std::string(base::kOSFamily), "");
  if (!enrolled.ok()) {
    // The token goes back into the field so that the user can correct or resend it.
    return render(
        pageData{.Error = "Enrollment failed: " + enrolled.error().Message(), .Token = token});
  }
  agent::Config config{ServerURL, enrolled->DeviceToken, enrolled->DeviceID};
  if (Error err = agent::SaveConfig(ConfigPath, config)) {
    // The field stays blank here: the service has already accepted this token, and a token works
    // only once. enrolled_ is still false, so the page takes another one.
    return render(pageData{.Error = "Could not save the device credential: " + err.Message()});
  }
  // Set only once the configuration is on disk; setting it earlier would shut out a retry after a
  // failed save.
  enrolled_ = true;
  // Done takes mu_, and Start takes mu_ before enrollMu_. Keeping enrollMu_ across Done would
  // reverse that order and could deadlock.
  once.Unlock();
  ServerResponse page =
      render(pageData{.Enrolled = true, .DeviceID = enrolled->DeviceID, .Hostname = Hostname});
  // The queue has one slot and each server enrolls once, so the configuration fits even when
  // nobody is reading yet. The queue is null if handle runs without a Start.
  if (auto done = Done()) done->TrySend(config);
  return page;
}

}  // namespace qb::tray
