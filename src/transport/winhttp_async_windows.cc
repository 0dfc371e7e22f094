/*
 * Turns WinHTTP's completion callbacks into either a blocking wait (Run) or a continuation on the
 * thread pool (Begin). Both start an operation under closeMu_; onCallback then finds the
 * AsyncHandle through the handle's context, and onEvent maps the status to a slot and calls
 * complete(), which wakes the waiter or queues the continuation. A slot holds one operation at a
 * time. Adopt must come before any operation, and Close ends whatever is still outstanding without
 * waiting for WinHTTP to report it.
 */
#include "base/mutex.h"
#include "transport/winhttp_async.h"

#include "base/win_strings.h"

namespace qb::transport {

// Inline only if the pool refuses the work.
void runOnThreadPool(std::function<void()> fn) {
  // The task lives on the heap because it outlasts this call; `run` takes ownership and frees it,
  // whether the pool or this thread executes it.
  auto* task = new std::function<void()>(std::move(fn));
  auto run = [](void* arg) -> DWORD {
    std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(arg));
    (*owned)();
    return 0;
  };
  if (!QueueUserWorkItem(run, task, WT_EXECUTEDEFAULT)) run(task);
}

namespace {

// Takes tasks collected while mu_ was held, so that they are handed over after its release.
void runAllOnPool(std::vector<std::function<void()>>& tasks) {
  for (auto& t : tasks) runOnThreadPool(std::move(t));
  tasks.clear();
}

}  // namespace

UniqueHInternet openAsyncSession() {
  // The automatic proxy type (system settings plus auto-detection) needs
  // Windows 8.1; fall back to the configured system proxy before that.
  HINTERNET h = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  if (!h) {
    h = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                    WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  }
  if (!h) return nullptr;
  // Owned from here on, so the early return below closes the session.
  UniqueHInternet session(h);
  // Zero means no limit for the resolve, connect, send and receive phases.
  WinHttpSetTimeouts(h, 0, 0, 0, 0);
  // Handles created from the session inherit the callback, so it has to be installed before any
  // connection or request is opened.
  WINHTTP_STATUS_CALLBACK previous = WinHttpSetStatusCallback(
      h, &AsyncHandle::onCallback, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0);
  if (previous == WINHTTP_INVALID_STATUS_CALLBACK) return nullptr;
  return session;
}

base::Error winHttpError(std::string_view what, DWORD code) {
  std::string text;
  wchar_t* buf = nullptr;
  // WinHTTP's codes are described in winhttp.dll, not in the system table.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                               FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           GetModuleHandleW(L"winhttp.dll"), code,
                           MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  // FormatMessageW allocated the buffer, so LocalFree must release it once the text is converted.
  if (n > 0 && buf) {
    text = base::FromWide(std::wstring_view(buf, n));
    LocalFree(buf);
    // System messages usually end in a full stop and a line break, which would spoil a text
    // embedded in a longer one.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
      text.pop_back();
    }
  }
  // Covers a code without any description, and one whose text was nothing but trimmed characters.
  if (text.empty()) text = "WinHTTP error " + std::to_string(code);
  return base::Error::WithDetail(std::string(what) + ": " + text,
                                 std::make_shared<base::WinErrorDetail>(code));
}

std::shared_ptr<AsyncHandle> AsyncHandle::Create(bool webSocket) {
  return std::shared_ptr<AsyncHandle>(new AsyncHandle(webSocket));
}

std::shared_ptr<AsyncHandle> AsyncHandle::Attach(HINTERNET h) {
  auto handle = Create(false);
  handle->Adopt(h);
  return handle;
}

void AsyncHandle::Adopt(HINTERNET h) {
  base::MutexLock lock(closeMu_);
  h_ = h;
  {
    base::MutexLock state(mu_);
    // The context set below is a raw pointer, which does not keep the object alive. This
    // self-reference does, until HANDLE_CLOSING arrives; an adopted handle that is never closed
    // therefore keeps its object forever.
    keepAlive_ = shared_from_this();
  }
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(this);
  WinHttpSetOption(h, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context));
}

AsyncHandle::~AsyncHandle() = default;

// Marks the slot pending, starts the operation, then sleeps until complete() fills done_ or Close
// sets ended_. A synchronous failure returns at once, as no completion will follow it.
Completion AsyncHandle::Run(Slot slot, const std::function<DWORD(HINTERNET)>& start) {
  {
    base::MutexLock lock(closeMu_);
    if (closed_ || !h_) return {ERROR_WINHTTP_OPERATION_CANCELLED};
    {
      base::MutexLock state(mu_);
      // Must precede start: complete() drops a result whose slot is not pending, and a result left
      // from earlier would end the wait too soon.
      done_[slot].reset();
      pending_[slot] = true;
    }
    // The completion may arrive on this thread before start returns.
    if (DWORD err = start(h_)) {
      base::MutexLock state(mu_);
      pending_[slot] = false;
      return {err};
    }
  }
  // closeMu_ is released by now, so another thread can call Close and end this wait. mu_ was free
  // during start, because a callback on this thread locks it.
  base::MutexLock lock(mu_);
  cv_.Wait(lock, [&]() REQUIRES(mu_) { return done_[slot].has_value() || ended_; });
  pending_[slot] = false;
  // A result that arrived before the close still wins; cancellation is reported only when there is
  // none.
  if (!done_[slot]) return {ERROR_WINHTTP_OPERATION_CANCELLED};
  Completion c = *done_[slot];
  done_[slot].reset();
  return c;
}

// Parks `then` in the slot for complete() or Close to take. Whoever moves it out also clears the
// slot under mu_, which is what makes it run once.
void AsyncHandle::Begin(Slot slot, const std::function<DWORD(HINTERNET)>& start, Then then) {
  std::vector<std::function<void()>> post;
  {
    base::MutexLock lock(closeMu_);
    if (closed_ || !h_) {
      // Even this immediate failure goes through `post`, so the caller sees the same path as for a
      // real completion.
      post.push_back([then = std::move(then)] { then({ERROR_WINHTTP_OPERATION_CANCELLED}); });
    } else {
      {
        base::MutexLock state(mu_);
        done_[slot].reset();
        then_[slot] = std::move(then);
      }
      // The completion may arrive, on this thread or another, before start
      // returns; complete() then has already taken `then`.
      if (DWORD err = start(h_)) {
        base::MutexLock state(mu_);
        // Empty if a callback already took the continuation during start; posting it again would
        // run it twice.
        if (then_[slot]) {
          post.push_back([t = std::move(then_[slot]), err] { t({err}); });
          then_[slot] = nullptr;
        }
      }
    }
  }
  runAllOnPool(post);
}

DWORD AsyncHandle::Call(const std::function<DWORD(HINTERNET)>& fn) {
  // The lock is held throughout fn, so Close waits for it to return. fn must not call Run, Begin,
  // Call or Close on the same object, since each takes closeMu_.
  base::MutexLock lock(closeMu_);
  if (closed_ || !h_) return ERROR_WINHTTP_OPERATION_CANCELLED;
  return fn(h_);
}

void AsyncHandle::Close() {
  // The closing callback may drop the last other reference to this object.
  std::shared_ptr<AsyncHandle> self = shared_from_this();
  base::MutexLock lock(closeMu_);
  if (closed_) return;
  // h_ keeps its old value after the close, so every use has to test closed_ first.
  closed_ = true;
  std::vector<std::function<void()>> post;
  {
    base::MutexLock state(mu_);
    // Wakes every Run now, rather than when WinHTTP gets round to reporting the cancellation.
    ended_ = true;
    cv_.NotifyAll();
    // Whatever WinHTTP still reports for these operations is ignored.
    for (auto& then : then_) {
      if (!then) continue;
      post.push_back([t = std::move(then)] { t({ERROR_WINHTTP_OPERATION_CANCELLED}); });
      then = nullptr;
    }
  }
  // mu_ has to be free here, because closing can invoke the callback on this very thread and
  // onEvent locks it. onEvent never takes closeMu_, which is still held.
  if (h_) WinHttpCloseHandle(h_);
  runAllOnPool(post);
}

bool AsyncHandle::Closed() const {
  base::MutexLock lock(closeMu_);
  return closed_;
}

void CALLBACK AsyncHandle::onCallback(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info,
                                      DWORD infoLength) {
  // Session and connection handles carry no context.
  if (context == 0) return;
  reinterpret_cast<AsyncHandle*>(context)->onEvent(status, info, infoLength);
}

void AsyncHandle::complete(Slot slot, Completion c, std::vector<std::function<void()>>& post) {
  // A continuation takes precedence over a waiter. It is only queued here, because mu_ is held and
  // it may want to start the next operation.
  if (then_[slot]) {
    post.push_back([t = std::move(then_[slot]), c] { t(c); });
    then_[slot] = nullptr;
    return;
  }
  // No Run is waiting, for example because it already returned on Close, so the late result is
  // dropped.
  if (!pending_[slot]) return;
  done_[slot] = c;
  cv_.NotifyAll();
}

void AsyncHandle::onEvent(DWORD status, LPVOID info, DWORD infoLength) {
  // Declared outside the locked scope so that it is destroyed last: it may hold the final
  // reference, and the object must not die while its own mu_ is locked.
  std::shared_ptr<AsyncHandle> release;
  std::vector<std::function<void()>> post;
  {
    base::MutexLock lock(mu_);
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
        // The last callback for this handle.
        ended_ = true;
        cv_.NotifyAll();
        release = std::move(keepAlive_);
        break;
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      case WINHTTP_CALLBACK_STATUS_CLOSE_COMPLETE:
      case WINHTTP_CALLBACK_STATUS_SHUTDOWN_COMPLETE:
        // These statuses carry no byte count, so an empty Completion, meaning success, is enough.
        complete(kMain, {}, post);
        break;
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        // Here `info` points to the number of bytes ready to read.
        complete(kMain, {0, info ? *static_cast<DWORD*>(info) : 0}, post);
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        if (webSocket_) {
          // For a WebSocket the byte count and frame type come in a status structure; for a plain
          // request the count is infoLength itself, as used below.
          auto* s = static_cast<WINHTTP_WEB_SOCKET_STATUS*>(info);
          complete(kReceive, {0, s->dwBytesTransferred, s->eBufferType}, post);
        } else {
          complete(kMain, {0, infoLength}, post);
        }
        break;
      case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
        // A WebSocket send has its own slot, so it can finish while a receive is still waiting.
        complete(webSocket_ ? kSend : kMain, {}, post);
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        if (webSocket_) {
          // The WebSocket result names the operation that failed, which picks the slot to
          // complete; anything but a receive or a send goes to kMain.
          auto* r = static_cast<WINHTTP_WEB_SOCKET_ASYNC_RESULT*>(info);
          Slot slot = r->Operation == WINHTTP_WEB_SOCKET_RECEIVE_OPERATION ? kReceive
                      : r->Operation == WINHTTP_WEB_SOCKET_SEND_OPERATION  ? kSend
                                                                           : kMain;
          // An error of 0 would read as success in a Completion, so it is replaced by the
          // cancelled code. The plain request branch does the same.
          complete(slot,
                   {r->AsyncResult.dwError ? r->AsyncResult.dwError
                                           : static_cast<DWORD>(ERROR_WINHTTP_OPERATION_CANCELLED)},
                   post);
        } else {
          auto* r = static_cast<WINHTTP_ASYNC_RESULT*>(info);
          complete(
              kMain,
              {r->dwError ? r->dwError : static_cast<DWORD>(ERROR_WINHTTP_OPERATION_CANCELLED)},
              post);
        }
        break;
      default:
        break;
    }
  }
  runAllOnPool(post);
}

}  // namespace qb::transport
