// The printing session as one state: every error ends in a named state that either retries
// at the next tick or offers the way out, never in "connected" with nothing running.
#include "controller_fixture.h"

namespace quorvel::test {
namespace {

using namespace Qt::StringLiterals;

class SessionTest : public ControllerTest {
protected:
    // The keyring refuses to delete anything; reads and writes work.
    void keyringKeepsItems() {
        secrets->beforeOperation = [this](const QString& line) {
            if (line.startsWith(u"remove"_s))
                secrets->failWith = 2;
            else
                secrets->failWith.reset();
        };
    }

    bool pollArmed() const { return timers->pendingDelay().has_value(); }
};

// Sign-out with a keyring that keeps the tokens: still signed in, still printing, the error
// shown, and the next tick prints as before.
TEST_F(SessionTest, ASignOutTheKeyringRefusesKeepsPrinting) {
    signedInAs();
    printerChosen();
    start();
    tick();
    keyringKeepsItems();

    EXPECT_THROW(runTask(controller->signOut()), Error);

    EXPECT_TRUE(controller->signedIn);
    EXPECT_TRUE(AppControllerTestAccess::printing(*controller));
    EXPECT_TRUE(pollArmed());
    ASSERT_TRUE(controller->lastError);
    EXPECT_TRUE(controller->lastError->startsWith(u"Could not sign out: "_s));
    EXPECT_FALSE(controller->statusText.startsWith(u"✅"_s)) << controller->statusText.toStdString();

    addFax(u"after"_s);
    tick();
    EXPECT_EQ(printedFaxes(), QStringList{u"after"_s});
    EXPECT_EQ(controller->sessionState(), SessionState::printing);
    EXPECT_EQ(controller->statusText, u"✅ Connected"_s);
}

// The service ends the session and the keyring cannot delete the dead tokens: signed out all
// the same, and a new sign-in offered.
TEST_F(SessionTest, ALostSessionEndsSignedOutEvenWhenTheKeyringKeepsTheTokens) {
    signedInAs();
    printerChosen();
    start();
    tick();
    keyringKeepsItems();
    service.revokeSession(u"user-1"_s);
    tick();

    EXPECT_FALSE(controller->signedIn);
    EXPECT_EQ(controller->sessionState(), SessionState::signedOut);
    EXPECT_EQ(controller->statusText, u"Signed out"_s);
    EXPECT_FALSE(AppControllerTestAccess::printing(*controller));
    EXPECT_FALSE(pollArmed());
    EXPECT_TRUE(controller->sessionNotice.has_value());
    EXPECT_EQ(controller->signInPhase, SignInPhase::waiting);
    EXPECT_TRUE(waitUntil([&] { return opened.size() == 1; }))
        << "the browser opens for a new sign-in";
}

// Another account signs in and the emptied ledger cannot be saved: signed in, not printing,
// the reason shown and tried again at every tick until it works.
TEST_F(SessionTest, ALedgerThatCannotBeSavedAtAnAccountSwitchIsRetriedAtEachTick) {
    signedInAs(u"user-1"_s);
    printerChosen();
    addFax(u"old"_s, 3600s);
    start();
    tick();
    const auto firstAccount = ledgerOnDisk().identity;
    ASSERT_TRUE(firstAccount);
    runTask(controller->signOut());

    // A folder where the save writes its temporary file.
    const QString blocker = ledgerPath() + u".tmp"_s;
    ASSERT_TRUE(QDir().mkpath(blocker + u"/x"_s));
    service.setSubject(u"user-2"_s);
    browserFollows = true;
    runTask(controller->signIn());

    EXPECT_EQ(controller->signInPhase, SignInPhase::idle);
    EXPECT_FALSE(controller->signInError);
    EXPECT_TRUE(controller->signedIn);
    EXPECT_EQ(controller->sessionState(), SessionState::failed);
    EXPECT_TRUE(controller->sessionStateReason().has_value());
    EXPECT_TRUE(controller->statusText.startsWith(u"Not printing: "_s))
        << controller->statusText.toStdString();
    EXPECT_FALSE(AppControllerTestAccess::printing(*controller));
    EXPECT_TRUE(pollArmed());

    tick();
    EXPECT_EQ(controller->sessionState(), SessionState::failed) << "still in the way";
    EXPECT_TRUE(pollArmed());

    ASSERT_TRUE(QDir(blocker).removeRecursively());
    tick();
    EXPECT_TRUE(AppControllerTestAccess::printing(*controller));
    tick();
    EXPECT_EQ(controller->sessionState(), SessionState::printing);
    EXPECT_NE(ledgerOnDisk().identity, firstAccount) << "the ledger is the new account's";
    EXPECT_EQ(stateOnDisk(u"old"_s), LedgerState::seen) << "what is there is not printed";
}

// An inbox that cannot be read never shows as connected.
TEST_F(SessionTest, AnUnreachableInboxIsNotConnected) {
    signedInAs();
    printerChosen();
    start();
    tick();
    service.script("/v1/inbox/unread", Scripted{.status = 503, .body = "{}"});
    tick();
    EXPECT_EQ(controller->sessionState(), SessionState::unreachable);
    EXPECT_FALSE(controller->statusText.contains(u"Connected"_s))
        << controller->statusText.toStdString();
    EXPECT_TRUE(pollArmed());
}

// A printer that cannot print: the state names the printer's own reason, the fax waits
// without a job, and prints by itself when the printer is back.
TEST_F(SessionTest, APrinterThatCannotPrintIsWaitedForAndTheFaxPrintsOnceItIsBack) {
    signedInAs();
    printerChosen();
    start();
    tick();
    printer->statusOf.insert(
        QString::fromLatin1(kOffice),
        PrinterStatus{.found = true, .acceptingJobs = false, .message = u"Rejecting jobs"_s});
    addFax(u"new"_s);
    tick();
    EXPECT_EQ(controller->sessionState(), SessionState::waitingForPrinter);
    EXPECT_EQ(controller->sessionStateReason(), u"Rejecting jobs (not accepting jobs)"_s);
    EXPECT_EQ(controller->waitingCount(), 1);
    EXPECT_TRUE(printedFaxes().isEmpty());

    printer->statusOf.clear();
    runTask(AppControllerTestAccess::follow(*controller));
    EXPECT_EQ(printedFaxes(), QStringList{u"new"_s});
    EXPECT_EQ(controller->waitingCount(), 0);
    EXPECT_EQ(controller->sessionState(), SessionState::printing);
}

// The chosen printer disappears and comes back: the list follows without a refresh.
TEST_F(SessionTest, ThePrinterListFollowsAPrinterThatGoesAndComesBack) {
    signedInAs();
    printerChosen();
    start();
    tick();
    printer->installed = {u"Upstairs"_s};
    tick();
    EXPECT_EQ(controller->sessionState(), SessionState::printerNotFound);
    ASSERT_TRUE(waitUntil([&] {
        return controller->printers.size() == 1 && controller->printers[0].id == u"Upstairs"_s;
    }));

    printer->installed = {u"Upstairs"_s, QString::fromLatin1(kOffice)};
    tick();
    ASSERT_TRUE(waitUntil([&] { return controller->printers.size() == 2; }));
    EXPECT_EQ(controller->sessionState(), SessionState::printing);
}

// A fax that will not print by itself raises a notification that names it.
TEST_F(SessionTest, AFaxThatDidNotPrintWholeIsNotifiedWithItsSender) {
    signedInAs();
    printerChosen();
    start();
    tick();
    printer->jobStates.insert(1, JobStatus{.state = JobState::aborted, .impressionsCompleted = 1});
    addFax(u"f1"_s);
    tick();

    ASSERT_EQ(controller->events[0].kind, PrintEventKind::partlyPrinted);
    ASSERT_TRUE(waitUntil([&] { return host.methods().contains(u"notify"_s); }));
    const MethodCall notify = host.calls()[host.methods().indexOf(u"notify"_s)];
    ASSERT_TRUE(notify.argument.has_value());
    EXPECT_EQ(notify.argument->value(u"title"_s), ArgumentValue(u"A fax printed only in part"_s));
    const QString body = std::get<QString>(notify.argument->value(u"body"_s));
    EXPECT_TRUE(body.contains(u"received"_s)) << body.toStdString();
    EXPECT_TRUE(body.contains(u"Print again"_s)) << body.toStdString();
    EXPECT_EQ(notify.argument->value(u"printAgain"_s), ArgumentValue(u"f1"_s))
        << "offers to print this fax again";
    EXPECT_EQ(stateOnDisk(u"f1"_s), LedgerState::gaveUp);
}

} // namespace
} // namespace quorvel::test
