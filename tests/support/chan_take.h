// Takes a value a component already queued in a channel, without waiting:
// for tests that check what was handed over (or that nothing was).
#pragma once

#include <optional>

#include "base/chan.h"

namespace qb::testing {

template <class T>
std::optional<T> TakeQueued(base::Chan<T>& ch) {
  // A value already queued is returned even though the time has passed.
  return ch.ReceiveUntil(base::Context::Background(), base::Context::Clock::now(), nullptr);
}

}  // namespace qb::testing
