/*
 * Passes the arguments, without the program name, to vm::Main.
 */
#include <string>
#include <vector>

#include "agent/agent.h"

int main(int argc, char** argv) { return vm::Main(std::vector<std::string>(argv + 1, argv + argc)); }
