// `bwl-service serve`: prepares the data directory and the store, then runs
// one Node on an io_context of its own until it stops. Returns the process's
// exit status; throws std::runtime_error with a message for the user when it
// cannot start.
#pragma once

#include "app/serve_options.h"

namespace bwl {

int Serve(const ServeOptions &options);

}  // namespace bwl
