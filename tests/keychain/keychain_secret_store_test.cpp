/*
 * Runs the secret store's read, write and remove against a live keyring. An absent item is an
 * empty result rather than an error, and writing to an existing key replaces its value. Tests
 * remove what they wrote, since the keyring outlives each of them.
 */
#include "keychain_secret_store.h"
#include "support/run_task.h"

#include <QUuid>

#include <gtest/gtest.h>

#include <cstdlib>

using namespace quorvel;
using quorvel::test::runTask;

namespace {

// Talks to the real gnome-keyring-daemon that tests/env/services.sh starts on a private
// session bus.
class KeychainSecretStoreTest : public ::testing::Test {
protected:
    // FAIL in SetUp keeps GoogleTest from running the test body, so nothing touches a keyring that
    // was not set up for tests.
    void SetUp() override {
        if (!std::getenv("QUORVEL_TEST_KEYRING"))
            FAIL() << "QUORVEL_TEST_KEYRING is not set: run this test through scripts/test.sh or "
                      "after `source tests/env/services.sh; services_start`";
    }

    KeychainSecretStore store{QStringLiteral("com.quorvel.connect.tests")};
    // A fresh key per test, so runs never see each other's items.
    QString key = QStringLiteral("quorvel_desktop.prod.") +
                  QUuid::createUuid().toString(QUuid::WithoutBraces);
};

} // namespace

TEST_F(KeychainSecretStoreTest, WritesReadsOverwritesAndRemoves) {
    EXPECT_FALSE(runTask(store.read(key)).has_value());
    runTask(store.write(key, QStringLiteral("first")));
    EXPECT_EQ(runTask(store.read(key)), QStringLiteral("first"));
    const QString unicode = QString::fromUtf8("eyJ.second — ünïcode");
    runTask(store.write(key, unicode));
    EXPECT_EQ(runTask(store.read(key)), unicode);
    runTask(store.remove(key));
    EXPECT_FALSE(runTask(store.read(key)).has_value());
}

TEST_F(KeychainSecretStoreTest, RemovingAMissingKeyIsNotAnError) {
    EXPECT_NO_THROW(runTask(store.remove(key)));
}

TEST_F(KeychainSecretStoreTest, ServicesKeepTheirItemsApart) {
    KeychainSecretStore other{QStringLiteral("com.quorvel.connect.other")};
    runTask(store.write(key, QStringLiteral("mine")));
    EXPECT_FALSE(runTask(other.read(key)).has_value());
    // The key exists only under the first service, so this removal finds nothing and must leave
    // "mine" in place.
    runTask(other.remove(key));
    EXPECT_EQ(runTask(store.read(key)), QStringLiteral("mine"));
    runTask(store.remove(key));
}
