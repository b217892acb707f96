/*
 * Exercises a secret store kept in one JSON file, against a real temporary folder: round trips,
 * permission bits, failing writes, damaged content and the default path. The operations are
 * coroutines, so each runs through runTask, or through failureOf where the error text matters. The
 * tests also go behind the store's back, planting and reading files directly, to check what is on
 * disk and not only what the store reports. The fixture gives each test its own folder, removed
 * with it.
 */
#include "private_file_secret_store.h"
#include "support/files.h"
#include "support/run_task.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <exception>

namespace quorvel {
namespace {

using namespace Qt::StringLiterals;
using test::readAll;
using test::runTask;
using test::writePlain;

const QString kKey = u"quorvel_desktop.prod.refresh_token"_s;
const QString kSecret = u"rt-Secret-7f3a9c"_s;

// The permission bits of `path`, with the file type masked off. A path that cannot be examined
// gives mode_t(-1), which no masked mode equals, so a missing file fails a comparison with 0600.
// lstat looks at a symbolic link itself, not at its target.
mode_t modeOf(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return mode_t(-1);
    return st.st_mode & 07777;
}

// Every Qt message while it lives, whatever its level.
class LogCatcher {
public:
    LogCatcher() {
        text().clear();
        // The handler must be a plain function pointer, so the lambda cannot capture this object
        // and the text lives in a static. Two catchers would therefore share one text, and the
        // constructor clears it of what an earlier one left.
        _previous =
            qInstallMessageHandler([](QtMsgType, const QMessageLogContext&,
                                      const QString& message) { text() += message + u'\n'; });
    }
    ~LogCatcher() { qInstallMessageHandler(_previous); }
    static QString& text() {
        static QString all;
        return all;
    }

private:
    QtMessageHandler _previous;
};

// The failure of `operation` (its message and what()), or an empty text when it succeeded.
template <typename Operation> QString failureOf(Operation operation) {
    try {
        runTask(operation());
    } catch (const SecretStoreError& e) {
        // The code goes last so that a test can check it with endsWith. Other exception types are
        // not caught here and fail the test.
        return e.message() + u'\n' + QString::fromUtf8(e.what()) + u'\n' +
               QString::number(e.code());
    }
    return {};
}

class PrivateFileSecretStoreTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // The state folder and the application's folder in it do not exist yet.
    QString folder() const { return dir.filePath(u"state/quorvel-connect"_s); }
    QString file() const { return folder() + u"/tokens.json"_s; }
    // Must stay below `dir`: members are initialized in declaration order and file() needs the
    // folder's path.
    PrivateFileSecretStore store{file()};
};

TEST_F(PrivateFileSecretStoreTest, KeepsValuesAcrossStoresAndRemovesThem) {
    EXPECT_FALSE(runTask(store.read(kKey)).has_value());
    EXPECT_FALSE(QFileInfo::exists(file())) << "reading makes no file";
    runTask(store.write(kKey, kSecret));
    runTask(store.write(u"other"_s, u"ünïcode — text"_s));
    runTask(store.write(kKey, kSecret + u"2"_s));

    // A second store on the same path can know the values only from the disk.
    PrivateFileSecretStore later(file());
    EXPECT_EQ(runTask(later.read(kKey)), kSecret + u"2"_s);
    EXPECT_EQ(runTask(later.read(u"other"_s)), u"ünïcode — text"_s);
    runTask(later.remove(kKey));
    runTask(later.remove(u"never-there"_s)); // not an error
    // The first store must notice what the other one removed, so it may not answer from values it
    // remembers.
    EXPECT_FALSE(runTask(store.read(kKey)).has_value());
    EXPECT_EQ(runTask(store.read(u"other"_s)), u"ünïcode — text"_s);
    EXPECT_FALSE(QFileInfo::exists(file() + u".tmp"_s));
}

TEST_F(PrivateFileSecretStoreTest, FolderIs0700AndFile0600WhateverTheUmask) {
    // The masks run from taking nothing away to taking the owner's write bit: under 0277 a plain
    // creation with 0700 gives 0500, and one with 0600 gives 0400.
    for (const mode_t mask : {mode_t(0), mode_t(022), mode_t(077), mode_t(0277)}) {
        SCOPED_TRACE(mask);
        // Starting over makes the store create the folder and file under each mask, not reuse
        // those of the round before.
        QDir(dir.filePath(u"state"_s)).removeRecursively();
        // The state folder exists; the application's folder is made by the store.
        ASSERT_TRUE(QDir().mkpath(dir.filePath(u"state"_s)));
        // The umask belongs to the whole process, so it also covers file work done on another
        // thread. It is put back before the checks.
        const mode_t before = ::umask(mask);
        runTask(store.write(kKey, kSecret));
        ::umask(before);
        EXPECT_EQ(modeOf(folder()), mode_t(0700));
        EXPECT_EQ(modeOf(file()), mode_t(0600));
    }
}

TEST_F(PrivateFileSecretStoreTest, AWiderFolderOrFileIsMadePrivateAtTheNextWrite) {
    ASSERT_TRUE(QDir().mkpath(folder()));
    ASSERT_EQ(::chmod(QFile::encodeName(folder()).constData(), 0755), 0);
    // Valid JSON with no entries, so the write gets past reading the old content and reaches the
    // permissions.
    writePlain(file(), "{}");
    ASSERT_EQ(::chmod(QFile::encodeName(file()).constData(), 0644), 0);
    runTask(store.write(kKey, kSecret));
    EXPECT_EQ(modeOf(folder()), mode_t(0700));
    EXPECT_EQ(modeOf(file()), mode_t(0600));
}

TEST_F(PrivateFileSecretStoreTest, AWriteThatFailsLeavesTheOldFileWhole) {
    runTask(store.write(kKey, kSecret));
    const QByteArray before = readAll(file());
    // The temporary file cannot be made: the write fails before the rename.
    ASSERT_TRUE(QDir().mkpath(file() + u".tmp"_s));
    // The folder standing at the temporary path blocks the write, and the error has to name the
    // token file.
    const QString failure = failureOf([&] { return store.write(kKey, u"new-secret-value"_s); });
    EXPECT_TRUE(failure.contains(file())) << failure.toStdString();
    EXPECT_EQ(readAll(file()), before);
    EXPECT_EQ(runTask(store.read(kKey)), kSecret);
    ASSERT_TRUE(QDir(file() + u".tmp"_s).removeRecursively());
    // The same store object must work again once the obstacle is gone.
    runTask(store.write(kKey, u"new-secret-value"_s));
    EXPECT_EQ(runTask(store.read(kKey)), u"new-secret-value"_s);
}

TEST_F(PrivateFileSecretStoreTest, ADamagedFileIsReportedAndNeverReplaced) {
    struct Case {
        const char* name;
        QByteArray content;
    };
    const Case cases[] = {
        {"not JSON", "{\"quorvel_desktop.prod.access_token\": \"at-Secret"},
        {"not an object", "[\"at-Secret\"]"},
        {"a value not a text", "{\"quorvel_desktop.prod.access_token\": 42}"},
        {"empty", ""},
    };
    ASSERT_TRUE(QDir().mkpath(folder()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writePlain(file(), c.content);
        // Writing and removing must refuse as well as reading, since either would otherwise put a
        // new file over content that might still be recovered.
        for (const QString& failure :
             {failureOf([&] { return store.read(kKey); }),
              failureOf([&] { return store.write(kKey, kSecret); }),
              failureOf([&] { return store.remove(u"quorvel_desktop.prod.access_token"_s); })}) {
            EXPECT_TRUE(failure.contains(u"is damaged"_s)) << failure.toStdString();
            EXPECT_TRUE(failure.contains(file())) << failure.toStdString();
            EXPECT_TRUE(failure.endsWith(QString::number(PrivateFileSecretStore::damaged)));
            // Two of the contents hold this word, so a message that quoted the file would be
            // caught.
            EXPECT_FALSE(failure.contains(u"Secret"_s)) << failure.toStdString();
        }
        EXPECT_EQ(readAll(file()), c.content);
    }
}

TEST_F(PrivateFileSecretStoreTest, SecretsNeverReachTheLogOrAnErrorMessage) {
    const LogCatcher log;
    QStringList messages;
    runTask(store.write(kKey, kSecret));
    EXPECT_EQ(runTask(store.read(kKey)), kSecret);
    ASSERT_TRUE(QDir().mkpath(file() + u".tmp"_s));
    messages << failureOf([&] { return store.write(kKey, kSecret + u"-next"_s); });
    ASSERT_TRUE(QDir(file() + u".tmp"_s).removeRecursively());
    // The closing brace is left out, so the file is damaged while still holding the whole secret.
    writePlain(file(), "{\"" + kKey.toUtf8() + "\": \"" + kSecret.toUtf8() + "\"");
    messages << failureOf([&] { return store.read(kKey); });
    for (const QString& message : messages) {
        // An empty text would mean that the operation succeeded, and the search for the secret
        // would then prove nothing.
        EXPECT_FALSE(message.isEmpty());
        EXPECT_FALSE(message.contains(kSecret)) << message.toStdString();
    }
    EXPECT_FALSE(LogCatcher::text().contains(kSecret)) << LogCatcher::text().toStdString();
}

TEST(PrivateFileSecretStorePath, IsInTheStateFolderOfXdgOrHome) {
    struct Case {
        const char* state; // nullptr: unset
        QString expected;
    };
    const Case cases[] = {
        {"/srv/state", u"/srv/state/quorvel-connect/tokens.json"_s},
        {nullptr, u"/home/desk/.local/state/quorvel-connect/tokens.json"_s},
        {"", u"/home/desk/.local/state/quorvel-connect/tokens.json"_s},
        // A relative XDG folder is invalid and ignored.
        {"relative/state", u"/home/desk/.local/state/quorvel-connect/tokens.json"_s},
    };
    for (const Case& c : cases) {
        // Filled by hand and passed in, so the HOME and XDG values of the test process play no
        // part.
        QProcessEnvironment environment;
        environment.insert(u"HOME"_s, u"/home/desk"_s);
        if (c.state) environment.insert(u"XDG_STATE_HOME"_s, QString::fromUtf8(c.state));
        EXPECT_EQ(PrivateFileSecretStore::defaultPath(environment, u"quorvel-connect"_s),
                  c.expected)
            << (c.state ? c.state : "(unset)");
    }
}

} // namespace
} // namespace quorvel
