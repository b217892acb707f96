#include "keychain_secret_store.h"
#include "support/run_task.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QUuid>

#include <gtest/gtest.h>

#include <cstdlib>

using namespace quorvel;
using quorvel::test::runTask;

namespace {

// The Secret Service's secret struct (oayays), for unlocking with the test password.
struct Secret {
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString contentType;
};

QDBusArgument& operator<<(QDBusArgument& out, const Secret& s) {
    out.beginStructure();
    out << s.session << s.parameters << s.value << s.contentType;
    out.endStructure();
    return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, Secret& s) {
    in.beginStructure();
    in >> s.session >> s.parameters >> s.value >> s.contentType;
    in.endStructure();
    return in;
}

QDBusMessage call(const QString& path, const QString& interface, const QString& method,
                  const QVariantList& arguments) {
    auto message = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"), path,
                                                  interface, method);
    message.setArguments(arguments);
    return QDBusConnection::sessionBus().call(message);
}

const QString kService = QStringLiteral("/org/freedesktop/secrets");
const QString kServiceInterface = QStringLiteral("org.freedesktop.Secret.Service");

QDBusObjectPath defaultCollection() {
    const auto reply =
        call(kService, kServiceInterface, QStringLiteral("ReadAlias"), {QStringLiteral("default")});
    return reply.arguments().value(0).value<QDBusObjectPath>();
}

// Locks the keyring the test daemon runs, and unlocks it again afterwards (with the password
// tests/env/services.sh started it with), so the other keyring tests are unaffected. Runs
// serially (see its declaration).
class KeychainLockedTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("QUORVEL_TEST_KEYRING"))
            FAIL() << "QUORVEL_TEST_KEYRING is not set: run this test through scripts/test.sh or "
                      "after `source tests/env/services.sh; services_start`";
        qDBusRegisterMetaType<Secret>();
        runTask(store.write(key, QStringLiteral("stored")));
        const auto reply = call(kService, kServiceInterface, QStringLiteral("Lock"),
                                {QVariant::fromValue(QList<QDBusObjectPath>{defaultCollection()})});
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    }

    void TearDown() override {
        if (!std::getenv("QUORVEL_TEST_KEYRING")) return;
        const auto opened =
            call(kService, kServiceInterface, QStringLiteral("OpenSession"),
                 {QStringLiteral("plain"), QVariant::fromValue(QDBusVariant(QString()))});
        const auto session = opened.arguments().value(1).value<QDBusObjectPath>();
        const Secret password{session, {}, "test-keyring-password", QStringLiteral("text/plain")};
        const auto reply = call(
            kService, QStringLiteral("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"),
            QStringLiteral("UnlockWithMasterPassword"),
            {QVariant::fromValue(defaultCollection()), QVariant::fromValue(password)});
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        runTask(store.remove(key));
    }

    KeychainSecretStore store{QStringLiteral("com.quorvel.connect.tests")};
    QString key = QStringLiteral("quorvel_desktop.prod.") +
                  QUuid::createUuid().toString(QUuid::WithoutBraces);
};

} // namespace

Q_DECLARE_METATYPE(Secret)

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
