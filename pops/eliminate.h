// Repairing the selected findings in place, and the summary of the run.
#pragma once
#include <cstddef>
#include <cstdint>

#include "records.h"

// Repairs the findings that the elimination mode selects, in ascending order.
void EliminatePops();
// Rewrites the spiking samples of one finding with the mean of their neighbours;
// ends the run on an I/O failure (exit 4, 5, 6).
void RepairPop(const PopRecord& record);
// The summary lines on the console, then in the log.
void ReportSummary();
