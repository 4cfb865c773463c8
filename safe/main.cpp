// wavmend-safe: runs wavmend over tracks and albums with an undo journal and labels.
#include "safe_run.h"

int main(int argc, char** argv) { return SafeMain(argc, argv); }
