// Error values: a text plus an optional cause. Fallible operations return
// Result<T> / Status; nothing throws across a layer.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace base {

class Error {
 public:
  explicit Error(std::string text);

  // Keeps `cause` inside the new error; `text` is the already rendered
  // message, normally the outer format with the cause's text put in for %w.
  Error(std::string text, Error cause);

  const std::string& Text() const noexcept { return node_->text; }
  std::optional<Error> Cause() const;

  // The innermost error of the chain (this one when nothing is wrapped).
  Error Root() const;

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

}  // namespace base
