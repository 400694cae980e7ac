/*
 * Builds the contexts with their work guards, hands out one executor per context, and runs each on
 * its own thread until stop(), which the destructor also calls.
 */
#include "app/io_contexts.hpp"

namespace velmora::app {

IoContexts::IoContexts(unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    contexts_.push_back(std::make_unique<Context>());
    // Keeps each context running while it has no connection yet.
    busy_.push_back(boost::asio::make_work_guard(*contexts_.back()));
  }
}

IoContexts::~IoContexts() { stop(); }

std::vector<boost::asio::any_io_executor> IoContexts::executors() const {
  std::vector<boost::asio::any_io_executor> out;
  for (const auto& c : contexts_) {
    out.push_back(c->get_executor());
  }
  return out;
}

void IoContexts::run() {
  if (!threads_.empty()) {
    return;  // already running
  }
  for (auto& c : contexts_) {
    threads_.emplace_back([ctx = c.get()] { ctx->run(); });
  }
}

void IoContexts::stop() {
  if (shutDown_) {
    return;
  }
  shutDown_ = true;
  busy_.clear();
  for (auto& c : contexts_) {
    c->stop();
  }
  // Call stop() from outside these threads, since a thread cannot join itself.
  for (auto& t : threads_) {
    t.join();
  }
  threads_.clear();
  // The joins come first so that no handler is running while shutdown() destroys the pending ones.
  for (auto& c : contexts_) {
    c->shutdown();
  }
}

}  // namespace velmora::app
