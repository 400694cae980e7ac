#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "app/operator_tool.hpp"

// velmora-admin: the operator's way back into the admin console when nobody
// can sign in (the password is lost, or sign-in stays locked).
namespace velmora::app {

// Runs the tool with its arguments (argv[0] excluded); what it prints goes to
// out, errors to err.
int runAdminTool(const std::vector<std::string>& args, const Env& env, std::ostream& out,
                 std::ostream& err);

}  // namespace velmora::app
