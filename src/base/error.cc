/*
 * Builds errors as chains of immutable nodes, each wrap sharing the node of its cause. The full
 * text is composed once, when a node is made, and Is walks the chain by address.
 */
#include "base/error.h"

#include <cstring>

namespace qb::base {

namespace {
// Lets Message return a reference even when there is no node to hold the text.
const std::string kEmpty;
}

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr, nullptr}));
}

Error Error::WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail) {
  return Error(std::make_shared<const Node>(Node{std::move(message), std::move(detail), nullptr}));
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  if (!cause) return Error();
  std::string text;
  text.reserve(prefix.size() + 2 + cause.Message().size());
  text.append(prefix).append(": ").append(cause.Message());
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, cause.node_}));
}

Error Error::WrapWithText(std::string message, const Error& cause) {
  // Unlike in Wrap, an empty cause still yields an error, one whose chain ends here.
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr, cause.node_}));
}

Error Error::FromErrno(std::string_view what, int err) {
  std::string text(what);
  text.append(": ").append(std::strerror(err));
  return WithDetail(std::move(text), std::make_shared<SysErrorDetail>(err));
}

const std::string& Error::Message() const {
  return node_ ? node_->message : kEmpty;
}

Error Error::Cause() const {
  return node_ ? Error(node_->cause) : Error();
}

bool Error::Is(const Error& target) const {
  // An empty target matches only the empty error.
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    // Two New calls with the same text give different nodes and do not match.
    if (n == target.node_.get()) return true;
  }
  return false;
}

}  // namespace qb::base
