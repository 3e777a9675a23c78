/*
 * Builds, for one test, a throwaway certificate authority and a server certificate of the kind the
 * Show value picks. It writes the authority's certificate as PEM into a temporary directory and
 * serves TLS on a free loopback port from a background thread. The constructor sets things up in
 * this order: keys and certificates, the PEM file, the SSL_CTX, the listening socket, and last the
 * thread, so State is complete before Serve reads it. The destructor sets the stopping flag, which
 * Serve sees within one 50 ms poll, and joins the thread before it closes the listener and frees
 * the context the thread uses.
 */
#include "support/TlsServer.h"

#include "support/TempDir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace flvgrab::test {

namespace {

// Seconds in one day; validity windows below are offsets in seconds from now, so -kDay means
// yesterday.
constexpr long kDay = 24 * 60 * 60;

// Deleters let unique_ptr release OpenSSL keys and certificates on every path, including when a
// later step throws.
struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

// A fresh P-256 key for each certificate; it throws rather than returning an empty key.
Key NewKey() {
    Key key(EVP_EC_gen("P-256"));
    if (!key) throw std::runtime_error("cannot make a key");
    return key;
}

// Builds one X.509 v3 extension from its text form and appends it; the context names the issuer
// for extensions that refer to it.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension) throw std::runtime_error("cannot make a certificate extension");
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// A certificate for `key`, valid from `from` to `to` seconds from now, signed by `signer` (its
// own key when `issuer` is null).
Cert MakeCertificate(const char* commonName, const char* altNames, EVP_PKEY* key, long from,
                     long to, X509* issuer, EVP_PKEY* signer, bool authority, long serial) {
    Cert cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Each bound is now plus the offset in seconds; for example, from = -86400 and to = 2592000
    // give a window from yesterday to 30 days ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), from);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), to);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // With no issuer, the certificate names itself as issuer; the CN was just added to its subject
    // name, so it is self-issued.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509* issuing = issuer ? issuer : cert.get();
    // Authority certificates get CA:TRUE and may sign certificates; leaf certificates get CA:FALSE
    // and carry the names that clients check the host against.
    if (authority) {
        AddExtension(cert.get(), issuing, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(cert.get(), issuing, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExtension(cert.get(), issuing, NID_basic_constraints, "CA:FALSE");
        AddExtension(cert.get(), issuing, NID_subject_alt_name, altNames);
    }
    if (X509_sign(cert.get(), signer, EVP_sha256()) == 0)
        throw std::runtime_error("cannot sign a certificate");
    return cert;
}

}  // namespace

// Shared by the owner and the serving thread, which holds only a raw pointer, so the destructor
// must join the thread before State is destroyed.
struct TlsServer::State {
    SSL_CTX* context = nullptr;
    int listener = -1;
    std::atomic<bool> stopping{false};
    std::thread thread;
    bool answer = true;

    void Serve() {
        std::vector<int> held;  // connections that get no answer stay open until the end
        while (!stopping) {
            pollfd wait{listener, POLLIN, 0};
            // A short poll instead of a blocking accept lets the loop recheck stopping; a time-out
            // or an error just loops again.
            if (poll(&wait, 1, 50) <= 0) continue;
            const int connection = accept(listener, nullptr, nullptr);
            if (connection < 0) continue;
            // For Show::Nothing the socket stays open and is never read, so the client's handshake
            // never completes.
            if (!answer) {
                held.push_back(connection);
                continue;
            }
            SSL* ssl = SSL_new(context);
            SSL_set_fd(ssl, connection);
            // A failed handshake, as when a client refuses the certificate, skips the reply and
            // only frees the connection.
            if (SSL_accept(ssl) == 1) {
                std::string request;
                char buffer[4096];
                // Reads until the blank line that ends the headers, or until the peer closes or
                // fails; the request itself is never checked.
                while (request.find("\r\n\r\n") == std::string::npos) {
                    const int n = SSL_read(ssl, buffer, sizeof buffer);
                    if (n <= 0) break;
                    request.append(buffer, static_cast<std::size_t>(n));
                }
                const std::string reply =
                    "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
                SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            close(connection);
        }
        for (int fd : held) close(fd);
    }
};

TlsServer::TlsServer(Show show) : dir_(std::make_unique<TempDir>()), state_(new State) {
    // A client that rejects the certificate hangs up before the reply is written; the write
    // must fail, not kill the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    // The authority is self-signed with serial 1 and is valid from a day ago to 30 days ahead.
    Key authorityKey = NewKey();
    Cert authority = MakeCertificate("FlvGrab test authority", nullptr, authorityKey.get(), -kDay,
                                     30 * kDay, nullptr, authorityKey.get(), true, 1);
    Key key = NewKey();
    // Leaf names cover both localhost and the IP literal that Address uses.
    const char* here = "DNS:localhost,IP:127.0.0.1";
    Cert cert;
    switch (show) {
        case Show::Trusted:
        case Show::Nothing:
            cert = MakeCertificate("127.0.0.1", here, key.get(), -kDay, 30 * kDay, authority.get(),
                                   authorityKey.get(), false, 2);
            break;
        case Show::OtherName:
            cert = MakeCertificate("other.example", "DNS:other.example", key.get(), -kDay,
                                   30 * kDay, authority.get(), authorityKey.get(), false, 3);
            break;
        case Show::Expired:
            cert = MakeCertificate("127.0.0.1", here, key.get(), -30 * kDay, -kDay, authority.get(),
                                   authorityKey.get(), false, 4);
            break;
        // With no issuer, the authority written to the PEM file does not vouch for this
        // certificate.
        case Show::SelfSigned:
            cert = MakeCertificate("127.0.0.1", here, key.get(), -kDay, 30 * kDay, nullptr,
                                   key.get(), false, 5);
            break;
    }
    // Only the authority is written; a client that trusts just this file accepts a server
    // certificate only if the authority signed it.
    FILE* pem = std::fopen(AuthorityFile().c_str(), "w");
    if (!pem) throw std::runtime_error("cannot write the authority's certificate");
    PEM_write_X509(pem, authority.get());
    std::fclose(pem);

    // Set before the thread starts, so Serve reads it without a lock.
    state_->answer = show != Show::Nothing;
    state_->context = SSL_CTX_new(TLS_server_method());
    if (!state_->context || SSL_CTX_use_certificate(state_->context, cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(state_->context, key.get()) != 1)
        throw std::runtime_error("cannot set up the TLS server");

    // Binding port 0 on loopback lets the system pick a free port; getsockname then reads which
    // one.
    state_->listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(state_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(state_->listener, 16) != 0 ||
        getsockname(state_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(address.sin_port);
    state_->thread = std::thread([state = state_.get()] { state->Serve(); });
}

// Order matters: stop and join the loop before closing the listener and freeing the context it
// uses.
TlsServer::~TlsServer() {
    state_->stopping = true;
    if (state_->thread.joinable()) state_->thread.join();
    close(state_->listener);
    SSL_CTX_free(state_->context);
}

std::string TlsServer::Address(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::filesystem::path TlsServer::AuthorityFile() const {
    return *dir_ / "authority.pem";
}

}  // namespace flvgrab::test
