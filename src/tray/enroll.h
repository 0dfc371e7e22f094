// The local enrollment page: a small web server on 127.0.0.1 at a port the
// system picks, behind a path with 128 random bits, where the user pastes a
// single-use enrollment token. The page enrolls the machine, saves the
// configuration and hands it to the tray, which then starts the agent.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/config.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "transport/http.h"
#include "tray/local_server.h"

namespace qb::tray {

// The page template's data.
struct pageData {
  std::string Error;      // shown in the error box; empty for none
  std::string Token;      // put back into the token field
  bool Enrolled = false;  // the success state instead of the form
  std::string DeviceID;
  std::string Hostname;
};

// The page in either state, every value escaped for its place.
std::string renderPage(const pageData& data);

// `s` escaped for an element's content or a double-quoted attribute value:
// nothing inserted can open a tag, an entity or leave the attribute.
std::string escapeHTML(std::string_view s);

// The page's answer to a token posted after it has enrolled the device.
inline constexpr std::string_view kAlreadyEnrolled =
    "This device is already enrolled; this page takes no further tokens.";

class Enroller {
 public:
  // Read by request handlers; fixed before Start.
  std::string ServerURL;   // API base URL; saved as given, called without trailing "/"
  std::string ConfigPath;  // where the configuration is saved
  std::string Version;     // sent with the enroll request
  std::string Hostname;    // sent with the enroll request, shown on success

  Enroller() = default;
  ~Enroller();
  Enroller(const Enroller&) = delete;
  Enroller& operator=(const Enroller&) = delete;

  using DoneQueue = base::Chan<agent::Config>;

  // Starts the page server and returns its address,
  // "http://127.0.0.1:<port>/enroll-<32 hex digits>"; while it serves, the
  // same address. Requests run under contexts derived from ctx. Fails with
  // "enrollment listener: <cause>". Each server takes one enrollment: once a
  // token has enrolled the device and its configuration is saved, every
  // later post gets kAlreadyEnrolled and reaches neither the service nor the
  // configuration. A failed attempt (the service refused, the save failed)
  // leaves the page open for another token.
  base::Result<std::string> Start(const base::ContextPtr& ctx);
  // The hand-over queue of the last Start (capacity 1): the Config of the
  // server's one enrollment.
  std::shared_ptr<DoneQueue> Done();
  // Closes the server, its listener and its connections; a response being
  // written is finished first. A later Start serves at a new port and path.
  void Stop();

  // The request handler of the page path. Concurrent posts enroll one at a
  // time, so two tokens sent together cannot both enroll.
  ServerResponse handle(const ServerRequest& req);
  // A 200 page in the state the data gives.
  static ServerResponse render(const pageData& data);

  // For tests: the HTTP client of the enroll call (default: the platform's).
  void SetHttpClientForTesting(std::shared_ptr<transport::HttpClient> http) {
    http_ = std::move(http);
  }

 private:
  // Guards srv_, url_ and done_. Held while a server starts (no request is
  // read yet), never while one closes (its handlers take it).
  base::Mutex mu_;
  std::unique_ptr<LocalServer> srv_ GUARDED_BY(mu_);
  std::string url_ GUARDED_BY(mu_);
  std::shared_ptr<DoneQueue> done_ GUARDED_BY(mu_);
  std::shared_ptr<transport::HttpClient> http_;

  // Held by a post from its claim to its result, across the enroll call.
  // Taken after mu_ (Start resets enrolled_); released before a handler
  // asks for done_.
  base::Mutex enrollMu_ ACQUIRED_AFTER(mu_);
  // Reset by each Start that starts a server.
  bool enrolled_ GUARDED_BY(enrollMu_) = false;
};

// 16 bytes from the system's cryptographically secure random source.
base::Error cryptoRandom(unsigned char* out, size_t n);

}  // namespace qb::tray
