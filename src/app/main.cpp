/*
 * Passes the process arguments to run and returns its status.
 */
#include "app/run.h"

int main(int argc, char** argv) { return velkaro::run(argc, argv); }
