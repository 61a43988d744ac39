// nrv-win-syslog's entry point.
#include "structured.h"

int main(int argc, char** argv) { return nrvsyslog::win_syslog_main(argc, argv); }
