#include "internal/base/error.h"

namespace base {

Error::Error(std::string text) : node_(std::make_shared<const Node>(Node{std::move(text), nullptr})) {}

Error::Error(std::string text, Error cause)
    : node_(std::make_shared<const Node>(Node{std::move(text), std::move(cause.node_)})) {}

std::optional<Error> Error::Cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

Error Error::Root() const {
  auto node = node_;
  while (node->cause) node = node->cause;
  return Error(node);
}

}  // namespace base
