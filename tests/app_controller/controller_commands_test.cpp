// The commands the window and the tray call: sign-in, cancel, sign-out, the loss of the
// session, receiving numbers, printers, preferences and the login item.
#include "controller_fixture.h"
#include "platform/system_events.h"

namespace quorvel::test {
namespace {

using namespace Qt::StringLiterals;

// Two ways into a sign-in for the tests below. waitingForTheBrowser stops with the page opened and
// nobody following it; signInThroughTheBrowser goes on until printing has begun. Both use ASSERT,
// which returns only from the helper itself, so after a failure there the calling test still runs
// on.
class CommandsTest : public ControllerTest {
protected:
    // Started without a session; the sign-in it began waits for the browser.
    void waitingForTheBrowser() {
        start();
        ASSERT_TRUE(waitUntil([&] { return opened.size() == 1; }));
        ASSERT_EQ(controller->signInPhase, SignInPhase::waiting);
    }

    // Signs in through the browser, which follows the redirect.
    void signInThroughTheBrowser() {
        browserFollows = true;
        // Without a controller, start() begins the sign-in by itself because there is no session.
        // When one is still there, as after a sign-out, the sign-in has to be asked for through
        // signIn().
        if (!controller)
            start();
        else
            startDetached(controller->signIn(), u"signing in"_s);
        // All four conditions mark the end: the session is there, the phase is idle again, the
        // authorization page is forgotten and printing is on. Waiting for signedIn alone could
        // return halfway and let a test count calls too early.
        ASSERT_TRUE(waitUntil([&] {
            return controller->signedIn && controller->signInPhase == SignInPhase::idle &&
                   !AppControllerTestAccess::authorizeUrl(*controller) &&
                   AppControllerTestAccess::printing(*controller);
        }));
        settle();
    }

    // Counts every call recorded so far under exactly this name, start-up included, so tests
    // compare with a total or with a count taken earlier.
    int callsOf(const QString& method) const { return int(host.methods().count(method)); }
};

TEST_F(CommandsTest, SignInPressedTwiceQuicklyOpensOneBrowserForOneSignIn) {
    waitingForTheBrowser();
    // A QCoro::Task runs at once up to its first suspension, so both extra sign-ins have begun
    // before either is awaited, while the first one still waits for the browser.
    auto second = controller->signIn();
    auto third = controller->signIn();
    runTask(std::move(second));
    runTask(std::move(third));
    // Leaves time for an unwanted second browser or registration to show up; without this pause
    // the counts below could pass too soon.
    settle(100ms);
    EXPECT_EQ(opened.size(), 1);
    EXPECT_EQ(service.count("/register"), 1);
    EXPECT_EQ(controller->signInPhase, SignInPhase::waiting);
}

TEST_F(CommandsTest, ASuccessfulSignInStartsPrintingAndTheLoginItemOnce) {
    printerChosen();
    service.setReceivingInfo(boost::json::object{
        {"data", boost::json::array{boost::json::object{{"number", "+12125550100"}}}},
        {"account", boost::json::object{{"email", "front@example.com"}}}});
    signInThroughTheBrowser();

    EXPECT_EQ(controller->sessionNotice, std::nullopt);
    EXPECT_EQ(controller->signInError, std::nullopt);
    EXPECT_EQ(timers->pendingDelay(), 0ms) << "the first poll at once";
    EXPECT_EQ(controller->statusText, u"✅ Connected"_s);
    EXPECT_EQ(callsOf(u"showWindow"_s), 2) << "at start-up and after the sign-in";
    EXPECT_EQ(callsOf(u"setLoginItem"_s), 1);
    EXPECT_EQ(controller->loginItemStatus, LoginItemStatus::enabled);
    // This flag is what the last check of the test rests on: once it is saved as true, the second
    // sign-in makes no further setLoginItem call and the count stays at 1.
    EXPECT_TRUE(controller->settings.loginItemDefaulted);
    EXPECT_TRUE(readAll(dataDir() + u"/settings.json"_s).contains(R"("loginItemDefaulted":true)"));
    ASSERT_TRUE(waitUntil([&] { return controller->numbersLoaded; }));
    EXPECT_EQ(controller->receivingNumbers, QList<QString>{u"+12125550100"_s});
    EXPECT_EQ(controller->accountLabel(), u"front@example.com"_s);

    // A later sign-out and sign-in leaves the login item alone.
    runTask(controller->signOut());
    // Sign-out drops the numbers and the e-mail address, so nothing of the old account is shown to
    // whoever signs in next.
    EXPECT_EQ(controller->receivingNumbers, QList<QString>{});
    EXPECT_EQ(controller->accountEmail, std::nullopt);
    signInThroughTheBrowser();
    EXPECT_EQ(callsOf(u"setLoginItem"_s), 1);
}

TEST_F(CommandsTest, ALoginItemThatCouldNotBeTurnedOnIsTriedAgainAtTheNextSignIn) {
    // The call itself succeeds, but the status it returns says the item is not on. The controller
    // goes by that status: loginItemDefaulted stays false, which lets the next sign-in try again.
    host.answer(u"setLoginItem"_s, MethodReply::success(u"notFound"_s));
    signInThroughTheBrowser();
    EXPECT_EQ(controller->loginItemStatus, LoginItemStatus::notFound);
    EXPECT_FALSE(controller->settings.loginItemDefaulted);
    runTask(controller->signOut());
    // requiresApproval counts as settled although the user still has to approve the item: the flag
    // turns true on this second call.
    host.answer(u"setLoginItem"_s, MethodReply::success(u"requiresApproval"_s));
    signInThroughTheBrowser();
    EXPECT_EQ(callsOf(u"setLoginItem"_s), 2);
    EXPECT_EQ(controller->loginItemStatus, LoginItemStatus::requiresApproval);
    EXPECT_TRUE(controller->settings.loginItemDefaulted);
}

TEST_F(CommandsTest, TurningStartAtLoginOffSettlesItForGood) {
    start();
    host.answer(u"setLoginItem"_s, MethodReply::success(u"notRegistered"_s));
    const int before = notifications;
    // An explicit choice sets loginItemDefaulted too, even when the choice is off. Otherwise the
    // next sign-in would still see the default as unapplied and turn the item on against the
    // user's wish.
    runTask(controller->setStartAtLogin(false));
    EXPECT_EQ(controller->loginItemStatus, LoginItemStatus::notRegistered);
    EXPECT_TRUE(controller->settings.loginItemDefaulted);
    EXPECT_EQ(notifications, before + 1);
    ASSERT_FALSE(host.calls().isEmpty());
    const MethodCall& call = host.calls().last();
    EXPECT_EQ(call.method, u"setLoginItem"_s);
    ASSERT_TRUE(call.argument.has_value());
    EXPECT_EQ(call.argument->value(u"enabled"_s), ArgumentValue(false));
}

TEST_F(CommandsTest, CancelReturnsToIdleSilentlyAndForgetsTheAuthorizationPage) {
    waitingForTheBrowser();
    runTask(controller->reopenBrowser());
    ASSERT_EQ(opened.size(), 2);
    // The same address means the browser was reopened for the sign-in already under way, not for a
    // new one.
    EXPECT_EQ(opened[1], opened[0]);

    controller->cancelSignIn();
    controller->cancelSignIn(); // at most once
    // cancelSignIn hands back no task to run to its end, so the test watches the phase instead. A
    // cancel must end in idle, not in failed, and leave no error text.
    ASSERT_TRUE(waitUntil([&] { return controller->signInPhase == SignInPhase::idle; }));
    EXPECT_EQ(controller->signInError, std::nullopt);
    runTask(controller->reopenBrowser());
    EXPECT_EQ(opened.size(), 2) << "nothing to open again";
}

// One way for a sign-in to fail: arrange prepares the service before the controller starts,
// message is the complete text the user should see, and name becomes the end of the test's name.
struct SignInFailure {
    const char* name;
    std::function<void(CommandsTest&)> arrange;
    const char* message;
};
// GoogleTest finds this by argument-dependent lookup when it prints the parameter; without it, a
// failure would show the struct as raw bytes.
void PrintTo(const SignInFailure& value, std::ostream* out) {
    *out << value.name;
}

// The parameter struct is declared before this class, so arrange takes a CommandsTest and the
// lambda casts it down. The cast holds because TEST_P derives its test object from SignInFailures.
// The method is public so that the lambda can call it.
class SignInFailures : public CommandsTest, public ::testing::WithParamInterface<SignInFailure> {
public:
    void arrangeDiscoveryFails() {
        // The status travels into the text: 503 here comes back as the "(503)" at the end of the
        // expected message.
        service.script("/.well-known/oauth-authorization-server",
                       Scripted{.status = 503, .body = "{}"});
    }
};

TEST_P(SignInFailures, AreShownInTheFailedPhase) {
    // Must come before start(), which begins the sign-in and would otherwise find the service
    // working.
    GetParam().arrange(*this);
    start();
    ASSERT_TRUE(waitUntil([&] { return controller->signInPhase == SignInPhase::failed; }));
    EXPECT_EQ(controller->signInError, QString::fromUtf8(GetParam().message));
    EXPECT_FALSE(controller->signedIn);
    // "Try again" starts a new sign-in.
    service.clearScripts();
    browserOpens = true;
    // Detached, because nobody follows the redirect here and the sign-in stays waiting; running
    // the task to its end would block. The phase and the cleared error are checked straight after,
    // with no wait between.
    startDetached(controller->signIn(), u"trying again"_s);
    EXPECT_EQ(controller->signInPhase, SignInPhase::waiting);
    EXPECT_EQ(controller->signInError, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Controller, SignInFailures,
    ::testing::Values(SignInFailure{
        "ServerUnreachable",
        [](CommandsTest& t) { static_cast<SignInFailures&>(t).arrangeDiscoveryFails(); },
        "Sign-in failed: OAuthException(discovery_failed): Could not reach the "
        "sign-in server (503)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A desktop without a browser, or one that will not start: the sign-in waits for the user to
// open its link by hand, instead of failing.
TEST_F(CommandsTest, ABrowserThatCannotBeOpenedLeavesTheLinkToOpenByHand) {
    // The attempt is still recorded in opened, which is why waitingForTheBrowser works unchanged
    // and opened[0] can be compared with the link.
    browserOpens = false;
    waitingForTheBrowser();
    ASSERT_TRUE(controller->signInLink.has_value());
    EXPECT_EQ(*controller->signInLink, opened[0]);
    EXPECT_EQ(controller->signInError, std::nullopt);

    // Stands in for the user opening the link by hand. The sign-in from before is still listening,
    // so following its redirect completes it and the link is cleared.
    browser.open(*controller->signInLink);
    ASSERT_TRUE(waitUntil([&] { return controller->signedIn; }));
    EXPECT_EQ(controller->signInLink, std::nullopt);
}

TEST_F(CommandsTest, CancelForgetsTheLink) {
    browserOpens = false;
    waitingForTheBrowser();
    controller->cancelSignIn();
    ASSERT_TRUE(waitUntil([&] { return controller->signInPhase == SignInPhase::idle; }));
    EXPECT_EQ(controller->signInLink, std::nullopt);
}

TEST_F(CommandsTest, SignOutLeavesNoErrorOfTheSessionBehind) {
    signedInAs();
    printerChosen();
    start();
    service.script("/v1/inbox/unread", Scripted{.dropConnection = true, .sticky = true});
    tick();
    ASSERT_EQ(controller->lastError, u"Could not reach Quorvel. Retrying."_s);
    runTask(controller->signOut());
    EXPECT_EQ(controller->lastError, std::nullopt);
    EXPECT_EQ(controller->statusText, u"Signed out"_s);
}

TEST_F(CommandsTest, FirstSignInTakesTheSystemsDefaultPrinterAndSaysSo) {
    // The first three fields set the scene; chosen is the printer expected in the settings
    // afterwards, and notice tells whether the user is told about it. Only a printer taken from
    // the system's default gives a notice.
    struct Case {
        const char* name;
        std::optional<QString> defaultPrinter;
        bool chosenBefore;
        std::optional<QString> chosen;
        bool notice;
    };
    const Case cases[] = {
        {"a default printer", u"Front_Desk"_s, false, u"Front_Desk"_s, true},
        {"no default printer", std::nullopt, false, std::nullopt, false},
        {"a printer chosen before", u"Front_Desk"_s, true, QString::fromLatin1(kOffice), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        printer->installed = {QString::fromLatin1(kOffice), u"Front_Desk"_s};
        printer->defaultPrinter = c.defaultPrinter;
        if (c.chosenBefore) printerChosen();
        signInThroughTheBrowser();
        EXPECT_EQ(controller->settings.printerId, c.chosen);
        EXPECT_EQ(controller->printerNotice.has_value(), c.notice);
        if (c.notice) {
            EXPECT_EQ(*controller->printerNotice,
                      u"Printing on Front_Desk, this computer's default printer. You can choose "
                      u"another."_s);
            EXPECT_TRUE(
                readAll(dataDir() + u"/settings.json"_s).contains(R"("printerId":"Front_Desk")"));
            // The user's own choice replaces it, and the notice goes.
            runTask(controller->choosePrinter(controller->printers.first()));
            EXPECT_EQ(controller->printerNotice, std::nullopt);
        }
        // The controller goes before its data folder, so it is not there to use the files while
        // they are removed. With no controller left, the next case goes through start() again and
        // reads its settings afresh.
        controller.reset();
        QDir(dataDir()).removeRecursively();
    }
}

TEST_F(CommandsTest, CheckNowPollsAtOnceOnlyWhenThereIsSomethingToPrint) {
    struct Case {
        const char* name;
        bool signedIn, printer, paused;
        bool pollsNow;
    };
    // Signed out first: the later cases keep the keyring's session.
    const Case cases[] = {
        {"signed out", false, true, false, false},
        {"printing", true, true, false, true},
        {"paused", true, true, true, false},
        {"no printer", true, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.signedIn) signedInAs();
        if (c.printer) printerChosen();
        start();
        if (c.paused) runTask(controller->setPaused(true));
        // Fires the first poll, which is due at 0 ms after the start. If it were still pending,
        // the 0 ms check below would hold without checkNow having done anything.
        if (c.signedIn && c.printer && !c.paused) tick();
        const qsizetype armed = timers->all().size();
        controller->checkNow();
        // Both halves are needed: the list of all timers must have grown, and the pending one must
        // be due at once. In the paused case no timer is added, so the left half is already false.
        EXPECT_EQ(timers->all().size() > armed && timers->pendingDelay() == 0ms, c.pollsNow);
        controller.reset();
        QDir(dataDir()).removeRecursively();
    }
}

TEST_F(CommandsTest, SignOutEndsPrintingAndKeepsTheLog) {
    signedInAs();
    printerChosen();
    addFax(u"old"_s, 3600s);
    start();
    tick();
    // Copies taken before the sign-out, to show that it leaves the log and the time of the last
    // check as they were.
    const auto events = controller->events;
    const auto checked = controller->lastCheckedAt;
    runTask(controller->signOut());

    EXPECT_FALSE(controller->signedIn);
    EXPECT_FALSE(AppControllerTestAccess::printing(*controller));
    EXPECT_EQ(controller->statusText, u"Signed out"_s);
    EXPECT_TRUE(timers->pending().isEmpty()) << "no poll, no receiving numbers";
    EXPECT_EQ(runTask(tokenStore()->tokens()), std::nullopt);
    EXPECT_TRUE(runTask(tokenStore()->clientId()).has_value()) << "the client id stays";
    EXPECT_EQ(controller->events, events);
    EXPECT_EQ(controller->lastCheckedAt, checked);
    EXPECT_EQ(controller->signInPhase, SignInPhase::idle);
    EXPECT_TRUE(opened.isEmpty());
}

TEST_F(CommandsTest, ALostSessionStopsPrintingTellsTheUserAndOpensTheBrowserAgain) {
    signedInAs();
    printerChosen();
    start();
    tick();
    // Otherwise that request could meet the revoked session first, and the loss would be noticed
    // before the poll that is meant to find it.
    settle(); // the receiving numbers asked for at the start have come
    service.revokeSession(u"user-1"_s);
    // This answer serves one poll only. The first tick gets the 503 and sets lastError; the second
    // reaches the service's own answer and learns that the session is gone.
    service.script("/v1/inbox/unread", Scripted{.status = 503, .body = "{}"});
    tick(); // leaves an error behind, which the loss of the session clears
    ASSERT_TRUE(controller->lastError.has_value());
    tick();

    EXPECT_FALSE(controller->signedIn);
    EXPECT_FALSE(AppControllerTestAccess::printing(*controller));
    EXPECT_EQ(runTask(tokenStore()->tokens()), std::nullopt);
    EXPECT_EQ(controller->lastError, std::nullopt);
    EXPECT_EQ(controller->sessionNotice,
              u"Your sign-in expired — sign in again to keep printing."_s);
    EXPECT_EQ(controller->statusText, u"Signed out"_s);
    ASSERT_TRUE(waitUntil([&] { return callsOf(u"notify"_s) == 1; }));
    const MethodCall notify = host.calls()[host.methods().indexOf(u"notify"_s)];
    ASSERT_TRUE(notify.argument.has_value());
    EXPECT_EQ(notify.argument->value(u"title"_s),
              ArgumentValue(u"Quorvel Connect stopped printing"_s));
    EXPECT_EQ(notify.argument->value(u"body"_s),
              ArgumentValue(u"Your sign-in expired — sign in again to keep printing."_s));
    EXPECT_EQ(callsOf(u"showWindow"_s), 1);
    ASSERT_TRUE(waitUntil([&] { return opened.size() == 1; }));
    EXPECT_EQ(controller->signInPhase, SignInPhase::waiting);
}

TEST_F(CommandsTest, AReceivingNumberReplyOvertakenByANewerRequestIsDiscarded) {
    signedInAs();
    service.setReceivingInfo(boost::json::object{
        {"data", boost::json::array{boost::json::object{{"number", "+10000000000"}}}},
        {"account", boost::json::object{{"email", "first@example.com"}}}});
    start();
    ASSERT_TRUE(waitUntil([&] { return controller->numbersLoaded; }));

    // Scripted replies are handed out in order, so the older request takes this one, held back for
    // 300 ms, and the newer request takes the quick one after it.
    service.script("/v1/inbox/numbers",
                   Scripted{.status = 200,
                            .body = R"({"data":[{"number":"+11111111111"}],)"
                                    R"("account":{"email":"older@example.com"}})",
                            .delay = 300ms});
    service.script("/v1/inbox/numbers",
                   Scripted{.status = 200, .body = R"({"data":[{"number":"+12222222222"}]})"});
    auto older = controller->refreshReceivingNumbers();
    settle(30ms); // the older request is on its way first
    auto newer = controller->refreshReceivingNumbers();
    runTask(std::move(newer));
    EXPECT_EQ(controller->receivingNumbers, QList<QString>{u"+12222222222"_s});
    runTask(std::move(older));
    EXPECT_EQ(controller->receivingNumbers, QList<QString>{u"+12222222222"_s});
    // The applied reply had no e-mail: the one known in this session stays.
    EXPECT_EQ(controller->accountEmail, u"first@example.com"_s);
}

TEST_F(CommandsTest, AccountLabelHidesApplesRelayAddressesInAnyLetterCase) {
    // Only an address whose whole domain is the relay's is hidden. The last two cases mark the
    // edge: a longer domain that merely ends in the same text, and the bare domain without an @,
    // are both shown as they are.
    const std::pair<std::optional<QString>, std::optional<QString>> cases[] = {
        {std::nullopt, std::nullopt},
        {u""_s, std::nullopt},
        {u"abc123@privaterelay.appleid.com"_s, u"Apple ID (email hidden)"_s},
        {u"ABC123@PRIVATERELAY.APPLEID.COM"_s, u"Apple ID (email hidden)"_s},
        {u"Front.Desk@Example.com"_s, u"Front.Desk@Example.com"_s},
        {u"x@notprivaterelay.appleid.com"_s, u"x@notprivaterelay.appleid.com"_s},
        {u"privaterelay.appleid.com"_s, u"privaterelay.appleid.com"_s},
    };
    for (const auto& [email, label] : cases)
        EXPECT_EQ(AppController::accountLabelFor(email), label)
            << email.value_or(u"<absent>"_s).toStdString();
}

TEST_F(CommandsTest, PrintersAreListedAndAFailedListingGivesNone) {
    printer->installed = {u"Office"_s, u"Front"_s};
    start();
    EXPECT_EQ(controller->printers.size(), 2);
    // The failure does not reach the caller: refreshPrinters ends normally, empties the list of
    // two rather than keeping stale entries, and notifies once.
    printer->errors.insert(u"listPrinters"_s, std::make_exception_ptr(Error(
                                                  u"The printing system is not available"_s)));
    const int before = notifications;
    runTask(controller->refreshPrinters());
    EXPECT_TRUE(controller->printers.isEmpty());
    EXPECT_EQ(notifications, before + 1);
}

TEST_F(CommandsTest, ChoosingAPrinterSavesItAndPollsAtOnceWithAFullListing) {
    signedInAs();
    start();
    EXPECT_EQ(controller->statusText, u"Choose a printer"_s);
    runTask(controller->choosePrinter(PrinterInfo{u"Office"_s, u"Office printer"_s}));
    EXPECT_EQ(controller->settings.printerName, u"Office printer"_s);
    EXPECT_TRUE(readAll(dataDir() + u"/settings.json"_s).contains(R"("printerId":"Office")"));
    EXPECT_EQ(timers->pendingDelay(), 0ms);
    EXPECT_EQ(controller->statusText, u"✅ Connected"_s);
    // An empty lastFullListAt makes the next poll ask for the full listing, so the new printer
    // does not depend on what earlier polls had covered.
    EXPECT_FALSE(AppControllerTestAccess::schedule(*controller).lastFullListAt.has_value());
}

TEST_F(CommandsTest, TheStampSettingAppliesFromTheNextFax) {
    signedInAs();
    printerChosen();
    start();
    tick();
    runTask(controller->setStampPages(false));
    EXPECT_TRUE(readAll(dataDir() + u"/settings.json"_s).contains(R"("stampPages":false)"));
    addFax(u"f"_s);
    tick();
    ASSERT_EQ(printer->jobs.size(), 1);
    // With stamping off the printer gets the service's PDF byte for byte, and the stamper is not
    // called at all.
    EXPECT_EQ(printer->jobs[0].pdf, pdfOf(u"f"_s));
    EXPECT_TRUE(stamper->calls.isEmpty());
}

// A settings file that cannot be written: its temporary file's path is a folder.
struct FailedWrite {
    const char* name;
    std::function<QCoro::Task<>(AppController&)> command;
    // How many notifications the command sends before its save fails. It is 1 for SetStartAtLogin,
    // where the login item's new status is announced first, and 0 for the others.
    int notificationsBeforeTheSave;
};
void PrintTo(const FailedWrite& value, std::ostream* out) {
    *out << value.name;
}

class FailedSettingsWrite : public CommandsTest,
                            public ::testing::WithParamInterface<FailedWrite> {};

TEST_P(FailedSettingsWrite, EndsTheCommandAtTheSaveWithTheFieldChangedInMemory) {
    signedInAs();
    printerChosen();
    printer->installed << u"Front"_s;
    start();
    tick();
    // Made only after the start and the first poll, so that the save which fails is the command's
    // own. The real settings.json is untouched and stays readable.
    ASSERT_TRUE(QDir().mkdir(dataDir() + u"/settings.json.tmp"_s));
    const int before = notifications;
    const qsizetype timersBefore = timers->all().size();
    const auto fullListAt = AppControllerTestAccess::schedule(*controller).lastFullListAt;

    // The error passes through the command's task to its caller. What normally follows the save
    // must not happen: for ChoosePrinter, that is a new poll at 0 ms and the clearing of
    // lastFullListAt.
    EXPECT_THROW(runTask(GetParam().command(*controller)), Error);
    settle();
    EXPECT_EQ(notifications, before + GetParam().notificationsBeforeTheSave);
    EXPECT_EQ(timers->all().size(), timersBefore) << "not re-armed";
    EXPECT_EQ(AppControllerTestAccess::schedule(*controller).lastFullListAt, fullListAt)
        << "no full listing requested";
}

INSTANTIATE_TEST_SUITE_P(
    Controller, FailedSettingsWrite,
    ::testing::Values(
        FailedWrite{"ChoosePrinter",
                    [](AppController& c) -> QCoro::Task<> {
                        // The lambda captures nothing, so its coroutine depends on no closure that
                        // could be gone when it resumes; it needs only the controller, which the
                        // test keeps alive.
                        co_await c.choosePrinter(PrinterInfo{u"Front"_s, u"Front"_s});
                    },
                    0},
        FailedWrite{"SetStampPages",
                    [](AppController& c) -> QCoro::Task<> { co_await c.setStampPages(false); }, 0},
        FailedWrite{"SetPaused",
                    [](AppController& c) -> QCoro::Task<> { co_await c.setPaused(true); }, 0},
        FailedWrite{"SetStartAtLogin",
                    [](AppController& c) -> QCoro::Task<> { co_await c.setStartAtLogin(false); },
                    1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommandsTest, FailedSettingsWriteLeavesTheChangeInMemory) {
    signedInAs();
    printerChosen();
    start();
    ASSERT_TRUE(QDir().mkdir(dataDir() + u"/settings.json.tmp"_s));
    EXPECT_THROW(runTask(controller->choosePrinter(PrinterInfo{u"Front"_s, u"Front"_s})), Error);
    EXPECT_EQ(controller->settings.printerId, u"Front"_s);
    EXPECT_THROW(runTask(controller->setStampPages(false)), Error);
    EXPECT_FALSE(controller->settings.stampPages);
    EXPECT_THROW(runTask(controller->setPaused(true)), Error);
    EXPECT_TRUE(controller->settings.paused);
    // Memory and disk now differ: the settings in use say Front, while the file still holds Office
    // from before, because the new contents never replaced it.
    EXPECT_TRUE(readAll(dataDir() + u"/settings.json"_s).contains(R"("printerId":"Office")"));
}

TEST_F(CommandsTest, EachActivationAsksTheLoginItemAndNotifiesOnlyOnAChange) {
    start();
    // Passes the host's events to the controller's handlers, so the controller has to exist first.
    // As a local object it is also destroyed before the controller, which belongs to the fixture.
    SystemEvents events(systemChannel(transport.libraryEnd()), controller->systemEventHandlers());
    // Taken as a baseline, since the start may already have asked for the status.
    const int queries = callsOf(u"loginItemStatus"_s);
    const int before = notifications;
    runTask(host.sendEvent(u"activated"_s));
    ASSERT_TRUE(waitUntil([&] { return callsOf(u"loginItemStatus"_s) == queries + 1; }));
    // The query is recorded before its reply has been handled; this pause gives a wrong
    // notification time to appear.
    settle();
    EXPECT_EQ(notifications, before) << "unchanged";

    host.answer(u"loginItemStatus"_s, MethodReply::success(u"enabled"_s));
    runTask(host.sendEvent(u"activated"_s));
    ASSERT_TRUE(waitUntil([&] { return callsOf(u"loginItemStatus"_s) == queries + 2; }));
    // A separate wait, because the notification can come only after the reply to the query counted
    // above. Going from the earlier status to enabled must give exactly one.
    ASSERT_TRUE(waitUntil([&] { return notifications == before + 1; }));
    EXPECT_EQ(controller->loginItemStatus, LoginItemStatus::enabled);

    runTask(controller->openLoginItemsSettings());
    EXPECT_EQ(callsOf(u"openLoginItemsSettings"_s), 1);
}

} // namespace
} // namespace quorvel::test
