#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QCoroTask>

#include <memory>
#include <optional>

namespace quorvel {

class WireUrl;

// Which proxy a request takes. The standard variables (http_proxy for http; https_proxy or
// HTTPS_PROXY for https; all_proxy or ALL_PROXY for both; no_proxy) are libcurl's own
// business; only when none of them is set for the URL's scheme is the desktop asked, through
// libproxy (its proxy settings, PAC or WPAD), off the event loop since that may fetch a PAC
// file. Loopback addresses never go through a desktop proxy.
class ProxyLookup {
public:
    ProxyLookup();

    // What needs no lookup. std::nullopt: leave the choice to libcurl (an environment
    // variable is set); an empty proxy: a direct connection (loopback); no answer: ask
    // `desktopProxy`.
    struct Settled {
        std::optional<QByteArray> proxy;
    };
    static std::optional<Settled> settled(const WireUrl& url);
    // The desktop's proxy URL for libcurl, empty for a direct connection. Never throws: a
    // failed lookup is a direct connection.
    QCoro::Task<QByteArray> desktopProxy(const WireUrl& url);

    // True when a variable libcurl reads names a proxy for this scheme.
    static bool environmentNamesProxy(bool tls);
    // libproxy's answer ("direct://", "http://host:port", "socks5://host:port", ...) as a proxy
    // URL for libcurl: the first one it can use, empty for direct. SOCKS proxies resolve
    // names themselves (socks5h, socks4a), so the desktop's names stay the proxy's business.
    static QByteArray curlProxyOf(const QByteArrayList& libproxyAnswer);

    struct Desktop;

private:
    std::shared_ptr<Desktop> _desktop;
};

} // namespace quorvel
