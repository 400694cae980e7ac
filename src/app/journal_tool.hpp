#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "app/operator_tool.hpp"

// velmora-journal: provisions the deletion journal of a new installation, and
// checks a journal as the service would at start-up.
namespace velmora::app {

// Runs the tool with its arguments (argv[0] excluded); what it prints goes to
// out, errors to err.
int runJournalTool(const std::vector<std::string>& args, const Env& env, std::ostream& out,
                   std::ostream& err);

}  // namespace velmora::app
