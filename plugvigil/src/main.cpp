/*
 * Passes the arguments to the entry point and exits with its code.
 */
#include "plugvigil/entry.hpp"

int main(int argc, char** argv) { return plugvigil::entry::main(argc, argv); }
