/*
 * Passes the arguments after the program name to runAdminTool and returns its status.
 */
#include <iostream>

#include "app/admin_tool.hpp"

int main(int argc, char** argv) {
  return velmora::app::runAdminTool(std::vector<std::string>(argv + 1, argv + argc),
                                    velmora::app::processEnv, std::cout, std::cerr);
}
