// Standard output of the companion: every write checked, as Unix tools do, so that
// a full disk or a closed pipe is a failure and not a silent loss.
#pragma once
#include <string>

#include "exit_codes.h"

// Writes text to standard output and flushes it; a failure is kept for FinishOutput.
void WriteOut(const std::string& text);

// Flushes and closes standard output. When a write failed, says so on standard
// error and returns kSafeOutputFailed (23) unless code already tells of a failure.
int FinishOutput(int code);
