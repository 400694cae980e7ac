/*
 * Hands the process over to run() and exits with its status.
 */
#include "app/app.hpp"

int main() { return velmora::app::run(); }
