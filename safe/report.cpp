// The review page (being built).
#include "report.h"

bool WriteReport(const ReportInput&, const std::string&, std::string& error) {
    error = "not built yet";
    return false;
}
