// The process's log: one line per call, stamped with the local time on
// standard output, or unstamped on standard error under systemd, whose
// journal stamps each line itself. Every part of the service logs through it.
#pragma once

#include <string_view>

namespace bwl {

void Log(std::string_view line);

}  // namespace bwl
