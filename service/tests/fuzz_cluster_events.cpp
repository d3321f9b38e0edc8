// Fuzzes the reading of what other nodes publish: a message from Redis is
// outside input like any other (a node of another version, a stray PUBLISH).
// What must hold besides no crash: a message that decodes encodes back to the
// same bytes, so nothing in it was skipped or read twice.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cluster/cluster_events.h"

using namespace bwl;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    auto events = DecodeEvents(data, size);
    if (!events)
        return 0;
    std::string again;
    for (const ClusterEvent &e : *events)
        AppendEvent(again, e);
    if (again.size() != size || std::string(reinterpret_cast<const char *>(data), size) != again) {
        std::fprintf(stderr, "fuzz_cluster_events: a decoded message encodes differently\n");
        std::abort();
    }
    return 0;
}
