/*
 * Checks how AppSettings turns into JSON and back, and how SettingsStore keeps that JSON in a
 * file. The AppSettingsTest cases stay in memory with toJson and fromJson, while the
 * SettingsStoreTest cases go through a store whose path lies in a temporary folder. load() and
 * save() return tasks that runTask waits for, and some cases call several saves before waiting for
 * the first, to pin the order of the writes and what they keep alive. A load that finds nothing
 * usable gives the defaults, whereas a save that cannot write throws Error.
 */
#include "common/error.h"
#include "settings/settings_store.h"
#include "support/files.h"
#include "support/run_task.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace quorvel {
namespace {

using test::runTask;

using test::readAll;
using test::writePlain;

// Sets only the printer pair and leaves the rest at its defaults. The text is decoded as UTF-8
// because one test passes umlauts and typographic quotes.
AppSettings chosen(const char* id, const char* name) {
    AppSettings s;
    s.printerId = QString::fromUtf8(id);
    s.printerName = QString::fromUtf8(name);
    return s;
}

class SettingsStoreTest : public ::testing::Test {
protected:
    // The order of these members matters: _path is computed from _dir and _store from _path.
    // Destruction runs the other way, so the folder is removed last.
    QTemporaryDir _dir;
    // The "app" folder does not exist at first. Tests that place a file by hand create it
    // themselves, and the first-save test needs it to be missing.
    QString _path = _dir.filePath(QStringLiteral("app/settings.json"));
    SettingsStore _store{_path};
};

TEST(AppSettingsTest, WritesKeysInOrderAndPrinterKeysOnlyWhenPresent) {
    // The three booleans are written even at their defaults; the printer keys are absent because
    // nothing is chosen.
    EXPECT_EQ(boost::json::serialize(AppSettings{}.toJson()),
              R"({"paused":false,"stampPages":true,"loginItemDefaulted":false})");
    AppSettings s = chosen("HP_LaserJet", "Büro „Drucker“");
    // Each boolean is moved off its default, so a key lost on the way out or back would break the
    // round trip below.
    s.paused = true;
    s.stampPages = false;
    s.loginItemDefaulted = true;
    EXPECT_EQ(boost::json::serialize(s.toJson()),
              "{\"printerId\":\"HP_LaserJet\",\"printerName\":\"Büro „Drucker“\","
              "\"paused\":true,\"stampPages\":false,\"loginItemDefaulted\":true}");
    EXPECT_EQ(AppSettings::fromJson(s.toJson()), s);
    // The token file's key only when chosen, so default files stay byte for byte as before.
    s.tokenStorage = TokenStorage::file;
    EXPECT_EQ(boost::json::serialize(s.toJson()),
              "{\"printerId\":\"HP_LaserJet\",\"printerName\":\"Büro „Drucker“\","
              "\"paused\":true,\"stampPages\":false,\"loginItemDefaulted\":true,"
              "\"tokenStore\":\"file\"}");
    EXPECT_EQ(AppSettings::fromJson(s.toJson()), s);
}

TEST_F(SettingsStoreTest, MissingFileGivesDefaults) {
    const AppSettings s = runTask(_store.load());
    EXPECT_EQ(s, AppSettings{});
    // Comparing with AppSettings{} would pass whatever the defaults were, so the values themselves
    // are pinned here.
    EXPECT_FALSE(s.printerId);
    EXPECT_FALSE(s.paused);
    EXPECT_TRUE(s.stampPages);
    EXPECT_FALSE(s.loginItemDefaulted);
}

TEST_F(SettingsStoreTest, ReadsFileByTheLiteralRulesAndRejectsWrongPrinterTypes) {
    AppSettings printerOnly = chosen("p1", "Front desk");
    AppSettings allOn = chosen("p1", "Front desk");
    allOn.paused = true;
    allOn.loginItemDefaulted = true;
    allOn.stampPages = false;
    AppSettings inFile;
    inFile.tokenStorage = TokenStorage::file;
    AppSettings idOnly;
    idOnly.printerId = QStringLiteral("p1");
    struct Case {
        const char* file;
        AppSettings expected;
    };
    // A wrong type in a boolean or in "tokenStore" costs only that key: "stampPages":0 with
    // "paused":1 loads as true and false, the defaults. Unknown keys are ignored, and "File" does
    // not match "file" because case counts. Broken JSON, trailing text, a top level that is not an
    // object and invalid UTF-8 all give the defaults.
    const Case cases[] = {
        {R"({"printerId":"p1","printerName":"Front desk","paused":true,"stampPages":false,)"
         R"("loginItemDefaulted":true})",
         allOn},
        {R"({"stampPages":"no"})", AppSettings{}},
        {R"({"stampPages":0,"paused":1,"loginItemDefaulted":"true"})", AppSettings{}},
        {R"({"paused":null,"stampPages":null})", AppSettings{}},
        {R"({"printerId":"p1","printerName":"Front desk","extra":[1,2],"v":9})", printerOnly},
        {R"({"printerId":"p1"})", idOnly},
        {R"({"tokenStore":"file"})", inFile},
        {R"({"tokenStore":"keyring"})", AppSettings{}},
        {R"({"tokenStore":"File","paused":null})", AppSettings{}},
        {R"({"tokenStore":true})", AppSettings{}},
        // A printer key of any other type rejects the whole file, valid keys included.
        {R"({"printerId":42,"paused":true})", AppSettings{}},
        {R"({"printerId":"p1","printerName":null,"paused":true})", AppSettings{}},
        {R"({"printerName":{"a":1},"loginItemDefaulted":true})", AppSettings{}},
        {R"([{"paused":true}])", AppSettings{}},
        {R"("paused")", AppSettings{}},
        {R"({"paused":true)", AppSettings{}},
        {R"({"paused":true} trailing)", AppSettings{}},
        {"", AppSettings{}},
        {"{\"printerId\":\"\xff\xfe\",\"paused\":true}", AppSettings{}},
    };
    ASSERT_TRUE(QDir().mkpath(QFileInfo(_path).path()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        writePlain(_path, c.file);
        // One store loads every case, so a result remembered from an earlier file would show up as
        // a mismatch.
        EXPECT_EQ(runTask(_store.load()), c.expected);
        EXPECT_EQ(readAll(_path), QByteArray(c.file)); // a damaged file is left as it is
    }
}

TEST(AppSettingsTest, RoutesAndJobOptionsRoundTripAfterTheOldKeys) {
    AppSettings s = chosen("Office", "Office");
    // The second rule has no printer name, so its JSON has no "printerName" key. Its prefix "+1
    // 617" is written without the space, as "+1617".
    s.routes = {
        RouteRule::make(RouteMatch::inbox, QStringLiteral("user-2"), QStringLiteral("Q2"),
                        QStringLiteral("Second floor")),
        RouteRule::make(RouteMatch::senderPrefix, QStringLiteral("+1 617"), QStringLiteral("Q3"))};
    s.setJobOptions(QStringLiteral("Q2"),
                    JobOptions{.copies = 2, .sides = QStringLiteral("two-sided-long-edge")});
    EXPECT_EQ(boost::json::serialize(s.toJson()),
              R"({"printerId":"Office","printerName":"Office","paused":false,"stampPages":true,)"
              R"("loginItemDefaulted":false,"routes":[{"match":"inbox","value":"user-2",)"
              R"("printerId":"Q2","printerName":"Second floor"},{"match":"senderPrefix",)"
              R"("value":"+1617","printerId":"Q3"}],"printerOptions":{"Q2":{"copies":2,)"
              R"("sides":"two-sided-long-edge"}}})");
    EXPECT_EQ(AppSettings::fromJson(s.toJson()), s);
    EXPECT_EQ(s.jobOptions(QStringLiteral("Q2")).copies, 2);
    // Asking for a printer without an entry gives empty options, not an error.
    EXPECT_TRUE(s.jobOptions(QStringLiteral("Q3")).empty());
    // Choosing no option at all takes the printer out of the file again.
    s.setJobOptions(QStringLiteral("Q2"), JobOptions{});
    // With no rules and no options left, both keys disappear instead of being written as an empty
    // list and object.
    s.routes.clear();
    EXPECT_EQ(boost::json::serialize(s.toJson()),
              R"({"printerId":"Office","printerName":"Office","paused":false,"stampPages":true,)"
              R"("loginItemDefaulted":false})");
}

TEST_F(SettingsStoreTest, UnreadableRulesAreLeftOutAndTheRestOfTheFileKept) {
    AppSettings expected = chosen("Office", "Office");
    expected.paused = true;
    // Only the second of the four entries survives: the first has an empty value, "city" is no
    // known match, and 7 is not an object. The file's word for senderExact is "sender", and the
    // spaces in the number are dropped.
    expected.routes = {
        RouteRule::make(RouteMatch::senderExact, QStringLiteral("+15550001111"),
                        QStringLiteral("Q3")),
    };
    // Q3 keeps its copies but loses the numeric "sides" and the empty "mediaSource". Q4 has
    // nothing left once 1000 copies are refused, and Q5 is a string, so neither gets an entry.
    expected.printerOptions = {{QStringLiteral("Q3"), JobOptions{.copies = 3}}};
    ASSERT_TRUE(QDir().mkpath(QFileInfo(_path).path()));
    writePlain(_path, R"({"printerId":"Office","printerName":"Office","paused":true,"routes":[)"
                      R"({"match":"inbox","value":"","printerId":"Q2"},)"
                      R"({"match":"sender","value":"+1 555 000 1111","printerId":"Q3"},)"
                      R"({"match":"city","value":"x","printerId":"Q2"},7],)"
                      R"("printerOptions":{"Q3":{"copies":3,"sides":5,"mediaSource":""},)"
                      R"("Q4":{"copies":1000},"Q5":"duplex"}})");
    EXPECT_EQ(runTask(_store.load()), expected);

    // A "routes" that is not a list loses only the rules.
    writePlain(_path, R"({"printerId":"Office","printerName":"Office","paused":true,)"
                      R"("routes":{"match":"inbox"},"printerOptions":[1]})");
    AppSettings withoutRules = expected;
    withoutRules.routes.clear();
    withoutRules.printerOptions.clear();
    EXPECT_EQ(runTask(_store.load()), withoutRules);
}

// A FIFO would keep a plain open waiting for a writer forever.
TEST_F(SettingsStoreTest, FolderOrFifoInPlaceOfTheFileGivesDefaultsWithoutBlocking) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(_path).path()));
    // Both cases use the same path in turn, so each must remove what it made: mkfifo fails if the
    // folder is still there. The lambdas return void because ASSERT_ macros use a plain return.
    const struct {
        const char* name;
        std::function<void()> make;
        std::function<void()> remove;
    } cases[] = {
        {"folder", [&] { ASSERT_TRUE(QDir().mkpath(_path)); }, [&] { QDir().rmdir(_path); }},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(QFile::encodeName(_path).constData(), 0600), 0); },
         [&] { QFile::remove(_path); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        // A load stuck on the FIFO would never end by itself, hence the explicit limit of five
        // seconds.
        EXPECT_EQ(runTask(_store.load(), std::chrono::seconds(5)), AppSettings{});
        c.remove();
    }
}

TEST_F(SettingsStoreTest, FirstSaveCreatesTheFolderAndRoundTrips) {
    AppSettings s = chosen("p", "Printer");
    s.stampPages = false;
    runTask(_store.save(std::make_shared<AppSettings>(s)));
    EXPECT_TRUE(QFileInfo(QFileInfo(_path).path()).isDir());
    // A finished save must leave nothing behind at the path with ".tmp" added.
    EXPECT_FALSE(QFileInfo::exists(_path + QStringLiteral(".tmp")));
    EXPECT_EQ(readAll(_path), R"({"printerId":"p","printerName":"Printer","paused":false,)"
                              R"("stampPages":false,"loginItemDefaulted":false})");
    // A new store does the reading, so the result has to come from the disk and not from anything
    // _store remembers.
    EXPECT_EQ(runTask(SettingsStore(_path).load()), s);
}

TEST_F(SettingsStoreTest, QueuedSaveWritesTheRecordAsItIsWhenItsWriteRuns) {
    auto live = std::make_shared<AppSettings>();
    // Both saves get the same shared record before it changes. Had the second copied it at the
    // call, the file would lack printerId and the final comparison would fail. What the first one
    // wrote is not checked.
    auto first = _store.save(live);
    auto second = _store.save(live);
    live->printerId = QStringLiteral("later");
    live->paused = true;
    runTask(std::move(first));
    runTask(std::move(second));
    EXPECT_EQ(runTask(_store.load()), *live);
}

// The controller may drop the store and its record (sign-out, quit) while writes are queued:
// each write keeps what it uses and still writes the record as it was last changed.
TEST_F(SettingsStoreTest, QueuedWritesOutliveTheStoreAndTheCallersRecord) {
    auto live = std::make_shared<AppSettings>();
    auto store = std::make_unique<SettingsStore>(_path);
    auto first = store->save(live);
    auto second = store->save(live);
    live->printerId = QStringLiteral("later");
    live->printerName = QStringLiteral("A printer whose name is too long to be stored inline");
    // Copied now because live is null by the time the file is compared.
    const AppSettings last = *live;
    // From here on only the tasks can keep the path, the queue and the record alive.
    store.reset();
    live.reset();
    runTask(std::move(first));
    runTask(std::move(second));
    EXPECT_EQ(runTask(_store.load()), last);
}

// Turns the outcome of a save into an entry in `done`: the index on success, its negative on
// Error, so 1 becomes -1. Indices must therefore start at 1, as 0 would look the same either way.
// Other exceptions pass through. `done` is a plain pointer and must outlive the task, while the
// other arguments live in the coroutine itself.
QCoro::Task<> record(QCoro::Task<> save, int index, std::vector<int>* done,
                     std::function<void()> onFailure = {}) {
    try {
        co_await std::move(save);
        done->push_back(index);
    } catch (const Error&) {
        done->push_back(-index);
        if (onFailure) onFailure();
    }
}

TEST_F(SettingsStoreTest, FailedWriteDoesNotStopTheWritesQueuedAfterIt) {
    // The first write finds a folder where the file goes; once it has failed, the folder is
    // removed so that the queued writes can succeed.
    ASSERT_TRUE(QDir().mkpath(_path));
    std::vector<int> done;
    const auto one = std::make_shared<AppSettings>(chosen("one", "One"));
    const auto two = std::make_shared<AppSettings>(chosen("two", "Two"));
    const auto three = std::make_shared<AppSettings>(chosen("three", "Three"));
    // The cleanup runs inside the catch, as soon as the failure of the first save is known.
    auto a = record(_store.save(one), 1, &done, [this] { QDir(_path).removeRecursively(); });
    auto b = record(_store.save(two), 2, &done);
    auto c = record(_store.save(three), 3, &done);
    // Waited for out of order on purpose: -1, 2, 3 must come from the order in which the saves
    // were queued, not from the order of waiting.
    runTask(std::move(c));
    runTask(std::move(a));
    runTask(std::move(b));
    EXPECT_EQ(done, (std::vector<int>{-1, 2, 3}));
    EXPECT_EQ(runTask(_store.load()), *three);
    EXPECT_FALSE(QFileInfo::exists(_path + QStringLiteral(".tmp")));
}

TEST_F(SettingsStoreTest, FailedSaveRaisesAndKeepsTheOldFile) {
    const auto old = std::make_shared<AppSettings>(chosen("old", "Old"));
    runTask(_store.save(old));
    // Kept to show at the end that neither failing store has touched this file.
    const QByteArray before = readAll(_path);
    // The store's folder replaced by a regular file of the same name: nothing can be written.
    const QString blocked = _dir.filePath(QStringLiteral("blocked"));
    writePlain(blocked, "not a folder");
    SettingsStore store(blocked + QStringLiteral("/settings.json"));
    EXPECT_THROW(runTask(store.save(std::make_shared<AppSettings>(chosen("new", "New")))), Error);
    // The obstacle itself must survive too, not be replaced by a folder.
    EXPECT_EQ(readAll(blocked), "not a folder");
    // And a file replaced by a folder keeps the folder.
    ASSERT_TRUE(QDir().mkpath(_dir.filePath(QStringLiteral("dir/settings.json/keep"))));
    // The "keep" folder inside would be gone if the save had cleared the way for its file.
    SettingsStore onFolder(_dir.filePath(QStringLiteral("dir/settings.json")));
    EXPECT_THROW(runTask(onFolder.save(old)), Error);
    EXPECT_TRUE(QFileInfo(_dir.filePath(QStringLiteral("dir/settings.json/keep"))).isDir());
    EXPECT_EQ(readAll(_path), before);
}

} // namespace
} // namespace quorvel
