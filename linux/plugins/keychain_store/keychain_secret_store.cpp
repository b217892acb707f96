#include "keychain_secret_store.h"

#include "auth/one_shot.h"

#include <QCoroDBusPendingCall>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <qt6keychain/keychain.h>

#include <memory>

namespace quorvel {

namespace {

// Starts the job and waits for it. The job is owned here (autoDelete off) so it stays
// alive until the coroutine has read its result.
QCoro::Task<> run(QKeychain::Job& job, const QString& key) {
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    job.setKey(key);
    OneShot<void> done;
    QObject::connect(&job, &QKeychain::Job::finished, &job, [done]() mutable { done.complete(); });
    job.start();
    co_await done;
}

QCoro::Task<QDBusMessage> callSecrets(const QString& path, const QString& interface,
                                      const QString& method, const QVariantList& arguments) {
    auto message = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"), path,
                                                  interface, method);
    message.setArguments(arguments);
    co_return co_await QDBusConnection::sessionBus().asyncCall(message, 5000);
}

// Whether the Secret Service's default collection (where the items live) is locked. The
// Secret Service answers a read of a locked collection as if the item were missing.
QCoro::Task<bool> defaultCollectionLocked() {
    if (!QDBusConnection::sessionBus().isConnected()) co_return false;
    const auto alias =
        co_await callSecrets(QStringLiteral("/org/freedesktop/secrets"),
                             QStringLiteral("org.freedesktop.Secret.Service"),
                             QStringLiteral("ReadAlias"), {QStringLiteral("default")});
    if (alias.type() != QDBusMessage::ReplyMessage || alias.arguments().isEmpty()) co_return false;
    const QString collection = alias.arguments().constFirst().value<QDBusObjectPath>().path();
    if (collection.isEmpty() || collection == u"/") co_return false;
    const auto locked = co_await callSecrets(
        collection, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
        {QStringLiteral("org.freedesktop.Secret.Collection"), QStringLiteral("Locked")});
    if (locked.type() != QDBusMessage::ReplyMessage || locked.arguments().isEmpty())
        co_return false;
    co_return locked.arguments().constFirst().value<QDBusVariant>().variant().toBool();
}

[[noreturn]] void raise(const QKeychain::Job& job) {
    throw SecretStoreError(job.errorString(), int(job.error()));
}

} // namespace

KeychainSecretStore::KeychainSecretStore(QString service)
    : _service(std::move(service))
    , _backend(std::make_shared<std::optional<KeyringBackend>>()) {}

QCoro::Task<bool> KeychainSecretStore::_secretServiceInUse() {
    // Owned here: the store may be gone when the answer comes.
    const auto backend = _backend;
    if (!*backend) {
        const KeyringBackend found = co_await keyringBackendInUse();
        if (!*backend) *backend = found;
    }
    co_return **backend == KeyringBackend::secretService;
}

QCoro::Task<std::optional<QString>> KeychainSecretStore::read(QString key) {
    // Asked before the job, while the store surely exists. QtKeychain picks its store at its
    // first job: both look at the session bus at the same moment.
    auto secretService = _secretServiceInUse();
    auto job = std::make_unique<QKeychain::ReadPasswordJob>(_service);
    co_await run(*job, key);
    if (job->error() == QKeychain::EntryNotFound) {
        // A locked keyring must not look like "signed out": that would start a sign-in whose
        // tokens could not be stored either. Only the Secret Service hides it that way.
        if (co_await std::move(secretService) && co_await defaultCollectionLocked())
            throw SecretStoreError(QStringLiteral("The keyring is locked"),
                                   int(QKeychain::AccessDenied));
        co_return std::nullopt;
    }
    if (job->error() != QKeychain::NoError) raise(*job);
    co_return job->textData();
}

QCoro::Task<> KeychainSecretStore::write(QString key, QString value) {
    auto job = std::make_unique<QKeychain::WritePasswordJob>(_service);
    job->setTextData(value);
    co_await run(*job, key);
    if (job->error() != QKeychain::NoError) raise(*job);
}

QCoro::Task<> KeychainSecretStore::remove(QString key) {
    auto secretService = _secretServiceInUse();
    auto job = std::make_unique<QKeychain::DeletePasswordJob>(_service);
    co_await run(*job, key);
    // Removing a missing item is not a failure.
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound) raise(*job);
    // A locked Secret Service collection hides its items from the removal, which then reports
    // success: the item would come back at the next unlock while the caller believes it gone.
    if (co_await std::move(secretService) && co_await defaultCollectionLocked())
        throw SecretStoreError(QStringLiteral("The keyring is locked"),
                               int(QKeychain::AccessDenied));
}

} // namespace quorvel
