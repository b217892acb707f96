#pragma once

#include <QHash>
#include <QObject>
#include <QTimer>

#include <curl/curl.h>

#include <functional>
#include <memory>

class QSocketNotifier;

namespace quorvel {

// libcurl's multi interface driven by the Qt event loop: one socket notifier per socket
// libcurl asks to watch, one single-shot timer for the timeouts it asks for. No thread of
// ours; libcurl's own resolver thread is all that leaves the loop.
//
// Each added transfer's `done` is called once with libcurl's result, as a posted event, so
// whatever it resumes never runs inside libcurl or inside this object's own calls. Removing
// a transfer first drops its `done`. Event-loop thread only; must outlive its transfers.
class CurlMulti : public QObject {
public:
    CurlMulti();
    ~CurlMulti() override;
    CurlMulti(const CurlMulti&) = delete;
    CurlMulti& operator=(const CurlMulti&) = delete;

    // Starts `easy` (configured, not yet added). Returns false when libcurl refuses it.
    bool add(CURL* easy, std::function<void(CURLcode)> done);
    // Stops `easy` if it is still running; its `done` is never called.
    void remove(CURL* easy);

private:
    struct Watch;
    static int _onSocket(CURL* easy, curl_socket_t fd, int what, void* self, void* socketData);
    static int _onTimer(CURLM* multi, long timeoutMs, void* self);
    void _act(curl_socket_t fd, int events);
    void _collect();

    CURLM* _multi = nullptr;
    QTimer _timer;
    QHash<curl_socket_t, std::shared_ptr<Watch>> _watches;
    QHash<curl_socket_t, std::shared_ptr<Watch>> _idle; // of sockets libcurl closed
    // By serial number, so a posted result never reaches a later transfer whose handle
    // happens to have the same address.
    QHash<quint64, std::function<void(CURLcode)>> _done;
    QHash<CURL*, quint64> _serials;
    quint64 _nextSerial = 1;
};

} // namespace quorvel
