// nrv-win-syslog-legacy's entry point; it takes no arguments.
#include "classic.h"

int main() { return nrvsyslog::win_syslog_legacy_main(); }
