#include "app/service.hpp"

int main() { return velmora::app::run(); }
