// The web site's certificate when the administrator gives none: a
// self-signed one, made once and kept in the data directory.
#pragma once

#include <filesystem>
#include <string_view>

namespace bwl::web {

// Writes a new P-256 key (readable by the owner only) and a self-signed
// certificate for `host`, localhost and 127.0.0.1, valid for ten years, both
// PEM. Throws std::runtime_error with a message for the user.
void MakeSelfSignedCertificate(const std::filesystem::path &cert_file, const std::filesystem::path &key_file,
                               std::string_view host);

}  // namespace bwl::web
