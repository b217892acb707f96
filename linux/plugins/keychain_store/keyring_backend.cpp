/*
 * Works out which store QtKeychain uses, so that callers know whose lock behaviour to expect.
 * keyringBackendInUse() gathers the facts, and keyringBackendFor() decides from its arguments
 * alone. Both read the session from the same copy of the environment through kdeSession(), so the
 * facts gathered are the ones the decision needs.
 */
#include "keyring_backend.h"

#include <QCoroDBusPendingCall>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QLibrary>

namespace quorvel {

namespace {

// `none` also stands for a KDE session whose version is neither 4 nor 5.
enum class KdeSession { none, kde4, plasma5 };

// QtKeychain's reading of the environment, in its order: the first variable that names a
// session decides, and the names compare exactly.
KdeSession kdeSession(const QProcessEnvironment& environment) {
    const auto value = [&](const char* name) {
        return environment.value(QString::fromLatin1(name));
    };
    const auto version = [&] {
        const QString v = value("KDE_SESSION_VERSION");
        // An unset version, or "6", gives `none`.
        return v == u"5" ? KdeSession::plasma5 : v == u"4" ? KdeSession::kde4 : KdeSession::none;
    };
    const QString current = value("XDG_CURRENT_DESKTOP");
    if (current == u"GNOME" || current == u"Unity" || current == u"XFCE") return KdeSession::none;
    // The version settles it here: with "KDE" and version "6" the result is `none`, even if
    // DESKTOP_SESSION says "kde4".
    if (current == u"KDE") return version();
    const QString session = value("DESKTOP_SESSION");
    if (session == u"gnome") return KdeSession::none;
    if (session == u"kde") return version();
    if (session == u"kde4") return KdeSession::kde4;
    if (session.contains(u"xfce") || session == u"xubuntu") return KdeSession::none;
    if (!value("GNOME_DESKTOP_SESSION_ID").isEmpty()) return KdeSession::none;
    if (!value("KDE_FULL_SESSION").isEmpty()) return version();
    return KdeSession::none;
}

// QtKeychain asks for the network wallet's name, with half a second to answer.
QCoro::Task<bool> kwallet5Answers() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) co_return false;
    const auto call = QDBusMessage::createMethodCall(
        QStringLiteral("org.kde.kwalletd5"), QStringLiteral("/modules/kwalletd5"),
        QStringLiteral("org.kde.KWallet"), QStringLiteral("networkWallet"));
    const QDBusMessage reply = co_await bus.asyncCall(call, 500);
    // Only whether a reply came matters, not the wallet's name; a timeout or an absent service
    // arrives as an error message and gives false.
    co_return reply.type() == QDBusMessage::ReplyMessage;
}

} // namespace

KeyringBackend keyringBackendFor(const QProcessEnvironment& environment, bool libsecretLoads,
                                 bool kwallet5Answers) {
    switch (kdeSession(environment)) {
    case KdeSession::kde4:
        return KeyringBackend::kwallet;
    case KdeSession::plasma5:
        return kwallet5Answers ? KeyringBackend::kwallet : KeyringBackend::secretService;
    case KdeSession::none:
        break;
    }
    // Reached for `none` only. On Plasma 5 a silent kwalletd5 has already led to the Secret
    // Service, whether or not libsecret loads.
    return !libsecretLoads && kwallet5Answers ? KeyringBackend::kwallet
                                              : KeyringBackend::secretService;
}

QCoro::Task<KeyringBackend> keyringBackendInUse() {
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const KdeSession session = kdeSession(environment);
    if (session == KdeSession::kde4) co_return KeyringBackend::kwallet;
    // These values stand where a question is skipped, and there they do not affect the result:
    // Plasma 5 ignores `libsecretLoads`, and other sessions ignore `kwallet` once libsecret loads.
    bool libsecretLoads = true;
    bool kwallet = false;
    if (session == KdeSession::plasma5) {
        kwallet = co_await kwallet5Answers();
    } else {
        // QtKeychain loads libsecret by this name, and uses it whenever it loads.
        libsecretLoads = QLibrary(QStringLiteral("secret-1"), 0).load();
        if (!libsecretLoads) kwallet = co_await kwallet5Answers();
    }
    co_return keyringBackendFor(environment, libsecretLoads, kwallet);
}

} // namespace quorvel
