// A TLS server on loopback for tests of secure connections. At start it makes, with OpenSSL, an
// authority of its own and the certificate it shows; it answers every request with a short 200
// ("hello") and closes the connection.
//
//   TlsServer server(TlsServer::Show::OtherName);
//   SetTrustedCertificates(server.AuthorityFile().string());  // trust its authority only
//   ... server.Address("/a.flv") ...
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace flvgrab::test {

class TempDir;

class TlsServer {
  public:
    enum class Show {
        Trusted,     // signed by the authority, for 127.0.0.1 and localhost, valid now
        OtherName,   // signed by the authority, for another host name only
        Expired,     // signed by the authority, for 127.0.0.1, expired yesterday
        SelfSigned,  // for 127.0.0.1, signed by its own key: no authority vouches for it
        Nothing,     // takes the connection and never answers, not even the handshake
    };

    explicit TlsServer(Show show);
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    int Port() const { return port_; }
    std::string Address(const std::string& path) const;  // "https://127.0.0.1:PORT" + path
    // The authority's certificate (PEM).
    std::filesystem::path AuthorityFile() const;

    struct State;

  private:
    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<State> state_;
    int port_ = 0;
};

}  // namespace flvgrab::test
