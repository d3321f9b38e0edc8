#include "app/control_channel.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <sys/un.h>

#include <array>
#include <chrono>
#include <exception>
#include <iostream>
#include <set>
#include <string>

#include "base/as_tuple.h"
#include "base/log_text.h"
#include "base/spawn.h"
#include "base/names.h"
#include "net/accept_loop.h"
#include "net/listener.h"

namespace bwl {

namespace asio = boost::asio;
using asio::awaitable;
using asio::local::stream_protocol;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kLineMax = 256;  // without the newline
constexpr auto kSilence = 2s;
// Only the owner can connect, so this only bounds a runaway script.
constexpr std::size_t kMaxConnections = 16;
constexpr std::string_view kEndSessions = "end-sessions ";

// Whether `path` fits a Unix socket address (with its terminating NUL).
bool FitsSocketAddress(const std::filesystem::path &path) {
    return path.native().size() < sizeof(sockaddr_un::sun_path);
}

}  // namespace

struct ControlChannel::State {
    State(asio::io_context &io, std::filesystem::path path, EndSessions end_sessions, Logger log)
        : acceptor(io), path(std::move(path)), end_sessions(std::move(end_sessions)), log(std::move(log)) {}

    stream_protocol::acceptor acceptor;
    std::filesystem::path path;
    EndSessions end_sessions;
    ListSessions list_sessions;
    Logger log;
    bool bound = false;  // the socket file is ours to remove
    std::set<stream_protocol::socket *> connections;  // open ones, for Close
};

namespace {

using State = ControlChannel::State;

// The answer to one line, after acting on it.
std::string Answer(State &st, std::string_view line) {
    if (line == "sessions" && st.list_sessions) {
        std::string answer;
        for (const std::string &session : st.list_sessions())
            answer += session + "\n";
        return answer + "ok\n";
    }
    if (!line.starts_with(kEndSessions)) {
        st.log("control: unknown command \"" + LogText(line) + "\"");
        return "error unknown command\n";
    }
    std::string_view name = line.substr(kEndSessions.size());
    if (!IsValidScreenName(name)) {
        st.log("control: end-sessions for \"" + LogText(name) + "\", not a screen name");
        return "error not a screen name\n";
    }
    st.log("control: end-sessions " + LogText(name));
    st.end_sessions(name);
    return "ok\n";
}

awaitable<void> Serve(std::shared_ptr<State> st, stream_protocol::socket socket) {
    st->connections.insert(&socket);
    struct Unlist {
        State &st;
        stream_protocol::socket *socket;
        ~Unlist() { st.connections.erase(socket); }
    } unlist{*st, &socket};

    asio::steady_timer deadline(socket.get_executor(), kSilence);
    std::string line;
    auto read = co_await (asio::async_read_until(socket, asio::dynamic_buffer(line, kLineMax + 1), '\n', kAsTuple) ||
                          deadline.async_wait(kAsTuple));
    if (read.index() == 1) {
        st->log("control: no command within 2 s; connection ended");
        co_return;
    }
    auto [ec, length] = std::get<0>(read);
    if (ec == asio::error::not_found) {
        st->log("control: a line longer than " + std::to_string(kLineMax) + " bytes; connection ended");
        co_return;
    }
    if (ec)
        co_return;  // gone before a whole line, or closed by Close
    std::string answer = Answer(*st, std::string_view(line).substr(0, length - 1));
    co_await (asio::async_write(socket, asio::buffer(answer), kAsTuple) || deadline.async_wait(kAsTuple));
}

awaitable<void> Accept(std::shared_ptr<State> st) {
    // The handler borrows `st`, which this frame holds while the loop runs. A
    // capture by value in a temporary handed into the co_await is what GCC 12
    // may destroy twice, dropping the state's last reference under its owner.
    auto take = [&st](stream_protocol::socket socket) {
        if (st->connections.size() >= kMaxConnections) {
            st->log("control: too many connections; one refused");
            return;  // closed as `socket` goes
        }
        Spawn(st->acceptor.get_executor(), Serve(st, std::move(socket)), st->log, "control: a connection");
    };
    co_await AcceptLoop(st->acceptor, take);
}

}  // namespace

ControlChannel::ControlChannel(asio::io_context &io, const std::filesystem::path &data_dir, EndSessions end_sessions,
                               Logger log)
    : state_(std::make_shared<State>(io, data_dir / kFileName, std::move(end_sessions), std::move(log))) {
    State &st = *state_;
    const std::string where = st.path.string();
    if (!FitsSocketAddress(st.path))
        throw std::runtime_error("cannot make the control socket " + where + ": the path is longer than " +
                                 std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes");
    std::error_code fec;
    if (std::filesystem::symlink_status(st.path, fec).type() == std::filesystem::file_type::socket)
        std::filesystem::remove(st.path, fec);

    // Connecting takes write permission on the file; nobody can connect before
    // listen, so the mode is right before anybody can try.
    auto owner_only = [&st, &fec]() -> boost::system::error_code {
        st.bound = true;
        std::filesystem::permissions(st.path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::replace, fec);
        return fec ? boost::system::error_code(fec.value(), boost::system::system_category())
                   : boost::system::error_code();
    };
    const stream_protocol::endpoint endpoint(where);
    if (boost::system::error_code ec = OpenListener(st.acceptor, endpoint, owner_only)) {
        Close();
        if (st.bound)
            std::filesystem::remove(st.path, fec);
        throw ListenFailure("control commands", where, ec);
    }
    Spawn(io, Accept(state_), state_->log, "control: the control channel");
}

ControlChannel::~ControlChannel() {
    Close();
    if (state_->bound) {
        std::error_code ignored;
        std::filesystem::remove(state_->path, ignored);
    }
}

void ControlChannel::OnSessions(ListSessions list) {
    state_->list_sessions = std::move(list);
}

void ControlChannel::Close() {
    State &st = *state_;
    boost::system::error_code ignored;
    st.acceptor.close(ignored);
    for (stream_protocol::socket *socket : st.connections)
        socket->close(ignored);
}

// A line with no answer of its own: the service confirms it with "ok" alone.
bool TellService(const std::filesystem::path &data_dir, std::string_view line) {
    return AskService(data_dir, line).has_value();
}

std::optional<std::vector<std::string>> AskService(const std::filesystem::path &data_dir, std::string_view line) {
    const std::filesystem::path path = data_dir / ControlChannel::kFileName;
    std::error_code fec;
    if (std::filesystem::symlink_status(path, fec).type() != std::filesystem::file_type::socket ||
        !FitsSocketAddress(path))
        return std::nullopt;

    // A service with a great many sessions answers at length; this bounds a
    // runaway one.
    constexpr std::size_t kAnswerMax = 64 * 1024 * 1024;
    asio::io_context io;
    stream_protocol::socket socket(io);
    bool connected = false, complete = false;
    boost::system::error_code connect_error;
    std::string answer;
    const std::string request = std::string(line) + "\n";
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
            auto [cec] = co_await socket.async_connect(stream_protocol::endpoint(path.string()), kAsTuple);
            if (cec) {
                connect_error = cec;
                co_return;
            }
            connected = true;
            auto [wec, written] = co_await asio::async_write(socket, asio::buffer(request), kAsTuple);
            if (wec)
                co_return;
            // No session's line is "ok": a screen name has three characters or more.
            std::array<char, 4096> chunk;
            for (;;) {
                auto [rec, length] = co_await socket.async_read_some(asio::buffer(chunk), kAsTuple);
                answer.append(chunk.data(), length);
                if (answer == "ok\n" || answer.ends_with("\nok\n")) {
                    complete = true;
                    co_return;
                }
                if (rec || answer.size() > kAnswerMax)
                    co_return;
            }
        },
        LogEscaped([](std::string_view line) { std::cerr << "bwl-service: " << line << "\n"; },
                   "asking the service \"" + LogText(line) + "\""));
    io.run_for(2s);
    // Refused: a socket left by a service that is gone. Anything else (a
    // full backlog, no answer to the connect) is a service that is there.
    if (!connected && (connect_error == asio::error::connection_refused ||
                       connect_error == boost::system::errc::no_such_file_or_directory))
        return std::nullopt;
    if (!connected)
        throw ServiceUnreachable("the service serving " + data_dir.string() + " did not take \"" + LogText(line) +
                                 "\"" + (connect_error ? ": " + connect_error.message() : std::string(" in time")));
    if (!complete)
        throw ServiceUnreachable("the service serving " + data_dir.string() + " did not answer \"" + LogText(line) +
                                 "\" in time");
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = answer.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(answer.substr(start, end - start));
    lines.pop_back();  // "ok"
    return lines;
}

}  // namespace bwl
