// The album: its tracks run on threads, undone, cleaned or forgotten, and what the run prints.
// Other modules include this header, never the module's own headers.
#pragma once

#include "album.h"
