// Running a scan from the command line: a progress line on standard error while it runs (only
// when standard error is a terminal), a note when another scan of the folder holds the lock, and
// the result as a human line or one JSON object. Shared by `scan` and `watch`.
#pragma once

#include <expected>
#include <string>

#include "vellumark/harvest.hpp"

namespace vellumark::cli {

std::expected<harvest::HarvestResult, std::string> scan_with_progress(const std::string& folder,
                                                                      bool verbose);

void print_scan_result(const harvest::HarvestResult& result, bool json, const std::string& folder);

}  // namespace vellumark::cli
