// Placeholder entry while the command is built.
#include "safe_run.h"

int SafeMain(int, char**) { return 10; }
