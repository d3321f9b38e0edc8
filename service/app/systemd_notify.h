// Tells systemd how the service stands when it runs as a unit of Type=notify
// (packaging/bwl-service.service). Outside systemd (no NOTIFY_SOCKET in the
// environment) each call does nothing, so the calls need no condition.
#pragma once

namespace bwl {

// Every listener is bound and the service takes connections: systemd counts
// the start as done. Also sent again when a reload is done.
void NotifyReady();

// A reload (SIGHUP) has begun; NotifyReady() says that it is done.
void NotifyReloading();

// The service has begun to stop: sessions are being ended.
void NotifyStopping();

}  // namespace bwl
