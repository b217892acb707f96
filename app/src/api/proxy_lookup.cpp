#include "api/proxy_lookup.h"

#include "api/http_transport.h"

#include <QCoreApplication>
#include <QObject>
#include <QThreadPool>
#include <qcoro/qcorosignal.h>

#include <proxy.h>

namespace quorvel {

// libproxy's factory is costly to make and keeps the PAC it fetched; one per transport,
// made on first use on the lookups' thread, the only one that uses it.
struct ProxyLookup::Desktop {
    DesktopProxies ask;
    pxProxyFactory* factory = nullptr;
    ~Desktop() {
        if (factory) px_proxy_factory_free(factory);
    }
    QByteArrayList proxiesFor(const QByteArray& url) {
        if (ask) return ask(url);
        if (!factory) factory = px_proxy_factory_new();
        if (!factory) return {};
        char** proxies = px_proxy_factory_get_proxies(factory, url.constData());
        QByteArrayList out;
        for (char** p = proxies; p && *p; ++p)
            out.append(QByteArray(*p));
        if (proxies) px_proxy_factory_free_proxies(proxies);
        return out;
    }
};

// One lookup's answer, on the event loop.
class ProxyLookup::Answer : public QObject {
    Q_OBJECT
public:
    std::optional<QByteArrayList> proxies;
Q_SIGNALS:
    void arrived();
};

ProxyLookup::ProxyLookup(DesktopProxies desktop)
    : _desktop(std::make_shared<Desktop>())
    , _pool(new QThreadPool) {
    _desktop->ask = std::move(desktop);
    _pool->setMaxThreadCount(1);
}

ProxyLookup::~ProxyLookup() {
    _pool->clear();
    // A lookup still running may never return; its pool is left to it rather than waited for.
    if (_pool->activeThreadCount() == 0) delete _pool;
}

bool ProxyLookup::environmentNamesProxy(bool tls) {
    // libcurl reads only the lower-case http_proxy: the upper-case one can be set by a
    // request's headers in CGI programs.
    const char* const http[] = {"http_proxy", "all_proxy", "ALL_PROXY"};
    const char* const https[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    if (tls) {
        for (const char* name : https)
            if (!qEnvironmentVariableIsEmpty(name)) return true;
    } else {
        for (const char* name : http)
            if (!qEnvironmentVariableIsEmpty(name)) return true;
    }
    return false;
}

QByteArray ProxyLookup::curlProxyOf(const QByteArrayList& libproxyAnswer) {
    for (const QByteArray& proxy : libproxyAnswer) {
        const qsizetype schemeEnd = proxy.indexOf("://");
        if (schemeEnd <= 0) continue;
        const QByteArray scheme = proxy.left(schemeEnd).toLower();
        const QByteArray rest = proxy.mid(schemeEnd);
        if (scheme == "direct") return {};
        if (rest.size() <= 3) continue; // a proxy without a host
        if (scheme == "http" || scheme == "https") return proxy;
        if (scheme == "socks" || scheme == "socks5") return "socks5h" + rest;
        if (scheme == "socks4") return "socks4a" + rest;
    }
    return {};
}

std::optional<ProxyLookup::Settled> ProxyLookup::settled(const WireUrl& url) {
    if (environmentNamesProxy(url.isTls())) return Settled{std::nullopt};
    if (url.isLoopback()) return Settled{QByteArray()};
    return std::nullopt;
}

QCoro::Task<std::optional<QByteArray>> ProxyLookup::desktopProxy(const WireUrl& url,
                                                                 std::chrono::milliseconds wait) {
    // libproxy needs the scheme and host only; the request-target may carry a signature.
    const QByteArray where = (url.isTls() ? "https://" : "http://") + url.authority() + '/';
    std::shared_ptr<Answer> answer = _asked.value(where);
    if (!answer) {
        answer = std::make_shared<Answer>();
        _asked.insert(where, answer);
        _pool->start([desktop = _desktop, where, weak = std::weak_ptr<Answer>(answer)] {
            QByteArrayList proxies = desktop->proxiesFor(where);
            if (QCoreApplication* app = QCoreApplication::instance())
                QMetaObject::invokeMethod(
                    app,
                    [weak, proxies = std::move(proxies)] {
                        if (const auto answer = weak.lock()) {
                            answer->proxies = proxies;
                            Q_EMIT answer->arrived();
                        }
                    },
                    Qt::QueuedConnection);
        });
    }
    if (!answer->proxies) co_await qCoro(answer.get(), &Answer::arrived, wait);
    if (!answer->proxies) co_return std::nullopt;
    // The next request asks again: the desktop's settings may change.
    if (_asked.value(where) == answer) _asked.remove(where);
    co_return curlProxyOf(*answer->proxies);
}

} // namespace quorvel

#include "proxy_lookup.moc"
