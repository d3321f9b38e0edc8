// Text from outside (screen names, addresses, messages) on its way into a log
// line. Control characters and bytes outside printable ASCII are written as
// \xHH and a backslash as \\, so a line in the log is always one line the
// service wrote: nobody can forge another with a newline in a name.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace bwl {

std::string LogText(std::string_view text);

// Where a component writes its lines: the service's log, or a test's buffer.
using Logger = std::function<void(std::string_view line)>;

}  // namespace bwl
