// hopscan: the program's entry point.
#include "cli/startup.h"

int main(int argc, char** argv) { return hopscan_main(argc, argv); }
