// Runs a callable when the scope ends, for paired calls that have no handle
// object of their own (EndPagePrinter/EndDocPrinter, a temporary file's removal).
#pragma once

#include <utility>

namespace qb::base {

template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (armed_) f_();
  }
  // Keeps the callable from running.
  void Cancel() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace qb::base
