// The activity log: created in the current directory when /L is given.
#pragma once
#include "log_name.h"

// Creates the log when /L was given and the input can be opened; exit 3 on failure.
void OpenActivityLog();
// Writes out the log text held back (with toStorage: until the storage holds it) and
// ends the run as if the log could not be created (exit 3) when any write to it
// failed. The log is the only record of where the file was changed, so the driver
// checks it after the banner, before the first repair and after the summary. Does
// nothing when no log is active.
void CheckLogWritten(bool toStorage);
