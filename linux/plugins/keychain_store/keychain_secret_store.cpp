#include "keychain_secret_store.h"

#include "auth/one_shot.h"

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

[[noreturn]] void raise(const QKeychain::Job& job) {
    throw SecretStoreError(job.errorString(), int(job.error()));
}

} // namespace

KeychainSecretStore::KeychainSecretStore(QString service)
    : _service(std::move(service)) {}

QCoro::Task<std::optional<QString>> KeychainSecretStore::read(QString key) {
    auto job = std::make_unique<QKeychain::ReadPasswordJob>(_service);
    co_await run(*job, key);
    if (job->error() == QKeychain::EntryNotFound) co_return std::nullopt;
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
    auto job = std::make_unique<QKeychain::DeletePasswordJob>(_service);
    co_await run(*job, key);
    // Removing a missing item is not a failure.
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound) raise(*job);
}

} // namespace quorvel
