// The companion command's entry: options, the album run and the undo.
#pragma once

// Runs the whole command; returns the process exit code.
int SafeMain(int argc, char** argv);
