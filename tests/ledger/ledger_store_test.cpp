#include "common/error.h"
#include "ledger/ledger_store.h"
#include "support/files.h"
#include "support/run_task.h"
#include "support/unprivileged.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <random>

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using test::runTask;

using test::readAll;
using test::writePlain;

const Instant t0 = Instant{} + 20'000 * 24h + 123'456us;
// When the tests load: 16 December 2026, 15:01:02.345 UTC.
const Instant now =
    Instant{std::chrono::sys_days{std::chrono::year{2026} / 12 / 16}} + 15h + 1min + 2s + 345ms;

// Every state, optional field and an empty owner, with times that need microseconds.
PrintLedger sampleLedger() {
    PrintLedger ledger(identityDigest(QStringLiteral("account")), t0);
    OwnerSection first{t0 - 48h, t0 - 100 * 24h, {}};
    LedgerEntry printed;
    printed.state = LedgerState::printed;
    printed.receivedAt = t0 - 1h;
    printed.printedAt = t0 - 59min + 7us;
    printed.fromNumber = QStringLiteral("+1 (555) 010-2000 “Büro”");
    printed.pages = 12;
    first.entries.insert(QStringLiteral("fax-1"), printed);
    LedgerEntry retry;
    retry.state = LedgerState::retry;
    retry.receivedAt = t0 - 2h;
    retry.printAttempts = 1;
    retry.downloadAttempts = 2;
    retry.firstDownloadFailureAt = t0 - 90min;
    retry.nextAttemptAt = t0 + 5min;
    retry.firstPrintFailureAt = t0 - 80min;
    first.entries.insert(QStringLiteral("fax-2"), retry);
    LedgerEntry underWay;
    underWay.state = LedgerState::claimed;
    underWay.jobId = 4711;
    first.entries.insert(QStringLiteral("fax-4"), underWay);
    LedgerEntry gaveUp;
    gaveUp.state = LedgerState::gaveUp;
    gaveUp.gaveUpReason = GaveUpReason::download;
    first.entries.insert(QStringLiteral("fax-3"), gaveUp);
    ledger.owners.insert(identityDigest(QStringLiteral("user-a")), first);
    ledger.owners.insert(identityDigest(QString()), OwnerSection{t0, std::nullopt, {}});
    return ledger;
}

class LedgerStoreTest : public ::testing::Test {
protected:
    QTemporaryDir _dir;
    QString _path = _dir.filePath(QStringLiteral("data/print-cache-prod.json"));
    QString _damaged = _path + QStringLiteral(".damaged-20261216T150102Z");
    LedgerStore _store{_path};
};

TEST_F(LedgerStoreTest, MissingFileIsANewLedgerNotRebuilt) {
    const LedgerLoad load = runTask(_store.load(now));
    EXPECT_FALSE(load.rebuilt);
    EXPECT_EQ(load.ledger, PrintLedger());
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(_path).path())); // loading creates nothing

    // A regular file where a folder of the path should be: still no ledger file, no rebuild.
    const QString plain = _dir.filePath(QStringLiteral("plain"));
    writePlain(plain, "x");
    const LedgerLoad throughFile =
        runTask(LedgerStore(plain + QStringLiteral("/ledger.json")).load(now));
    EXPECT_FALSE(throughFile.rebuilt);
    EXPECT_EQ(throughFile.ledger, PrintLedger());
}

TEST_F(LedgerStoreTest, SaveWritesOneCompactLineAndLoadsItBackEqual) {
    const PrintLedger ledger = sampleLedger();
    runTask(_store.save(ledger));
    EXPECT_FALSE(QFileInfo::exists(_path + QStringLiteral(".tmp")));
    const QByteArray text = readAll(_path);
    EXPECT_TRUE(text.startsWith("{\"v\":4,")) << text.left(40).toStdString();
    EXPECT_FALSE(text.contains('\n'));
    EXPECT_TRUE(text.endsWith('}'));
    EXPECT_EQ(text, LedgerStore::encode(ledger));

    const LedgerLoad load = runTask(LedgerStore(_path).load(now));
    EXPECT_FALSE(load.rebuilt);
    EXPECT_EQ(load.ledger, ledger);
}

TEST_F(LedgerStoreTest, DamagedFileIsMovedAsideAndANewLedgerRebuilt) {
    QByteArray valid = LedgerStore::encode(sampleLedger());
    const QByteArray cases[] = {
        "",
        "[]",
        "{}",
        "null",
        "{\"v\":3}",
        "{\"v\":\"4\"}",
        "not json at all",
        valid.left(valid.size() / 2),
        valid + " {}",
        QByteArray(valid).replace("+1 (555)", "\xff\xfe (555)"), // bad UTF-8 inside a string
        "\xef\xbb\xbf" + valid,                                  // a byte order mark
        QByteArray(100000, '['),                                 // deep nesting
    };
    ASSERT_TRUE(QDir().mkpath(QFileInfo(_path).path()));
    for (const QByteArray& text : cases) {
        SCOPED_TRACE(text.left(60).toStdString());
        writePlain(_path, text);
        const LedgerLoad load = runTask(_store.load(now));
        EXPECT_TRUE(load.rebuilt);
        EXPECT_EQ(load.ledger, PrintLedger());
        EXPECT_FALSE(QFileInfo::exists(_path));
        EXPECT_EQ(readAll(_damaged), text);
        QFile::remove(_damaged);
    }

    // A second damaged file in the same second is kept beside the first, never over it.
    writePlain(_damaged, "the first");
    writePlain(_path, "the second");
    EXPECT_TRUE(runTask(_store.load(now)).rebuilt);
    EXPECT_EQ(readAll(_damaged), "the first");
    EXPECT_EQ(readAll(_damaged + QStringLiteral("-2")), "the second");
}

// A counter no writer of ours makes used to discard the whole file: the rebuilt ledger's first
// listing is a first run, and the fax still pending beside it never printed.
TEST_F(LedgerStoreTest, ACounterOutOfRangeKeepsTheLedgerAndItsPendingFaxes) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(_path).path()));
    writePlain(_path, R"({"v":4,"identity":"0123456789abcdef",)"
                      R"("lastSuccessfulPollAt":"2026-12-16T15:00:00.000Z","owners":{"k":{)"
                      R"("seededAt":"2026-12-01T09:00:00.000Z","entries":{)"
                      R"("worn":{"s":"retry","r":"2026-12-16T14:00:00.000Z","a":-1,)"
                      R"("d":4294967296},)"
                      R"("waiting":{"s":"pending","r":"2026-12-16T14:59:00.000Z"}}}}})");
    const LedgerLoad load = runTask(_store.load(now));
    EXPECT_FALSE(load.rebuilt);
    EXPECT_FALSE(QFileInfo::exists(_damaged));
    EXPECT_EQ(load.ledger.lastSuccessfulPollAt, now - 1min - 2s - 345ms);
    const QString owner = QStringLiteral("k");
    EXPECT_EQ(load.ledger.due(now), (QList<FaxRef>{FaxRef{owner, QStringLiteral("worn")},
                                                   FaxRef{owner, QStringLiteral("waiting")}}));
    const LedgerEntry& worn = *load.ledger.at(FaxRef{owner, QStringLiteral("worn")});
    EXPECT_EQ(worn.printAttempts, 0);
    EXPECT_EQ(worn.downloadAttempts, std::numeric_limits<int>::max());
}

// Something that is not a file cannot be read as one, and a FIFO would keep the load waiting
// for a writer forever. None of them becomes a ledger by waiting, so each is treated as a
// damaged file: moved aside untouched, and the ledger rebuilt.
TEST_F(LedgerStoreTest, FolderOrFifoInPlaceOfTheFileIsMovedAsideWithoutBlocking) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(_path).path()));
    const struct {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"folder", [&] { ASSERT_TRUE(QDir().mkpath(_path + QStringLiteral("/kept"))); }},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(QFile::encodeName(_path).constData(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        const LedgerLoad load = runTask(_store.load(now), 5s);
        EXPECT_TRUE(load.rebuilt);
        EXPECT_FALSE(QFileInfo::exists(_path));
        EXPECT_TRUE(QFileInfo(_damaged).exists());
        runTask(_store.save(load.ledger));
        EXPECT_FALSE(runTask(_store.load(now)).rebuilt);
        ASSERT_TRUE(QFile::remove(_path));
        if (QFileInfo(_damaged).isDir()) {
            EXPECT_TRUE(QFileInfo(_damaged + QStringLiteral("/kept")).isDir());
            QDir(_damaged).removeRecursively();
        }
        QFile::remove(_damaged);
    }
}

// A file that is there but cannot be read at the moment holds a ledger that must not be lost:
// the load fails, the file stays where it is, and a later load reads it.
TEST_F(LedgerStoreTest, FileThatCannotBeReadNowFailsTheLoadAndIsKept) {
    runTask(_store.save(sampleLedger()));
    const QByteArray saved = readAll(_path);
    const auto expectReadError = [&] {
        try {
            runTask(_store.load(now));
            ADD_FAILURE() << "the load did not fail";
        } catch (const LedgerReadError& e) {
            EXPECT_TRUE(e.message().contains(_path)) << e.what();
        }
    };

    // No permission to read it.
    QFile::setPermissions(_dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                           QFile::ExeGroup | QFile::ExeOther);
    QFile::setPermissions(QFileInfo(_path).path(),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeOther);
    QFile::setPermissions(_path, {});
    {
        const test::Unprivileged nobody;
        expectReadError();
    }
    QFile::setPermissions(_path, QFile::ReadOwner | QFile::WriteOwner);

    // Too many files open in the process: the next open gets EMFILE.
    {
        rlimit limit{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
        const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(lowestFree, 0);
        ::close(lowestFree);
        rlimit lowered = limit;
        lowered.rlim_cur = rlim_t(lowestFree);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        expectReadError();
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    }

    EXPECT_EQ(readAll(_path), saved);
    EXPECT_EQ(QDir(QFileInfo(_path).path()).entryList(QDir::Files | QDir::System),
              QStringList{QFileInfo(_path).fileName()});
    const LedgerLoad load = runTask(_store.load(now));
    EXPECT_FALSE(load.rebuilt);
    EXPECT_EQ(load.ledger, sampleLedger());
}

TEST_F(LedgerStoreTest, FailedSaveRaisesAndLeavesThePreviousFileInForce) {
    runTask(_store.save(sampleLedger()));
    const QByteArray before = readAll(_path);
    // A folder where the temporary file goes: the write fails even for root.
    ASSERT_TRUE(QDir().mkpath(_path + QStringLiteral(".tmp/blocker")));
    PrintLedger changed = sampleLedger();
    changed.identity = identityDigest(QStringLiteral("someone else"));
    EXPECT_THROW(runTask(_store.save(changed)), Error);
    EXPECT_EQ(readAll(_path), before);
    EXPECT_EQ(runTask(_store.load(now)).ledger, sampleLedger());

    // A store whose folder is blocked by a regular file.
    const QString blocked = _dir.filePath(QStringLiteral("blocked"));
    writePlain(blocked, "x");
    EXPECT_THROW(runTask(LedgerStore(blocked + QStringLiteral("/ledger.json")).save(changed)),
                 Error);
    EXPECT_EQ(readAll(blocked), "x");
}

TEST_F(LedgerStoreTest, SaveAfterARebuildLeavesTheDamagedFileAndReplacesAStaleTemporaryFile) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(_path).path()));
    writePlain(_path, "garbage");
    writePlain(_path + QStringLiteral(".tmp"), "left by a crash between write and rename");
    LedgerLoad load = runTask(_store.load(now));
    ASSERT_TRUE(load.rebuilt);
    runTask(_store.save(load.ledger));
    EXPECT_EQ(readAll(_path), LedgerStore::encode(PrintLedger()));
    EXPECT_EQ(readAll(_damaged), "garbage");
    EXPECT_FALSE(QFileInfo::exists(_path + QStringLiteral(".tmp")));
    load = runTask(_store.load(now));
    EXPECT_FALSE(load.rebuilt);
}

// Text that needs every kind of escape, and characters outside ASCII and the BMP.
QString randomText(std::mt19937& random) {
    static const char16_t pieces[][4] = {u"a", u"7",  u"+",  u" ",         u"\"",   u"\\",
                                         u"/", u"\n", u"\t", u"\x01",      u"\x1f", u"\x7f",
                                         u"é", u"“",  u"€",  u"\U0001F4E0"};
    QString text;
    const int length = int(random() % 12);
    for (int i = 0; i < length; ++i)
        text += QString::fromUtf16(pieces[random() % std::size(pieces)]);
    return text;
}

PrintLedger randomLedger(std::mt19937& random) {
    auto maybe = [&] { return random() % 2 == 0; };
    auto time = [&] {
        return Instant{} + Micros(std::int64_t(random() % 4'000'000'000ULL) * 1'000'000 +
                                  (maybe() ? 0 : std::int64_t(random() % 1'000'000)));
    };
    PrintLedger ledger;
    if (maybe()) ledger.identity = randomText(random);
    const int owners = int(random() % 4);
    if (owners > 0 || maybe()) ledger.lastSuccessfulPollAt = time();
    for (int o = 0; o < owners; ++o) {
        OwnerSection section{time(), std::nullopt, {}};
        if (maybe()) section.highWater = time();
        const int entries = int(random() % 6);
        for (int n = 0; n < entries; ++n) {
            LedgerEntry e;
            e.state = LedgerState(random() % 8);
            if (maybe()) e.receivedAt = time();
            if (maybe()) e.printedAt = time();
            e.printAttempts = maybe() ? 0 : int(random() % 5);
            e.downloadAttempts = maybe() ? 0 : int(random() % 50);
            if (maybe()) e.firstDownloadFailureAt = time();
            if (maybe()) e.nextAttemptAt = time();
            if (maybe()) e.gaveUpReason = GaveUpReason(random() % 2);
            if (maybe()) e.fromNumber = randomText(random);
            if (maybe()) e.pages = int(random() % 2000) - 1000;
            if (maybe()) e.jobId = 1 + int(random() % 100000);
            if (maybe()) e.firstPrintFailureAt = time();
            section.entries.insert(randomText(random) + QString::number(n), e);
        }
        ledger.owners.insert(randomText(random) + QString::number(o), section);
    }
    return ledger;
}

// The store writes the file without building toJson()'s tree; the bytes must still be what
// serialising that tree gives, and read back to the same ledger.
TEST(LedgerEncodingTest, WritesExactlyTheSerialisedJsonTreeAndReadsItBack) {
    std::mt19937 random(2024);
    for (int i = 0; i < 500; ++i) {
        const PrintLedger ledger = i == 0 ? PrintLedger() : randomLedger(random);
        const QByteArray text = LedgerStore::encode(ledger);
        const std::string expected = boost::json::serialize(ledger.toJson());
        ASSERT_EQ(std::string(text.constData(), size_t(text.size())), expected) << "ledger " << i;
        ASSERT_EQ(LedgerStore::decode(text), ledger) << "ledger " << i << ": " << expected;
    }
}

} // namespace
} // namespace quorvel
