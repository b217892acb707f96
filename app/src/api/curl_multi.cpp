#include "api/curl_multi.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>

#include <mutex>

namespace quorvel {

struct CurlMulti::Watch {
    std::unique_ptr<QSocketNotifier> read;
    std::unique_ptr<QSocketNotifier> write;
};

namespace {

// A notifier may be the one whose signal is being delivered right now; it is turned off at
// once and freed once that delivery is over.
void retire(std::unique_ptr<QSocketNotifier>& notifier) {
    if (!notifier) return;
    notifier->setEnabled(false);
    notifier.release()->deleteLater();
}

} // namespace

CurlMulti::CurlMulti() {
    static std::once_flag initialised;
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    _multi = curl_multi_init();
    curl_multi_setopt(_multi, CURLMOPT_SOCKETFUNCTION, &CurlMulti::_onSocket);
    curl_multi_setopt(_multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(_multi, CURLMOPT_TIMERFUNCTION, &CurlMulti::_onTimer);
    curl_multi_setopt(_multi, CURLMOPT_TIMERDATA, this);
    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this, [this] { _act(CURL_SOCKET_TIMEOUT, 0); });
}

CurlMulti::~CurlMulti() {
    const auto running = _serials.keys();
    for (CURL* easy : running)
        curl_multi_remove_handle(_multi, easy);
    curl_multi_cleanup(_multi);
    for (const auto& watches : {_watches, _idle}) {
        for (auto& watch : watches) {
            retire(watch->read);
            retire(watch->write);
        }
    }
}

bool CurlMulti::add(CURL* easy, std::function<void(CURLcode)> done) {
    if (curl_multi_add_handle(_multi, easy) != CURLM_OK) return false;
    const quint64 serial = _nextSerial++;
    _serials.insert(easy, serial);
    _done.insert(serial, std::move(done));
    return true;
}

void CurlMulti::remove(CURL* easy) {
    const auto serial = _serials.find(easy);
    if (serial == _serials.end()) return;
    _done.remove(*serial);
    _serials.erase(serial);
    curl_multi_remove_handle(_multi, easy);
}

int CurlMulti::_onSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    auto* multi = static_cast<CurlMulti*>(self);
    if (what == CURL_POLL_REMOVE) {
        // Kept, switched off, for the next socket of the same number: with one request at a
        // time that is nearly always the next request's socket, so nothing is made anew.
        if (const auto watch = multi->_watches.take(fd)) {
            if (watch->read) watch->read->setEnabled(false);
            if (watch->write) watch->write->setEnabled(false);
            multi->_idle.insert(fd, watch);
        }
        return 0;
    }
    std::shared_ptr<Watch>& watch = multi->_watches[fd];
    if (!watch) watch = multi->_idle.take(fd);
    if (!watch) watch = std::make_shared<Watch>();
    const auto want = [&](std::unique_ptr<QSocketNotifier>& notifier, QSocketNotifier::Type type,
                          int events, bool on) {
        if (!on) {
            if (notifier) notifier->setEnabled(false);
            return;
        }
        if (!notifier) {
            notifier = std::make_unique<QSocketNotifier>(fd, type);
            connect(notifier.get(), &QSocketNotifier::activated, multi,
                    [multi, fd, events] { multi->_act(fd, events); });
        }
        notifier->setEnabled(true);
    };
    want(watch->read, QSocketNotifier::Read, CURL_CSELECT_IN,
         what == CURL_POLL_IN || what == CURL_POLL_INOUT);
    want(watch->write, QSocketNotifier::Write, CURL_CSELECT_OUT,
         what == CURL_POLL_OUT || what == CURL_POLL_INOUT);
    return 0;
}

int CurlMulti::_onTimer(CURLM*, long timeoutMs, void* self) {
    auto* multi = static_cast<CurlMulti*>(self);
    // libcurl must not be called back from inside this callback; a zero timeout runs from
    // the loop like any other.
    if (timeoutMs < 0)
        multi->_timer.stop();
    else
        multi->_timer.start(int(std::min<long>(timeoutMs, 24L * 3600 * 1000)));
    return 0;
}

void CurlMulti::_act(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(_multi, fd, events, &running);
    _collect();
}

void CurlMulti::_collect() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(_multi, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        const CURLcode result = message->data.result;
        const quint64 serial = _serials.value(easy);
        curl_multi_remove_handle(_multi, easy);
        if (serial == 0) continue;
        // Still listed until the result is delivered, so that removing it meanwhile drops it.
        // Delivered from the application object, not this one: what `done` resumes may be the
        // last user of this object and free it.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self = QPointer<CurlMulti>(this), easy, serial, result] {
                if (!self) return;
                const auto done = self->_done.take(serial);
                if (!done) return;
                self->_serials.remove(easy);
                done(result);
            },
            Qt::QueuedConnection);
    }
}

} // namespace quorvel
