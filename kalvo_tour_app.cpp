// Entry point: hands the process arguments to the program's main.
#include "kalvo_tour/cli.hpp"

int main(int argc, char** argv) { return kalvo_tour::main(argc, argv); }
