/*
 * Errors are immutable chains of shared nodes, and success is the absence of a node. wrap() puts a
 * node with the joined text in front of the cause's chain, so is() and dbCode() still find what
 * lies beneath.
 */
#include "base/error.hpp"

namespace velmora {

namespace {
const std::string kEmpty;
}

Error Error::make(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, std::nullopt}));
}

Error Error::wrap(std::string prefix, const Error& cause) {
  prefix += cause.text();
  return Error(std::make_shared<const Node>(Node{std::move(prefix), cause.node_, std::nullopt}));
}

Error Error::database(std::string text, int code) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, code}));
}

const std::string& Error::text() const noexcept { return node_ ? node_->text : kEmpty; }

bool Error::is(const Error& target) const noexcept {
  if (!target.node_) {
    return !node_;
  }
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    // Compares node addresses, not text: two make() calls with the same words give different
    // errors.
    if (n == target.node_.get()) {
      return true;
    }
  }
  return false;
}

std::optional<int> Error::dbCode() const noexcept {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    // The code nearest the outside wins.
    if (n->dbCode) {
      return n->dbCode;
    }
  }
  return std::nullopt;
}

const Error ErrDeadlineExceeded = Error::make("context deadline exceeded");
const Error ErrCanceled = Error::make("context canceled");

}  // namespace velmora
