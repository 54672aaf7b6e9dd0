// velkaro-manager-host: the real core and dispatcher on standard input and output, for
// tests and scripts. One JSON object a line in, one answer or event a line out.
#include "host/host_loop.h"

int main(int argc, char** argv) { return velkaro::run_host(argc, argv); }
