// Sorting the findings into sure, unsure and unremovable pops.
#pragma once

// Flags adjacent findings of the same channel as unremovable.
void MarkUnremovable();
// Counts the classes into gRun.counts and writes one or two log lines per finding.
void ClassifyPops();
