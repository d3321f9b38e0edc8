/*
 * Makes a P-256 key and a certificate signed with that same key, and stores both as PEM files. The
 * certificate is filled in step by step in memory and signed at the end, and only then are the
 * files written. Each OpenSSL object sits in a unique_ptr with its own free function, so Fail can
 * throw at any step without leaking. A failed step ends in a std::runtime_error.
 */
#include "web/web_tls.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace bwl::web {
namespace {

template <typename T, void (*F)(T *)>
struct Deleter {
    void operator()(T *p) const { F(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Ext = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using Name = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;

[[noreturn]] void Fail(const std::string &what) {
    throw std::runtime_error("cannot make the web site's certificate: " + what);
}

void AddExtension(X509 *cert, int nid, const std::string &value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is given as both issuer and subject, because it signs itself.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    if (!ext || !X509_add_ext(cert, ext.get(), -1))
        Fail("extension " + value);
}

// Writes PEM through a descriptor opened with `mode`, so that the key is
// never readable by others, not even for a moment.
void WritePem(const std::filesystem::path &file, mode_t mode, const std::function<int(BIO *)> &write) {
    std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1)
        Fail("PEM encoding");
    char *data = nullptr;
    // The data still belongs to the BIO, which therefore has to live until the write below is
    // done.
    long size = BIO_get_mem_data(bio.get(), &data);
    std::string tmp = file.string() + ".new";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        Fail("cannot write " + tmp);
    // open applies the mode only to a file it creates, and less the umask. fchmod sets it exactly,
    // also on a ".new" file left from before, and does so before any key bytes are written.
    bool ok = ::fchmod(fd, mode) == 0 && ::write(fd, data, static_cast<std::size_t>(size)) == size && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    // The rename replaces the file in one step, so a reader finds the old contents or the complete
    // new ones.
    if (!ok || std::rename(tmp.c_str(), file.c_str()) != 0) {
        std::remove(tmp.c_str());
        Fail("cannot write " + file.string());
    }
}

}  // namespace

void MakeSelfSignedCertificate(const std::filesystem::path &cert_file, const std::filesystem::path &key_file,
                               std::string_view host) {
    Key key(EVP_EC_gen("P-256"));
    if (!key)
        Fail("key generation");
    Cert cert(X509_new());
    // Versions count from zero: 2 means X.509 v3, which the extensions below require.
    if (!cert || !X509_set_version(cert.get(), 2))
        Fail("certificate");
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1)
        Fail("random serial");
    serial[0] &= 0x7f;  // a positive number
    std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> bn(BN_bin2bn(serial, sizeof serial, nullptr));
    if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())))
        Fail("serial");
    // Valid from a day ago, so a client whose clock runs somewhat behind still accepts it.
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600))
        Fail("validity");
    if (!X509_set_pubkey(cert.get(), key.get()))
        Fail("public key");

    std::string cn(host.empty() ? std::string_view("localhost") : host);
    Name name(X509_NAME_new());
    if (!name ||
        !X509_NAME_add_entry_by_txt(name.get(), "O", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char *>("Brightwaveline"), -1, -1, 0) ||
        !X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0) ||
        !X509_set_subject_name(cert.get(), name.get()) || !X509_set_issuer_name(cert.get(), name.get()))
        Fail("name");

    std::string san = "DNS:localhost,IP:127.0.0.1";
    bool host_is_ip = cn.find_first_not_of("0123456789.") == std::string::npos;
    if (cn != "localhost" && cn != "127.0.0.1")
        san = (host_is_ip ? "IP:" : "DNS:") + cn + "," + san;
    AddExtension(cert.get(), NID_subject_alt_name, san);
    AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature");
    AddExtension(cert.get(), NID_ext_key_usage, "serverAuth");
    // The signature covers all the fields set above, so a change after this line would make it
    // invalid.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
        Fail("signature");

    // The key goes first. If writing stops between the two on a first run, the certificate is
    // missing and LoadTls makes both again.
    WritePem(key_file, 0600, [&](BIO *bio) {
        return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    WritePem(cert_file, 0644, [&](BIO *bio) { return PEM_write_bio_X509(bio, cert.get()); });
}

}  // namespace bwl::web
