/*
 * Shows one of four pages in a stack: loading, start-up failure, sign-in or home. The constructor
 * builds them all, ties the pages' signals to controller commands and then follows changed().
 * _rebuild() picks the page from the controller's ready and signedIn fields and hands it a fresh
 * view. The printer's job choices are not among the controller's fields: they are fetched by a
 * coroutine, kept here, and shown by a further _rebuild().
 */
#include "ui/quorvel_print_app.h"

#include "common/error.h"
#include "common/start_detached.h"
#include "ui/appearance.h"
#include "ui/controls.h"
#include "ui/home_page.h"
#include "ui/sign_in_screen.h"
#include "ui/theme.h"

#include <QLabel>
#include <QLocale>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace quorvel {

namespace {

QWidget* loadingPage(QWidget* parent) {
    auto* page = new QWidget(parent);
    page->setObjectName(QStringLiteral("loading"));
    auto* layout = new QVBoxLayout(page);
    layout->addStretch(1);
    auto* busy = new BusyIndicator(QColor::fromRgba(theme::brand), 40, page);
    busy->setObjectName(QStringLiteral("loading-progress"));
    const QString waitingFor =
        QStringLiteral("Loading your settings, the printers and your sign-in from the keyring…");
    busy->setAccessibleName(waitingFor);
    layout->addWidget(busy, 0, Qt::AlignHCenter);
    layout->addSpacing(12);
    QLabel* text = appearance::label(waitingFor, appearance::TextRole::secondary, page);
    text->setObjectName(QStringLiteral("loading-text"));
    text->setAlignment(Qt::AlignHCenter);
    layout->addWidget(text);
    layout->addStretch(1);
    return page;
}

} // namespace

QuorvelPrintApp::QuorvelPrintApp(AppController& controller, std::shared_ptr<const Clock> clock,
                                 QWidget* parent)
    : QWidget(parent)
    , _controller(&controller)
    , _clock(std::move(clock)) {
    setWindowTitle(QStringLiteral("Quorvel Connect"));
    setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    appearance::dress(this);

    _stack = new QStackedLayout(this);
    _loading = loadingPage(this);
    // The first widget added to a stacked layout becomes its current one, so the loading page
    // shows until _rebuild() or showStartupError() picks another.
    _stack->addWidget(_loading);

    _startupFailed = new QWidget(this);
    _startupFailed->setObjectName(QStringLiteral("startup-failed"));
    auto* failedLayout = new QVBoxLayout(_startupFailed);
    failedLayout->setContentsMargins(32, 32, 32, 32);
    failedLayout->addStretch(1);
    QLabel* failedTitle = appearance::label(QStringLiteral("Quorvel Connect could not start"),
                                            appearance::TextRole::title, _startupFailed);
    failedTitle->setAlignment(Qt::AlignHCenter);
    failedLayout->addWidget(failedTitle);
    _startupError = appearance::label(QString(), appearance::TextRole::error, _startupFailed);
    _startupError->setObjectName(QStringLiteral("startup-error"));
    _startupError->setAlignment(Qt::AlignHCenter);
    // Lets the user select the message with the mouse and copy it.
    _startupError->setTextInteractionFlags(Qt::TextSelectableByMouse);
    failedLayout->addWidget(_startupError);
    failedLayout->addStretch(1);
    _stack->addWidget(_startupFailed);

    _signIn = new SignInScreen(this);
    _stack->addWidget(_signIn);
    _home = new HomePage(this);
    _stack->addWidget(_home);

    // Each press starts the command and returns; what it changes comes back as changed().
    const auto run = [this](const char* what, auto command) {
        // Makes a slot that takes whatever arguments the signal carries and passes them on after
        // the controller. Only the pointer `what` is captured, so it must be a string literal or
        // something else that outlives the connection. Once the controller is destroyed the slot
        // does nothing.
        return [this, what, command](auto... arguments) {
            if (_controller)
                startDetached(command(*_controller, arguments...), QString::fromLatin1(what));
        };
    };
    connect(_signIn, &SignInScreen::signInRequested, this,
            run("sign-in", [](AppController& c) { return c.signIn(); }));
    connect(_signIn, &SignInScreen::reopenBrowserRequested, this,
            run("reopening the browser", [](AppController& c) { return c.reopenBrowser(); }));
    connect(_signIn, &SignInScreen::cancelRequested, this, [this] {
        if (_controller) _controller->cancelSignIn();
    });
    connect(_home, &HomePage::signOutRequested, this,
            run("sign-out", [](AppController& c) { return c.signOut(); }));
    connect(_home, &HomePage::refreshPrintersRequested, this,
            run("listing printers", [](AppController& c) { return c.refreshPrinters(); }));
    connect(_home, &HomePage::printerChosen, this,
            run("choosing a printer",
                [](AppController& c, const PrinterInfo& p) { return c.choosePrinter(p); }));
    connect(_home, &HomePage::routesChanged, this,
            run("changing the routing rules", [](AppController& c, const QList<RouteRule>& rules) {
                return c.setRoutes(rules);
            }));
    connect(_home, &HomePage::jobOptionsChanged, this,
            [this](const QString& printerId, const JobOptions& options) {
                if (!_controller) return;
                // Cleared before the command starts, so that a former refusal does not stand
                // beside the new attempt. Clearing it after startDetached() could wipe a failure
                // that was reported before that call returned.
                _jobOptionsError.reset();
                // A refused change shows under the options; the settings stay as they were.
                const QPointer<QuorvelPrintApp> self(this);
                startDetached(_controller->setJobOptions(printerId, options),
                              QStringLiteral("changing the job options"),
                              [self](const QString&, std::exception_ptr failure) {
                                  if (!self) return;
                                  self->_jobOptionsError = messageOf(failure);
                                  self->_rebuild();
                              });
                // Shows at once that the old error is gone, without waiting for the command to
                // finish.
                _rebuild();
            });
    connect(_home, &HomePage::startAtLoginChanged, this,
            run("start at login",
                [](AppController& c, bool enabled) { return c.setStartAtLogin(enabled); }));
    connect(_home, &HomePage::openLoginItemsRequested, this,
            run("opening the login items",
                [](AppController& c) { return c.openLoginItemsSettings(); }));
    connect(
        _home, &HomePage::stampPagesChanged, this,
        run("the stamp setting", [](AppController& c, bool on) { return c.setStampPages(on); }));
    connect(_home, &HomePage::checkNowRequested, this, [this] {
        if (_controller) _controller->checkNow();
    });
    connect(_home, &HomePage::pausedChanged, this,
            run("pausing", [](AppController& c, bool paused) { return c.setPaused(paused); }));
    connect(_home, &HomePage::printAgainRequested, this,
            run("printing again",
                [](AppController& c, const QString& faxId) { return c.printAgain(faxId); }));
    connect(_home, &HomePage::openPdfRequested, this,
            run("opening a fax",
                [](AppController& c, const QString& faxId) { return c.openPdf(faxId); }));

    connect(&controller, &AppController::changed, this, &QuorvelPrintApp::_rebuild);
    // The controller may have changed before the connection above was made, so its present state
    // is shown now instead of at the next changed().
    _rebuild();
}

QSize QuorvelPrintApp::sizeHint() const {
    return appearance::defaultWindowSize;
}

// Needs no controller state. The page stays through later calls of _rebuild() as long as the
// controller is not ready; once it is ready, the sign-in or home page takes over.
void QuorvelPrintApp::showStartupError(const QString& message) {
    _startupError->setText(message);
    _stack->setCurrentWidget(_startupFailed);
}

void QuorvelPrintApp::_rebuild() {
    // With the controller destroyed there is nothing to read, so the page last shown stays as it
    // was.
    if (!_controller) return;
    const AppController& c = *_controller;
    if (!c.ready) {
        // Leaves the failure page up: a changed() that arrives before the controller is ready must
        // not hide the message behind the loading page.
        if (_stack->currentWidget() != _startupFailed) _stack->setCurrentWidget(_loading);
        return;
    }
    if (!c.signedIn) {
        // The view is filled in before the page is brought to the front, so the page never appears
        // with the fields of an earlier state.
        _signIn->setView({c.sessionNotice, c.signInPhase, c.signInError, c.signInLink});
        if (_stack->currentWidget() != _signIn) _stack->setCurrentWidget(_signIn);
        return;
    }
    HomeView view;
    view.accountLabel = c.accountLabel();
    view.printers = c.printers;
    view.settings = c.settings;
    view.loginItemStatus = c.loginItemStatus;
    view.canOpenLoginItemsSettings = c.canOpenLoginItemsSettings;
    view.printerNotice = c.printerNotice;
    view.signedIn = c.signedIn;
    view.statusText = c.statusText;
    view.sessionState = c.sessionState();
    view.numbersLoaded = c.numbersLoaded;
    view.receivingNumbers = c.receivingNumbers;
    view.lastError = c.lastError;
    view.stamperProblem = c.stamperProblem;
    view.lastCheckedAt = c.lastCheckedAt;
    view.events = c.events;
    view.faxActionError = c.faxActionError;
    view.waitingCount = c.waitingCount();
    // Runs once for each change of the chosen printer, not on every changed(). Going from printer
    // A to B drops A's choices and error and asks for B's; going to no printer drops them and asks
    // nothing. Signing out returns further up, so signing in again with the same printer keeps
    // what was fetched.
    if (c.settings.printerId != _choicesAskedFor) {
        // Recorded before the fetch starts. The fetch ends in _rebuild(), and that nested call
        // must find the ids equal, or it would ask again.
        _choicesAskedFor = c.settings.printerId;
        _jobChoices.reset();
        _jobOptionsError.reset();
        if (_choicesAskedFor)
            startDetached(_fetchJobChoices(*_choicesAskedFor), QStringLiteral("the job choices"));
    }
    // Read after the block above, so that the view never carries the choices or the error of the
    // printer chosen before.
    view.jobChoices = _jobChoices;
    view.jobOptionsError = _jobOptionsError;
    _home->setView(view, _clock->now());
    if (_stack->currentWidget() != _home) _stack->setCurrentWidget(_home);
}

// Takes the id by value: the coroutine's frame needs its own copy, because _choicesAskedFor can
// change while it waits. If the request throws, the choices stay unset, and the same printer is
// not asked again until another choice has come between.
QCoro::Task<> QuorvelPrintApp::_fetchJobChoices(QString printerId) {
    // The widget may be destroyed during the wait, so after it members are reached only through
    // this pointer, once it is known not to be null.
    const QPointer<QuorvelPrintApp> self(this);
    const QPointer<AppController> controller = _controller;
    if (!controller) co_return;
    const JobChoices choices = co_await controller->jobChoices(printerId);
    // Drops an answer that comes too late. If the user picks A and then B, A's answer finds B in
    // _choicesAskedFor and is ignored, so B never shows A's choices.
    if (!self || self->_choicesAskedFor != printerId) co_return;
    self->_jobChoices = choices;
    self->_rebuild();
}

} // namespace quorvel
