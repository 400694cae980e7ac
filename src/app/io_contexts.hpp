#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

namespace velmora::app {

// Single-threaded I/O contexts, as many as the owner asks for (App: two), each
// run by its own thread.
//
// Connections are spread over the contexts, and a coroutine left pending in
// one context may hold objects bound to another (a connection holds the
// listener, whose strand lives in the first context). Destroying the contexts
// one after the other would let such an object outlive its context. So every
// context is shut down first (abandoned handlers destroyed while all services
// still exist), and only then are the contexts destroyed.
class IoContexts {
 public:
  explicit IoContexts(unsigned count);
  ~IoContexts();
  IoContexts(const IoContexts&) = delete;
  IoContexts& operator=(const IoContexts&) = delete;

  std::vector<boost::asio::any_io_executor> executors() const;
  boost::asio::io_context& front() { return *contexts_.front(); }
  // Runs every context on a thread of its own; once, later calls do nothing.
  void run();
  // Stops the contexts and joins their threads; then shuts every context down.
  void stop();

 private:
  // io_context keeps shutdown() protected; the two phases are needed here.
  struct Context : boost::asio::io_context {
    Context() : io_context(1) {}
    using boost::asio::execution_context::shutdown;
  };
  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> busy_;
  std::vector<std::thread> threads_;
  bool shutDown_ = false;
};

}  // namespace velmora::app
