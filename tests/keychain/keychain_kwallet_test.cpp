// Runs in a Plasma 5 session (its declaration sets XDG_CURRENT_DESKTOP=KDE and
// KDE_SESSION_VERSION=5) with a stand-in kwalletd5 on the session bus, so QtKeychain keeps the
// items in KWallet, while the Secret Service's keyring is locked.
#include "keychain_secret_store.h"
#include "support/run_task.h"
#include "test_keyring.h"

#include <QDBusConnection>
#include <QMap>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>
#include <QUuid>

#include <gtest/gtest.h>

#include <cstdlib>

using namespace quorvel;
using quorvel::test::runTask;

namespace {

// kwalletd5 with one open wallet in memory. It lives on a thread and bus connection of its
// own, so that it answers the call QtKeychain makes, waiting, on the event loop's thread.
class FakeKWallet : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.KWallet")

public:
    QStringList calls() const {
        QMutexLocker lock(&_mutex);
        return _calls;
    }

public Q_SLOTS:
    Q_SCRIPTABLE QString networkWallet() {
        record(QStringLiteral("networkWallet"));
        return QStringLiteral("kdewallet");
    }
    Q_SCRIPTABLE int open(const QString&, qlonglong, const QString&) {
        record(QStringLiteral("open"));
        return 1;
    }
    Q_SCRIPTABLE int entryType(int, const QString& folder, const QString& key, const QString&) {
        record(QStringLiteral("entryType"));
        QMutexLocker lock(&_mutex);
        return _passwords.contains(folder + u'/' + key) ? 1 : 0; // 1: password, 0: none
    }
    Q_SCRIPTABLE QString readPassword(int, const QString& folder, const QString& key,
                                      const QString&) {
        record(QStringLiteral("readPassword"));
        QMutexLocker lock(&_mutex);
        return _passwords.value(folder + u'/' + key);
    }
    Q_SCRIPTABLE int writePassword(int, const QString& folder, const QString& key,
                                   const QString& value, const QString&) {
        record(QStringLiteral("writePassword"));
        QMutexLocker lock(&_mutex);
        _passwords.insert(folder + u'/' + key, value);
        return 0;
    }
    Q_SCRIPTABLE int removeEntry(int, const QString& folder, const QString& key, const QString&) {
        record(QStringLiteral("removeEntry"));
        QMutexLocker lock(&_mutex);
        _passwords.remove(folder + u'/' + key);
        return 0;
    }

private:
    void record(const QString& call) {
        QMutexLocker lock(&_mutex);
        _calls.append(call);
    }

    mutable QMutex _mutex;
    QStringList _calls;
    QMap<QString, QString> _passwords;
};

class KeychainOnKWalletTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("QUORVEL_TEST_KEYRING"))
            FAIL() << "QUORVEL_TEST_KEYRING is not set: run this test through scripts/test.sh or "
                      "after `source tests/env/services.sh; services_start`";
        ASSERT_EQ(qgetenv("XDG_CURRENT_DESKTOP"), "KDE");
        ASSERT_EQ(qgetenv("KDE_SESSION_VERSION"), "5");
        _thread.start();
        _wallet.moveToThread(&_thread);
        ASSERT_TRUE(_bus.isConnected());
        ASSERT_TRUE(_bus.registerObject(QStringLiteral("/modules/kwalletd5"), &_wallet,
                                        QDBusConnection::ExportScriptableSlots));
        ASSERT_TRUE(_bus.registerService(QStringLiteral("org.kde.kwalletd5")));

        test::registerSecretType();
        const auto reply = test::lockKeyring();
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        _locked = true;
    }

    void TearDown() override {
        if (_locked) {
            const auto reply = test::unlockKeyring();
            EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage)
                << reply.errorMessage().toStdString();
        }
        _bus.unregisterService(QStringLiteral("org.kde.kwalletd5"));
        _bus.unregisterObject(QStringLiteral("/modules/kwalletd5"));
        QDBusConnection::disconnectFromBus(_bus.name());
        _thread.quit();
        _thread.wait();
        _wallet.moveToThread(QThread::currentThread());
    }

    QThread _thread;
    FakeKWallet _wallet;
    QDBusConnection _bus =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("kwalletd5"));
    bool _locked = false;
    KeychainSecretStore store{QStringLiteral("com.quorvel.connect.tests")};
    QString key = QStringLiteral("quorvel_desktop.prod.") +
                  QUuid::createUuid().toString(QUuid::WithoutBraces);
};

} // namespace

// The items live in KWallet: a locked Secret Service keyring says nothing about them, and
// must turn neither a missing item nor a removal into an error.
TEST_F(KeychainOnKWalletTest, ALockedSecretServiceDoesNotConcernTheWallet) {
    EXPECT_EQ(runTask(store.read(key)), std::nullopt);
    runTask(store.write(key, QStringLiteral("stored")));
    EXPECT_EQ(runTask(store.read(key)), QStringLiteral("stored"));
    runTask(store.remove(key));
    EXPECT_EQ(runTask(store.read(key)), std::nullopt);
    const QStringList calls = _wallet.calls();
    EXPECT_TRUE(calls.contains(QStringLiteral("writePassword"))) << calls.join(u' ').toStdString();
    EXPECT_TRUE(calls.contains(QStringLiteral("removeEntry"))) << calls.join(u' ').toStdString();
}

#include "keychain_kwallet_test.moc"
