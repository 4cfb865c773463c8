// What a run leaves for review: the log, the labels, the review pages with their pictures and the listen and removed-clicks files.
// Other modules include this header, never the module's own headers.
#pragma once

#include "album_page.h"
#include "doubtful_repairs.h"
#include "labels.h"
#include "report.h"
#include "report_html.h"
#include "sidecars.h"
