#pragma once

#include "app_controller/printing_session.h"
#include "auth/auth_session.h"
#include "auth/chosen_secret_store.h"
#include "auth/connection.h"
#include "auth/secret_store.h"
#include "auth/token_store.h"
#include "common/clock.h"
#include "common/timers.h"
#include "config/environment.h"
#include "engine/method_channel.h"
#include "platform/login_item.h"
#include "platform/system_events.h"
#include "poller/auto_printer.h"
#include "poller/poll_schedule.h"
#include "poller/print_event.h"
#include "printing/fax_printer.h"
#include "printing/page_stamp.h"
#include "printing/scheduler_watch.h"
#include "routing/route_command.h"
#include "settings/app_settings.h"
#include "settings/settings_store.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>

namespace quorvel {

// The state of the sign-in screen.
enum class SignInPhase {
    idle,    // no sign-in running; the screen offers "Sign in"
    waiting, // a sign-in runs and waits for the user in the browser
    failed,  // the last sign-in ended with an error; signInError holds the message
};

// The application's one long-lived object: settings, printers, the sign-in screen's state,
// the login item and the receiving numbers, over the printing session (PrintingSession: the
// connection, the auto printer with its ledger, the timers, the event log and the state the
// status text shows). Every change the user can see ends in one changed() signal, on which
// the window and the tray menu rebuild from the public fields; the UI only reads those fields
// and calls the public commands.
//
// Event-loop thread only. Its coroutines check after every wait that the controller still
// exists, so it may be destroyed while they run (they then stop); what a running poll uses
// it shares, so the poll ends at its next check without touching the controller.
class AppController : public QObject {
    Q_OBJECT
    // First, since the public fields below refer to them; writes of the settings share the
    // record.
    std::shared_ptr<AppSettings> _settingsRecord = std::make_shared<AppSettings>();
    std::unique_ptr<PrintingSession> _session;

public:
    // What the controller talks to. The host builds the production ones; tests pass fakes.
    struct Dependencies {
        // Required.
        std::shared_ptr<SecretStore> secretStore; // the keyring: tokens and client id
        std::shared_ptr<FaxPrinter> printer;      // the printer adapter
        std::shared_ptr<PageStamper> stamper;
        std::shared_ptr<LoginItem> loginItem;
        OpenUrl openUrl;                           // the default browser
        std::function<QCoro::Task<>()> showWindow; // bring the window forward
        // One notification; with a fax id it offers "Print again" for that fax, where the
        // desktop shows actions (the host then sends onPrintAgain to systemEventHandlers()).
        std::function<QCoro::Task<>(QString title, QString body,
                                    std::optional<QString> printAgainFaxId)>
            notify;

        // Optional: the production choice when left empty.
        Connection::NewHttpClient newHttpClient;   // a plain HttpTransport
        std::shared_ptr<const Clock> clock;        // SystemClock
        std::shared_ptr<Timers> timers;            // QtTimers
        std::optional<QString> dataDirectory;      // QStandardPaths::AppDataLocation
        std::optional<AppEnvironment> environment; // AppEnvironment::prod()
        // The token file, used in place of the keyring only when the settings say so (an
        // admin's choice for a machine without a keyring); empty: the keyring only.
        std::shared_ptr<SecretStore> tokenFile;
        // Where the tokens are kept from now on, remembered in the settings at start-up (the
        // program's --token-store); empty: where the settings say.
        std::optional<TokenStorage> tokenStorage;
        // How often jobs and the printer are looked at while the scheduler's notifications
        // do not work; 5 s.
        std::optional<std::chrono::milliseconds> followInterval;

        // Window, notification and login item through the host over the system channel.
        void useSystemChannel(const MethodChannel& channel);
    };

    static constexpr std::chrono::seconds numbersInterval{21'600};
    static constexpr qsizetype eventLogLength = PrintingSession::eventLogLength;

    // Throws ConfigurationError when no environment is given and the build's is unusable.
    explicit AppController(Dependencies dependencies, QObject* parent = nullptr);
    ~AppController() override;

    // --- what the UI reads
    AppSettings& settings; // the one live record, changed in place and saved by the commands
    QList<PrinterInfo> printers;
    // The printing session's: events newest first, at most 20; the one-line status.
    QList<PrintEvent>& events;
    QString& statusText;
    std::optional<QString>& lastError;
    std::optional<Instant>& lastCheckedAt;
    bool ready = false;
    bool& signedIn;
    SignInPhase signInPhase = SignInPhase::idle;
    std::optional<QString> signInError;
    std::optional<QString> sessionNotice;
    LoginItemStatus loginItemStatus = LoginItemStatus::unsupported;
    // Whether something on this desktop can open its startup-applications settings.
    bool canOpenLoginItemsSettings = false;
    QList<QString> receivingNumbers;
    std::optional<QString> accountEmail;
    bool numbersLoaded = false;
    // The sign-in page's address while a sign-in waits and the browser could not be opened, or
    // was not to be (signInWithoutBrowser): the user opens it by hand.
    std::optional<QUrl> signInLink;
    // Says which printer was chosen for the user (the system's default), until they choose.
    std::optional<QString> printerNotice;
    // Why no fax gets its footer for now (the stamping helper cannot start), until it can.
    std::optional<QString> stamperProblem;

    // --- the printing session's state, and how many faxes wait to print
    SessionState sessionState() const { return _session->state; }
    std::optional<QString> sessionStateReason() const { return _session->stateReason; }
    int waitingCount() const { return _session->waitingCount; }

    // "Apple ID (email hidden)" for an address at Apple's private relay, any letter case; the
    // address unchanged otherwise; absent for an absent or empty one.
    static std::optional<QString> accountLabelFor(const std::optional<QString>& email);
    std::optional<QString> accountLabel() const { return accountLabelFor(accountEmail); }

    // --- start-up: settings, printers, printing session, login item; then, without a
    // session, the window and a sign-in. Raises what the data folder, the keyring or the
    // login item raise; `ready` then stays false.
    QCoro::Task<> init();

    // --- commands. The UI starts them without waiting (startDetached). Those that save the
    // settings raise Error when the write fails, having changed the field in memory; sign-out,
    // and refreshReceivingNumbers when it finds the session over, raise what the keyring
    // raises; reopenBrowser what the URL opener raises; the others do not raise.
    QCoro::Task<> signIn();
    void cancelSignIn();
    QCoro::Task<> reopenBrowser();
    // --- sign-in with the browser on another machine (the print station's command line)
    // Starts a sign-in that opens no browser, or joins the one running, and yields its link
    // once known (also shown as signInLink). The link's redirect_uri names the loopback port
    // the redirect comes back to, for `ssh -L`. Raises Error when signed in already or the
    // controller cannot sign in now, and the sign-in's own failure when it ends before its
    // link is known.
    QCoro::Task<QUrl> signInWithoutBrowser();
    // The address the browser was sent back to, pasted by the user, for the sign-in running:
    // taken as if the browser had reached the loopback listener. Completes once signed in.
    // Raises RedirectRefused when the address is not taken (a sign-in running goes on
    // waiting); otherwise the sign-in's own failure: SignInRequired with its message, or
    // SignInCancelled.
    QCoro::Task<> signInByAddress(QString pasted);
    QCoro::Task<> signOut();
    QCoro::Task<> refreshReceivingNumbers();
    QCoro::Task<> refreshPrinters();
    QCoro::Task<> choosePrinter(PrinterInfo printer);
    QCoro::Task<> setStampPages(bool value);
    QCoro::Task<> setPaused(bool paused);
    // Polls at once when signed in, with a printer, and not paused; otherwise does nothing.
    void checkNow();
    QCoro::Task<> setStartAtLogin(bool enabled);
    QCoro::Task<> openLoginItemsSettings();
    QCoro::Task<> refreshLoginItem();

    // --- routing (route_commands.cpp). Each saves the settings and raises Error when the
    // write fails; a rule's printer must be installed, else Error says so and nothing changes.
    // Rules are numbered from 0 here; RouteCommand numbers them from 1 as `route list` shows.
    QCoro::Task<> setRoutes(QList<RouteRule> rules);
    QCoro::Task<> addRoute(RouteRule rule);
    QCoro::Task<> removeRoute(int index);
    QCoro::Task<> moveRoute(int from, int to);
    // What the printer offers of copies, two-sided and paper source; nothing when it cannot
    // be asked.
    QCoro::Task<JobChoices> jobChoices(QString printerId);
    // Saves the options for the printer's jobs from now on; Error when the printer does not
    // offer one of them. No option at all takes the printer back to its own settings.
    QCoro::Task<> setJobOptions(QString printerId, JobOptions options);
    // `quorvel-connect route …`: runs the command and returns what it prints (`list`, and
    // after a change the rules as they are now). Raises Error with the reason otherwise.
    QCoro::Task<QString> runRouteCommand(RouteCommand command);

    // --- a fax of the Recent list, fetched from the service again by its id; a failure
    // shows in faxActionError, and the ledger's record of what printed never changes.
    // Prints another copy on the chosen printer, logged as the user's own choice.
    QCoro::Task<> printAgain(QString faxId);
    // Hands a private temporary copy (0600, in a 0700 folder) to the desktop's PDF viewer;
    // the copy is removed after `copyLifetime`, and all copies when the controller goes.
    QCoro::Task<> openPdf(QString faxId);
    std::optional<QString> faxActionError;
    static constexpr std::chrono::minutes copyLifetime{10};

    // --- the host's system events
    void onSleep();
    void onWake();
    void onLock();
    void onUnlock();
    // The handlers for SystemEvents: sleep, wake, lock and unlock as above, activation
    // refreshing the login item and a notification's "Print again" printing the fax, without
    // waiting. They hold the controller weakly.
    SystemEventHandlers systemEventHandlers();

Q_SIGNALS:
    void changed();

private:
    friend struct AppControllerTestAccess;

    void _log(const PrintEvent& event);
    void _changed();

    void _sessionLost();
    void _startNumbers();
    void _numbersEnded();
    void _notifyAttention(const PrintEvent& event);
    // Once per episode of a printer that cannot print while faxes wait.
    void _notifyPrinterAttention();
    QCoro::Task<> _followPrinterList();
    void _schedulerChanged(const SchedulerChanges& changes);
    QCoro::Task<> _defaultLoginItemOn();
    QCoro::Task<> _chooseDefaultPrinter();
    // Opens `url` in the browser; when that fails, shows it as `signInLink` instead.
    QCoro::Task<bool> _openSignInPage(QUrl url);
    // The settings as they are now, once the save has run; raises when it failed.
    QCoro::Task<> _saveSettings();
    // Applies the token storage asked for, then picks the store the settings name.
    QCoro::Task<> _chooseTokenStore();

    QString _ledgerPath() const;
    Instant _now() const { return _clock->now(); }
    void _detach(QCoro::Task<> task, const char* what);

    std::shared_ptr<const Clock> _clock;
    std::shared_ptr<Timers> _timers;
    AppEnvironment _environment;
    std::optional<QString> _dataDirectory;
    QString _supportDir;
    std::unique_ptr<SettingsStore> _settingsStore;
    std::shared_ptr<PollSchedule> _schedule;
    std::unique_ptr<QTemporaryDir> _copies; // the opened faxes, made on the first open
    std::list<std::unique_ptr<ArmedTimer>> _copyTimers;
    std::unique_ptr<ArmedTimer> _numbersTimer;
    std::uint64_t _numbersRequested = 0;
    std::uint64_t _numbersApplied = 0;
    bool _signingIn = false;
    std::optional<QUrl> _authorizeUrl;
    std::optional<CancelSignal> _signInCancel;
    // Of the sign-in running: whether it leaves the browser closed, its link once known, and
    // its outcome, which a pasted address waits on.
    bool _signInWithoutBrowser = false;
    std::optional<OneShot<QUrl>> _signInLinkKnown;
    std::optional<OneShot<void>> _signInOutcome;
    std::shared_ptr<FaxPrinter> _printerAdapter;
    // The printer list and the session follow the scheduler's notifications; without them,
    // the list is read again after every poll of the inbox.
    std::unique_ptr<SchedulerWatch> _watch;
    std::shared_ptr<PageStamper> _stamper;
    std::shared_ptr<TokenStore> _tokenStore;
    std::shared_ptr<ChosenSecretStore> _secrets;
    std::shared_ptr<SecretStore> _tokenFile;
    std::optional<TokenStorage> _tokenStorageAsked;
    std::shared_ptr<LoginItem> _loginItem;
    OpenUrl _openUrl;
    std::function<QCoro::Task<>()> _showWindow;
    std::function<QCoro::Task<>(QString, QString, std::optional<QString>)> _notify;
    // Whether the printer's trouble, with faxes held, has been notified since it last printed.
    bool _printerAttentionNotified = false;
};

} // namespace quorvel
