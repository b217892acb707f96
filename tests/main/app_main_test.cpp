// The library's entry as the host runs it: what exists at each step, the host's events reaching
// the controller, a start-up that fails, and the host's plug-ins turned into the controller's
// services.
#include "app_controller/controller_fixture.h"
#include "main/app_main.h"
#include "platform/status_item.h"
#include "platform/url_opener.h"
#include "support/fake_printing_service.h"
#include "support/fake_status_item.h"
#include "ui/home_page.h"
#include "ui/quorvel_print_app.h"
#include "ui/sign_in_screen.h"

#include <QLabel>
#include <QWidget>

namespace quorvel::test {
namespace {

using namespace Qt::StringLiterals;

// Notes each address and reports success without starting a browser. The address is taken by
// value, so the coroutine keeps its own copy.
class RecordingUrlOpener : public UrlOpener {
public:
    QList<QUrl> opened;
    QCoro::Task<bool> open(QUrl url) override {
        opened.append(url);
        co_return true;
    }
};

// Runs appMain against the base fixture's simulated host. The controller and the window become
// children of one view, so the tests look them up there instead of being handed them, and deleting
// the view ends both.
class AppMainTest : public ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        // Registered for all tests because appMain refuses to start without a status item.
        plugins.add<StatusItem>(statusItem);
    }

    void TearDown() override {
        // Must come before the base class tears down, so that the controller does not outlive that
        // step.
        delete view; // and with it the controller, the window's content and the tray menu
        ControllerTest::TearDown();
    }

    // Builds a new value on each call, so a test can change its copy. It holds plain pointers to
    // the registry and the view, which must outlive the run.
    AppHost appHost() {
        return AppHost{systemChannel(transport.libraryEnd()), &plugins, view, u"/nowhere"_s};
    }

    // Gives null when no controller exists, which the tests use to tell whether start-up got that
    // far.
    AppController* appController() const { return view->findChild<AppController*>(); }
    QuorvelPrintApp* window() const { return view->findChild<QuorvelPrintApp*>(); }
    bool showing(const char* name) const {
        const QWidget* w = view->findChild<QWidget*>(QString::fromLatin1(name));
        // isVisibleTo asks whether the widget would be seen if the view were shown, so this also
        // works in tests that never show the view. A widget that does not exist counts as not
        // showing.
        return w && w->isVisibleTo(view);
    }
    // Counts from the beginning of the test. To check for one more call, take the number
    // beforehand and compare.
    int callsOf(const QString& method) const { return int(host.methods().count(method)); }

    PluginRegistry plugins;
    // Shared with the registry, so a test can still read the recorded calls after the application
    // has taken the plug-in.
    std::shared_ptr<FakeStatusItem> statusItem = std::make_shared<FakeStatusItem>();
    QWidget* view = new QWidget;
};

TEST_F(AppMainTest, ControllerEventsWindowStartUpThenTrayMenu) {
    std::optional<bool> readyWhenTheMenuStarted;
    statusItem->onCall = [&](const QString&) {
        // Keeps the value seen at the first call alone; later calls would find the controller
        // ready anyway and hide a menu that started too early.
        if (!readyWhenTheMenuStarted) readyWhenTheMenuStarted = appController()->ready;
    };
    view->show();
    // A QCoro task starts running when it is called and returns at its first real wait. That
    // leaves start-up half done here, so the state in between can be checked before runTask
    // finishes it.
    auto running = appMain(appHost(), dependencies());

    // Start-up is under way: the controller and the loading window exist, the menu does not.
    ASSERT_TRUE(appController());
    EXPECT_FALSE(appController()->ready);
    ASSERT_TRUE(window());
    EXPECT_TRUE(window()->isVisibleTo(view));
    EXPECT_TRUE(showing("loading"));
    EXPECT_TRUE(statusItem->calls.isEmpty());

    runTask(std::move(running));
    EXPECT_EQ(readyWhenTheMenuStarted, true);
    // Compares the first four calls only, as further updates may follow. The listener has to be in
    // place before the menu can be used.
    EXPECT_EQ(statusItem->calls.mid(0, 4),
              (QStringList{u"setListener"_s, u"setToolTip"_s, u"setIcon"_s, u"setMenu"_s}));
    // First start: the window comes forward on the sign-in screen and the browser opens.
    EXPECT_TRUE(window()->findChild<SignInScreen*>()->isVisibleTo(view));
    // The call may reach the host after appMain has finished, so the test waits for it instead of
    // checking once.
    ASSERT_TRUE(waitUntil([&] { return callsOf(u"showWindow"_s) == 1; }));
    ASSERT_TRUE(waitUntil([&] { return opened.size() == 1; }));
    EXPECT_TRUE(statusItem->menuLines().contains(u"Quorvel Connect: Signed out"_s));
}

TEST_F(AppMainTest, HostEventsReachTheController) {
    // Session and printer must be in place before appMain runs, so that start-up leads to the home
    // page and not to sign-in.
    signedInAs();
    printerChosen();
    runTask(appMain(appHost(), dependencies()));
    AppController* c = appController();
    ASSERT_TRUE(c && c->signedIn);
    EXPECT_TRUE(window()->findChild<HomePage*>()->isVisibleTo(view));

    struct Step {
        const char* event;
        const char* status;
    };
    // The steps run in pairs, each second event undoing the first: locked turns the status idle
    // and unlocked brings it back, then the same for sleep and wake. The order therefore matters.
    for (const Step& step : {Step{"locked", "✅ Connected (idle)"}, Step{"unlocked", "✅ Connected"},
                             Step{"sleep", "✅ Connected (idle)"}, Step{"wake", "✅ Connected"}}) {
        SCOPED_TRACE(step.event);
        runTask(host.sendEvent(QString::fromLatin1(step.event)));
        EXPECT_EQ(c->statusText, QString::fromUtf8(step.status));
    }
    // Becoming active asks the host for the login item, without holding up the event.
    const int asked = callsOf(u"loginItemStatus"_s);
    runTask(host.sendEvent(u"activated"_s));
    ASSERT_TRUE(waitUntil([&] { return callsOf(u"loginItemStatus"_s) == asked + 1; }));
}

TEST_F(AppMainTest, AFailedStartUpIsShownAndStartsNoTrayMenu) {
    // The data folder cannot be made: a file stands where it should be.
    writePlain(tempDir.path() + u"/blocked"_s, "x");
    auto d = dependencies();
    // A directory cannot be created beneath a regular file, whatever rights the user running the
    // tests has.
    d.dataDirectory = tempDir.path() + u"/blocked/app"_s;
    // The failure is both shown in the window and passed on to the caller of appMain.
    EXPECT_ANY_THROW(runTask(appMain(appHost(), std::move(d))));
    EXPECT_TRUE(showing("startup-failed"));
    EXPECT_FALSE(view->findChild<QLabel*>(u"startup-error"_s)->text().isEmpty());
    // The window is brought forward even though start-up failed, so that the user sees the error.
    ASSERT_TRUE(waitUntil([&] { return callsOf(u"showWindow"_s) == 1; }));
    EXPECT_TRUE(statusItem->calls.isEmpty());
}

TEST_F(AppMainTest, WithoutAStatusItemNothingStarts) {
    PluginRegistry none;
    AppHost h = appHost();
    h.plugins = &none;
    try {
        runTask(appMain(h, dependencies()));
        ADD_FAILURE() << "started";
    } catch (const ConfigurationError& e) {
        EXPECT_TRUE(e.message().contains(u"status item"_s)) << e.what();
    }
    // The status item is checked before anything is built, so neither a controller nor a window is
    // left behind.
    EXPECT_EQ(appController(), nullptr);
    EXPECT_EQ(window(), nullptr);
}

TEST_F(AppMainTest, HostDependenciesComeFromThePlugIns) {
    auto printing = std::make_shared<FakePrintingService>();
    printing->installed = {{u"office"_s, u"Office"_s, true}};
    auto opener = std::make_shared<RecordingUrlOpener>();
    struct Plugin {
        const char* name;
        std::function<void(PluginRegistry&)> add;
    };
    // The names double as the text that the error message must contain when that plug-in is
    // absent.
    const Plugin all[] = {
        {"keyring", [&](PluginRegistry& r) { r.add<SecretStore>(secrets); }},
        {"printing service", [&](PluginRegistry& r) { r.add<PrintingService>(printing); }},
        {"URL opener", [&](PluginRegistry& r) { r.add<UrlOpener>(opener); }},
    };
    // Each one missing is named.
    for (const Plugin& missing : all) {
        SCOPED_TRACE(missing.name);
        PluginRegistry registry;
        // Entries are told apart by address, which works because both loops take references into
        // the same array. With copies, the missing plug-in would be registered too.
        for (const Plugin& p : all)
            if (&p != &missing) p.add(registry);
        AppHost h = appHost();
        h.plugins = &registry;
        try {
            hostDependencies(h);
            ADD_FAILURE() << "no error";
        } catch (const ConfigurationError& e) {
            EXPECT_TRUE(e.message().contains(QString::fromLatin1(missing.name))) << e.what();
        }
    }

    PluginRegistry registry;
    for (const Plugin& p : all)
        p.add(registry);
    AppHost h = appHost();
    h.plugins = &registry;
    h.stamperPath = u"/opt/quorvel/quorvel-stamper"_s;
    AppController::Dependencies d = hostDependencies(h);
    // Emptied before the services are used, so the calls below succeed only if the dependencies
    // hold their own shares of the plug-ins.
    registry = PluginRegistry(); // the services keep what they use
    EXPECT_EQ(d.secretStore, secrets);
    EXPECT_EQ(d.tokenFile, nullptr) << "the token file is optional";
    // The answer comes from the fake printing service, which shows that the printer was connected
    // to the registered plug-in.
    const QList<PrinterInfo> printers = runTask(d.printer->listPrinters());
    EXPECT_EQ(printers, (QList<PrinterInfo>{{u"office"_s, u"Office"_s, true}}));
    EXPECT_EQ(d.stamper->helperPath(), u"/opt/quorvel/quorvel-stamper"_s);
    EXPECT_TRUE(runTask(d.openUrl(QUrl(u"https://example.com/authorize"_s))));
    EXPECT_EQ(opener->opened, QList<QUrl>{QUrl(u"https://example.com/authorize"_s)});
    // Window, notification and login item go over the system channel.
    runTask(d.showWindow());
    EXPECT_EQ(callsOf(u"showWindow"_s), 1);
    // No plug-in supplies the login item; the simulated host answers the question.
    EXPECT_EQ(runTask(d.loginItem->status()), LoginItemStatus::notRegistered);

    // The host's token file, offered beside the keyring.
    struct FakeTokenFile final : TokenFile {
        QCoro::Task<std::optional<QString>> read(QString) override { co_return std::nullopt; }
        QCoro::Task<> write(QString, QString) override { co_return; }
        QCoro::Task<> remove(QString) override { co_return; }
    };
    const auto tokenFile = std::make_shared<FakeTokenFile>();
    // The host still points at this registry, which was emptied above, so filling it again is
    // enough and the host need not be rebuilt.
    for (const Plugin& p : all)
        p.add(registry);
    registry.add<TokenFile>(tokenFile);
    EXPECT_EQ(hostDependencies(h).tokenFile, tokenFile);
    // A token file is handed over in addition to the secret store and does not replace it.
    EXPECT_EQ(hostDependencies(h).secretStore, secrets);
}

} // namespace
} // namespace quorvel::test
