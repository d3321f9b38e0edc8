// The running service's local control channel: a Unix stream socket,
// control.sock in the data directory, that only the data directory's owner may
// use (mode 0600). The account commands, separate processes, use it to have
// the service act on what they changed in the store.
//
// Each connection sends one line and gets one line back:
//   end-sessions NAME   ->  "ok" once the service has ended NAME's sessions
//   sessions            ->  one line per signed-on session, NAME TAB SECONDS
//                           SINCE THE EPOCH TAB ADDRESS, then "ok"
//   anything else       ->  "error unknown command"
// A line longer than 256 bytes, or no line within 2 seconds, ends the
// connection without an answer.
#pragma once

#include "base/log_text.h"
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace bwl {

class ControlChannel {
public:
    using EndSessions = std::function<void(std::string_view name)>;
    // The answer lines of `sessions`, without their newlines.
    using ListSessions = std::function<std::vector<std::string>()>;

    static constexpr const char *kFileName = "control.sock";

    // Listens on the io_context's thread. The caller holds the data
    // directory's lock, so a socket file already there was left by a service
    // that is gone, and is replaced. Throws std::runtime_error when the socket
    // cannot be made.
    ControlChannel(boost::asio::io_context &io, const std::filesystem::path &data_dir, EndSessions end_sessions,
                   Logger log);
    // Closes the channel and removes the socket file.
    ~ControlChannel();
    ControlChannel(const ControlChannel &) = delete;
    ControlChannel &operator=(const ControlChannel &) = delete;

    // Answers `sessions` (without it, the command is unknown).
    void OnSessions(ListSessions list);

    // Stops accepting and ends the open connections (shutdown).
    void Close();

    struct State;

private:
    std::shared_ptr<State> state_;
};

// A service runs on the data directory but did not take or answer the line:
// its control socket is full, or it failed or stalled.
struct ServiceUnreachable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The client side, for the account commands: sends one line to the service
// serving `data_dir`. True when it answered "ok" within two seconds; false
// when there is no socket or nobody listens on it (no service running).
// Throws ServiceUnreachable otherwise. The same exchange as AskService.
bool TellService(const std::filesystem::path &data_dir, std::string_view line);

// Sends one line and returns the lines of the answer before its closing
// "ok"; nothing when no service runs on `data_dir`. Throws
// ServiceUnreachable when a service is there but the line was not taken or
// its answer did not end in "ok" within two seconds.
std::optional<std::vector<std::string>> AskService(const std::filesystem::path &data_dir, std::string_view line);

}  // namespace bwl
