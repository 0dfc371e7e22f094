/*
 * Builds the errors that end a WebSocket read or dial, pairing readable text with a detail object
 * so that callers can branch on the number instead of parsing the message, and decides which close
 * codes a frame may carry.
 */
#include "transport/ws_close.h"

#include <memory>

#include "base/strings.h"
#include "transport/http.h"
#include "transport/ws.h"

namespace qb::transport {

using base::Error;

bool wsCodeCanTravel(int code) {
  if (code >= 3000 && code <= 4999) return true;
  switch (code) {
    case 1000:
    case 1001:
    case 1002:
    case 1003:
    case 1007:
    case 1008:
    case 1009:
    case 1010:
    case 1011:
    case 1012:
    case 1013:
    case 1014:
      return true;
    // Numbers such as 1005, 1006 and 1015, which only describe a close locally, end here, as do
    // those below 1000 and from 1016 to 2999.
    default:
      return false;
  }
}

Error wsCloseError(int code, std::string reason) {
  std::string text = "websocket closed with status " + std::to_string(code);
  if (!reason.empty()) text += " " + base::Quote(reason);
  return Error::WithDetail(std::move(text),
                           std::make_shared<WsCloseDetail>(code, std::move(reason)));
}

Error wsReadLimitError(size_t limit) {
  return Error::WithDetail(
      "websocket message exceeds the read limit of " + std::to_string(limit) + " bytes",
      std::make_shared<WsCloseDetail>(1009, ""));
}

Error wsDeclinedError(int status) {
  return Error::WithDetail("websocket handshake declined: HTTP " + std::to_string(status),
                           std::make_shared<HttpStatusDetail>(status));
}

}  // namespace qb::transport
