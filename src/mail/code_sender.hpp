#pragma once

#include <string>

#include "base/context.hpp"
#include "base/error.hpp"

namespace velmora::mail {

// Delivers a sign-in code to an address. Blocking; called off the I/O threads.
class CodeSender {
 public:
  virtual ~CodeSender() = default;
  // Fails when the mail could not be handed over.
  virtual Error sendCode(const Ctx& ctx, const std::string& email, const std::string& code) = 0;
};

}  // namespace velmora::mail
