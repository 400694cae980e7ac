/*
 * Hands the arguments, without the program name, to runJournalTool with the process environment.
 */
#include <iostream>

#include "app/journal_tool.hpp"

int main(int argc, char** argv) {
  return velmora::app::runJournalTool(std::vector<std::string>(argv + 1, argv + argc),
                                      velmora::app::processEnv, std::cout, std::cerr);
}
