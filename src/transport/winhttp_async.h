// WinHTTP handles in asynchronous mode, driven from the caller's thread as if
// they were blocking.
//
// Asynchronous mode is what makes cancellation work everywhere: closing a
// handle completes its pending operation at once, whereas a blocking call
// under Wine ignores the close until the peer sends or hangs up. Buffers that
// an operation writes into belong to the handle object, which lives until
// WinHTTP reports the handle closed, so an operation still running after its
// caller gave up never writes into freed memory.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace qb::transport {

struct HInternetCloser {
  void operator()(HINTERNET h) const {
    if (h) WinHttpCloseHandle(h);
  }
};
using UniqueHInternet = std::unique_ptr<void, HInternetCloser>;

// A session in asynchronous mode with the system's proxy settings, every
// per-phase time-out disabled (callers bound the whole exchange), and the
// completion callback that AsyncHandle relies on. Null on failure (GetLastError).
UniqueHInternet openAsyncSession();

// Runs `fn` on a thread of the system's thread pool.
void runOnThreadPool(std::function<void()> fn);

// "<what>: <WinHTTP's text for code>", carrying WinErrorDetail.
base::Error winHttpError(std::string_view what, DWORD code);

// What completed one asynchronous operation.
struct Completion {
  DWORD error = 0;  // 0 on success; ERROR_WINHTTP_OPERATION_CANCELLED once closed
  DWORD bytes = 0;  // bytes read or available
  WINHTTP_WEB_SOCKET_BUFFER_TYPE bufferType = WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE;
};

class AsyncHandle : public std::enable_shared_from_this<AsyncHandle> {
 public:
  // A WebSocket handle has a receive and a send in flight at once; every
  // other operation uses kMain.
  enum Slot { kMain = 0, kReceive = 1, kSend = 2, kSlots = 3 };

  // An object to receive the callbacks of a handle not yet created (a
  // WebSocket handle gets its context from WinHttpWebSocketCompleteUpgrade).
  static std::shared_ptr<AsyncHandle> Create(bool webSocket);
  // Create + Adopt for a request handle.
  static std::shared_ptr<AsyncHandle> Attach(HINTERNET h);
  // Takes ownership of `h` and routes its callbacks here.
  void Adopt(HINTERNET h);

  ~AsyncHandle();
  AsyncHandle(const AsyncHandle&) = delete;
  AsyncHandle& operator=(const AsyncHandle&) = delete;

  // Starts an operation with `start` (returns 0 or the error of a
  // synchronous failure) and waits until it completes or the handle is
  // closed. Never runs after Close.
  Completion Run(Slot slot, const std::function<DWORD(HINTERNET)>& start);
  // What runs when an operation started with Begin completes.
  using Then = std::function<void(Completion)>;
  // Starts an operation with `start` and returns at once. `then` runs exactly
  // once with its completion (ERROR_WINHTTP_OPERATION_CANCELLED once the
  // handle is closed), on a thread of the system's thread pool: never on the
  // caller's stack, never on WinHTTP's callback thread and never under this
  // object's locks, so it may start the next operation at once.
  void Begin(Slot slot, const std::function<DWORD(HINTERNET)>& start, Then then);
  // Runs a synchronous call on the open handle; ERROR_WINHTTP_OPERATION_CANCELLED
  // once closed.
  DWORD Call(const std::function<DWORD(HINTERNET)>& fn);
  // Closes the handle: pending and later operations fail. Any thread, idempotent.
  void Close();
  bool Closed() const;

  // Owned by the handle for the operations that use them.
  std::vector<char> buffer;
  std::string outgoing;
  DWORD bytes = 0;
  WINHTTP_WEB_SOCKET_BUFFER_TYPE bufferType = WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE;

  // The status callback installed on sessions; routes by the handle's context.
  static void CALLBACK onCallback(HINTERNET h, DWORD_PTR context, DWORD status, LPVOID info,
                                  DWORD infoLength);

 private:
  explicit AsyncHandle(bool webSocket) : webSocket_(webSocket) {}
  void onEvent(DWORD status, LPVOID info, DWORD infoLength);
  // Hands a completion to the slot's waiter: Run's, or Begin's `then`,
  // which is moved into `post` to run once mu_ is released.
  void complete(Slot slot, Completion c, std::vector<std::function<void()>>& post) REQUIRES(mu_);

  const bool webSocket_;
  // Serialises starting operations against closing, so no call ever sees a
  // closed (and possibly reused) handle value. Never taken inside mu_.
  mutable base::Mutex closeMu_ ACQUIRED_BEFORE(mu_);
  HINTERNET h_ GUARDED_BY(closeMu_) = nullptr;
  bool closed_ GUARDED_BY(closeMu_) = false;

  // Guards the slots and ended_; WinHTTP's callbacks take it. Callbacks
  // (`then`) run after it is released.
  mutable base::Mutex mu_;
  base::CondVar cv_;
  bool pending_[kSlots] GUARDED_BY(mu_) = {};
  std::optional<Completion> done_[kSlots] GUARDED_BY(mu_);
  Then then_[kSlots] GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
  // Keeps the object alive until WinHTTP reports the handle closing.
  std::shared_ptr<AsyncHandle> keepAlive_;
};

}  // namespace qb::transport
