// Everything of the kernel stand-in that driver code may call.
#pragma once

#include "nt/base.h"
#include "nt/hal.h"
#include "nt/io.h"
#include "nt/ke.h"
#include "nt/log.h"
#include "nt/mm.h"
#include "nt/reg.h"
