// nrv-win-syslog-legacy's entry point.
#include "classic.h"

int main(int argc, char** argv) { return nrvsyslog::win_syslog_legacy_main(argc, argv); }
