#include "app/systemd_notify.h"

#include <systemd/sd-daemon.h>

#include <ctime>
#include <string>

namespace bwl {

void NotifyReady() {
    sd_notify(0, "READY=1\nSTATUS=serving");
}

void NotifyReloading() {
    // systemd 253 and later match the reload to the signal by this time stamp;
    // older ones ignore it.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::string state = "RELOADING=1\nSTATUS=reloading\nMONOTONIC_USEC=" +
                        std::to_string(static_cast<unsigned long long>(now.tv_sec) * 1000000ULL +
                                       static_cast<unsigned long long>(now.tv_nsec) / 1000ULL);
    sd_notify(0, state.c_str());
}

void NotifyStopping() {
    sd_notify(0, "STOPPING=1\nSTATUS=stopping");
}

}  // namespace bwl
