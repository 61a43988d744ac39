// The groom selector's kick from the channel worker. Its sweep hands EBs flagged urgent to the groomer
// of a running log; a channel whose store has no log yet has nobody to hand them to, so the flags stay
// for the sweep that runs once the log is there.
#include "media/media_services.h"

void gc_kick_selector(tessela_channel* channel) { (void)channel; }
