// The ground floor of wavmend-safe: files and new files beside them, children, threads, checksums, terminal text, the exit codes and a track's job and outcome.
// Other modules include this header, never the module's own headers.
#pragma once

#include "activity_log_reader.h"
#include "child.h"
#include "exit_codes.h"
#include "files.h"
#include "header_walk.h"
#include "new_file.h"
#include "output.h"
#include "parallel.h"
#include "terminal_text.h"
#include "text_width.h"
#include "track.h"
#include "track_hash.h"
