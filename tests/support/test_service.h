// A local stand-in for the cloud print service: real HTTP and WebSocket on a
// loopback port, for the agent's tests and the demo.
//
// It serves the agent API ("/v1/agent/enroll", "/v1/agent/printers",
// "/v1/agent/scales", "/v1/agent/jobs/<id>/content") and the session endpoint
// "/v1/agent/ws", records every request, handshake and message the agent
// sends, and lets a test script any answer, stall a download, refuse an
// upgrade, push messages, close with any status or drop the connection. It
// never sends WebSocket pings.
//
// All methods are thread-safe. Scripted handlers run on the service's I/O
// thread and must not block.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qb::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// How long the Wait* helpers wait by default: long enough for a slow CI
// machine, short enough that a broken test fails instead of hanging.
inline constexpr std::chrono::milliseconds kServiceWait{20000};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // target without the query
  HeaderList headers;  // as sent: order and spelling kept
  std::string body;

  // The first value of header `name` (any letter case); nothing when absent.
  std::optional<std::string> Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const { return Header(name).has_value(); }
};

// A scripted answer. Content-Length is added unless the reply is chunked or
// names its own.
struct Reply {
  int status = 200;
  std::string reason;  // empty: the standard phrase
  HeaderList headers;
  std::string body;
  // The body is this many bytes of PatternBytes instead of `body`.
  std::optional<size_t> patternSize;
  bool chunked = false;
  // Sends the status line, the headers and this many body bytes, then holds
  // the connection until ReleaseStalls() or Stop().
  std::optional<size_t> stallAfter;
  // Holds the connection without answering until ReleaseStalls() or Stop().
  bool noAnswer = false;
  // Closes the connection without answering.
  bool drop = false;

  static Reply Json(int status, std::string body);
  static Reply Text(int status, std::string body);
  static Reply Redirect(int status, std::string location);
  static Reply Document(size_t size);
  // Announces `size` bytes, sends `sent` of them and stalls.
  static Reply Stalled(size_t size, size_t sent);
};

// `n` bytes of a fixed pattern starting at `offset` (printable, period 61).
std::string PatternBytes(size_t n, size_t offset = 0);

// How the agent's side ended a WebSocket connection.
struct WsClosing {
  int code = 1006;     // from its close frame; 1006 when there was none
  std::string reason;  // from its close frame
  bool frame = false;  // a close frame arrived
};

class TestService;

// A close frame with `code` and `reason` (at most 123 bytes) as a server
// writes it, unmasked, for WsPeer::SendRaw.
std::string ServerCloseFrame(int code, const std::string& reason);

// One connection on the WebSocket endpoint. Outlives the service harmlessly:
// actions then do nothing.
class WsPeer {
 public:
  int Id() const { return id_; }
  const RecordedRequest& Handshake() const { return handshake_; }

  // Queued and written in order.
  void Send(std::string text);
  void SendBinary(std::string bytes);
  void Close(int code, std::string reason);
  // Ends the TCP connection without a closing handshake, after what is queued.
  void Drop();
  // Writes bytes to the TCP connection as they are, outside any frame (a
  // hand-made frame, or a peer that breaks the protocol).
  void SendRaw(std::string bytes);
  // Like Drop, but with RST instead of FIN.
  void Reset();
  // Stops reading the agent's messages until ResumeReading (its writes then
  // back up in the network buffers).
  void PauseReading();
  void ResumeReading();

  // Every message received so far.
  std::vector<std::string> Messages() const;
  // The next message (after the one last returned by this call) for which
  // `match` holds.
  std::optional<std::string> WaitForMessage(std::function<bool(const std::string&)> match = {},
                                            std::chrono::milliseconds timeout = kServiceWait);
  // How the connection ended, once it has.
  std::optional<WsClosing> WaitForClose(std::chrono::milliseconds timeout = kServiceWait);
  bool Ended() const;

  struct State;
  WsPeer(int id, RecordedRequest handshake, std::shared_ptr<State> state);

 private:
  friend class TestService;
  int id_;
  RecordedRequest handshake_;
  std::shared_ptr<State> state_;
};

class TestService {
 public:
  // The defaults: the device token and id that enrollment returns.
  static constexpr const char* kDeviceToken = "qbd_test_device_token";
  static constexpr const char* kDeviceId = "dev_test";

  using Handler = std::function<Reply(const RecordedRequest&)>;
  // Answers an upgrade request: nothing accepts it, a Reply refuses it.
  using UpgradeHandler = std::function<std::optional<Reply>(const RecordedRequest&)>;
  // Messages sent to each new connection right after the upgrade.
  using Greeter = std::function<std::vector<std::string>(const RecordedRequest&)>;

  // Listens on 127.0.0.1 at `port` (0: any free port) and serves at once.
  explicit TestService(uint16_t port = 0);
  ~TestService();
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  uint16_t Port() const;
  std::string BaseURL() const;  // "http://127.0.0.1:<port>"
  std::string WsURL() const;    // "ws://127.0.0.1:<port>/v1/agent/ws"
  // Closes the listener and every connection. Idempotent.
  void Stop();

  // Scripting. The latest answer for a method and path wins over earlier
  // ones and over the defaults.
  void Handle(std::string method, std::string path, Reply reply);
  void HandleFunc(std::string method, std::string path, Handler handler);
  // The document that GET /v1/agent/jobs/<jobId>/content returns.
  void SetJobContent(std::string jobId, std::string bytes);
  // Lets every stalled answer go on.
  void ReleaseStalls();

  void SetUpgradeHandler(UpgradeHandler handler);
  // Refuses every upgrade with `status` until AcceptUpgrades.
  void RefuseUpgrades(int status, std::string body = "");
  void AcceptUpgrades();
  void SetGreeter(Greeter greeter);
  // Demo mode: enrollment takes only issued tokens (each once), and the
  // session only device tokens it handed out.
  void SetStrict(bool strict);
  // Issues an enrollment token, as POST /v1/enrollment_tokens does.
  std::string IssueEnrollmentToken();
  // Every enrolled device: device token -> device id.
  std::map<std::string, std::string> Devices() const;
  // Knows a device enrolled earlier (by a previous run of the service).
  void AddDevice(const std::string& deviceToken, const std::string& deviceId);
  // The device id enrollment gave with `deviceToken`; empty when unknown.
  std::string DeviceIdFor(const std::string& deviceToken) const;

  // Sends `text` to every open connection; returns how many there were.
  int Broadcast(const std::string& text);

  // Recorded plain HTTP requests (upgrade requests are handshakes).
  std::vector<RecordedRequest> Requests() const;
  std::optional<RecordedRequest> WaitForRequest(
      std::function<bool(const RecordedRequest&)> match = {},
      std::chrono::milliseconds timeout = kServiceWait);
  // Every upgrade request, accepted or refused.
  std::vector<RecordedRequest> Handshakes() const;
  std::optional<RecordedRequest> WaitForHandshake(
      std::function<bool(const RecordedRequest&)> match = {},
      std::chrono::milliseconds timeout = kServiceWait);
  std::vector<std::shared_ptr<WsPeer>> Connections() const;
  // The next accepted connection after the one last returned by this call.
  std::shared_ptr<WsPeer> WaitForConnection(std::chrono::milliseconds timeout = kServiceWait);
  // The "data" objects (as JSON text) of every "job.status" message received.
  std::vector<std::string> Statuses() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace qb::testing
