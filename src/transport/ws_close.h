// The errors with which a WebSocket read or dial ends, shared by the
// WebSocket transports of every platform. Callers inspect their details
// (WsCloseDetail, HttpStatusDetail, ws.h) for the close status.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace qb::transport {

// Close codes that may travel in a close frame (RFC 6455 7.4).
bool wsCodeCanTravel(int code);
// The read error for a close frame from the peer: carries WsCloseDetail.
base::Error wsCloseError(int code, std::string reason);
// The read error for a message over `limit` bytes: carries WsCloseDetail 1009.
base::Error wsReadLimitError(size_t limit);
// The dial error for a refused upgrade: carries HttpStatusDetail.
base::Error wsDeclinedError(int status);

}  // namespace qb::transport
