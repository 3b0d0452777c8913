/*
 * Hands the process arguments to run and returns its exit status.
 */
#include "shell/run.hpp"

int main(int argc, char** argv) { return orvane::run(argc, argv); }
