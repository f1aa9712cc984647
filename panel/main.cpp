/*
 * Runs the panel by handing its arguments to startup::Main and returning its result as the exit
 * status.
 */
#include "panel/startup/startup.h"

int main(int argc, char** argv) { return startup::Main(argc, argv); }
