// Start-up: the data folder and settings, with and without a stored session, and the event
// log rebuilt from the ledger of the last run.
#include "controller_fixture.h"
#include "support/unprivileged.h"

#include <QFileInfo>
#include <QStandardPaths>

#include <sys/stat.h>

namespace quorvel::test {
namespace {

using namespace Qt::StringLiterals;

// Starts the controller on prepared files and checks what it makes of them. Tests lay out tokens,
// settings and a ledger first, because start-up acts on what it finds there: it opens the sign-in,
// recovers an old ledger or begins a new one. They then read back the controller's public state,
// the armed timers and the ledger on disk. The timers do not fire by themselves, so what is seen
// between start() and tick() is the work of start-up alone, and a poll happens where tick() is
// called.
TEST_F(ControllerTest, FirstStartWithoutTokensShowsTheWindowAndStartsTheSignIn) {
    start();
    EXPECT_TRUE(controller->ready);
    EXPECT_FALSE(controller->signedIn);
    EXPECT_EQ(controller->statusText, u"Signed out"_s);
    EXPECT_FALSE(AppControllerTestAccess::printing(*controller));
    EXPECT_TRUE(timers->pending().isEmpty()) << "nothing polls while signed out";
    EXPECT_EQ(controller->loginItemStatus, LoginItemStatus::notRegistered);
    EXPECT_EQ(controller->settings, AppSettings{});

    // The sign-in page may open after start() has returned, hence the wait. It must stop the test
    // on failure, since opened.first() below needs an element.
    ASSERT_TRUE(waitUntil([&] { return opened.size() == 1; }));
    EXPECT_EQ(controller->signInPhase, SignInPhase::waiting);
    EXPECT_TRUE(opened.first().toString().startsWith(service.baseUrl() + u"/authorize"_s));
    EXPECT_TRUE(waitUntil([&] { return host.methods().contains(u"showWindow"_s); }));

    // The data folder is the user's alone.
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(dataDir()).constData(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the match with
    // 0700 is exact.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(ControllerTest, WithoutAFolderGivenTheFilesLiveInTheApplicationDataLocation) {
    signedInAs();
    auto d = dependencies();
    // With no folder in the dependencies the controller has to find its own, so it is built here
    // by hand instead of through start().
    d.dataDirectory.reset();
    controller = std::make_unique<AppController>(std::move(d));
    runTask(controller->init());
    const QString location = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    ASSERT_FALSE(location.isEmpty());
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(location).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // The choice must reach settings.json, and it also makes the tick below a real poll: without a
    // printer polling is off.
    runTask(controller->choosePrinter(PrinterInfo{u"Office"_s, u"Office"_s}));
    EXPECT_TRUE(QFileInfo::exists(location + u"/settings.json"_s));
    tick();
    EXPECT_TRUE(QFileInfo::exists(location + u"/print-cache-prod.json"_s));
}

// A ledger as an earlier run of the same account left it: `printed` faxes printed a minute
// apart, the latest last, and one claim whose print job was cut off.
PrintLedger earlierLedger(int printed, Instant firstPrint) {
    // The whole ledger is keyed by the digest of "prod|" plus the user, an owner's section by that
    // of the user alone. Start-up keeps the contents only if the first matches the account signed
    // in.
    PrintLedger ledger(identityDigest(u"prod|user-1"_s), firstPrint);
    OwnerSection section{firstPrint - 24h, std::nullopt, {}};
    // Every value follows from i, so a mixed-up entry shows: p24 has 24 minutes, 1 + 24 % 3 = 1
    // page and the number +15550000024.
    for (int i = 0; i < printed; ++i) {
        section.entries.insert(
            u"p%1"_s.arg(i),
            LedgerEntry{.state = LedgerState::printed,
                        .receivedAt = firstPrint + std::chrono::minutes(i),
                        .printedAt = firstPrint + std::chrono::minutes(i),
                        .fromNumber = u"+1555000%1"_s.arg(i, 4, 10, QLatin1Char('0')),
                        .pages = 1 + i % 3});
    }
    // It is as old as p0, the oldest print, so its first place in the rebuilt log cannot come from
    // sorting by time.
    section.entries.insert(u"cut-off"_s,
                           LedgerEntry{.state = LedgerState::claimed, .receivedAt = firstPrint});
    ledger.owners.insert(identityDigest(u"user-1"_s), section);
    return ledger;
}

TEST_F(ControllerTest, StartWithStoredTokensOpensASessionAndRebuildsTheLogFromTheLedger) {
    signedInAs(u"user-1"_s);
    printerChosen();
    const Instant firstPrint = clock->now() - 48h;
    runTask(LedgerStore(ledgerPath()).save(earlierLedger(25, firstPrint)));
    start();

    EXPECT_TRUE(controller->ready);
    EXPECT_TRUE(controller->signedIn);
    EXPECT_TRUE(AppControllerTestAccess::printing(*controller));
    EXPECT_EQ(controller->statusText, u"✅ Connected"_s);
    // Lets work that start-up left running finish; otherwise the checks that nothing was shown or
    // opened could pass too early.
    settle();
    EXPECT_FALSE(host.methods().contains(u"showWindow"_s));
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_EQ(controller->signInPhase, SignInPhase::idle);

    // The interrupted claim first, then the newest prints; the oldest beyond 20 are gone.
    const auto& events = controller->events;
    // There are 26 candidates, 25 prints and the claim, for 20 places. The claim takes one and p24
    // down to p6 the other 19, so p5 to p0 drop out.
    ASSERT_EQ(events.size(), 20);
    EXPECT_EQ(events[0].kind, PrintEventKind::interrupted);
    for (int i = 1; i < 20; ++i) {
        const int printedIndex = 25 - i; // p24 first
        EXPECT_EQ(events[i].kind, PrintEventKind::printed);
        EXPECT_EQ(events[i].time, firstPrint + std::chrono::minutes(printedIndex));
        EXPECT_EQ(events[i].pages, 1 + printedIndex % 3);
        EXPECT_EQ(events[i].fromNumber, u"+1555000%1"_s.arg(printedIndex, 4, 10, QLatin1Char('0')));
    }
    // The recovery is saved during start-up, before any poll. The fax may have reached the
    // printer, so it must not stay in a state from which it could be sent again.
    EXPECT_EQ(stateOnDisk(u"cut-off"_s), LedgerState::printedUncertain);

    // The first poll is due at once; the receiving numbers are refreshed every six hours.
    ASSERT_EQ(timers->pending(false).size(), 1);
    EXPECT_EQ(timers->pending(false).first()->delay, 0ms);
    ASSERT_EQ(timers->pending(true).size(), 1);
    EXPECT_EQ(timers->pending(true).first()->delay, 6h);
}

TEST_F(ControllerTest, AGarbageLedgerFileIsMovedAsideAndTheLogSaysTheHistoryWasRebuilt) {
    signedInAs();
    printerChosen();
    // Nothing has started yet that would create the folder, and the write needs it.
    QDir().mkpath(dataDir());
    writePlain(ledgerPath(), "this is not a ledger");
    start();

    EXPECT_EQ(eventKinds(), QList<PrintEventKind>{PrintEventKind::cacheRebuilt});
    const QStringList aside =
        QDir(dataDir()).entryList({u"print-cache-prod.json.damaged-*"_s}, QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    // The damaged file keeps its bytes; it is renamed, not overwritten by the new ledger.
    EXPECT_EQ(readAll(dataDir() + u'/' + aside.first()), "this is not a ledger");

    // The new ledger seeds the inbox again: nothing already there prints.
    addFax(u"old"_s, 3600s);
    tick();
    EXPECT_TRUE(printer->jobs.isEmpty());
    EXPECT_EQ(stateOnDisk(u"old"_s), LedgerState::seen);
}

TEST_F(ControllerTest, AnUnreadableLedgerHoldsPrintingAndIsReadAgainAtTheNextTick) {
    signedInAs();
    printerChosen();
    addFax(u"old"_s, 3600s);
    start();
    tick(); // seeds the inbox
    // The first controller must go before the file is locked, so that the next one depends on what
    // it can read from disk.
    controller.reset();
    // Arrives while no controller runs. It tells the outcomes apart: a kept ledger prints it, a
    // fresh one would merely mark it as seen.
    addFax(u"new"_s, 30s);

    // Reachable by "nobody", whom the unreadable file stops even when the tests run as root.
    for (const QString& path : {tempDir.path(), dataDir()})
        ::chmod(QFile::encodeName(path).constData(), 0777);
    ::chmod(QFile::encodeName(dataDir() + u"/settings.json"_s).constData(), 0644);
    ::chmod(QFile::encodeName(ledgerPath()).constData(), 0);
    {
        // Lasts to the end of the block, so the rights are back before the chmod below, which
        // needs the file's owner or root.
        Unprivileged nobody;
        start();
        ASSERT_TRUE(controller->lastError.has_value());
        EXPECT_TRUE(controller->lastError->contains(u"cannot be read"_s))
            << controller->lastError->toStdString();
        EXPECT_TRUE(controller->ready);
        EXPECT_TRUE(controller->signedIn);
        EXPECT_FALSE(AppControllerTestAccess::printing(*controller));

        // From here the request count covers the tick alone.
        service.clearRecords();
        tick();
        EXPECT_TRUE(controller->lastError.has_value());
        EXPECT_EQ(service.count("/v1/inbox"), 0) << "the inbox is not read without the ledger";
        EXPECT_TRUE(printer->jobs.isEmpty());
        EXPECT_EQ(timers->pendingDelay(), 30s) << "tried again at the next tick";
    }

    ::chmod(QFile::encodeName(ledgerPath()).constData(), 0644);
    // The same controller recovers without a restart: this one tick reads the ledger and then
    // prints "new". "old" stays seen because the earlier ledger was kept.
    tick();
    EXPECT_EQ(controller->lastError, std::nullopt);
    EXPECT_TRUE(AppControllerTestAccess::printing(*controller));
    EXPECT_EQ(printedFaxes(), QStringList{u"new"_s});
    EXPECT_EQ(stateOnDisk(u"old"_s), LedgerState::seen);
}

TEST_F(ControllerTest, AnotherAccountEmptiesTheLedgerAndItsInboxIsSeededAfresh) {
    signedInAs(u"user-2"_s);
    printerChosen();
    // earlierLedger() writes the digests of user-1, so its identity does not match user-2. The
    // cut-off claim goes with the rest and leaves no interrupted event.
    runTask(LedgerStore(ledgerPath()).save(earlierLedger(3, clock->now() - 48h)));
    start();
    // Nothing of the other account is shown or kept.
    EXPECT_TRUE(controller->events.isEmpty());
    EXPECT_FALSE(entryOnDisk(u"p0"_s).has_value());
    EXPECT_EQ(ledgerOnDisk().identity, identityDigest(u"prod|user-2"_s));
}

TEST_F(ControllerTest, ATokenWithoutAReadableUserKeysTheLedgerAsUnknown) {
    const auto tokens = tokenStore();
    const auto issued = service.issueTokens(u"user-1"_s);
    runTask(tokens->saveClientId(issued.clientId));
    // The access token names no user, yet the session still opens. An hour of validity keeps it
    // from counting as expired at start-up.
    runTask(tokens->saveTokens({u"opaque-token"_s, issued.refreshToken, clock->now() + 1h}));
    printerChosen();
    runTask(LedgerStore(ledgerPath()).save(earlierLedger(1, clock->now() - 48h)));
    start();
    EXPECT_TRUE(controller->signedIn);
    EXPECT_EQ(ledgerOnDisk().identity, identityDigest(u"prod|unknown"_s));
}

} // namespace
} // namespace quorvel::test
