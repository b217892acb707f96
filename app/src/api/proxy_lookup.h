#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QCoroTask>
#include <QHash>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QThreadPool;

namespace quorvel {

class WireUrl;

// Which proxy a request takes. The standard variables (http_proxy for http; https_proxy or
// HTTPS_PROXY for https; all_proxy or ALL_PROXY for both; no_proxy) are libcurl's own
// business; only when none of them is set for the URL's scheme is the desktop asked, through
// libproxy (its proxy settings, PAC or WPAD), off the event loop since that may fetch a PAC
// file. Loopback addresses never go through a desktop proxy.
class ProxyLookup {
public:
    // How the desktop is asked: libproxy's proxies for a URL ("direct://", "http://host:port",
    // ...). Runs on a thread of its own, one lookup at a time.
    using DesktopProxies = std::function<QByteArrayList(const QByteArray& url)>;

    // `desktop` empty: libproxy.
    explicit ProxyLookup(DesktopProxies desktop = {});
    ~ProxyLookup();
    ProxyLookup(const ProxyLookup&) = delete;
    ProxyLookup& operator=(const ProxyLookup&) = delete;

    // What needs no lookup. std::nullopt: leave the choice to libcurl (an environment
    // variable is set); an empty proxy: a direct connection (loopback); no answer: ask
    // `desktopProxy`.
    struct Settled {
        std::optional<QByteArray> proxy;
    };
    static std::optional<Settled> settled(const WireUrl& url);
    // The desktop's proxy URL for libcurl, empty for a direct connection; nothing when the
    // desktop has not answered within `wait` (a PAC file that never arrives). Never throws: a
    // failed lookup is a direct connection. Requests for the same scheme and host while one
    // lookup is under way wait for that one, so a hung lookup holds one thread, not one each.
    QCoro::Task<std::optional<QByteArray>> desktopProxy(const WireUrl& url,
                                                        std::chrono::milliseconds wait);

    // True when a variable libcurl reads names a proxy for this scheme.
    static bool environmentNamesProxy(bool tls);
    // libproxy's answer ("direct://", "http://host:port", "socks5://host:port", ...) as a proxy
    // URL for libcurl: the first one it can use, empty for direct. SOCKS proxies resolve
    // names themselves (socks5h, socks4a), so the desktop's names stay the proxy's business.
    static QByteArray curlProxyOf(const QByteArrayList& libproxyAnswer);

    struct Desktop;
    class Answer;

private:
    std::shared_ptr<Desktop> _desktop;
    // Its own pool: a lookup that never returns must not hold a thread other work needs.
    QThreadPool* _pool;
    QHash<QByteArray, std::shared_ptr<Answer>> _asked;
};

} // namespace quorvel
