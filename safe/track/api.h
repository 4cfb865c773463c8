// One track's run, undo and forget: the route through the private copy and its steps.
// Other modules include this header, never the module's own headers.
#pragma once

#include "track_access.h"
#include "work_copy.h"
