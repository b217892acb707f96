#include "keychain_secret_store.h"
#include "support/run_task.h"
#include "test_keyring.h"

#include <QUuid>

#include <gtest/gtest.h>

#include <cstdlib>

using namespace quorvel;
using quorvel::test::runTask;

namespace {

// Locks the keyring the test daemon runs, and unlocks it again afterwards (with the password
// tests/env/services.sh started it with), so the other keyring tests are unaffected. Runs
// serially (see its declaration).
class KeychainLockedTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("QUORVEL_TEST_KEYRING"))
            FAIL() << "QUORVEL_TEST_KEYRING is not set: run this test through scripts/test.sh or "
                      "after `source tests/env/services.sh; services_start`";
        test::registerSecretType();
        runTask(store.write(key, QStringLiteral("stored")));
        const auto reply = test::lockKeyring();
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    }

    void TearDown() override {
        if (!std::getenv("QUORVEL_TEST_KEYRING")) return;
        const auto reply = test::unlockKeyring();
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        runTask(store.remove(key));
    }

    KeychainSecretStore store{QStringLiteral("com.quorvel.connect.tests")};
    QString key = QStringLiteral("quorvel_desktop.prod.") +
                  QUuid::createUuid().toString(QUuid::WithoutBraces);
};

} // namespace

TEST_F(KeychainLockedTest, ALockedKeyringIsAnErrorNotAMissingItem) {
    for (const auto& name : {key, QStringLiteral("quorvel_desktop.prod.never-written")}) {
        try {
            const auto value = runTask(store.read(name));
            ADD_FAILURE() << "read gave " << (value ? "a value" : "nothing");
        } catch (const SecretStoreError& e) {
            EXPECT_EQ(e.code(), 4); // QKeychain::AccessDenied
        }
    }
    EXPECT_THROW(runTask(store.write(key, QStringLiteral("new"))), SecretStoreError);
}

// A removal that cannot reach the item must not look done: the tokens would come back at
// the next unlock while the application believes the user signed out.
TEST_F(KeychainLockedTest, RemovingFromALockedKeyringIsAnError) {
    try {
        runTask(store.remove(key));
        ADD_FAILURE() << "the removal reported success";
    } catch (const SecretStoreError& e) {
        EXPECT_EQ(e.code(), 4); // QKeychain::AccessDenied
    }
}
