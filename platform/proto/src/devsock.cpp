// Placeholder until the protocol is written.
#include "nrvproto/devsock.h"
