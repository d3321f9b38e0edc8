// The web site's listeners: HTTP and HTTPS with Boost.Beast on the network
// thread's io_context, one coroutine per connection. What a request means is
// WebApp's business; here are the sockets, TLS, limits and timeouts.
#include "web/web_site.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>
#include <list>
#include <stdexcept>
#include <string>

#include "build_settings.h"
#include "web/web_app.h"
#include "web/web_text.h"
#include "base/as_tuple.h"
#include "net/accept_loop.h"
#include "net/listener.h"
#include "base/log_text.h"
#include "base/spawn.h"
#include "web/web_tls.h"

namespace bwl::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::awaitable;
using asio::ip::tcp;
using namespace std::chrono_literals;


// A request, headers and body, must arrive within this time (and so must the
// next one on a kept-alive connection); a slow client is cut off.
constexpr auto kRequestTimeout = 20s;
constexpr auto kHandshakeTimeout = 10s;
constexpr auto kWriteTimeout = 20s;
constexpr std::uint32_t kHeaderLimit = 8 * 1024;
// Percent-encoding makes a byte at most three, so 8000 bytes of text come to at most 24000, which
// leaves room under 32768 for the other fields.
constexpr std::uint64_t kBodyLimit = 32 * 1024;  // the largest form (a mail) is 8000 bytes of text, encoded
constexpr int kRequestsPerConnection = 100;

// Scripts, fonts, frames and outside images fall under default-src 'none'. A page that needs one
// of them, or a separate style sheet, will not work until its source is allowed here.
const char *const kSecurityPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; img-src 'self'; form-action 'self'; "
    "frame-ancestors 'none'; base-uri 'none'";

struct State {
    Services &services;
    WebOptions options;
    WebApp app;
    // Replaced whole on a reload: each connection holds the context it was
    // accepted with, so one under way keeps its certificate.
    std::shared_ptr<ssl::context> tls;
    // A list keeps its elements in place while others are added. An accept loop holds a reference
    // to its acceptor, which a growing vector could move away.
    std::list<tcp::acceptor> acceptors;
    // Set by Close. Exchange looks at it between requests, so a connection finishes the answer it
    // is working on and then ends.
    bool closed = false;

    State(Services &s, const WebOptions &o)
        : services(s), options(o),
          app(s.store, s.hub, s.gate, s.others.web_sessions, s.others.online, s.log, o.host, s.hub.MailboxMax()) {
        app.SetSignupsOpen(o.signups_open);
    }
};


// Turns the app's Response into a Beast message with the security headers on it, error pages
// included. A response with a location gets a small link page as its body, and r.body is then
// ignored.
http::response<http::string_body> ToHttp(const Response &r, unsigned version, bool keep_alive, bool head) {
    http::response<http::string_body> res{static_cast<http::status>(r.status), version};
    res.set(http::field::server, "Brightwaveline");
    res.set(http::field::content_type, r.content_type);
    res.set(http::field::cache_control, r.cacheable ? "max-age=86400" : "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("X-Frame-Options", "DENY");
    res.set("Referrer-Policy", "same-origin");
    res.set("Content-Security-Policy", kSecurityPolicy);
    // insert adds one Set-Cookie field per cookie, where set would replace the one before.
    for (const std::string &cookie : r.cookies)
        res.insert(http::field::set_cookie, cookie);
    if (!r.allow.empty())
        res.set(http::field::allow, r.allow);
    if (!r.location.empty()) {
        res.set(http::field::location, r.location);
        res.body() = "<html><body><a href=\"" + HtmlEscape(r.location) + "\">Go on</a></body></html>\n";
    } else {
        res.body() = r.body;
    }
    res.keep_alive(keep_alive);
    // Computes Content-Length from the body as it stands, so this comes after the body is filled
    // in and before a HEAD request empties it.
    res.prepare_payload();
    if (head)
        res.body().clear();  // Content-Length still tells the size of the page
    return res;
}

// The text goes into the page unescaped; the callers here pass fixed strings, not anything from
// the request.
Response Plain(int status, std::string_view text) {
    Response r;
    r.status = status;
    r.body = "<html><head><title>" + std::string(text) + "</title></head><body><h1>" + std::string(text) +
             "</h1></body></html>\n";
    return r;
}

template <typename Stream>
awaitable<void> Exchange(std::shared_ptr<State> st, Stream &stream, std::string address, bool secure) {
    beast::flat_buffer buffer;
    for (int n = 0; n < kRequestsPerConnection && !st->closed; ++n) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(kBodyLimit);
        beast::get_lowest_layer(stream).expires_after(kRequestTimeout);
        auto [ec, bytes] = co_await http::async_read(stream, buffer, parser, kAsTuple);
        (void)bytes;
        if (ec) {
            // Answer what can be answered; anything else (a closed or silent
            // connection) just ends.
            int status = 0;
            if (ec == http::error::body_limit)
                status = 413;
            else if (ec == http::error::header_limit)
                status = 431;
            else if (ec.category() == make_error_code(http::error::bad_target).category() &&
                     ec != http::error::end_of_stream && ec != http::error::partial_message)
                status = 400;
            if (status) {
                auto res = ToHttp(Plain(status, status == 413 ? "Request Too Large" : status == 431 ? "Headers Too Large" : "Bad Request"),
                                  11, false, false);
                beast::get_lowest_layer(stream).expires_after(kWriteTimeout);
                co_await http::async_write(stream, res, kAsTuple);
            }
            co_return;
        }
        http::request<http::string_body> &req = parser.get();
        const auto started = std::chrono::steady_clock::now();  // for the metrics

        Request request;
        request.method = std::string(req.method_string());
        request.target = std::string(req.target());
        for (const auto &field : req) {
            if (field.name() == http::field::cookie) {
                if (!request.cookie.empty())
                    request.cookie += "; ";
                request.cookie += std::string(field.value());
            }
        }
        request.body = std::move(req.body());
        request.address = address;
        request.secure = secure;

        Response response;
        try {
            // The store's part runs on its threads meanwhile; other
            // connections go on.
            auto handling = st->app.Handle(request);
            Outcome outcome = co_await std::move(handling);
            if (auto *job = std::get_if<PasswordJob>(&outcome)) {
                // In turn with every other password check of the service. A
                // named local, not a temporary inside the co_await (GCC 12
                // destroys such temporaries' captures wrongly).
                auto check = st->app.Check(st->services.checks, std::move(*job));
                response = co_await std::move(check);
            } else {
                response = std::move(std::get<Response>(outcome));
            }
        } catch (const std::exception &e) {
            st->services.log("web: request failed: " + LogText(e.what()));
            response = Plain(500, "Internal Server Error");
        }
        if (!request.body.empty())
            std::fill(request.body.begin(), request.body.end(), '\0');  // it may have held a password

        st->services.metrics.WebRequest(
            response.status, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        bool keep = req.keep_alive() && !st->closed && n + 1 < kRequestsPerConnection;
        auto res = ToHttp(response, req.version(), keep, req.method() == http::verb::head);
        beast::get_lowest_layer(stream).expires_after(kWriteTimeout);
        auto [wec, written] = co_await http::async_write(stream, res, kAsTuple);
        (void)written;
        if (wec || !keep)
            co_return;
    }
}

awaitable<void> Serve(std::shared_ptr<State> st, tcp::socket socket, bool secure, Admission::Ticket ticket) {
    (void)ticket;  // holds this connection's place until it ends
    boost::system::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    if (ec)
        co_return;
    std::string address = remote.address().to_string();
    beast::tcp_stream stream(std::move(socket));
    if (!secure) {
        co_await Exchange(st, stream, address, false);
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        co_return;
    }
    std::shared_ptr<ssl::context> context = st->tls;  // this connection's, whatever a reload does
    beast::ssl_stream<beast::tcp_stream> tls(std::move(stream), *context);
    beast::get_lowest_layer(tls).expires_after(kHandshakeTimeout);
    auto [hec] = co_await tls.async_handshake(ssl::stream_base::server, kAsTuple);
    if (hec)
        co_return;
    co_await Exchange(st, tls, address, true);
    beast::get_lowest_layer(tls).expires_after(2s);
    auto [sec] = co_await tls.async_shutdown(kAsTuple);
    (void)sec;
}

// Binds one listener. False when a default port may not be bound (skipped);
// throws when a port that must bind cannot.
bool Bind(tcp::acceptor &acceptor, const tcp::endpoint &endpoint, bool given, const char *what, Services &services) {
    boost::system::error_code ec = OpenListener(acceptor, endpoint);
    if (!ec)
        return true;
    std::string where = ListenerPlace(endpoint);
    if (!given && ec == asio::error::access_denied) {
        services.log(std::string("web: warning: may not bind ") + what + " port " + where + " (" + ec.message() +
                     "); the site is not served over " + what + ". Give --" +
                     (std::string(what) == "HTTP" ? "http" : "https") + "-port with a port above 1023.");
        acceptor.close(ec);
        return false;
    }
    throw ListenFailure(what, where, ec);
}

// A context with the certificate and key of `options` (or of the data
// directory, made there the first time). Throws std::runtime_error naming the
// file that could not be read.
std::shared_ptr<ssl::context> LoadTls(const WebOptions &options, const Services &services) {
    // Everything is loaded into a new context, and an error throws before it is returned.
    // ReloadTls relies on this to leave the context in use untouched.
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    ssl::context &tls = *context;
    std::filesystem::path cert, key;
    if (options.tls_cert || options.tls_key) {
        if (!options.tls_cert || !options.tls_key)
            throw std::runtime_error("--tls-cert and --tls-key go together");
        cert = *options.tls_cert;
        key = *options.tls_key;
    } else {
        cert = services.data_dir / "web-tls-cert.pem";
        key = services.data_dir / "web-tls-key.pem";
        std::error_code fec;
        // When either file is missing both are made again, since a new key does not fit an old
        // certificate. An error while looking counts as missing.
        if (!std::filesystem::exists(cert, fec) || !std::filesystem::exists(key, fec)) {
            MakeSelfSignedCertificate(cert, key, options.host);
            services.log("web: made a self-signed certificate in " + cert.string());
        }
    }
    // With these versions turned off, TLS 1.2 is the lowest a client can use.
    tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                    ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    boost::system::error_code ec;
    // The file may hold intermediate certificates after the site's own, and they are sent along in
    // the handshake.
    tls.use_certificate_chain_file(cert.string(), ec);
    if (ec)
        throw std::runtime_error("cannot read the certificate " + cert.string() + ": " + ec.message());
    tls.use_private_key_file(key.string(), ssl::context::pem, ec);
    if (ec)
        throw std::runtime_error("cannot read the private key " + key.string() + ": " + ec.message());
    // A key that is not the certificate's would fail every handshake.
    if (SSL_CTX_check_private_key(tls.native_handle()) != 1)
        throw std::runtime_error("the private key " + key.string() + " is not the key of the certificate " +
                                 cert.string());
    return context;
}

}  // namespace

struct WebSite::Impl {
    // Shared with every coroutine, so that none outlives what it uses.
    std::shared_ptr<State> state;
};

WebSite::WebSite(Services &services, const WebOptions &options) : impl_(std::make_unique<Impl>()) {
    auto st = std::make_shared<State>(services, options);
    impl_->state = st;
    asio::ip::address address = options.listen;

    struct Listener {
        std::uint16_t port;
        bool given;
        bool secure;
    };
    for (Listener l : {Listener{options.http_port, options.http_port_given, false},
                       Listener{options.https_port, options.https_port_given, true}}) {
        if (l.port == 0)
            continue;
        tcp::acceptor &acceptor = st->acceptors.emplace_back(services.io);
        if (!Bind(acceptor, tcp::endpoint(address, l.port), l.given, l.secure ? "HTTPS" : "HTTP", services)) {
            st->acceptors.pop_back();
            continue;
        }
        if (l.secure)
            st->tls = LoadTls(options, services);
        services.log(std::string("web: serving ") + (l.secure ? "https://" : "http://") + address.to_string() + ":" +
                     std::to_string(acceptor.local_endpoint().port()) + "/");
        bool secure = l.secure;
        Spawn(services.io,
              AcceptLoop(acceptor, services.admission, Admission::Kind::web,
                         [st, secure](tcp::socket socket, Admission::Ticket ticket) {
                             Spawn(st->services.io, Serve(st, std::move(socket), secure, std::move(ticket)),
                                   st->services.log, "a web connection");
                         }),
              services.log, secure ? "the HTTPS listener" : "the HTTP listener");
    }
}

// Only stops the listeners and lets go of the state. Coroutines that still hold the state keep it
// alive until they end.
WebSite::~WebSite() {
    Close();
}

void WebSite::EndMember(std::string_view name) {
    if (impl_ && impl_->state)
        impl_->state->app.EndMember(name);
}

void WebSite::ReloadTls() {
    State &st = *impl_->state;
    if (!st.tls)
        return;  // no HTTPS
    try {
        // Reads the same paths as at startup, so a renewed certificate has to replace the old
        // files in place. If LoadTls throws, the assignment does not happen.
        st.tls = LoadTls(st.options, st.services);
        st.services.log("web: reloaded the HTTPS certificate and key for new connections");
    } catch (const std::exception &e) {
        st.services.log(std::string("web: reload: ") + e.what() + "; new connections keep the previous certificate");
    }
}

// May be called more than once, and the destructor calls it again. Closing an acceptor cancels its
// pending accept, while open connections see the flag after their current request.
void WebSite::Close() {
    if (!impl_ || !impl_->state)
        return;
    State &st = *impl_->state;
    st.closed = true;
    boost::system::error_code ec;
    for (tcp::acceptor &a : st.acceptors)
        a.close(ec);
}

}  // namespace bwl::web
