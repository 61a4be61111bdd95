/* Everything the application modules take from the platform. */
#pragma once

#include "os2/os2def.h"
#include "os2/doscalls.h"
#include "os2/pmwin.h"
#include "os2/pmgpi.h"
#include "os2/crt.h"
