// The service's web site, served by bwl-service itself over HTTP and HTTPS on
// the network thread.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "build_settings.h"
#include "core/services.h"

namespace bwl::web {

struct WebOptions {
    boost::asio::ip::address listen = boost::asio::ip::address_v4::loopback();
    // The service's public name: the pages' links, the mail domain and the
    // self-signed certificate's name.
    std::string host = settings::service_host;
    std::uint16_t http_port = 80;
    std::uint16_t https_port = 443;
    // A port left at its default is skipped with a warning when it may not be
    // bound (no privilege); a port given on the command line must bind.
    bool http_port_given = false;
    bool https_port_given = false;
    std::optional<std::filesystem::path> tls_cert;  // PEM; with tls_key
    std::optional<std::filesystem::path> tls_key;
    // Whether visitors may make accounts on the site.
    bool signups_open = true;
};

class WebSite {
public:
    // Binds the listeners and starts serving. Throws std::runtime_error with a
    // message for the user when a port that must bind cannot, or the TLS
    // files cannot be read or made.
    WebSite(Services &services, const WebOptions &options);
    ~WebSite();
    WebSite(const WebSite &) = delete;
    WebSite &operator=(const WebSite &) = delete;

    // Reads the HTTPS certificate and key again (SIGHUP): new connections get
    // the new pair, those under way keep theirs. When the new files cannot be
    // used, logs why and keeps the previous pair.
    void ReloadTls();

    // Stops accepting; connections under way end with the io_context.
    void Close();
    // Signs a member out of the site in every browser (the account was
    // removed or its password changed). On the network thread.
    void EndMember(std::string_view name);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace bwl::web
