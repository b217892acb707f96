#pragma once

#include "app_controller/app_controller.h"
#include "auth/token_store.h"
#include "common/iso_time.h"
#include "common/start_detached.h"
#include "config/environment.h"
#include "engine/binary_messenger.h"
#include "fake_service.h"
#include "ledger/ledger_store.h"
#include "platform/system_channel.h"
#include "support/fake_clock.h"
#include "support/fake_fax_printer.h"
#include "support/fake_page_stamper.h"
#include "support/fake_secret_store.h"
#include "support/files.h"
#include "support/manual_timers.h"
#include "support/run_task.h"
#include "support/scripted_host_channel.h"

#include <QDir>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace quorvel {

// The controller's private steps, which its timers and commands run in the program.
struct AppControllerTestAccess {
    static QCoro::Task<> tick(AppController& c) { return c._session->_tick(); }
    static QCoro::Task<> follow(AppController& c) { return c._session->_follow(); }
    static bool printing(const AppController& c) { return c._session->_autoPrinter != nullptr; }
    static std::optional<QUrl> authorizeUrl(const AppController& c) { return c._authorizeUrl; }
    static const PollSchedule& schedule(const AppController& c) { return *c._schedule; }
    static bool notified(const AppController& c) { return c._watch->working(); }
};

inline void PrintTo(LoginItemStatus status, std::ostream* out) {
    *out << loginItemStatusText(status).toStdString();
}
inline void PrintTo(PrintEventKind kind, std::ostream* out) {
    *out << printEventKindName(kind).toStdString();
}
inline void PrintTo(LedgerState state, std::ostream* out) {
    static const char* names[] = {"seen",  "pending", "claimed", "printed", "printedUncertain",
                                  "retry", "gaveUp",  "gone"};
    *out << names[int(state)];
}

} // namespace quorvel

namespace quorvel::test {

using namespace std::chrono_literals;

// Runs the event loop for a while (for work that goes on without being awaited).
inline void settle(std::chrono::milliseconds time = 50ms) {
    QEventLoop loop;
    QTimer::singleShot(time, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the event loop until `done` answers true; false when `limit` passed first.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limit.count()) return false;
        settle(5ms);
    }
    return true;
}

// Collects qWarning texts while it lives (startDetached reports stray failures that way).
class WarningCatcher {
public:
    WarningCatcher() {
        _messages().clear();
        _previous = qInstallMessageHandler(
            [](QtMsgType type, const QMessageLogContext&, const QString& message) {
                if (type == QtWarningMsg) _messages().append(message);
            });
    }
    ~WarningCatcher() { qInstallMessageHandler(_previous); }
    const QStringList& messages() const { return _messages(); }

private:
    static QStringList& _messages() {
        static QStringList messages;
        return messages;
    }
    QtMessageHandler _previous;
};

// A controller without any window: the in-process fake service (sign-in and inbox on
// 127.0.0.1), a recording printer adapter with the printer "Office", a marking page stamper,
// an in-memory keyring, the host's end of the system channel as a script, timers that fire
// only when the test says so, and a clock the test moves. The controller is made by start().
class ControllerTest : public ::testing::Test {
protected:
    static constexpr auto kOffice = "Office";

    void SetUp() override {
        ASSERT_TRUE(service.start());
        ASSERT_TRUE(tempDir.isValid());
        host.answer(QStringLiteral("showWindow"), MethodReply::success());
        host.answer(QStringLiteral("notify"), MethodReply::success());
        host.answer(QStringLiteral("loginItemStatus"),
                    MethodReply::success(QStringLiteral("notRegistered")));
        host.answer(QStringLiteral("setLoginItem"),
                    MethodReply::success(QStringLiteral("enabled")));
        host.answer(QStringLiteral("openLoginItemsSettings"), MethodReply::success());
        printer->installed = {QString::fromLatin1(kOffice)};
    }

    void TearDown() override {
        controller.reset();
        settle(20ms); // lets work that was cut off end
    }

    // --- before start()

    // Tokens for `sub` in the keyring, as a past sign-in left them.
    void signedInAs(const QString& sub = QStringLiteral("user-1")) {
        const auto issued = service.issueTokens(sub);
        const auto tokens = tokenStore();
        runTask(tokens->saveClientId(issued.clientId));
        runTask(tokens->saveTokens({issued.accessToken, issued.refreshToken, clock->now() + 1h}));
    }

    // The keyring's tokens as the application keeps them.
    std::shared_ptr<TokenStore> tokenStore() const {
        return std::make_shared<TokenStore>(secrets, QStringLiteral("prod"));
    }

    // The settings file as a past run left it.
    void settingsFile(const QByteArray& json) {
        QDir().mkpath(dataDir());
        writePlain(dataDir() + QStringLiteral("/settings.json"), json);
    }
    void printerChosen(const char* id = kOffice) {
        settingsFile(QByteArray(R"({"printerId":")") + id + R"(","printerName":")" + id + R"("})");
    }

    AppController::Dependencies dependencies() {
        AppController::Dependencies d;
        d.secretStore = secrets;
        d.printer = printer;
        d.stamper = realStamper ? realStamper : std::shared_ptr<PageStamper>(stamper);
        d.useSystemChannel(systemChannel(transport.libraryEnd()));
        d.openUrl = [this](QUrl url) -> QCoro::Task<bool> {
            opened.append(url);
            if (!browserOpens) co_return false;
            if (browserFollows) browser.open(url);
            co_return true;
        };
        d.clock = clock;
        d.timers = timers;
        d.dataDirectory = dataDir();
        d.environment = AppEnvironment::withUrls(service.baseUrl(), service.baseUrl());
        return d;
    }

    void create() {
        controller = std::make_unique<AppController>(dependencies());
        QObject::connect(controller.get(), &AppController::changed, [this] { ++notifications; });
    }
    void start() {
        if (!controller) create();
        runTask(controller->init());
    }

    // One tick, as the poll timer runs it, to its end.
    void tick() { runTask(AppControllerTestAccess::tick(*controller)); }

    // --- the inbox

    static QByteArray pdfOf(const QString& id) {
        return FakeQuorvelService::minimalPdf() + "%fax:" + id.toUtf8() + "\n";
    }
    // Received `ago` before now on the service's (the real) clock.
    static QString receivedAgo(std::chrono::seconds ago) {
        return formatIso(SystemClock().now() - ago);
    }
    void addFax(const QString& id, std::chrono::seconds ago = 60s,
                const QString& status = QStringLiteral("received")) {
        service.addFax(FakeQuorvelService::fax(id, receivedAgo(ago), status), pdfOf(id));
    }

    // The fax id of each job sent, in order.
    QStringList printedFaxes() const {
        QStringList ids;
        for (const auto& job : printer->jobs) {
            const qsizetype at = job.pdf.indexOf("%fax:");
            ids << (at < 0 ? QStringLiteral("?")
                           : QString::fromUtf8(
                                 job.pdf.mid(at + 5, job.pdf.indexOf('\n', at) - at - 5)));
        }
        return ids;
    }

    // --- files

    QString dataDir() const { return tempDir.path() + QStringLiteral("/app"); }
    QString ledgerPath() const { return dataDir() + QStringLiteral("/print-cache-prod.json"); }
    PrintLedger ledgerOnDisk() const { return LedgerStore::decode(readAll(ledgerPath())); }
    std::optional<LedgerEntry> entryOnDisk(const QString& faxId) const {
        const PrintLedger ledger = ledgerOnDisk();
        for (const auto& [owner, section] : ledger.owners)
            if (const LedgerEntry* entry = section.entries.find(faxId)) return *entry;
        return std::nullopt;
    }
    std::optional<LedgerState> stateOnDisk(const QString& faxId) const {
        const auto entry = entryOnDisk(faxId);
        return entry ? std::optional<LedgerState>(entry->state) : std::nullopt;
    }

    QList<PrintEventKind> eventKinds() const {
        QList<PrintEventKind> kinds;
        for (const PrintEvent& event : controller->events)
            kinds << event.kind;
        return kinds;
    }

    FakeQuorvelService service;
    FakeBrowser browser;
    QTemporaryDir tempDir;
    std::shared_ptr<FakeSecretStore> secrets = std::make_shared<FakeSecretStore>();
    std::shared_ptr<FakeFaxPrinter> printer = std::make_shared<FakeFaxPrinter>();
    std::shared_ptr<FakePageStamper> stamper = std::make_shared<FakePageStamper>();
    // When set, used in place of the fake: the stamper with its helper process.
    std::shared_ptr<PageStamper> realStamper;
    std::shared_ptr<ManualTimers> timers = std::make_shared<ManualTimers>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(SystemClock().now());
    MessageTransport transport;
    ScriptedHostChannel host{transport.hostEnd(), systemChannelName()};
    // The browser: opens (or not), and follows the authorization page to the loopback
    // redirect (or leaves the sign-in waiting).
    bool browserOpens = true;
    bool browserFollows = false;
    QList<QUrl> opened;
    int notifications = 0;
    std::unique_ptr<AppController> controller;
};

} // namespace quorvel::test
