#include "app_controller/app_controller.h"

#include "api/errors.h"
#include "api/http_transport.h"
#include "api/inbox_api.h"
#include "auth/auth_errors.h"
#include "common/atomic_file.h"
#include "common/error.h"
#include "common/start_detached.h"
#include "ledger/ledger_store.h"
#include "platform/platform_login_item.h"
#include "platform/system_events.h"

#include <QPointer>
#include <QStandardPaths>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

namespace quorvel {

namespace {

using namespace std::chrono_literals;

const auto kRetrying = QStringLiteral("Could not reach Quorvel. Retrying.");
const auto kSessionExpired =
    QStringLiteral("Your sign-in expired — sign in again to keep printing.");
const auto kStoppedPrinting = QStringLiteral("Quorvel Connect stopped printing");
const auto kHiddenAppleId = QStringLiteral("Apple ID (email hidden)");
// "@" and Apple's private e-mail relay domain: 25 characters.
const auto kAppleRelaySuffix = QStringLiteral("@privaterelay.appleid.com");

constexpr std::chrono::seconds kRequestTimeout{30};
constexpr std::chrono::seconds kDownloadTimeout{120};

// The error's text as a failed sign-in shows it after "Sign-in failed: ".
QString errorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const OAuthException& e) {
        return e.toString();
    } catch (const Error& e) {
        return e.message();
    } catch (const std::exception& e) {
        return QString::fromLocal8Bit(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

template <typename T> void require(const T& dependency, const char* name) {
    if (!dependency) throw std::invalid_argument(std::string("AppController needs a ") + name);
}

} // namespace

void AppController::Dependencies::useSystemChannel(const MethodChannel& channel) {
    loginItem = std::make_shared<PlatformLoginItem>(channel);
    showWindow = [channel] { return SystemEvents::showWindow(channel); };
    notify = [channel](QString title, QString body) {
        return SystemEvents::notify(channel, std::move(title), std::move(body));
    };
}

AppController::AppController(Dependencies dependencies, QObject* parent)
    : QObject(parent)
    , settings(*_settingsRecord)
    , _clock(dependencies.clock ? std::move(dependencies.clock)
                                : std::make_shared<const SystemClock>())
    , _timers(dependencies.timers ? std::move(dependencies.timers) : std::make_shared<QtTimers>())
    , _environment(dependencies.environment ? std::move(*dependencies.environment)
                                            : AppEnvironment::prod())
    , _dataDirectory(std::move(dependencies.dataDirectory))
    , _schedule(std::make_shared<PollSchedule>(_clock->now()))
    , _printerAdapter(std::move(dependencies.printer))
    , _stamper(std::move(dependencies.stamper))
    , _tokenStore(
          std::make_shared<TokenStore>(std::move(dependencies.secretStore), _environment.name()))
    , _loginItem(std::move(dependencies.loginItem))
    , _newHttpClient(dependencies.newHttpClient ? std::move(dependencies.newHttpClient)
                                                : Connection::NewHttpClient([] {
                                                      return std::make_shared<HttpTransport>();
                                                  }))
    , _openUrl(std::move(dependencies.openUrl))
    , _showWindow(std::move(dependencies.showWindow))
    , _notify(std::move(dependencies.notify)) {
    require(_printerAdapter, "printer");
    require(_stamper, "stamper");
    require(_loginItem, "login item");
    require(_openUrl, "URL opener");
    require(_showWindow, "window request");
    require(_notify, "notification request");
}

AppController::~AppController() {
    // Whatever still runs on the connection fails now instead of acting for a controller
    // that is gone.
    if (_connection) _connection->close();
}

// ---------------------------------------------------------------- start-up and the log

QCoro::Task<> AppController::init() {
    const QPointer<AppController> self(this);
    _supportDir = _dataDirectory
                      ? *_dataDirectory
                      : QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (_supportDir.isEmpty())
        throw Error(QStringLiteral("There is no folder for the application's data"));
    makePrivateDirectory(_supportDir);
    _settingsStore =
        std::make_unique<SettingsStore>(_supportDir + QStringLiteral("/settings.json"));
    settings = co_await _settingsStore->load();
    if (!self) co_return;
    co_await refreshPrinters();
    if (!self) co_return;
    co_await _openSession();
    if (!self) co_return;
    const LoginItemStatus status = co_await _loginItem->status();
    if (!self) co_return;
    loginItemStatus = status;
    const bool canOpen = co_await _loginItem->canOpenSettings();
    if (!self) co_return;
    canOpenLoginItemsSettings = canOpen;
    ready = true;
    _changed();
    if (!signedIn) {
        _detach(_showWindow(), "Bringing the window forward");
        _detach(signIn(), "Signing in");
    }
}

void AppController::_log(const PrintEvent& event) {
    events.insert(0, event);
    if (events.size() > eventLogLength) events.removeLast();
    _changed();
}

void AppController::_changed() {
    Q_EMIT changed();
}

void AppController::_detach(QCoro::Task<> task, const char* what) {
    startDetached(std::move(task), QString::fromLatin1(what));
}

// ---------------------------------------------------------------- poll timing

QCoro::Task<> AppController::_tick() {
    const QPointer<AppController> self(this);
    if (!_autoPrinter && _ledgerUnreadable && signedIn && !_startingPrinter) {
        // The ledger could not be read when the session began: nothing prints until it can.
        const Connection connection = *_connection;
        std::exception_ptr failure;
        try {
            co_await _startPrinter();
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self || !_isCurrentConnection(connection)) co_return;
        if (!_autoPrinter) {
            // Still unreadable, or another step failed: shown, and tried at the next tick.
            if (failure) lastError = errorText(failure);
            _ledgerUnreadable = true;
            _reschedule();
            _changed();
            co_return;
        }
    }
    if (!_autoPrinter) co_return;

    const std::uint64_t g = _generation;
    AutoPrinter::IsCurrent isCurrent = [self, g] { return self && self->_generation == g; };
    std::exception_ptr failure;
    try {
        co_await _autoPrinter->poll(std::move(isCurrent));
    } catch (...) {
        failure = std::current_exception();
    }
    // A tick overtaken by a pause, a printer change or the end of the session changes nothing.
    if (!self || _generation != g) co_return;

    bool sessionLost = false;
    if (!failure) {
        lastError.reset();
        lastCheckedAt = _now();
    } else {
        try {
            std::rethrow_exception(failure);
        } catch (const SignInRequired&) {
            sessionLost = true;
        } catch (const ApiException& e) {
            lastError = e.message();
        } catch (...) {
            lastError = kRetrying;
        }
    }
    if (sessionLost) {
        // _sessionLost re-arms the timer, which finds the user signed out.
        co_await _sessionLost();
        co_return;
    }
    _reschedule();
    _changed();
}

void AppController::_reschedule(bool immediate) {
    _pollTimer.reset();
    const auto interval =
        _schedule->nextInterval(_now(), settings.printerId.has_value(), settings.paused, signedIn);
    _updateStatus(interval);
    if (!interval) return;
    const QPointer<AppController> self(this);
    _pollTimer = _timers->once(immediate ? std::chrono::milliseconds(0) : *interval, [self] {
        if (self) self->_detach(self->_tick(), "A poll");
    });
}

void AppController::_updateStatus(std::optional<std::chrono::seconds> interval) {
    if (!signedIn)
        statusText = QStringLiteral("Signed out");
    else if (!settings.printerId)
        statusText = QStringLiteral("Choose a printer");
    else if (_printerMissing)
        statusText = QStringLiteral("Printer not found — choose a printer");
    else if (settings.paused)
        statusText = QStringLiteral("Paused");
    else if (interval == PollSchedule::slowInterval)
        statusText = QStringLiteral("✅ Connected (idle)");
    else
        statusText = QStringLiteral("✅ Connected");
}

QCoro::Task<> AppController::setPaused(bool paused) {
    const QPointer<AppController> self(this);
    ++_generation;
    settings.paused = paused;
    co_await _saveSettings();
    if (!self) co_return;
    if (!paused) _schedule->onWake(_now());
    _reschedule(!paused);
    _changed();
}

void AppController::checkNow() {
    if (!signedIn || !settings.printerId || settings.paused) return;
    _reschedule(true);
}

void AppController::onSleep() {
    _schedule->onSleep();
    _reschedule();
}

void AppController::onWake() {
    _schedule->onWake(_now());
    _schedule->resetInbox(_now());
    _reschedule(true);
    _detach(refreshReceivingNumbers(), "Refreshing the receiving numbers");
}

void AppController::onLock() {
    _schedule->onLock();
    _reschedule();
}

void AppController::onUnlock() {
    _schedule->onUnlock(_now());
    _reschedule(true);
}

SystemEventHandlers AppController::systemEventHandlers() {
    const QPointer<AppController> self(this);
    // Each holds the controller weakly: an event after it is gone does nothing.
    const auto whileAlive = [self](void (AppController::*handler)()) {
        return [self, handler] {
            if (self) (self.data()->*handler)();
        };
    };
    return SystemEventHandlers{
        .onSleep = whileAlive(&AppController::onSleep),
        .onWake = whileAlive(&AppController::onWake),
        .onLock = whileAlive(&AppController::onLock),
        .onUnlock = whileAlive(&AppController::onUnlock),
        .onActivated =
            [self] {
                if (self) self->_detach(self->refreshLoginItem(), "Refreshing the login item");
            },
    };
}

// ---------------------------------------------------------------- printing session

QCoro::Task<> AppController::_openSession() {
    const QPointer<AppController> self(this);
    co_await _stopPoller();
    if (!self) co_return;
    const Connection connection = *_connection;
    const bool hasSession = co_await connection.session->hasSession();
    if (!self) co_return;
    signedIn = hasSession;
    _schedule->resetInbox(_now());
    if (signedIn) {
        co_await _startPrinter();
        if (!self) co_return;
        co_await _chooseDefaultPrinter();
        if (!self) co_return;
    }
    _reschedule(true);
    // Unless the session ended meanwhile.
    if (signedIn && _isCurrentConnection(connection)) _startNumbers();
}

QCoro::Task<> AppController::_startPrinter() {
    const QPointer<AppController> self(this);
    // A session may end while this waits (sign-out, loss of the session); an auto printer
    // built for it afterwards would print for a session that is over, so every wait is
    // followed by a check that the connection is still the one this started with.
    const Connection connection = *_connection;
    struct Starting {
        QPointer<AppController> controller;
        ~Starting() {
            if (controller) controller->_startingPrinter = false;
        }
    } const starting{self};
    _startingPrinter = true;

    const std::optional<QString> userId = co_await connection.session->userId();
    if (!self || !_isCurrentConnection(connection)) co_return;
    const auto store = std::make_shared<const LedgerStore>(_ledgerPath());
    events.clear();

    std::optional<LedgerLoad> load;
    std::optional<QString> unreadable;
    try {
        load = co_await store->load(_now());
    } catch (const LedgerReadError& e) {
        unreadable = e.message();
    }
    if (!self || !_isCurrentConnection(connection)) co_return;
    if (unreadable) {
        // The file holds what was printed: nothing prints until it can be read again, and
        // each tick tries again.
        _ledgerUnreadable = true;
        lastError = *unreadable;
        co_return;
    }
    _ledgerUnreadable = false;
    if (load->rebuilt) _log(PrintEvent{.time = _now(), .kind = PrintEventKind::cacheRebuilt});

    const auto ledger = std::make_shared<PrintLedger>(std::move(load->ledger));
    const QString identity =
        _environment.name() + QLatin1Char('|') + userId.value_or(QStringLiteral("unknown"));
    if (ledger->adopt(identityDigest(identity))) {
        co_await store->save(*ledger);
        if (!self || !_isCurrentConnection(connection)) co_return;
    }

    const auto api = std::make_shared<HttpInboxApi>(
        _environment, connection.http, connection.session, kRequestTimeout, kDownloadTimeout);
    auto printer = std::make_shared<AutoPrinter>(AutoPrinter::Inputs{
        .stamper = _stamper,
        .stampEnabled = [self] { return self && self->settings.stampPages; },
        .onPrinterMissing =
            [self](bool missing) {
                if (!self) return;
                self->_printerMissing = missing;
                self->_updateStatus(std::nullopt);
                self->_changed();
            },
        .api = api,
        .printer = _printerAdapter,
        .ledger = ledger,
        .saveLedger = [store](const PrintLedger& saved) { return store->save(saved); },
        .schedule = _schedule,
        .printerId = [self]() -> std::optional<QString> {
            return self ? self->settings.printerId : std::nullopt;
        },
        .onEvent =
            [self](const PrintEvent& event) {
                if (self) self->_log(event);
            },
        .clock = _clock,
    });
    co_await printer->recover();
    if (!self || !_isCurrentConnection(connection)) co_return;

    // The log of the session: what recover and the load logged, then the latest prints.
    for (const LedgerEntry& entry : ledger->printedHistory())
        events.append(PrintEvent{.time = entry.printedAt.value_or(Instant{}),
                                 .kind = PrintEventKind::printed,
                                 .pages = entry.pages,
                                 .fromNumber = entry.fromNumber});
    while (events.size() > eventLogLength)
        events.removeLast();
    _autoPrinter = std::move(printer);
}

QCoro::Task<> AppController::_stopPoller() {
    ++_generation;
    _pollTimer.reset();
    _numbersTimer.reset();
    receivingNumbers.clear();
    numbersLoaded = false;
    accountEmail.reset();
    std::optional<AutoPrinter::PollDone> running;
    if (_autoPrinter) running = _autoPrinter->inFlight();
    _autoPrinter.reset();
    _printerMissing = false;
    _ledgerUnreadable = false;
    if (_connection) _connection->close();
    _connection = Connection::open(_newHttpClient, _tokenStore, _environment, _clock);
    // No poll of the ending session may still touch the ledger when the next one loads it.
    // The wait never raises; nothing of the controller is touched after it.
    if (running) co_await *running;
}

bool AppController::_isCurrentConnection(const Connection& connection) const {
    return _connection && _connection->session == connection.session;
}

QString AppController::_ledgerPath() const {
    return _supportDir + QStringLiteral("/print-cache-") + _environment.name() +
           QStringLiteral(".json");
}

QCoro::Task<> AppController::_saveSettings() {
    if (!_settingsStore) throw Error(QStringLiteral("The settings are not loaded yet"));
    return _settingsStore->save(_settingsRecord);
}

// ---------------------------------------------------------------- sign-in and sign-out

QCoro::Task<> AppController::signIn() {
    if (!_connection || _signingIn) co_return;
    const QPointer<AppController> self(this);
    _signingIn = true;
    signInPhase = SignInPhase::waiting;
    signInError.reset();
    lastError.reset();
    CancelSignal cancel;
    _signInCancel = cancel;
    _changed();

    const Connection connection = *_connection;
    std::exception_ptr failure;
    try {
        co_await connection.session->signIn(
            [self](QUrl url) -> QCoro::Task<bool> {
                co_return self ? co_await self->_openSignInPage(std::move(url)) : false;
            },
            cancel,
            [self](const QUrl& url) {
                if (self) self->_authorizeUrl = url;
            });
        if (!self) co_return;
        co_await _stopPoller();
        if (!self) co_return;
        signedIn = true;
        signInPhase = SignInPhase::idle;
        sessionNotice.reset();
        signInLink.reset();
        _schedule->resetInbox(_now());
        const Connection session = *_connection;
        co_await _startPrinter();
        if (!self) co_return;
        co_await _chooseDefaultPrinter();
        if (!self) co_return;
        _reschedule(true);
        _detach(_showWindow(), "Bringing the window forward");
        co_await _defaultLoginItemOn();
        if (!self) co_return;
        // Unless the session ended meanwhile.
        if (_isCurrentConnection(session)) _startNumbers();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const SignInCancelled&) {
            signInPhase = SignInPhase::idle;
        } catch (const SignInRequired& e) {
            signInPhase = SignInPhase::failed;
            signInError = e.message();
        } catch (...) {
            signInPhase = SignInPhase::failed;
            signInError = QStringLiteral("Sign-in failed: ") + errorText(failure);
        }
    }
    _signingIn = false;
    _authorizeUrl.reset();
    signInLink.reset();
    _signInCancel.reset();
    _changed();
}

void AppController::cancelSignIn() {
    if (_signInCancel && !_signInCancel->isDone()) _signInCancel->complete();
}

QCoro::Task<> AppController::reopenBrowser() {
    if (!_authorizeUrl) co_return;
    const QUrl url = *_authorizeUrl;
    co_await _openSignInPage(url);
}

QCoro::Task<bool> AppController::_openSignInPage(QUrl url) {
    const QPointer<AppController> self(this);
    bool opened = false;
    std::exception_ptr failure;
    try {
        opened = co_await _openUrl(url);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return false;
    if (!opened && signInLink != url) {
        signInLink = url;
        _changed();
    }
    if (failure) std::rethrow_exception(failure);
    // The sign-in goes on either way: the redirect comes back from whichever browser the
    // user opens the link in.
    co_return true;
}

QCoro::Task<> AppController::signOut() {
    const QPointer<AppController> self(this);
    sessionNotice.reset();
    co_await _stopPoller();
    if (!self) co_return;
    const Connection connection = *_connection;
    co_await connection.session->signOut();
    if (!self) co_return;
    signedIn = false;
    // What went wrong in the session ended with it.
    lastError.reset();
    printerNotice.reset();
    _reschedule();
    _changed();
}

QCoro::Task<> AppController::_sessionLost() {
    const QPointer<AppController> self(this);
    co_await _stopPoller();
    if (!self) co_return;
    const Connection connection = *_connection;
    co_await connection.session->signOut();
    if (!self) co_return;
    signedIn = false;
    lastError.reset();
    sessionNotice = kSessionExpired;
    _reschedule();
    _changed();
    _detach(_showWindow(), "Bringing the window forward");
    _detach(_notify(kStoppedPrinting, kSessionExpired), "The notification");
    _detach(signIn(), "Signing in");
}

// ---------------------------------------------------------------- receiving numbers

void AppController::_startNumbers() {
    _detach(refreshReceivingNumbers(), "Refreshing the receiving numbers");
    _numbersTimer.reset();
    const QPointer<AppController> self(this);
    _numbersTimer = _timers->every(numbersInterval, [self] {
        if (self)
            self->_detach(self->refreshReceivingNumbers(), "Refreshing the receiving numbers");
    });
}

QCoro::Task<> AppController::refreshReceivingNumbers() {
    if (!_connection || !signedIn) co_return;
    const QPointer<AppController> self(this);
    const std::uint64_t n = ++_numbersRequested;
    const Connection connection = *_connection;
    HttpInboxApi api(_environment, connection.http, connection.session, kRequestTimeout,
                     kDownloadTimeout);
    std::optional<ReceivingInfo> info;
    bool sessionLost = false;
    try {
        info = co_await api.receivingInfo();
    } catch (const SignInRequired&) {
        sessionLost = true;
    } catch (...) {
        // The numbers and e-mail shown stay as they were.
    }
    if (!self) co_return;
    if (sessionLost) {
        if (_isCurrentConnection(connection)) co_await _sessionLost();
        co_return;
    }
    if (!info || !_isCurrentConnection(connection) || _numbersApplied >= n) co_return;
    _numbersApplied = n;
    receivingNumbers = info->numbers;
    if (info->accountEmail) accountEmail = info->accountEmail;
    numbersLoaded = true;
    _changed();
}

// ---------------------------------------------------------------- printers and preferences

QCoro::Task<> AppController::refreshPrinters() {
    const QPointer<AppController> self(this);
    QList<PrinterInfo> listed;
    try {
        listed = co_await _printerAdapter->listPrinters();
    } catch (...) {
        listed.clear();
    }
    if (!self) co_return;
    printers = listed;
    _changed();
}

QCoro::Task<> AppController::choosePrinter(PrinterInfo printer) {
    const QPointer<AppController> self(this);
    ++_generation;
    settings.printerId = printer.id;
    settings.printerName = printer.name;
    printerNotice.reset();
    co_await _saveSettings();
    if (!self) co_return;
    _schedule->requestFullList();
    _reschedule(true);
    _changed();
}

QCoro::Task<> AppController::_chooseDefaultPrinter() {
    if (settings.printerId) co_return;
    const auto found = std::find_if(printers.cbegin(), printers.cend(),
                                    [](const PrinterInfo& p) { return p.isDefault; });
    if (found == printers.cend()) co_return;
    const PrinterInfo printer = *found;
    const QPointer<AppController> self(this);
    try {
        co_await choosePrinter(printer);
    } catch (const Error&) {
        // Not saved, but chosen for this run: the sign-in does not fail over it.
    }
    if (!self) co_return;
    printerNotice = QStringLiteral("Printing on %1, this computer's default printer. You can "
                                   "choose another.")
                        .arg(printer.name);
    _changed();
}

QCoro::Task<> AppController::setStampPages(bool value) {
    const QPointer<AppController> self(this);
    settings.stampPages = value;
    co_await _saveSettings();
    if (!self) co_return;
    _changed();
}

QCoro::Task<> AppController::_defaultLoginItemOn() {
    if (settings.loginItemDefaulted) co_return;
    const QPointer<AppController> self(this);
    const LoginItemStatus status = co_await _loginItem->setEnabled(true);
    if (!self) co_return;
    loginItemStatus = status;
    if (status == LoginItemStatus::enabled || status == LoginItemStatus::requiresApproval) {
        settings.loginItemDefaulted = true;
        co_await _saveSettings();
    }
}

QCoro::Task<> AppController::setStartAtLogin(bool enabled) {
    const QPointer<AppController> self(this);
    const LoginItemStatus status = co_await _loginItem->setEnabled(enabled);
    if (!self) co_return;
    loginItemStatus = status;
    _changed();
    if (enabled && status != LoginItemStatus::enabled &&
        status != LoginItemStatus::requiresApproval)
        co_return;
    settings.loginItemDefaulted = true;
    co_await _saveSettings();
}

QCoro::Task<> AppController::openLoginItemsSettings() {
    co_await _loginItem->openSettings();
}

QCoro::Task<> AppController::refreshLoginItem() {
    const QPointer<AppController> self(this);
    const LoginItemStatus status = co_await _loginItem->status();
    if (!self || status == loginItemStatus) co_return;
    loginItemStatus = status;
    _changed();
}

std::optional<QString> AppController::accountLabelFor(const std::optional<QString>& email) {
    if (!email || email->isEmpty()) return std::nullopt;
    if (email->toLower().endsWith(kAppleRelaySuffix)) return kHiddenAppleId;
    return email;
}

} // namespace quorvel
