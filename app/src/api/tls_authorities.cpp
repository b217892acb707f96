#include "api/tls_authorities.h"

#include <QByteArrayList>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace quorvel {

namespace {

struct System {
    QByteArray file;
    QByteArray folder;
};

// libcurl's built-in places: Debian's bundle and the folder holding the same authorities.
const System& system() {
    static const System places = [] {
        System out;
        if (CURL* probe = curl_easy_init()) {
            char* file = nullptr;
            char* folder = nullptr;
            curl_easy_getinfo(probe, CURLINFO_CAINFO, &file);
            curl_easy_getinfo(probe, CURLINFO_CAPATH, &folder);
            out = {file, folder};
            curl_easy_cleanup(probe);
        }
        return out;
    }();
    return places;
}

constexpr qint64 kReadAgainAfterMs = 24 * 3600 * 1000;

} // namespace

TlsAuthorities::~TlsAuthorities() {
    if (_store) X509_STORE_free(_store);
}

TlsAuthorities::Files TlsAuthorities::files() {
    const QByteArray file = qgetenv("SSL_CERT_FILE");
    const QByteArray folder = qgetenv("SSL_CERT_DIR");
    Files out{file, folder};
    if (system().folder.isEmpty()) {
        if (out.file.isEmpty()) out.file = system().file;
    } else {
        // The system's folder holds what its bundle holds, and is read only as needed.
        out.folders = folder.isEmpty() ? system().folder : folder + ':' + system().folder;
    }
    return out;
}

void TlsAuthorities::use(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &TlsAuthorities::_install);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
    const Files proxy = files();
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO,
                     proxy.file.isEmpty() ? nullptr : proxy.file.constData());
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH,
                     proxy.folders.isEmpty() ? nullptr : proxy.folders.constData());
}

// libcurl 7.88 sets up the context's own store only after this callback, so the store cannot
// simply be swapped in: the chain is checked against it by a verification of our own, whose
// outcome and chain the TLS handshake then takes as its own.
CURLcode TlsAuthorities::_install(CURL*, void* sslContext, void* self) {
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(sslContext), &TlsAuthorities::_verify,
                                     self);
    return CURLE_OK;
}

int TlsAuthorities::_verify(X509_STORE_CTX* handshake, void* self) {
    X509_STORE* store = static_cast<TlsAuthorities*>(self)->_current();
    X509_STORE_CTX* check = store ? X509_STORE_CTX_new() : nullptr;
    if (!check || !X509_STORE_CTX_init(check, store, X509_STORE_CTX_get0_cert(handshake),
                                       X509_STORE_CTX_get0_untrusted(handshake))) {
        X509_STORE_CTX_free(check);
        X509_STORE_CTX_set_error(handshake, X509_V_ERR_OUT_OF_MEM);
        return 0;
    }
    // The handshake's purpose, depth and flags, and its connection for whoever asks.
    X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(check), X509_STORE_CTX_get0_param(handshake));
    const int connection = SSL_get_ex_data_X509_STORE_CTX_idx();
    X509_STORE_CTX_set_ex_data(check, connection,
                               X509_STORE_CTX_get_ex_data(handshake, connection));
    const int verified = X509_verify_cert(check);
    X509_STORE_CTX_set_error(handshake, X509_STORE_CTX_get_error(check));
    X509_STORE_CTX_set_error_depth(handshake, X509_STORE_CTX_get_error_depth(check));
    if (verified == 1)
        X509_STORE_CTX_set0_verified_chain(handshake, X509_STORE_CTX_get1_chain(check));
    X509_STORE_CTX_free(check);
    return verified == 1 ? 1 : 0;
}

X509_STORE* TlsAuthorities::_current() {
    const QByteArray file = qgetenv("SSL_CERT_FILE");
    const QByteArray folders = qgetenv("SSL_CERT_DIR");
    const QByteArray readFor = file + '\n' + folders;
    if (_store && readFor == _readFor && _age.isValid() && _age.elapsed() < kReadAgainAfterMs)
        return _store;
    X509_STORE* store = X509_STORE_new();
    if (!store) return _store;
    // A file that cannot be read adds nothing; the server is then checked without it.
    if (!system().file.isEmpty()) X509_STORE_load_file(store, system().file.constData());
    if (!file.isEmpty()) X509_STORE_load_file(store, file.constData());
    if (system().file.isEmpty() && !system().folder.isEmpty())
        X509_STORE_load_path(store, system().folder.constData());
    for (const QByteArray& folder : folders.split(':'))
        if (!folder.isEmpty()) X509_STORE_load_path(store, folder.constData());
    // As libcurl sets up a store of its own: an intermediate authority in the store is
    // trusted as one that signed itself.
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    if (_store) X509_STORE_free(_store); // the contexts that hold it keep it
    _store = store;
    _readFor = readFor;
    _age.start();
    return _store;
}

} // namespace quorvel
