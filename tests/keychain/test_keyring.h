#pragma once

// Locks and unlocks the keyring of the gnome-keyring-daemon that tests/env/services.sh starts
// (with the password "test-keyring-password"), through the Secret Service on the session bus.

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>

namespace quorvel::test {

// The Secret Service's secret struct (oayays), for unlocking with the test password.
struct Secret {
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString contentType;
};

inline QDBusArgument& operator<<(QDBusArgument& out, const Secret& s) {
    out.beginStructure();
    out << s.session << s.parameters << s.value << s.contentType;
    out.endStructure();
    return out;
}

inline const QDBusArgument& operator>>(const QDBusArgument& in, Secret& s) {
    in.beginStructure();
    in >> s.session >> s.parameters >> s.value >> s.contentType;
    in.endStructure();
    return in;
}

inline QDBusMessage callSecrets(const QString& path, const QString& interface,
                                const QString& method, const QVariantList& arguments) {
    auto message = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"), path,
                                                  interface, method);
    message.setArguments(arguments);
    return QDBusConnection::sessionBus().call(message);
}

inline const QString secretsPath = QStringLiteral("/org/freedesktop/secrets");
inline const QString secretsInterface = QStringLiteral("org.freedesktop.Secret.Service");

inline QDBusObjectPath defaultCollection() {
    const auto reply = callSecrets(secretsPath, secretsInterface, QStringLiteral("ReadAlias"),
                                   {QStringLiteral("default")});
    return reply.arguments().value(0).value<QDBusObjectPath>();
}

// The reply of the Lock call; an error reply says why it failed.
inline QDBusMessage lockKeyring() {
    return callSecrets(secretsPath, secretsInterface, QStringLiteral("Lock"),
                       {QVariant::fromValue(QList<QDBusObjectPath>{defaultCollection()})});
}

inline QDBusMessage unlockKeyring() {
    const auto opened =
        callSecrets(secretsPath, secretsInterface, QStringLiteral("OpenSession"),
                    {QStringLiteral("plain"), QVariant::fromValue(QDBusVariant(QString()))});
    const auto session = opened.arguments().value(1).value<QDBusObjectPath>();
    const Secret password{session, {}, "test-keyring-password", QStringLiteral("text/plain")};
    return callSecrets(secretsPath,
                       QStringLiteral("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"),
                       QStringLiteral("UnlockWithMasterPassword"),
                       {QVariant::fromValue(defaultCollection()), QVariant::fromValue(password)});
}

} // namespace quorvel::test

Q_DECLARE_METATYPE(quorvel::test::Secret)

namespace quorvel::test {
// Call once before unlockKeyring.
inline void registerSecretType() {
    qDBusRegisterMetaType<Secret>();
}
} // namespace quorvel::test
