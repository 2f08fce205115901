// Where a report (--junit, --metrics) is written, and writing it whole. A
// report replaces a regular file only: through a symbolic link it replaces
// the link's target and keeps the link; a folder, a device, a FIFO or a socket
// is refused before the test runs, with its kind named, since a rename over it
// would replace what is not the report's (as root, /dev/null itself).
#pragma once

#include <string>
#include <sys/types.h>

namespace check {

struct ReportFile {
    std::string given; // as the command line named it
    std::string path;  // the regular file that is replaced: `given`, or what its links lead to
};

// Finds where `given` leads and whether a file can be made there; false with `why`.
bool resolveReport(const std::string& given, ReportFile& file, std::string& why);

// Writes `text` whole or not at all: into a hidden temporary file in the
// target's folder, synced, then renamed over it; false with `why` otherwise.
// `mode`: 0600 for what may hold a terminal's data (a capture), readable by its owner only.
bool writeWhole(const ReportFile& file, const std::string& text, std::string& why, mode_t mode = 0644);

} // namespace check
