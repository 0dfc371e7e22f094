/*
 * Runs an HTTP and WebSocket server on a loopback port, so that tests can script the service an
 * agent talks to and read what it received. One background thread runs a coroutine per connection,
 * which records a request and answers it from the test's routes or the built-in endpoints. An
 * accepted upgrade on the agent path becomes a reader and a writer that share one peer state. Test
 * threads act on connections by posting work to that thread, and wait for records on a shared
 * mutex and condition variable. Core's fields are therefore split between the I/O thread and the
 * mutex, and stopping closes everything but leaves the records readable.
 */
#include "support/test_service.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "base/json.h"

namespace qb::testing {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace net::experimental::awaitable_operators;

namespace {

// An upgrade request for another path is not taken as a WebSocket; it goes through the ordinary
// routes.
constexpr std::string_view kWsPath = "/v1/agent/ws";
// Raised because Beast's default request limit of 1 MiB would refuse larger job documents put
// through the control endpoint.
constexpr size_t kMaxRequestBody = 256u << 20;
constexpr size_t kMaxWsMessage = 64u << 20;
// Bodies go out in pieces of at most this size, so a huge pattern body is generated bit by bit and
// not held whole.
constexpr size_t kWriteChunk = 64u << 10;
// Makes each awaited operation return its error code in a tuple instead of throwing, so a
// disconnect is an ordinary value that the loops check.
constexpr auto kToken = net::as_tuple(net::use_awaitable);
constexpr char kPatternAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Must not exceed the alphabet's 62 characters. Because 61 does not divide the 65536-byte chunk,
// the second chunk starts at index 65536 % 61 = 22, 'W', and not at 'A' again; a lost or repeated
// chunk thus changes the bytes.
constexpr size_t kPatternPeriod = 61;

using Ws = websocket::stream<beast::tcp_stream>;

bool iequals(std::string_view a, std::string_view b) {
  return beast::iequals(a, b);
}

// Yields two digits per byte, so randomHex(6) has 12 characters. The generator is shared by test
// threads and the I/O thread, hence the lock. It is a separate mutex, so code that holds sync->mu
// can call this.
std::string randomHex(size_t bytes) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    auto b = static_cast<unsigned>(rng() & 0xFF);
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// The request_id differs on each call, so two equal errors do not have equal bodies.
std::string apiError(std::string_view code, std::string_view message) {
  base::Json j = {{"error",
                   {{"type", "invalid_request_error"},
                    {"code", code},
                    {"message", message},
                    {"request_id", "req_" + randomHex(6)}}}};
  return base::EncodeJSON(j);
}

// Waits on a timer that only a cancel (release or stop) ends.
net::awaitable<void> waitForever(net::steady_timer& timer) {
  // The timer cannot expire, and a cancel arrives as an error value that is dropped here. A cancel
  // wakes only a wait already begun, so callers that wait for a condition set it first and test it
  // again after waking.
  timer.expires_at(net::steady_timer::time_point::max());
  co_await timer.async_wait(kToken);
}

}  // namespace

// Shared by the service and every peer, so waits work even after Stop.
struct Sync {
  // One mutex and one condition variable serve all waiters. Each waits for something different,
  // which is why changes are announced with notify_all.
  std::mutex mu;
  std::condition_variable cv;
};

// Shared by the WsPeer a test holds and the session's two loops, so it outlives whichever ends
// first.
struct WsPeer::State {
  struct Action {
    // For kClose, data is the reason and code the status. kDrop and kReset use neither.
    enum Kind { kText, kBinary, kRaw, kClose, kDrop, kReset } kind;
    std::string data;
    int code = 0;
  };

  std::shared_ptr<Sync> sync;
  // Weak, because Core owns the peers and their states; a strong pointer would form a cycle that
  // keeps all of them alive.
  std::weak_ptr<TestService::Core> core;
  // Under sync->mu.
  std::vector<std::string> messages;
  // Index of the first message WaitForMessage has yet to pass. A match moves it beyond that
  // message and all before it.
  size_t messageCursor = 0;
  // Empty while the session is open. The reader sets it at the end even if no close frame came, so
  // having a value means "ended".
  std::optional<WsClosing> closing;
  // I/O thread only; the pointers live as long as the session.
  std::deque<Action> queue;
  bool paused = false;
  // Points at a timer in serveWebSocket's frame and is null once the loops have ended, so an
  // action posted late must test it first.
  net::steady_timer* wake = nullptr;
  net::steady_timer* resume = nullptr;
};

struct TestService::Core {
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
  };

  std::shared_ptr<Sync> sync = std::make_shared<Sync>();
  // Set by TestService's constructor, and copied into each peer's state so that a peer can reach
  // the service without owning it.
  std::weak_ptr<Core> self;
  std::unique_ptr<net::io_context> ioc;
  // Keeps run() from returning while no operation is pending; stop() gives it up.
  std::unique_ptr<net::executor_work_guard<net::io_context::executor_type>> work;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread thread;
  uint16_t port = 0;

  // I/O thread only.
  bool stopping = false;  // no new waits begin
  // Lets stop() close sockets that live inside connection coroutines. An entry must go, or be
  // pointed elsewhere, before its socket does; the id stays the same when an upgrade moves the
  // socket.
  std::map<uint64_t, tcp::socket*> sockets;
  uint64_t nextSocket = 1;
  // Timers of replies held back by stall(). Each lives in that coroutine's frame and is listed
  // only while it waits.
  std::set<net::steady_timer*> gates;

  // Under sync->mu.
  bool stopped = false;
  // Set after run() returns. stop() can wait for it with a time limit, which a thread join cannot
  // offer.
  bool runDone = false;
  std::vector<Route> routes;
  std::map<std::string, std::string> jobContent;
  UpgradeHandler upgrade;
  Greeter greeter;
  bool strict = false;
  // Each is good for one enrollment in strict mode: enroll() erases it on use.
  std::set<std::string> enrollmentTokens;
  std::map<std::string, std::string> deviceIds;  // device token -> device id
  // Source of the numbers in "dev_<n>". Revoking tokens does not lower it, so a later enrollment
  // does not reuse a number.
  int devices = 0;
  std::vector<RecordedRequest> requests;
  size_t requestCursor = 0;
  std::vector<RecordedRequest> handshakes;
  size_t handshakeCursor = 0;
  std::vector<std::shared_ptr<WsPeer>> peers;
  // Parallel to peers: index i of both belongs to the same session, so they must grow together
  // under one lock.
  std::vector<std::shared_ptr<WsPeer::State>> peerStates;
  size_t peerCursor = 0;
  int nextPeer = 1;
  // The encoded data of each job.status message, kept as JSON text and ready to be joined into an
  // array.
  std::vector<std::string> statuses;

  // Runs `fn` on the I/O thread unless the service has stopped.
  template <class F>
  void post(F fn) {
    // The lock spans both the test and the post. stop() sets the flag under the same mutex and
    // destroys the context only later, so the context still exists here. Callers must not hold
    // sync->mu already.
    std::lock_guard<std::mutex> lock(sync->mu);
    if (!stopped) net::post(*ioc, std::move(fn));
  }

  void stop();
  void record(std::vector<RecordedRequest>& list, RecordedRequest rec);
  // The next entry of `list` from `cursor` on for which `match` holds.
  std::optional<RecordedRequest> waitFor(const std::vector<RecordedRequest>& list, size_t& cursor,
                                         const std::function<bool(const RecordedRequest&)>& match,
                                         std::chrono::milliseconds timeout);
  Reply route(const RecordedRequest& rec);
  Reply builtin(const RecordedRequest& rec);
  Reply enroll(const RecordedRequest& rec);
  std::optional<Reply> upgradeDecision(const RecordedRequest& rec);
  int broadcast(const std::string& text);
  int closeAll(int code, const std::string& reason);
  std::vector<std::shared_ptr<WsPeer>> openPeers();

  net::awaitable<void> acceptLoop();
  net::awaitable<void> serveConnection(tcp::socket socket);
  net::awaitable<void> serveWebSocket(std::shared_ptr<beast::tcp_stream> stream,
                                      http::request<http::string_body> req, RecordedRequest rec,
                                      uint64_t socketId);
  net::awaitable<void> readLoop(Ws& ws, std::shared_ptr<WsPeer::State> state);
  net::awaitable<void> writeLoop(Ws& ws, std::shared_ptr<WsPeer::State> state);
  net::awaitable<bool> writeReply(beast::tcp_stream& stream, const Reply& reply, bool head);
  net::awaitable<void> stall();
};

namespace {

// Does nothing once the service is gone or stopped. The posted function holds the state, which
// keeps it alive until the function has run.
void postToPeer(const std::shared_ptr<WsPeer::State>& state,
                std::function<void(WsPeer::State&)> fn) {
  auto core = state->core.lock();
  if (!core) return;
  core->post([state, fn = std::move(fn)] { fn(*state); });
}

void enqueue(const std::shared_ptr<WsPeer::State>& state, WsPeer::State::Action action) {
  postToPeer(state, [action = std::move(action)](WsPeer::State& s) {
    // Push before cancel: a waiting writer wakes to a filled queue, while a writer busy with
    // another action finds this one on its next round. Both run on the I/O thread, so no wakeup
    // falls between.
    s.queue.push_back(action);
    if (s.wake) s.wake->cancel();
  });
}

RecordedRequest recordOf(const http::request<http::string_body>& req) {
  RecordedRequest rec;
  rec.method = std::string(req.method_string());
  rec.target = std::string(req.target());
  // "/a?x=1" gives the path "/a", and target keeps the query. Without '?', find returns npos and
  // the whole target is taken.
  rec.path = rec.target.substr(0, rec.target.find('?'));
  for (const auto& field : req) {
    rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  rec.body = req.body();
  return rec;
}

}  // namespace

// ---- Reply, RecordedRequest, PatternBytes ----

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  // Names match in any case, as HTTP requires. Of a repeated header the first value is returned.
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

Reply Reply::Json(int status, std::string body) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

Reply Reply::Text(int status, std::string body) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r.body = std::move(body);
  return r;
}

Reply Reply::Redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.headers = {{"Location", std::move(location)}};
  return r;
}

// Stores just the size; writeReply generates the bytes as it sends them. The client should receive
// what PatternBytes(size, 0) returns.
Reply Reply::Document(size_t size) {
  Reply r;
  r.headers = {{"Content-Type", "application/octet-stream"}};
  r.patternSize = size;
  return r;
}

// The reply still announces the full size, so the client sees a body that stops part way. With
// sent 0 the pause comes right after the headers; beyond size it does not come at all.
Reply Reply::Stalled(size_t size, size_t sent) {
  Reply r = Document(size);
  r.stallAfter = sent;
  return r;
}

// Depends only on the position in the document, so pieces made separately join into the same bytes
// as the whole. For example, PatternBytes(2, 60) is "8A": index 60, then 61 % 61 = 0.
std::string PatternBytes(size_t n, size_t offset) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = kPatternAlphabet[(offset + i) % kPatternPeriod];
  return out;
}

// ---- WsPeer ----

WsPeer::WsPeer(int id, RecordedRequest handshake, std::shared_ptr<State> state)
    : id_(id), handshake_(std::move(handshake)), state_(std::move(state)) {}

// Returns before anything is written. Queued actions run in order, and text queued after the
// session has ended is not sent.
void WsPeer::Send(std::string text) {
  enqueue(state_, {State::Action::kText, std::move(text)});
}

void WsPeer::SendBinary(std::string bytes) {
  enqueue(state_, {State::Action::kBinary, std::move(bytes)});
}

// Takes its turn behind messages already queued. The writer ends after it, so whatever is queued
// later is not sent.
void WsPeer::Close(int code, std::string reason) {
  enqueue(state_, {State::Action::kClose, std::move(reason), code});
}

// Ends the TCP connection without a close frame, once the actions queued before it are done.
void WsPeer::Drop() {
  enqueue(state_, {State::Action::kDrop, ""});
}

// Builds an unmasked frame, as servers send them. Code 1000 with "bye" gives 88 05 03 E8 62 79 65:
// length 2 + 3, then the code with its high byte first.
std::string ServerCloseFrame(int code, const std::string& reason) {
  std::string frame;
  frame.push_back('\x88');  // FIN, opcode close
  // The length must fit the short form of at most 125, so a reason may have up to 123 bytes.
  frame.push_back(static_cast<char>(2 + reason.size()));
  frame.push_back(static_cast<char>((code >> 8) & 0xFF));
  frame.push_back(static_cast<char>(code & 0xFF));
  return frame + reason;
}

// The bytes bypass the WebSocket layer, so a test can send broken frames or split one over several
// writes.
void WsPeer::SendRaw(std::string bytes) {
  enqueue(state_, {State::Action::kRaw, std::move(bytes)});
}

void WsPeer::Reset() {
  enqueue(state_, {State::Action::kReset, ""});
}

// Stops the reader before its next read. A read already waiting still completes, so one more
// message may be recorded after this.
void WsPeer::PauseReading() {
  postToPeer(state_, [](State& s) { s.paused = true; });
}

void WsPeer::ResumeReading() {
  postToPeer(state_, [](State& s) {
    // Cleared before the cancel, because the woken reader tests the flag again and would otherwise
    // go back to waiting.
    s.paused = false;
    if (s.resume) s.resume->cancel();
  });
}

std::vector<std::string> WsPeer::Messages() const {
  std::lock_guard<std::mutex> lock(state_->sync->mu);
  return state_->messages;
}

// An empty match accepts any message. Messages before the match are passed over for good: after
// "c" is found in a, b, c, a later wait does not see "a". A timeout leaves the cursor where it
// was. The match runs with sync->mu held, so it must not call methods that take that lock.
std::optional<std::string> WsPeer::WaitForMessage(std::function<bool(const std::string&)> match,
                                                  std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(state_->sync->mu);
  std::optional<std::string> found;
  state_->sync->cv.wait_for(lock, timeout, [&] {
    auto& msgs = state_->messages;
    for (size_t i = state_->messageCursor; i < msgs.size(); ++i) {
      if (!match || match(msgs[i])) {
        state_->messageCursor = i + 1;
        found = msgs[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

// Nothing is consumed, so repeated calls return the same closing. It is empty if the session is
// still open at the timeout.
std::optional<WsClosing> WsPeer::WaitForClose(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(state_->sync->mu);
  state_->sync->cv.wait_for(lock, timeout, [&] { return state_->closing.has_value(); });
  return state_->closing;
}

bool WsPeer::Ended() const {
  std::lock_guard<std::mutex> lock(state_->sync->mu);
  return state_->closing.has_value();
}

// ---- Core: I/O ----

net::awaitable<void> TestService::Core::acceptLoop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kToken);
    if (ec) {
      // stop() closes the acceptor, which fails the pending accept and ends this loop. Other
      // errors concern a single incoming connection, so accepting goes on.
      if (!acceptor->is_open()) co_return;
      continue;
    }
    // Spawned rather than awaited, so that a stalled connection does not hold up the next accept.
    // An exception, for instance from a test's handler, reaches this completion function and is
    // printed.
    net::co_spawn(*ioc, serveConnection(std::move(socket)), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        std::fprintf(stderr, "test service: connection failed: %s\n", ex.what());
      }
    });
  }
}

net::awaitable<void> TestService::Core::stall() {
  // A handler queued before Stop may get here after it closed everything.
  if (stopping) co_return;
  net::steady_timer gate(*ioc);
  // Listed so that ReleaseStalls and stop() can end the wait, and erased before the timer goes out
  // of scope.
  gates.insert(&gate);
  co_await waitForever(gate);
  gates.erase(&gate);
}

net::awaitable<void> TestService::Core::serveConnection(tcp::socket socket) {
  // As production HTTP servers do (Go's and nginx's by default): without it,
  // a reply written as headers and then body waits on the client's delayed
  // ACK for 40 ms on every reused connection.
  beast::error_code noDelayErr;
  socket.set_option(tcp::no_delay(true), noDelayErr);
  auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
  uint64_t socketId = nextSocket++;
  sockets[socketId] = &stream->socket();
  // Lives across requests because a read may also take in the start of the next one; those bytes
  // must be there for the next parser.
  beast::flat_buffer buffer;
  for (;;) {
    // A Beast parser handles one message, so each request gets a new one.
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBody);
    auto [ec, n] = co_await http::async_read(*stream, buffer, parser, kToken);
    if (ec) break;
    RecordedRequest rec = recordOf(parser.get());
    if (websocket::is_upgrade(parser.get()) && rec.path == kWsPath) {
      co_await serveWebSocket(stream, parser.release(), std::move(rec), socketId);
      sockets.erase(socketId);
      co_return;
    }
    bool keepAlive = parser.get().keep_alive();
    // Recorded before it is answered: a test can see a request whose reply is stalled, and a
    // handler finds its own request in the list.
    record(requests, rec);
    Reply reply = route(rec);
    bool ok = co_await writeReply(*stream, reply, rec.method == "HEAD");
    if (!ok || !keepAlive) break;
  }
  beast::error_code ignored;
  stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream->socket().close(ignored);
  sockets.erase(socketId);
}

// Returns whether the connection can serve another request; false means it was closed or a write
// failed.
net::awaitable<bool> TestService::Core::writeReply(beast::tcp_stream& stream, const Reply& reply,
                                                   bool head) {
  beast::error_code ignored;
  if (reply.drop) {
    stream.socket().close(ignored);
    co_return false;
  }
  // After a release the reply is written as usual; after a stop the write fails on the closed
  // socket.
  if (reply.noAnswer) co_await stall();
  std::string reason = reply.reason;
  // A test's own reason wins. A status unknown to Beast, such as 599, gets an empty reason, which
  // HTTP allows.
  if (reason.empty() && http::int_to_status(reply.status) != http::status::unknown) {
    reason = std::string(http::obsolete_reason(http::int_to_status(reply.status)));
  }
  // These replies have no body in HTTP, and sending one would corrupt the next reply on the
  // connection. HEAD is missing from the Content-Length condition below because its answer may
  // state the length of the body it leaves out.
  bool bodyless = head || reply.status < 200 || reply.status == 204 || reply.status == 304;
  size_t size = reply.patternSize ? *reply.patternSize : reply.body.size();
  bool hasLength = false, hasEncoding = false;
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason + "\r\n";
  for (const auto& [k, v] : reply.headers) {
    // A length or encoding the test gives is sent as it stands and not added twice, so a reply can
    // announce a length that differs from its body.
    hasLength |= iequals(k, "Content-Length");
    hasEncoding |= iequals(k, "Transfer-Encoding");
    out += k + ": " + v + "\r\n";
  }
  if (reply.chunked && !hasEncoding) out += "Transfer-Encoding: chunked\r\n";
  if (!reply.chunked && !hasLength &&
      !(reply.status < 200 || reply.status == 204 || reply.status == 304)) {
    out += "Content-Length: " + std::to_string(size) + "\r\n";
  }
  out += "\r\n";
  auto [ec, n] = co_await net::async_write(stream, net::buffer(out), kToken);
  if (ec) co_return false;
  if (bodyless) co_return true;
  size_t sent = 0;
  // SIZE_MAX stands for "no stall", as no body reaches that size.
  size_t stallAt = reply.stallAfter.value_or(SIZE_MAX);
  while (sent < size) {
    if (sent == stallAt) {
      co_await stall();
      stallAt = SIZE_MAX;
    }
    size_t len = std::min(kWriteChunk, size - sent);
    // Cuts the piece so that it ends exactly at the stall point. With size 100000 and a stall at
    // 70000, the writes are 65536 and 4464 bytes, then the pause, then 30000.
    if (stallAt > sent) len = std::min(len, stallAt - sent);
    std::string chunk = reply.patternSize ? PatternBytes(len, sent) : reply.body.substr(sent, len);
    if (reply.chunked) {
      char sizeLine[32];
      // Each piece becomes one HTTP chunk with its length in hex: 65536 is written as "10000".
      std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", len);
      chunk = sizeLine + chunk + "\r\n";
    }
    auto [wec, wn] = co_await net::async_write(stream, net::buffer(chunk), kToken);
    if (wec) co_return false;
    sent += len;
  }
  // Covers a stall point equal to the size, which the loop does not reach. A chunked reply then
  // has all its data out but not the closing chunk.
  if (sent == stallAt) co_await stall();
  if (reply.chunked) {
    // The temporary string lives until the whole co_await expression ends, so the buffer stays
    // valid during the write.
    auto [wec, wn] =
        co_await net::async_write(stream, net::buffer(std::string("0\r\n\r\n")), kToken);
    if (wec) co_return false;
  }
  co_return true;
}

net::awaitable<void> TestService::Core::serveWebSocket(std::shared_ptr<beast::tcp_stream> stream,
                                                       http::request<http::string_body> req,
                                                       RecordedRequest rec, uint64_t socketId) {
  // Recorded before the decision, so WaitForHandshake also sees upgrades that are refused.
  record(handshakes, rec);
  if (std::optional<Reply> refusal = upgradeDecision(rec)) {
    co_await writeReply(*stream, *refusal, false);
    beast::error_code ignored;
    stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream->socket().close(ignored);
    co_return;
  }
  Ws ws(std::move(*stream));
  // The move left the registered pointer at the old, emptied socket. It is redirected before the
  // next co_await, so stop() cannot run in between and close the wrong one.
  sockets[socketId] = &beast::get_lowest_layer(ws).socket();
  // The close handshake is bounded; nothing is ever pinged.
  ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(5),
                                                websocket::stream_base::none(), false});
  ws.read_message_max(kMaxWsMessage);
  // Each message goes out as one frame instead of being split to fit the write buffer.
  ws.auto_fragment(false);
  auto [ec] = co_await ws.async_accept(req, kToken);
  if (ec) co_return;

  auto state = std::make_shared<WsPeer::State>();
  state->sync = sync;
  state->core = self;
  // Both loops and posted actions use these timers through the state, so this frame must outlive
  // the loops.
  net::steady_timer wake(*ioc), resume(*ioc);
  state->wake = &wake;
  state->resume = &resume;
  Greeter greet;
  {
    std::lock_guard<std::mutex> lock(sync->mu);
    // Copied so that the greeter runs without the lock and may itself call the service.
    greet = greeter;
  }
  if (greet) {
    // Queued before the peer is published below, so greetings precede anything a test sends.
    for (auto& text : greet(rec)) state->queue.push_back({WsPeer::State::Action::kText, text});
  }
  {
    std::lock_guard<std::mutex> lock(sync->mu);
    // From here on tests can find the session.
    peers.push_back(std::make_shared<WsPeer>(nextPeer++, rec, state));
    peerStates.push_back(state);
    sync->cv.notify_all();
  }
  // Waits for both loops, since both use ws and the timers of this frame. Each end brings on the
  // other: the reader queues a drop for the writer, and a socket closed by the writer fails the
  // read.
  co_await (readLoop(ws, state) && writeLoop(ws, state));
  // Cleared before the timers are destroyed, so that actions posted later find null.
  state->wake = nullptr;
  state->resume = nullptr;
}

net::awaitable<void> TestService::Core::readLoop(Ws& ws, std::shared_ptr<WsPeer::State> state) {
  WsClosing closing;
  for (;;) {
    while (state->paused && !stopping) co_await waitForever(*state->resume);
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, kToken);
    if (ec) {
      // A close frame counts even when the reply to it could not be sent
      // (the agent may close its socket right after its own frame).
      if (ws.reason().code != websocket::close_code::none) {
        const auto& why = ws.reason();
        closing = {why.code, std::string(why.reason.data(), why.reason.size()), true};
      }
      break;
    }
    std::string text = beast::buffers_to_string(buffer.data());
    std::optional<std::string> status;
    // Text that is not a job.status object is still recorded as a message; it just adds no status.
    auto parsed = base::ParseJSON(text);
    if (parsed.ok() && parsed->is_object() && parsed->value("type", "") == "job.status" &&
        parsed->contains("data")) {
      status = base::EncodeJSON((*parsed)["data"]);
    }
    // The message and its status appear together under one lock. The lock ends with the loop body
    // and must not be held over a co_await, or the I/O thread could block on it.
    std::lock_guard<std::mutex> lock(sync->mu);
    state->messages.push_back(std::move(text));
    if (status) statuses.push_back(std::move(*status));
    sync->cv.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(sync->mu);
    // Without a close frame this is a default WsClosing, which still marks the session as ended.
    state->closing = closing;
    sync->cv.notify_all();
  }
  // The writer ends with the reader.
  state->queue.clear();
  // Unsent messages are discarded. The drop gives a waiting writer something to wake for, and it
  // then returns.
  state->queue.push_back({WsPeer::State::Action::kDrop, ""});
  state->wake->cancel();
}

net::awaitable<void> TestService::Core::writeLoop(Ws& ws, std::shared_ptr<WsPeer::State> state) {
  for (;;) {
    while (state->queue.empty()) co_await waitForever(*state->wake);
    // Moved into this frame because the write buffers below merely point at the data, which must
    // last until the write completes.
    WsPeer::State::Action action = std::move(state->queue.front());
    state->queue.pop_front();
    switch (action.kind) {
      case WsPeer::State::Action::kText:
      case WsPeer::State::Action::kBinary: {
        ws.text(action.kind == WsPeer::State::Action::kText);
        auto [ec, n] = co_await ws.async_write(net::buffer(action.data), kToken);
        if (ec) co_return;
        break;
      }
      case WsPeer::State::Action::kClose: {
        // A control frame holds at most 125 bytes, two of them the code, so the reason is cut at
        // 123. The call also waits for the agent's close frame, for no longer than the handshake
        // timeout.
        co_await ws.async_close(
            websocket::close_reason(static_cast<websocket::close_code>(action.code),
                                    std::string_view(action.data).substr(0, 123)),
            kToken);
        co_return;
      }
      case WsPeer::State::Action::kRaw: {
        // Writes to the TCP socket below the WebSocket layer, without adding a frame. The session
        // goes on afterwards.
        auto [ec, n] = co_await net::async_write(beast::get_lowest_layer(ws).socket(),
                                                 net::buffer(action.data), kToken);
        if (ec) co_return;
        break;
      }
      case WsPeer::State::Action::kDrop: {
        beast::error_code ignored;
        // Also fails the reader's pending read, which ends that loop.
        beast::get_lowest_layer(ws).socket().close(ignored);
        co_return;
      }
      case WsPeer::State::Action::kReset: {
        // A zero linger time makes the close send RST instead of FIN.
        beast::error_code ignored;
        auto& sock = beast::get_lowest_layer(ws).socket();
        sock.set_option(net::socket_base::linger(true, 0), ignored);
        sock.close(ignored);
        co_return;
      }
    }
  }
}

// ---- Core: behaviour ----

void TestService::Core::record(std::vector<RecordedRequest>& list, RecordedRequest rec) {
  std::lock_guard<std::mutex> lock(sync->mu);
  list.push_back(std::move(rec));
  sync->cv.notify_all();
}

// Searches from the newest route, so a test can override one it added earlier. Handlers run
// without the lock and may call the service, but they run on the I/O thread: a slow one delays
// every connection, and one must not call Stop, which waits for that thread.
Reply TestService::Core::route(const RecordedRequest& rec) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(sync->mu);
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
      if (it->method == rec.method && it->path == rec.path) {
        handler = it->handler;
        break;
      }
    }
  }
  return handler ? handler(rec) : builtin(rec);
}

// Answers when no route matches. The /_control/ paths let a client script the service over HTTP.
Reply TestService::Core::builtin(const RecordedRequest& rec) {
  const std::string& p = rec.path;
  if (rec.method == "POST" && p == "/v1/agent/enroll") return enroll(rec);
  if (rec.method == "POST" && (p == "/v1/agent/printers" || p == "/v1/agent/scales")) {
    return Reply::Json(200, "{}");
  }
  static constexpr std::string_view kJobs = "/v1/agent/jobs/", kContent = "/content";
  // The strict length test demands a non-empty id and keeps prefix and suffix from sharing a
  // slash, as they would in "/v1/agent/jobs/content". "/v1/agent/jobs/j7/content" has 25
  // characters, and 25 - 15 - 8 leaves "j7".
  if (rec.method == "GET" && p.size() > kJobs.size() + kContent.size() &&
      p.compare(0, kJobs.size(), kJobs) == 0 &&
      p.compare(p.size() - kContent.size(), kContent.size(), kContent) == 0) {
    std::string id = p.substr(kJobs.size(), p.size() - kJobs.size() - kContent.size());
    std::lock_guard<std::mutex> lock(sync->mu);
    auto it = jobContent.find(id);
    if (it != jobContent.end()) {
      Reply r;
      r.headers = {{"Content-Type", "application/octet-stream"}};
      r.body = it->second;
      return r;
    }
    return Reply::Json(404, apiError("job_not_found", "no content for job " + id));
  }
  if (rec.method == "POST" && p == "/v1/enrollment_tokens") {
    std::string token = "qbe_" + randomHex(16);
    std::lock_guard<std::mutex> lock(sync->mu);
    enrollmentTokens.insert(token);
    return Reply::Json(201, base::EncodeJSON(base::Json{{"token", token}}));
  }
  static constexpr std::string_view kControlJobs = "/_control/jobs/";
  if (rec.method == "PUT" && p.size() > kControlJobs.size() + kContent.size() &&
      p.compare(0, kControlJobs.size(), kControlJobs) == 0 &&
      p.compare(p.size() - kContent.size(), kContent.size(), kContent) == 0) {
    std::string id =
        p.substr(kControlJobs.size(), p.size() - kControlJobs.size() - kContent.size());
    size_t bytes = rec.body.size();
    {
      std::lock_guard<std::mutex> lock(sync->mu);
      // A second upload for the same job replaces the first.
      jobContent[id] = rec.body;
    }
    return Reply::Json(201, base::EncodeJSON(base::Json{{"job_id", id}, {"bytes", bytes}}));
  }
  if (rec.method == "POST" && (p == "/_control/dispatch" || p == "/_control/cancel")) {
    auto data = base::ParseJSON(rec.body);
    if (!data.ok() || !data->is_object()) {
      return Reply::Json(400, apiError("invalid_json", "the body must be a JSON object"));
    }
    base::Json msg = {{"type", p == "/_control/dispatch" ? "job.dispatch" : "job.cancel"},
                      {"data", *data}};
    // The count is of sessions the message was queued for, not of agents that received it.
    int n = broadcast(base::EncodeJSON(msg) + "\n");
    return Reply::Json(202, base::EncodeJSON(base::Json{{"connections", n}}));
  }
  if (rec.method == "POST" && p == "/_control/close") {
    // Ends every open session with a close status, e.g. 4000 for "another
    // agent connected for this device" or 1001 for a server going away.
    auto data = base::ParseJSON(rec.body);
    // Indexing a missing key yields null, which is not an integer, so a body without "code" also
    // gets the 400.
    if (!data.ok() || !data->is_object() || !(*data)["code"].is_number_integer()) {
      return Reply::Json(400, apiError("invalid_json", "the body must be {\"code\":N}"));
    }
    int code = (*data)["code"].get<int>();
    // The reason is optional; a missing one or one of another type becomes empty.
    std::string reason = (*data)["reason"].is_string() ? (*data)["reason"].get<std::string>() : "";
    int n = closeAll(code, reason);
    return Reply::Json(202, base::EncodeJSON(base::Json{{"connections", n}}));
  }
  if (rec.method == "POST" && p == "/_control/revoke") {
    // Forgets every device token: in strict mode the next upgrade gets 401.
    std::lock_guard<std::mutex> lock(sync->mu);
    // Sessions already open go on, since tokens are checked at the upgrade alone.
    int n = static_cast<int>(deviceIds.size());
    deviceIds.clear();
    return Reply::Json(200, base::EncodeJSON(base::Json{{"revoked", n}}));
  }
  if (rec.method == "GET" && p == "/_control/statuses") {
    std::string out = "[";
    std::lock_guard<std::mutex> lock(sync->mu);
    // The entries are JSON already, so joining them with commas makes a valid array; no entries
    // give "[]".
    for (size_t i = 0; i < statuses.size(); ++i) out += (i ? "," : "") + statuses[i];
    return Reply::Json(200, out + "]");
  }
  return Reply::Json(404, apiError("not_found", "no route for " + rec.method + " " + p));
}

Reply TestService::Core::enroll(const RecordedRequest& rec) {
  std::lock_guard<std::mutex> lock(sync->mu);
  // Outside strict mode the body is not examined, and every caller gets the same token and device
  // id.
  if (!strict) {
    deviceIds[kDeviceToken] = kDeviceId;
    return Reply::Json(200, base::EncodeJSON(base::Json{{"device_token", kDeviceToken},
                                                        {"device", {{"id", kDeviceId}}}}));
  }
  auto body = base::ParseJSON(rec.body);
  std::string token;
  if (body.ok() && body->is_object() && (*body)["token"].is_string()) {
    token = (*body)["token"].get<std::string>();
  }
  // Erasing tests the token and uses it up in one step, so a second enrollment with it is refused.
  if (enrollmentTokens.erase(token) == 0) {
    return Reply::Json(
        400, apiError("invalid_enrollment_token", "enrollment token is invalid or already used"));
  }
  std::string deviceToken = "qbd_" + randomHex(20);
  std::string deviceId = "dev_" + std::to_string(++devices);
  deviceIds[deviceToken] = deviceId;
  return Reply::Json(200, base::EncodeJSON(base::Json{{"device_token", deviceToken},
                                                      {"device", {{"id", deviceId}}}}));
}

// An empty result means the upgrade is accepted. A handler set by the test replaces the strict
// token check altogether.
std::optional<Reply> TestService::Core::upgradeDecision(const RecordedRequest& rec) {
  UpgradeHandler handler;
  {
    std::lock_guard<std::mutex> lock(sync->mu);
    handler = upgrade;
    if (!handler && strict) {
      std::string auth = rec.Header("Authorization").value_or("");
      // Tests for the prefix "Bearer ", whose 7 characters are then cut off. Another scheme leaves
      // the token empty.
      std::string token = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : "";
      if (deviceIds.count(token) == 0) {
        return Reply::Json(401, apiError("invalid_device_token", "device token is not valid"));
      }
    }
  }
  // Called after the lock is released, so the handler may use the service's methods.
  if (handler) return handler(rec);
  return std::nullopt;
}

std::vector<std::shared_ptr<WsPeer>> TestService::Core::openPeers() {
  std::vector<std::shared_ptr<WsPeer>> open;
  std::lock_guard<std::mutex> lock(sync->mu);
  for (size_t i = 0; i < peers.size(); ++i) {
    if (!peerStates[i]->closing) open.push_back(peers[i]);
  }
  return open;
}

int TestService::Core::closeAll(int code, const std::string& reason) {
  // Collected first and closed afterwards, because Close takes the mutex that openPeers holds
  // while it looks.
  auto open = openPeers();
  for (auto& peer : open) peer->Close(code, reason);
  return static_cast<int>(open.size());
}

int TestService::Core::broadcast(const std::string& text) {
  auto open = openPeers();
  for (auto& peer : open) peer->Send(text);
  return static_cast<int>(open.size());
}

void TestService::Core::stop() {
  {
    std::lock_guard<std::mutex> lock(sync->mu);
    // Makes a second call return at once, as when a test stops the service before the destructor
    // does.
    if (stopped || !ioc) return;
    // Closing every socket and gate ends every session; then run() returns.
    net::post(*ioc, [this] {
      // Set first, so that coroutines resumed by the closes below do not begin a new wait.
      stopping = true;
      beast::error_code ignored;
      acceptor->close(ignored);
      for (auto& [id, socket] : sockets) socket->close(ignored);
      for (auto* gate : gates) gate->cancel();
      for (auto& state : peerStates) {
        // A paused reader waits on its timer and not on the socket, so closing the socket would
        // not wake it. Once resumed, its read fails and the session ends.
        state->paused = false;
        if (state->resume) state->resume->cancel();
      }
    });
    // Set in the same locked section as the post above, so no action from Core::post can be queued
    // after the closing work.
    stopped = true;
    sync->cv.notify_all();
  }
  // Without the guard run() returns as soon as nothing is pending.
  work.reset();
  {
    std::unique_lock<std::mutex> lock(sync->mu);
    // If some operation is still pending after five seconds, run() is forced to return so that the
    // join cannot hang.
    if (!sync->cv.wait_for(lock, std::chrono::seconds(5), [&] { return runDone; })) ioc->stop();
  }
  thread.join();
  // Must go before the context it was made on.
  acceptor.reset();
  // Destroys whatever coroutine frames are left.
  ioc.reset();
}

// ---- TestService ----

TestService::TestService(uint16_t port) : core_(std::make_shared<Core>()) {
  Core* c = core_.get();
  c->self = core_;
  // The hint of 1 tells Asio that a single thread runs the context.
  c->ioc = std::make_unique<net::io_context>(1);
  c->work = std::make_unique<net::executor_work_guard<net::io_context::executor_type>>(
      c->ioc->get_executor());
  // Binds and listens at once, so clients can connect as soon as the constructor returns. Port 0
  // lets the system choose a free port, and a port in use makes the constructor throw.
  c->acceptor = std::make_unique<tcp::acceptor>(
      *c->ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  // Read back from the socket, because the argument may have been 0.
  c->port = c->acceptor->local_endpoint().port();
  net::co_spawn(*c->ioc, c->acceptLoop(), net::detached);
  // The raw pointer suffices because Stop joins this thread before the service lets go of Core.
  c->thread = std::thread([c] {
    c->ioc->run();
    std::lock_guard<std::mutex> lock(c->sync->mu);
    c->runDone = true;
    c->sync->cv.notify_all();
  });
}

TestService::~TestService() {
  Stop();
}

uint16_t TestService::Port() const {
  return core_->port;
}

std::string TestService::BaseURL() const {
  return "http://127.0.0.1:" + std::to_string(core_->port);
}

std::string TestService::WsURL() const {
  return "ws://127.0.0.1:" + std::to_string(core_->port) + std::string(kWsPath);
}

void TestService::Stop() {
  core_->stop();
}

void TestService::Handle(std::string method, std::string path, Reply reply) {
  // The reply is copied for each request, so the route can answer any number of times.
  HandleFunc(std::move(method), std::move(path),
             [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void TestService::HandleFunc(std::string method, std::string path, Handler handler) {
  std::lock_guard<std::mutex> lock(core_->sync->mu);
  core_->routes.push_back({std::move(method), std::move(path), std::move(handler)});
}

void TestService::SetJobContent(std::string jobId, std::string bytes) {
  std::lock_guard<std::mutex> lock(core_->sync->mu);
  core_->jobContent[std::move(jobId)] = std::move(bytes);
}

void TestService::ReleaseStalls() {
  Core* c = core_.get();
  c->post([c] {
    // Cancelling queues the waiting coroutine instead of running it here, so the set does not
    // change during the loop. Replies that stall later are not affected.
    for (auto* gate : c->gates) gate->cancel();
  });
}

void TestService::SetUpgradeHandler(UpgradeHandler handler) {
  std::lock_guard<std::mutex> lock(core_->sync->mu);
  core_->upgrade = std::move(handler);
}

void TestService::RefuseUpgrades(int status, std::string body) {
  Reply reply = Reply::Json(status, std::move(body));
  SetUpgradeHandler([reply](const RecordedRequest&) { return std::optional<Reply>(reply); });
}

void TestService::AcceptUpgrades() {
  // Brings back the default rule, under which strict mode still demands a known token.
  SetUpgradeHandler(nullptr);
}

void TestService::SetGreeter(Greeter greeter) {
  // Applies to sessions accepted from now on; those already open are not greeted again.
  std::lock_guard<std::mutex> lock(core_->sync->mu);
  core_->greeter = std::move(greeter);
}

void TestService::SetStrict(bool strict) {
  std::lock_guard<std::mutex> lock(core_->sync->mu);
  core_->strict = strict;
}

std::string TestService::IssueEnrollmentToken() {
  std::string token = "qbe_" + randomHex(16);
  std::lock_guard<std::mutex> lock(core_->sync->mu);
  core_->enrollmentTokens.insert(token);
  return token;
}

std::map<std::string, std::string> TestService::Devices() const {
  std::lock_guard<std::mutex> lock(core_->sync->mu);
  return core_->deviceIds;
}

void TestService::AddDevice(const std::string& deviceToken, const std::string& deviceId) {
  std::lock_guard<std::mutex> lock(core_->sync->mu);
  // A known token keeps its id and is not counted. Counting a new one moves enrollment on: after
  // one added device, the first to enroll gets "dev_2".
  if (core_->deviceIds.emplace(deviceToken, deviceId).second) ++core_->devices;
}

std::string TestService::DeviceIdFor(const std::string& deviceToken) const {
  std::lock_guard<std::mutex> lock(core_->sync->mu);
  auto it = core_->deviceIds.find(deviceToken);
  return it == core_->deviceIds.end() ? "" : it->second;
}

int TestService::Broadcast(const std::string& text) {
  return core_->broadcast(text);
}

std::vector<RecordedRequest> TestService::Requests() const {
  std::lock_guard<std::mutex> lock(core_->sync->mu);
  return core_->requests;
}

// list and cursor refer to Core's own fields and are read under the lock. Callers share the
// cursor, so each entry is returned once and entries before a match are skipped. The match runs
// with the lock held and must not call methods that take it.
std::optional<RecordedRequest> TestService::Core::waitFor(
    const std::vector<RecordedRequest>& list, size_t& cursor,
    const std::function<bool(const RecordedRequest&)>& match, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(sync->mu);
  std::optional<RecordedRequest> found;
  sync->cv.wait_for(lock, timeout, [&] {
    for (size_t i = cursor; i < list.size(); ++i) {
      if (!match || match(list[i])) {
        cursor = i + 1;
        found = list[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<RecordedRequest> TestService::WaitForRequest(
    std::function<bool(const RecordedRequest&)> match, std::chrono::milliseconds timeout) {
  return core_->waitFor(core_->requests, core_->requestCursor, match, timeout);
}

std::optional<RecordedRequest> TestService::WaitForHandshake(
    std::function<bool(const RecordedRequest&)> match, std::chrono::milliseconds timeout) {
  return core_->waitFor(core_->handshakes, core_->handshakeCursor, match, timeout);
}

std::vector<RecordedRequest> TestService::Handshakes() const {
  std::lock_guard<std::mutex> lock(core_->sync->mu);
  return core_->handshakes;
}

// Includes sessions that have ended; Ended() tells them apart.
std::vector<std::shared_ptr<WsPeer>> TestService::Connections() const {
  std::lock_guard<std::mutex> lock(core_->sync->mu);
  return core_->peers;
}

std::shared_ptr<WsPeer> TestService::WaitForConnection(std::chrono::milliseconds timeout) {
  Core* c = core_.get();
  std::unique_lock<std::mutex> lock(c->sync->mu);
  std::shared_ptr<WsPeer> found;
  c->sync->cv.wait_for(lock, timeout, [&] {
    // Hands out each session once, in the order they opened, even if it has ended by now.
    if (c->peerCursor < c->peers.size()) found = c->peers[c->peerCursor++];
    return found != nullptr;
  });
  return found;
}

std::vector<std::string> TestService::Statuses() const {
  std::lock_guard<std::mutex> lock(core_->sync->mu);
  return core_->statuses;
}

}  // namespace qb::testing
