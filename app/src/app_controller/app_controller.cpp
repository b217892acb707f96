/*
 * Joins the printing session to the user interface, the system's events, the settings file, the
 * login item and sign-in. The constructor wires the session's and scheduler watch's callbacks;
 * init must then run to load settings and open the session, since saving throws before that. User
 * actions change the shared settings record or call the session, and _changed tells the interface.
 * Work nobody waits for goes through _detach. Coroutines hold the controller by QPointer, because
 * it may be destroyed while they wait.
 */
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
#include "printing/page_stamp.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QPointer>
#include <QRegularExpression>
#include <QStandardPaths>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

namespace quorvel {

namespace {

using namespace std::chrono_literals;

const auto kSessionExpired =
    QStringLiteral("Your sign-in expired — sign in again to keep printing.");
const auto kStoppedPrinting = QStringLiteral("Quorvel Connect stopped printing");
const auto kHiddenAppleId = QStringLiteral("Apple ID (email hidden)");
// "@" and Apple's private e-mail relay domain: 25 characters.
const auto kAppleRelaySuffix = QStringLiteral("@privaterelay.appleid.com");

// The error's text as a failed sign-in shows it after "Sign-in failed: ".
QString errorText(const std::exception_ptr& error) {
    // Rethrowing is the way to learn the type behind an exception_ptr. Handlers are tried from top
    // to bottom, so the general ones stay last; something not derived from std::exception gets the
    // fixed text.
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

// Works for shared pointers and std::function alike, since both test false when empty. It throws
// out of the constructor, so a controller never exists without the dependencies checked.
template <typename T> void require(const T& dependency, const char* name) {
    if (!dependency) throw std::invalid_argument(std::string("AppController needs a ") + name);
}

} // namespace

// Fills in three of the dependencies the constructor insists on; the URL opener must still be set
// separately. Each closure keeps its own copy of the channel object, so the reference passed in
// need not outlive this call.
void AppController::Dependencies::useSystemChannel(const MethodChannel& channel) {
    loginItem = std::make_shared<PlatformLoginItem>(channel);
    showWindow = [channel] { return SystemEvents::showWindow(channel); };
    notify = [channel](QString title, QString body, std::optional<QString> printAgainFaxId) {
        return SystemEvents::notify(channel, std::move(title), std::move(body),
                                    std::move(printAgainFaxId));
    };
}

namespace {

// The session over the dependencies, with the production choices filled in where the
// dependencies leave them empty (the controller reads them back afterwards).
std::unique_ptr<PrintingSession> makeSession(AppController::Dependencies& d,
                                             std::shared_ptr<const AppSettings> settings) {
    // The defaults are written back into `d` rather than kept local, so the controller takes over
    // the same clock, timers and environment that the session was given.
    if (!d.clock) d.clock = std::make_shared<const SystemClock>();
    if (!d.timers) d.timers = std::make_shared<QtTimers>();
    if (!d.environment) d.environment = AppEnvironment::prod();
    if (!d.newHttpClient) d.newHttpClient = [] { return std::make_shared<HttpTransport>(); };
    require(d.printer, "printer");
    require(d.stamper, "stamper");
    // The keyring until the settings are read; the controller takes the chosen store back.
    d.secretStore = std::make_shared<ChosenSecretStore>(d.secretStore);
    // The token store is built on the wrapper made above, not on the keyring itself. That lets
    // _chooseTokenStore switch stores later without rebuilding the session. When no follow
    // interval is given it is 5 seconds.
    return std::make_unique<PrintingSession>(PrintingSession::Inputs{
        .clock = d.clock,
        .timers = d.timers,
        .environment = *d.environment,
        .tokenStore = std::make_shared<TokenStore>(d.secretStore, d.environment->name()),
        .newHttpClient = d.newHttpClient,
        .printer = d.printer,
        .stamper = d.stamper,
        .settings = std::move(settings),
        .schedule = std::make_shared<PollSchedule>(d.clock->now()),
        .followInterval = d.followInterval.value_or(std::chrono::seconds(5)),
    });
}

} // namespace

// makeSession has to run before the dependencies are moved out below, because it fills in the
// empty ones and then needs them all. Members are initialized in the order the class declares
// them, not the order listed here, so keep the session ahead there. The static cast of the secret
// store holds because makeSession has just replaced it with a ChosenSecretStore. `settings` refers
// into the record that the session also holds, so a change made through it reaches both.
AppController::AppController(Dependencies dependencies, QObject* parent)
    : QObject(parent)
    , _session(makeSession(dependencies, _settingsRecord))
    , settings(*_settingsRecord)
    , events(_session->events)
    , statusText(_session->statusText)
    , lastError(_session->lastError)
    , lastCheckedAt(_session->lastCheckedAt)
    , signedIn(_session->signedIn)
    , _clock(std::move(dependencies.clock))
    , _timers(std::move(dependencies.timers))
    , _environment(std::move(*dependencies.environment))
    , _dataDirectory(std::move(dependencies.dataDirectory))
    , _schedule(_session->schedule())
    , _printerAdapter(std::move(dependencies.printer))
    , _stamper(std::move(dependencies.stamper))
    , _secrets(std::static_pointer_cast<ChosenSecretStore>(dependencies.secretStore))
    , _tokenFile(std::move(dependencies.tokenFile))
    , _tokenStorageAsked(dependencies.tokenStorage)
    , _loginItem(std::move(dependencies.loginItem))
    , _openUrl(std::move(dependencies.openUrl))
    , _showWindow(std::move(dependencies.showWindow))
    , _notify(std::move(dependencies.notify)) {
    // These four have no default. The printer and stamper were checked in makeSession, before the
    // session was built on them.
    require(_loginItem, "login item");
    require(_openUrl, "URL opener");
    require(_showWindow, "window request");
    require(_notify, "notification request");
    const QPointer<AppController> self(this);
    _session->onChanged = [self] {
        if (self) self->_changed();
    };
    _session->onEnded = [self] {
        if (self) self->_numbersEnded();
    };
    _session->onSessionLost = [self] {
        if (self) self->_sessionLost();
    };
    _session->onNeedsAttention = [self](const PrintEvent& event) {
        if (self) self->_notifyAttention(event);
    };
    _session->onPrinterChanged = [self] {
        if (self) self->_detach(self->_followPrinterList(), "Listing the printers");
    };
    // When the scheduler's notices work, _schedulerChanged already asks for the printer list.
    // Otherwise each poll is the occasion to look. The handler uses _watch, which is created just
    // below, so the session must not poll before the constructor has finished.
    _session->onPolled = [self] {
        if (self && !self->_watch->working())
            self->_detach(self->_followPrinterList(), "Listing the printers");
    };
    _watch = std::make_unique<SchedulerWatch>(_printerAdapter, _timers);
    _watch->onChanges = [self](const SchedulerChanges& changes) {
        if (self) self->_schedulerChanged(changes);
    };
    _watch->onWorking = [self](bool working) {
        if (self) self->_session->setNotified(working);
    };
    // Read once here so that a problem already present is shown without waiting for the listener.
    stamperProblem = _stamper->problem();
    _stamper->setProblemListener([self] {
        if (!self) return;
        self->stamperProblem = self->_stamper->problem();
        self->_changed();
    });
}

AppController::~AppController() = default;

// ---------------------------------------------------------------- start-up and the log

QCoro::Task<> AppController::init() {
    // The order of the steps matters: the settings decide which token store is used, and that must
    // be settled before the session opens. After a wait, `self` is tested before members are
    // touched again.
    const QPointer<AppController> self(this);
    // A directory given in the dependencies wins over the platform's application data folder. The
    // folder is created before the settings store and the ledger get paths inside it.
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
    // Throws when the settings ask for a token file and none was supplied, which ends init before
    // the session is opened.
    co_await _chooseTokenStore();
    if (!self) co_return;
    co_await refreshPrinters();
    if (!self) co_return;
    _watch->start();
    co_await _session->open(_ledgerPath());
    if (!self) co_return;
    // open may find a sign-in kept from an earlier run. In that case the numbers start here, as
    // they would at the end of signIn, and a default printer is picked if none was ever chosen.
    if (signedIn) {
        _startNumbers();
        co_await _chooseDefaultPrinter();
        if (!self) co_return;
    }
    const LoginItemStatus status = co_await _loginItem->status();
    if (!self) co_return;
    loginItemStatus = status;
    const bool canOpen = co_await _loginItem->canOpenSettings();
    if (!self) co_return;
    canOpenLoginItemsSettings = canOpen;
    // Set last, so whoever sees `ready` also sees the settings, printers, session state and login
    // item already filled in.
    ready = true;
    _changed();
    // Both are detached so that init finishes without waiting for the user, who may take any
    // length of time in the browser.
    if (!signedIn) {
        _detach(_showWindow(), "Bringing the window forward");
        _detach(signIn(), "Signing in");
    }
}

void AppController::_log(const PrintEvent& event) {
    _session->log(event);
}

void AppController::_changed() {
    // Runs before the signal on every change, so it must cope with being called again in the same
    // state; _printerAttentionNotified keeps it from repeating itself.
    _notifyPrinterAttention();
    Q_EMIT changed();
}

void AppController::_detach(QCoro::Task<> task, const char* what) {
    startDetached(std::move(task), QString::fromLatin1(what));
}

// ---------------------------------------------------------------- poll timing

QCoro::Task<> AppController::setPaused(bool paused) {
    const QPointer<AppController> self(this);
    // The session is invalidated before the flag changes, the same order as in choosePrinter. The
    // rescheduling waits until the new value has been saved.
    _session->invalidate();
    settings.paused = paused;
    co_await _saveSettings();
    if (!self) co_return;
    // Resuming is treated like waking up: the schedule is told the present time, and
    // reschedule(true) asks for a check at once, as checkNow does. Pausing passes false.
    if (!paused) _schedule->onWake(_now());
    _session->reschedule(!paused);
    _changed();
}

void AppController::checkNow() {
    // Does nothing unless a check could lead to printing: signed in, with a printer chosen and not
    // paused.
    if (!signedIn || !settings.printerId || settings.paused) return;
    _session->reschedule(true);
}

void AppController::onSleep() {
    _schedule->onSleep();
    _session->reschedule();
}

void AppController::onWake() {
    // Waking also resets the inbox schedule, which unlocking does not. The receiving numbers have
    // a timer of their own, outside the poll schedule, so they are refreshed separately.
    _schedule->onWake(_now());
    _schedule->resetInbox(_now());
    _session->reschedule(true);
    _detach(refreshReceivingNumbers(), "Refreshing the receiving numbers");
}

void AppController::onLock() {
    _schedule->onLock();
    _session->reschedule();
}

void AppController::onUnlock() {
    _schedule->onUnlock(_now());
    _session->reschedule(true);
}

SystemEventHandlers AppController::systemEventHandlers() {
    const QPointer<AppController> self(this);
    // Each holds the controller weakly: an event after it is gone does nothing.
    const auto whileAlive = [self](void (AppController::*handler)()) {
        // Turns a member function into a plain callback. The handler pointer is captured by value,
        // since `whileAlive` and its argument are gone by the time an event arrives.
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
                // The login item can be changed in the system's settings while the program is in
                // the background, so its state is read again on activation.
                if (self) self->_detach(self->refreshLoginItem(), "Refreshing the login item");
            },
        .onPrintAgain =
            [self](QString faxId) {
                if (self) self->_detach(self->printAgain(std::move(faxId)), "Printing again");
            },
    };
}

// ---------------------------------------------------------------- printing session

void AppController::_notifyAttention(const PrintEvent& event) {
    // Named so the user can find it: the sender and when it came in.
    const std::optional<QString> number = formatFaxNumber(event.fromNumber);
    // Parts that are unknown are left out. With everything present the body reads "From <number>,
    // received Mar 4 09:05 (3 pages): <reason>. Open Quorvel Connect and choose Print again."
    QString body = QStringLiteral("From ") + number.value_or(QStringLiteral("an unknown number"));
    // QDateTime takes whole milliseconds, so a finer time is rounded down first. The C locale
    // keeps the month in English, like the rest of the sentence, while the time itself is local.
    if (event.receivedAt)
        body += QStringLiteral(", received ") +
                QLocale::c().toString(
                    QDateTime::fromMSecsSinceEpoch(
                        std::chrono::floor<std::chrono::milliseconds>(*event.receivedAt)
                            .time_since_epoch()
                            .count(),
                        Qt::LocalTime),
                    QStringLiteral("MMM d HH:mm"));
    if (event.pages) body += QStringLiteral(" (%1 pages)").arg(*event.pages);
    if (event.reason) body += QStringLiteral(": ") + *event.reason;
    body += QStringLiteral(". Open Quorvel Connect and choose Print again.");
    const QString title = event.kind == PrintEventKind::partlyPrinted
                              ? QStringLiteral("A fax printed only in part")
                              : QStringLiteral("A fax did not print");
    // The fax id goes along so that the notification can offer to print this fax again; the answer
    // comes back through the onPrintAgain handler.
    _detach(_notify(title, body, event.faxId), "The notification");
}

void AppController::_notifyPrinterAttention() {
    const SessionState state = _session->state;
    // The episode ends once the printer prints again, or the session that held the faxes ends.
    if (state == SessionState::printing || state == SessionState::signedOut) {
        _printerAttentionNotified = false;
        return;
    }
    // States other than these two, and the two that ended the episode above, leave the flag as it
    // is, so passing through them does not bring a second notification.
    const bool cannotPrint =
        state == SessionState::waitingForPrinter || state == SessionState::printerNotFound;
    const int waiting = _session->waitingCount;
    // With nothing waiting the flag stays clear, so the notification comes when the first fax has
    // to wait. If one fax is announced and two more arrive during the same stoppage, nothing
    // further is sent; after printing resumes, the next stoppage is announced again.
    if (!cannotPrint || waiting <= 0 || _printerAttentionNotified) return;
    _printerAttentionNotified = true;
    const QString printer = settings.printerName.value_or(settings.printerId.value_or(QString()));
    const QString reason = state == SessionState::printerNotFound
                               ? QStringLiteral("it is not installed on this computer")
                               : _session->stateReason.value_or(QStringLiteral("it cannot print"));
    const QString faxes = waiting == 1 ? QStringLiteral("1 fax is waiting")
                                       : QStringLiteral("%1 faxes are waiting").arg(waiting);
    // The three values are given to one arg() call, which replaces them together. Chained calls
    // would mistake a "%2" inside a printer's name for a placeholder.
    _detach(_notify(QStringLiteral("The printer needs attention"),
                    QStringLiteral("%1 to print on %2: %3.").arg(faxes, printer, reason),
                    std::nullopt),
            "The notification");
}

QCoro::Task<> AppController::_followPrinterList() {
    const QPointer<AppController> self(this);
    QList<PrinterInfo> listed;
    try {
        listed = co_await _printerAdapter->listPrinters();
    } catch (...) {
        co_return; // the list shown stays as it was
    }
    // An unchanged list ends here without a signal, which matters because this can run after every
    // poll.
    if (!self || listed == printers) co_return;
    printers = listed;
    _changed();
}

void AppController::_schedulerChanged(const SchedulerChanges& changes) {
    // When notices were missed, the printer list may have changed unseen, so it is fetched as
    // well. The session gets the changes in either case.
    if (changes.printerList || changes.missed)
        _detach(_followPrinterList(), "Listing the printers");
    _session->schedulerChanged(changes);
}

QString AppController::_ledgerPath() const {
    // The environment's name is part of the file name, so each environment keeps its own ledger:
    // one named "x" uses print-cache-x.json.
    return _supportDir + QStringLiteral("/print-cache-") + _environment.name() +
           QStringLiteral(".json");
}

QCoro::Task<> AppController::_chooseTokenStore() {
    const QPointer<AppController> self(this);
    // A storage asked for at start-up overrides the saved one and is saved in its place, so later
    // runs keep it without being asked again.
    if (_tokenStorageAsked && *_tokenStorageAsked != settings.tokenStorage) {
        // Nothing moves between the stores: secrets are never copied into a file unasked, and
        // the user signs in again in the store chosen.
        settings.tokenStorage = *_tokenStorageAsked;
        co_await _saveSettings();
        if (!self) co_return;
    }
    // For any other value nothing needs doing, because the wrapper already starts on the store it
    // was built with.
    if (settings.tokenStorage == TokenStorage::file) {
        if (!_tokenFile)
            throw Error(QStringLiteral("The settings keep the sign-in in a file, and this "
                                       "program has no token file"));
        _secrets->choose(_tokenFile);
    }
}

QCoro::Task<> AppController::_saveSettings() {
    // Not a coroutine: it returns the store's own task, and this error is thrown at the call
    // itself. Methods that save therefore need init to have created the store.
    if (!_settingsStore) throw Error(QStringLiteral("The settings are not loaded yet"));
    return _settingsStore->save(_settingsRecord);
}

// ---------------------------------------------------------------- sign-in and sign-out

QCoro::Task<> AppController::signIn() {
    // One sign-in runs at a time, and a second call returns quietly. The flag is set before the
    // first wait, so no other call can slip in between the test and the assignment.
    if (_signingIn || !_session->hasConnection()) co_return;
    const QPointer<AppController> self(this);
    _signingIn = true;
    signInPhase = SignInPhase::waiting;
    signInError.reset();
    lastError.reset();
    CancelSignal cancel;
    // cancelSignIn completes this copy, while the local one is passed to the sign-in below.
    _signInCancel = cancel;
    // Whoever waits on the link or the outcome hears of every ending, the controller's going
    // included (a later outcome is ignored).
    struct Waiters {
        OneShot<QUrl> link;
        OneShot<void> outcome;
        ~Waiters() {
            const auto gone = std::make_exception_ptr(Error(QStringLiteral("The sign-in ended.")));
            link.fail(gone);
            outcome.fail(gone);
        }
    } waiters;
    // Set before the first wait, because signInWithoutBrowser looks for the link as soon as it has
    // started this coroutine. The members are copies, so waiters can still be answered through the
    // local ones.
    _signInLinkKnown = waiters.link;
    _signInOutcome = waiters.outcome;
    _changed();

    const Connection connection = _session->connection();
    std::exception_ptr failure;
    try {
        co_await connection.session->signIn(
            [self](QUrl url) -> QCoro::Task<bool> {
                // Answering true lets the sign-in go on waiting for its redirect although no
                // browser was opened here.
                if (self && self->_signInWithoutBrowser) {
                    // The user opens the link on whatever machine has a browser.
                    self->signInLink = url;
                    self->_changed();
                    co_return true;
                }
                co_return self ? co_await self->_openSignInPage(std::move(url)) : false;
            },
            cancel,
            [self, link = waiters.link](const QUrl& url) mutable {
                // The address is kept for reopenBrowser, and completing the link releases
                // signInWithoutBrowser.
                if (self) self->_authorizeUrl = url;
                link.complete(url);
            });
        if (!self) co_return;
        // Signed in from here on, whatever follows: the session shows its own errors.
        signInPhase = SignInPhase::idle;
        sessionNotice.reset();
        signInLink.reset();
        co_await _session->begin();
        if (!self) co_return;
        co_await _chooseDefaultPrinter();
        if (!self) co_return;
        _detach(_showWindow(), "Bringing the window forward");
        _detach(_defaultLoginItemOn(), "Starting at login");
        _startNumbers();
    } catch (...) {
        // The error is only stored here, so the test for a destroyed controller comes once, before
        // any field is written for success or failure.
        failure = std::current_exception();
    }
    if (!self) co_return;
    // Cancelling is not a failure: the phase returns to idle with no error text. SignInRequired
    // shows its message as it is, and other errors get the "Sign-in failed: " prefix.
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
    // Whoever waits for the link or pasted an address hears what the screen shows.
    if (signInPhase == SignInPhase::failed)
        failure = std::make_exception_ptr(SignInRequired(signInError.value_or(QString())));
    // After a cancellation the phase is idle, so the waiters receive the original SignInCancelled
    // rather than a SignInRequired with the screen's text.
    if (failure) {
        waiters.link.fail(failure);
        waiters.outcome.fail(failure);
    } else {
        waiters.outcome.complete();
    }
    // Clears what belonged to this attempt, so the next one starts in the browser by default. From
    // here reopenBrowser does nothing and signInByAddress refuses, until a new sign-in sets the
    // members again.
    _signingIn = false;
    _signInWithoutBrowser = false;
    _authorizeUrl.reset();
    signInLink.reset();
    _signInCancel.reset();
    _signInLinkKnown.reset();
    _signInOutcome.reset();
    _changed();
}

void AppController::cancelSignIn() {
    // Does nothing when no sign-in runs or it was cancelled already, so repeated calls are
    // harmless.
    if (_signInCancel && !_signInCancel->isDone()) _signInCancel->complete();
}

QCoro::Task<> AppController::reopenBrowser() {
    if (!_authorizeUrl) co_return;
    // Copied because the sign-in may end and clear _authorizeUrl while the browser is being
    // opened.
    const QUrl url = *_authorizeUrl;
    co_await _openSignInPage(url);
}

QCoro::Task<QUrl> AppController::signInWithoutBrowser() {
    if (signedIn) throw Error(QStringLiteral("Signed in already. Sign out first."));
    if (!_signingIn) {
        // Must be set before signIn starts, since the callback that would open the browser reads
        // it. If a sign-in is already running the flag is left alone, and the caller simply gets
        // that sign-in's link.
        _signInWithoutBrowser = true;
        // Runs up to its first wait here, so the sign-in has started once this returns.
        _detach(signIn(), "Signing in");
    }
    // signIn returned at once, for example because the session has no connection. The flag is
    // taken back so that a later sign-in opens the browser as usual.
    if (!_signInLinkKnown) {
        _signInWithoutBrowser = false;
        throw Error(QStringLiteral("Signing in is not possible now."));
    }
    const OneShot<QUrl> link = *_signInLinkKnown;
    co_return co_await link;
}

QCoro::Task<> AppController::signInByAddress(QString pasted) {
    if (!_signInOutcome || !_session->hasConnection())
        throw RedirectRefused(QStringLiteral("No sign-in is waiting for the browser's answer."));
    // Copied before the redirect is handed over, because signIn clears the member when it ends.
    // The wait then finishes with the same result the screen shows, an error included.
    const OneShot<void> outcome = *_signInOutcome;
    _session->connection().session->acceptRedirect(pasted);
    co_await outcome;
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
    // Shows the link for the user to open by hand, both when the opener answers false and when it
    // throws. A link already on the screen causes no second signal. The opener's exception is
    // passed on only after that.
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
    sessionNotice.reset();
    // Ends signed out, or, when the keyring keeps the tokens, printing on with the error
    // shown; the session notifies either way.
    co_await _session->signOut();
    // Still signed in means the tokens could not be removed; lastError is left alone because it
    // tells the user so.
    if (signedIn) co_return;
    // What went wrong in the session ended with it.
    lastError.reset();
    printerNotice.reset();
    _changed();
}

void AppController::_sessionLost() {
    // The session has stopped and signed out already.
    sessionNotice = kSessionExpired;
    _changed();
    _detach(_showWindow(), "Bringing the window forward");
    _detach(_notify(kStoppedPrinting, kSessionExpired, std::nullopt), "The notification");
    // signIn clears sessionNotice only once it has succeeded, so the reason for the interruption
    // stays on the screen while the new sign-in waits.
    _detach(signIn(), "Signing in");
}

// ---------------------------------------------------------------- receiving numbers

void AppController::_numbersEnded() {
    // The request counters are not reset. They go on rising across sessions, so the next session's
    // first answer still has a higher number than the last one applied.
    _numbersTimer.reset();
    receivingNumbers.clear();
    numbersLoaded = false;
    accountEmail.reset();
}

void AppController::_startNumbers() {
    if (!signedIn) return;
    // The first refresh does not wait for the timer. Replacing the timer below keeps a single one
    // running when this is called again.
    _detach(refreshReceivingNumbers(), "Refreshing the receiving numbers");
    _numbersTimer.reset();
    const QPointer<AppController> self(this);
    _numbersTimer = _timers->every(numbersInterval, [self] {
        if (self)
            self->_detach(self->refreshReceivingNumbers(), "Refreshing the receiving numbers");
    });
}

QCoro::Task<> AppController::refreshReceivingNumbers() {
    if (!signedIn || !_session->hasConnection()) co_return;
    const QPointer<AppController> self(this);
    // Timer, wake-up and user can start refreshes that overlap, so each takes a number by which
    // its answer is judged later.
    const std::uint64_t n = ++_numbersRequested;
    const Connection connection = _session->connection();
    HttpInboxApi api(_environment, connection.http, connection.session,
                     PrintingSession::requestTimeout, PrintingSession::downloadTimeout);
    std::optional<ReceivingInfo> info;
    bool sessionLost = false;
    try {
        info = co_await api.receivingInfo();
    } catch (const SignInRequired&) {
        // Only noted here, because co_await is not allowed inside a catch handler.
        sessionLost = true;
    } catch (...) {
        // The numbers and e-mail shown stay as they were.
    }
    if (!self) co_return;
    if (sessionLost) {
        // A refusal that belongs to a connection replaced in the meantime must not end the new
        // session.
        if (_session->isCurrent(connection)) co_await _session->lose();
        co_return;
    }
    // Answers may arrive out of order. If requests 4 and 5 are running and 5 answers first,
    // _numbersApplied becomes 5 and the late answer to 4 is dropped, since 5 >= 4. In the order 4,
    // 5 both are applied.
    if (!info || !_session->isCurrent(connection) || _numbersApplied >= n) co_return;
    _numbersApplied = n;
    receivingNumbers = info->numbers;
    // An answer without an e-mail keeps the one already known.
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
        // Here a failed listing empties the list, whereas _followPrinterList keeps what is shown.
        listed.clear();
    }
    if (!self) co_return;
    printers = listed;
    _changed();
}

QCoro::Task<> AppController::choosePrinter(PrinterInfo printer) {
    const QPointer<AppController> self(this);
    // settings holds the new printer before the save is tried, so if saving throws, the caller
    // gets the exception and the choice still stands in memory. _chooseDefaultPrinter relies on
    // that.
    _session->invalidate();
    settings.printerId = printer.id;
    settings.printerName = printer.name;
    printerNotice.reset();
    co_await _saveSettings();
    if (!self) co_return;
    // Faxes may have been waiting for a printer, so the next check asks for the full list and is
    // made at once.
    _schedule->requestFullList();
    _session->reschedule(true);
    _changed();
}

QCoro::Task<> AppController::_chooseDefaultPrinter() {
    // A printer chosen earlier is never replaced, even if it is missing from the current list.
    if (settings.printerId) co_return;
    const auto found = std::find_if(printers.cbegin(), printers.cend(),
                                    [](const PrinterInfo& p) { return p.isDefault; });
    if (found == printers.cend()) co_return;
    // Copied out because `printers` can be replaced while the choice is being saved, which would
    // leave the iterator dangling.
    const PrinterInfo printer = *found;
    const QPointer<AppController> self(this);
    try {
        co_await choosePrinter(printer);
    } catch (const Error&) {
        // Not saved, but chosen for this run: the sign-in does not fail over it.
    }
    if (!self) co_return;
    // Set after choosePrinter, which clears the notice.
    printerNotice = QStringLiteral("Printing on %1, this computer's default printer. You can "
                                   "choose another.")
                        .arg(printer.name);
    _changed();
}

QCoro::Task<> AppController::setStampPages(bool value) {
    const QPointer<AppController> self(this);
    // The session shares this record, so the new value is in place before the save finishes.
    settings.stampPages = value;
    co_await _saveSettings();
    if (!self) co_return;
    _changed();
}

QCoro::Task<> AppController::_defaultLoginItemOn() {
    // Starting at login is switched on by default once. The mark is saved only if the system
    // accepted it or wants the user's approval, so after a failure the next sign-in tries again.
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
    // A failed attempt to switch on is not recorded as a decision. Switching off is recorded, so
    // that _defaultLoginItemOn does not turn it on again at the next sign-in.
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
    // Runs on every activation, so an unchanged status causes no signal.
    if (!self || status == loginItemStatus) co_return;
    loginItemStatus = status;
    _changed();
}

// ---------------------------------------------------------------- a fax of the Recent list

QCoro::Task<> AppController::printAgain(QString faxId) {
    const QPointer<AppController> self(this);
    // The previous action's error disappears before the new attempt begins; openPdf uses the same
    // field.
    faxActionError.reset();
    _changed();
    try {
        co_await _session->printAgain(std::move(faxId));
    } catch (...) {
        if (!self) co_return;
        faxActionError =
            QStringLiteral("Could not print the fax again: ") + errorText(std::current_exception());
        _changed();
    }
}

QCoro::Task<> AppController::openPdf(QString faxId) {
    const QPointer<AppController> self(this);
    faxActionError.reset();
    _changed();
    try {
        const QByteArray pdf = co_await _session->fetchFax(faxId);
        if (!self) co_return;
        // One folder serves all copies of this run and is made when first needed. QTemporaryDir
        // deletes it with its contents when destroyed.
        if (!_copies) {
            // QTemporaryDir makes its folder 0700; the copies are 0600.
            _copies = std::make_unique<QTemporaryDir>(QDir::tempPath() +
                                                      QStringLiteral("/quorvel-fax-XXXXXX"));
            if (!_copies->isValid()) {
                // Dropped so that the next attempt creates a new folder instead of meeting the
                // invalid one.
                _copies.reset();
                throw Error(QStringLiteral("There is no folder for a temporary copy"));
            }
        }
        const QString dir = _copies->path();
        // The id becomes part of a file name, so characters such as "/" and "." are replaced and
        // it cannot name another folder: "a/b.1" gives "a_b_1".
        const QString safeId = QString(faxId).replace(
            QRegularExpression(QStringLiteral("[^A-Za-z0-9_-]")), QStringLiteral("_"));
        const QString path = dir + QStringLiteral("/fax-") + safeId + QStringLiteral(".pdf");
        co_await writeFileAtomically(path, pdf);
        if (!self) co_return;
        // The viewer reads it after the opener returns: removed only later, and its timer
        // with it.
        const auto timer = _copyTimers.emplace(_copyTimers.end());
        *timer = _timers->once(copyLifetime, [this, timer, path] {
            // The path is a capture of this callback, so it has to be used before the erase
            // destroys it. The iterator was taken when the timer was added; the container must
            // keep it valid while other copies come and go.
            QFile::remove(path);
            _copyTimers.erase(timer); // last: this callback goes with it
        });
        const bool opened = co_await _openUrl(QUrl::fromLocalFile(path));
        if (!self) co_return;
        // The copy is not deleted here when opening fails; its timer removes it later.
        if (!opened) throw Error(QStringLiteral("No PDF viewer opened it"));
    } catch (...) {
        if (!self) co_return;
        faxActionError =
            QStringLiteral("Could not open the fax: ") + errorText(std::current_exception());
        _changed();
    }
}

std::optional<QString> AppController::accountLabelFor(const std::optional<QString>& email) {
    if (!email || email->isEmpty()) return std::nullopt;
    // Compared in lower case because the domain may be written in any case. Other addresses are
    // returned exactly as given, and a missing or empty one gives no label.
    if (email->toLower().endsWith(kAppleRelaySuffix)) return kHiddenAppleId;
    return email;
}

} // namespace quorvel
