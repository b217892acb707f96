#pragma once

#include <QByteArray>
#include <QElapsedTimer>

#include <curl/curl.h>

struct x509_store_st;
struct x509_store_ctx_st;

namespace quorvel {

// The certificate authorities a server is checked against: the system's (libcurl's built-in
// bundle), plus SSL_CERT_FILE (a PEM file) and SSL_CERT_DIR (folders of hashed certificates,
// colon-separated) when set. Read once into one store that the transport's connections share,
// since each has a TLS context of its own: reading Debian's bundle takes about 28 ms of
// processor time, far more than the rest of a request, and libcurl keeps a store of its own
// only when it comes from one file alone (Debian's libcurl also names the system's folder).
// Read again when the variables change, and daily.
// Event-loop thread only.
class TlsAuthorities {
public:
    TlsAuthorities() = default;
    ~TlsAuthorities();
    TlsAuthorities(const TlsAuthorities&) = delete;
    TlsAuthorities& operator=(const TlsAuthorities&) = delete;

    // Sets up `easy` to use the shared store for its server and to read nothing itself.
    void use(CURL* easy);

    // Where libcurl itself would look for a proxy's authorities: the system's bundle, plus
    // the variables' file and folders. An HTTPS proxy's context does not take the store.
    struct Files {
        QByteArray file;
        QByteArray folders;
    };
    static Files files();

private:
    static CURLcode _install(CURL* easy, void* sslContext, void* self);
    static int _verify(x509_store_ctx_st* handshake, void* self);
    x509_store_st* _current();

    x509_store_st* _store = nullptr;
    QByteArray _readFor; // the variables it was read for
    QElapsedTimer _age;
};

} // namespace quorvel
