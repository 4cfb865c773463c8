// The undo journal: its text, what its checksums cover, and the names of the files beside a track.
// Other modules include this header, never the module's own headers.
#pragma once

#include "journal.h"
#include "journal_scope.h"
#include "journal_text.h"
#include "sidecar_paths.h"
#include "sidecar_table.h"
