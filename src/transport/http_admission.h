// What decides, on every platform, which exchanges run and what they read:
// the turns of started exchanges, the redirect limit and whether a body may
// follow a response's headers. The platforms' clients only drive their own
// stack around these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace qb::transport {

// At most this many redirects are followed in one exchange.
inline constexpr int kMaxRedirects = 10;

// At most this many started exchanges run at once.
inline constexpr size_t kMaxExchangesAtOnce = 16;

// The value of a Content-Length header, when it is a length.
std::optional<int64_t> contentLengthOf(std::string_view value);

// Whether a body may follow the headers of a final response with `status` to
// `method`, given its Content-Length when it sent one.
bool bodyMayFollow(std::string_view method, int status, std::optional<int64_t> contentLength);

// The turns of started exchanges: at most `turns` run at once, the rest wait
// in the order they came, so a burst of downloads neither opens a connection
// each nor lets their time limits run out while they wait. An exchange's time
// limit starts when Next hands it its turn. Safe from any thread.
template <typename T>
class TurnQueue {
 public:
  explicit TurnQueue(size_t turns = kMaxExchangesAtOnce) : turns_(turns) {}
  TurnQueue(const TurnQueue&) = delete;
  TurnQueue& operator=(const TurnQueue&) = delete;

  // Queues `x` behind the others, moving it in; false (`x` left as it is)
  // once the queue is closed.
  bool Push(T& x) {
    base::MutexLock lock(mu_);
    if (closed_) return false;
    waiting_.push_back(std::move(x));
    return true;
  }

  // The first waiting exchange, which takes a free turn; nothing when none
  // waits or every turn is taken.
  std::optional<T> Next() {
    base::MutexLock lock(mu_);
    if (waiting_.empty() || taken_ >= turns_) return std::nullopt;
    ++taken_;
    std::optional<T> x(std::move(waiting_.front()));
    waiting_.pop_front();
    return x;
  }

  // An exchange that Next handed out ended: its turn is free for the next.
  void Release() {
    base::MutexLock lock(mu_);
    if (taken_ > 0) --taken_;
  }

  // Takes the waiting exchanges that `leaves` picks out of the queue, in
  // their order.
  template <typename Pred>
  std::vector<T> Withdraw(Pred leaves) {
    std::vector<T> out;
    base::MutexLock lock(mu_);
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (leaves(*it)) {
        out.push_back(std::move(*it));
        it = waiting_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }

  // Refuses every later Push and hands back the exchanges still waiting.
  std::vector<T> Close() {
    base::MutexLock lock(mu_);
    closed_ = true;
    std::vector<T> out(std::make_move_iterator(waiting_.begin()),
                       std::make_move_iterator(waiting_.end()));
    waiting_.clear();
    return out;
  }

  // Whether Next would hand out a turn now.
  bool Ready() const {
    base::MutexLock lock(mu_);
    return !waiting_.empty() && taken_ < turns_;
  }
  size_t Waiting() const {
    base::MutexLock lock(mu_);
    return waiting_.size();
  }
  size_t Taken() const {
    base::MutexLock lock(mu_);
    return taken_;
  }

 private:
  const size_t turns_;
  mutable base::Mutex mu_;  // guards every field below; a leaf
  std::deque<T> waiting_ GUARDED_BY(mu_);
  size_t taken_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace qb::transport
