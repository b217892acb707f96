// The system channel as the controller meets it, a session that ends while it is being
// opened, and a controller destroyed while its work still runs.
#include "controller_fixture.h"

namespace quorvel::test {
namespace {

using namespace Qt::StringLiterals;

// How the host answers the controller's calls.
enum class Host { noHandler, notImplemented, errors };

void PrintTo(Host host, std::ostream* out) {
    const char* names[] = {"no handler", "not implemented", "errors"};
    *out << names[int(host)];
}

class HostKinds : public ControllerTest, public ::testing::WithParamInterface<Host> {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        switch (GetParam()) {
        case Host::noHandler:
            host.withdraw();
            break;
        case Host::notImplemented:
            for (const auto method : {u"showWindow"_s, u"notify"_s, u"loginItemStatus"_s,
                                      u"setLoginItem"_s, u"openLoginItemsSettings"_s})
                host.answer(method, MethodReply::notImplemented());
            break;
        case Host::errors:
            for (const auto method : {u"showWindow"_s, u"notify"_s, u"loginItemStatus"_s,
                                      u"setLoginItem"_s, u"openLoginItemsSettings"_s})
                host.answer(method, MethodReply::error(u"failed"_s, u"The desktop said no"_s));
            break;
        }
    }
};

TEST_P(HostKinds, NeitherStartUpNorSignInNorTheLossOfTheSessionDependsOnTheHost) {
    WarningCatcher warnings;
    printerChosen();
    browserFollows = true;
    start();
    EXPECT_TRUE(controller->ready);
    EXPECT_EQ(controller->loginItemStatus, LoginItemStatus::unsupported);
    ASSERT_TRUE(waitUntil([&] {
        return controller->signedIn && controller->signInPhase == SignInPhase::idle &&
               AppControllerTestAccess::printing(*controller);
    }));
    EXPECT_EQ(controller->loginItemStatus, LoginItemStatus::unsupported);
    EXPECT_FALSE(controller->settings.loginItemDefaulted) << "tried again at the next sign-in";
    runTask(controller->openLoginItemsSettings());

    // The session ends (found by the poll, or by the receiving numbers the sign-in asked for):
    // everything but the host's part happens.
    browserFollows = false;
    service.revokeSession(u"user-1"_s);
    tick();
    ASSERT_TRUE(waitUntil([&] { return !controller->signedIn; }));
    ASSERT_TRUE(waitUntil([&] { return opened.size() == 2; }));
    EXPECT_EQ(controller->signInPhase, SignInPhase::waiting);
    settle();

    // A host that is not there is no fault; one that answers with errors is reported, once per
    // failed window and notification request.
    if (GetParam() == Host::errors) {
        EXPECT_EQ(warnings.messages().filter(u"The desktop said no"_s).size(), 4)
            << warnings.messages().join(u'\n').toStdString();
    } else {
        EXPECT_TRUE(warnings.messages().isEmpty()) << warnings.messages().join(u'\n').toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Controller, HostKinds,
                         ::testing::Values(Host::noHandler, Host::notImplemented, Host::errors),
                         [](const auto& info) {
                             switch (info.param) {
                             case Host::noHandler:
                                 return "NoHandler";
                             case Host::notImplemented:
                                 return "NotImplemented";
                             case Host::errors:
                                 return "Errors";
                             }
                             return "";
                         });

// Found in review: the session may end while the printing session is still being set up (the
// keyring and the ledger file are waited for); the auto printer must then not start.
TEST_F(ControllerTest, ASessionThatEndsWhileItsPrinterIsSetUpStartsNoPrinter) {
    signedInAs();
    printerChosen();
    addFax(u"old"_s, 3600s);
    // The user id is read from the keyring while the printer is set up: hold that read.
    bool holdReads = false;
    secrets->delayOf = [&](const QString& line) {
        return holdReads && line.startsWith(u"read "_s) ? 200ms : 0ms;
    };
    create();
    auto initialising = controller->init();
    holdReads = true;
    ASSERT_TRUE(waitUntil([&] { return controller->signedIn; }));
    holdReads = false;
    runTask(controller->signOut());
    runTask(std::move(initialising));

    EXPECT_FALSE(controller->signedIn);
    EXPECT_FALSE(AppControllerTestAccess::printing(*controller));
    EXPECT_TRUE(timers->pending().isEmpty()) << "no poll and no receiving numbers";
    settle(300ms);
    EXPECT_EQ(service.count("/v1/inbox/unread"), 0);
    EXPECT_FALSE(AppControllerTestAccess::printing(*controller));
}

TEST_F(ControllerTest, AControllerDestroyedMidPollLeavesItsWorkToEndHarmlessly) {
    signedInAs();
    printerChosen();
    addFax(u"old"_s, 3600s);
    start();
    tick();
    addFax(u"new"_s);
    service.script(service.downloadPath(u"new"_s), Scripted{.delay = 200ms});
    auto ticking = AppControllerTestAccess::tick(*controller);
    auto numbers = controller->refreshReceivingNumbers();
    ASSERT_TRUE(waitUntil([&] { return service.count(service.downloadPath(u"new"_s)) == 1; }));
    controller.reset();
    runTask(std::move(ticking));
    runTask(std::move(numbers));
    settle(300ms);
    EXPECT_TRUE(printer->jobs.isEmpty());
    EXPECT_EQ(stateOnDisk(u"new"_s), LedgerState::pending);
}

} // namespace
} // namespace quorvel::test
