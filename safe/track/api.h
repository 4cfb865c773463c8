// One track's run, undo and forget: the route through the private copy and its steps.
// Other modules include this header, never the module's own headers.
#pragma once

#include "copy_route.h"
#include "track_access.h"
#include "track_steps.h"
#include "work_copy.h"
