// The loopback server over Boost.Beast. One io_context thread owns every
// socket; handlers run on threads of their own and post their response back,
// so no socket is ever touched from two threads.
#include <array>
#include <atomic>
#include <list>
#include <set>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/mutex.h"
#include "tray/local_server.h"

namespace qb::tray {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

struct ServerState;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket sock, std::shared_ptr<ServerState> st)
      : sock_(std::move(sock)), st_(std::move(st)) {}
  void read();
  // Ends the connection unless a handler is working on it.
  void closeIfIdle() {
    if (!busy_) close();
  }

 private:
  void onRead(beast::error_code ec);
  void write(ServerResponse resp, bool keepAlive, unsigned version, bool head);
  void close();
  // Closes after reading what the client still sends (up to a bound), so that
  // the answer is not lost to the reset a close with unread bytes causes.
  void closeAfterDraining();

  tcp::socket sock_;
  std::shared_ptr<ServerState> st_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  bool busy_ = false;  // a handler runs or its response is being written
  bool drainOnClose_ = false;
  size_t drained_ = 0;
};

struct Worker {
  std::thread thread;
  std::atomic<bool> finished{false};
};

struct ServerState : std::enable_shared_from_this<ServerState> {
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::string addr;  // "127.0.0.1:<port>", the only Host answered
  std::string path;
  ServerHandler handler;
  base::ContextPtr ctx;
  // io thread only
  bool closing = false;
  std::set<std::shared_ptr<Connection>> conns;

  base::Mutex workersMu;  // guards workers; taken after BeastServer::closeMu_
  std::list<std::unique_ptr<Worker>> workers GUARDED_BY(workersMu);

  void accept() {
    acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket sock) {
      if (ec || self->closing) return;
      auto c = std::make_shared<Connection>(std::move(sock), self);
      self->conns.insert(c);
      c->read();
      self->accept();
    });
  }

  ServerResponse route(const ServerRequest& req) {
    if (auto refused = misdirected(req, addr)) return *refused;
    std::string_view p = req.target;
    p = p.substr(0, p.find('?'));
    if (p != path) return textError(404, "404 page not found");
    return handler(req);
  }

  void spawn(std::function<void()> fn) {
    base::MutexLock lock(workersMu);
    for (auto it = workers.begin(); it != workers.end();) {
      if ((*it)->finished) {
        (*it)->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
    auto w = std::make_unique<Worker>();
    Worker* raw = w.get();
    w->thread = std::thread([raw, fn = std::move(fn)] {
      fn();
      raw->finished = true;
    });
    workers.push_back(std::move(w));
  }

  void joinWorkers() {
    std::list<std::unique_ptr<Worker>> all;
    {
      base::MutexLock lock(workersMu);
      all.swap(workers);
    }
    for (auto& w : all) w->thread.join();
  }
};

void Connection::read() {
  req_ = {};
  http::async_read(sock_, buf_, req_,
                   [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
}

void Connection::onRead(beast::error_code ec) {
  if (ec == http::error::header_limit && !st_->closing) {
    // A browser shows this answer; a silent close would look like a crash.
    busy_ = true;
    drainOnClose_ = true;
    write(textError(431, "Request Header Fields Too Large"), false, 11, false);
    return;
  }
  if (ec || st_->closing) {
    close();
    return;
  }
  busy_ = true;
  ServerRequest r;
  r.method = std::string(req_.method_string());
  r.target = std::string(req_.target());
  for (const auto& field : req_) {
    r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  r.body = std::move(req_.body());
  r.ctx = st_->ctx;
  bool keepAlive = req_.keep_alive();
  unsigned version = req_.version();
  bool head = req_.method() == http::verb::head;
  // The guard keeps the io thread alive until the response is posted back.
  auto work = net::make_work_guard(st_->ioc);
  st_->spawn([self = shared_from_this(), r = std::move(r), keepAlive, version, head,
              work = std::move(work)]() mutable {
    ServerResponse resp = self->st_->route(r);
    net::post(self->st_->ioc, [self, resp = std::move(resp), keepAlive, version, head]() mutable {
      self->write(std::move(resp), keepAlive, version, head);
    });
    work.reset();
  });
}

void Connection::write(ServerResponse resp, bool keepAlive, unsigned version, bool head) {
  auto res = std::make_shared<http::response<http::string_body>>(
      static_cast<http::status>(resp.status), version);
  if (!resp.contentType.empty()) res->set(http::field::content_type, resp.contentType);
  for (const auto& [k, v] : resp.headers) res->set(k, v);
  res->body() = std::move(resp.body);
  res->keep_alive(keepAlive && !st_->closing);
  res->prepare_payload();
  // A HEAD answer announces the body's length but carries none.
  if (head) res->body().clear();
  http::async_write(sock_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
    self->busy_ = false;
    if (ec || !res->keep_alive() || self->st_->closing) {
      if (!ec && self->drainOnClose_ && !self->st_->closing) {
        self->closeAfterDraining();
      } else {
        self->close();
      }
      return;
    }
    self->read();
  });
}

void Connection::closeAfterDraining() {
  constexpr size_t kMaxDrain = 1 << 20;
  beast::error_code ignored;
  sock_.shutdown(tcp::socket::shutdown_send, ignored);
  auto scratch = std::make_shared<std::array<char, 4096>>();
  sock_.async_read_some(net::buffer(*scratch),
                        [self = shared_from_this(), scratch](beast::error_code ec, size_t n) {
                          self->drained_ += n;
                          if (ec || self->drained_ > kMaxDrain || self->st_->closing) {
                            self->close();
                            return;
                          }
                          self->closeAfterDraining();
                        });
}

void Connection::close() {
  beast::error_code ec;
  sock_.shutdown(tcp::socket::shutdown_both, ec);
  sock_.close(ec);
  st_->conns.erase(shared_from_this());
}

class BeastServer : public LocalServer {
 public:
  explicit BeastServer(std::shared_ptr<ServerState> st) : st_(std::move(st)) {
    st_->accept();
    io_ = std::thread([st = st_] { st->ioc.run(); });
  }
  ~BeastServer() override { Close(); }

  std::string Addr() const override { return addr_; }
  void setAddr(std::string a) { addr_ = std::move(a); }

  void Close() override {
    base::MutexLock lock(closeMu_);
    if (closed_) return;
    closed_ = true;
    net::post(st_->ioc, [st = st_] {
      st->closing = true;
      beast::error_code ec;
      st->acceptor.close(ec);
      auto conns = st->conns;
      for (const auto& c : conns) c->closeIfIdle();
    });
    // Handlers still working give up early; their answers are still written.
    st_->ctx->Cancel();
    st_->joinWorkers();
    io_.join();
    st_->joinWorkers();
  }

 private:
  std::shared_ptr<ServerState> st_;
  std::thread io_;
  std::string addr_;
  // Guards closed_ and keeps a second Close waiting until the first has
  // joined every thread; taken before ServerState::workersMu.
  base::Mutex closeMu_;
  bool closed_ GUARDED_BY(closeMu_) = false;
};

}  // namespace

base::Result<std::unique_ptr<LocalServer>> LocalServer::Start(PathSource drawPath,
                                                              ServerHandler handler,
                                                              const base::ContextPtr& ctx) {
  auto st = std::make_shared<ServerState>();
  st->handler = std::move(handler);
  st->ctx = base::Context::WithCancel(ctx);
  beast::error_code ec;
  tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), 0);
  st->acceptor.open(ep.protocol(), ec);
  if (!ec) st->acceptor.bind(ep, ec);
  if (!ec) st->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return base::Error::New("listen tcp 127.0.0.1:0: " + ec.message());
  tcp::endpoint local = st->acceptor.local_endpoint(ec);
  if (ec) return base::Error::New("listen tcp 127.0.0.1:0: " + ec.message());
  st->addr = "127.0.0.1:" + std::to_string(local.port());
  // Drawn only once listening works; on failure the acceptor closes with st.
  auto path = drawPath(st->addr);
  if (!path.ok()) return path.error();
  st->path = std::move(*path);
  auto srv = std::make_unique<BeastServer>(st);
  srv->setAddr(st->addr);
  return std::unique_ptr<LocalServer>(std::move(srv));
}

}  // namespace qb::tray
