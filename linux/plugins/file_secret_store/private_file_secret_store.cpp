/*
 * Keeps the secrets as one JSON object of strings and rewrites the whole file for each change.
 * Every operation first waits for its turn, then loads the file afresh; write and remove change
 * the loaded map and hand it to _save(). The turn lives in the operation's coroutine until that
 * returns or throws, so a load and the save that follows it are never interleaved with another
 * operation of the same store. Blocking file work goes through runOffLoop() or
 * writeFileAtomically().
 */
#include "private_file_secret_store.h"

#include "common/atomic_file.h"
#include "common/error.h"
#include "common/off_loop.h"
#include "common/regular_file.h"

#include <QDir>
#include <QFileInfo>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quorvel {

namespace {

// Far more than a few tokens; a larger file is not ours.
constexpr qsizetype kMaxFileBytes = 1024 * 1024;

QString systemError(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// The folder holds nothing but the token file: it is made 0700 even where it was there
// before with a wider mode, and it must be the user's own. Blocking; returns what went wrong.
QString prepareFolder(const QString& folder) {
    try {
        makePrivateDirectory(folder);
    } catch (const Error& e) {
        return e.message();
    }
    const QByteArray native = QFile::encodeName(folder);
    struct stat st {};
    // lstat does not follow links: a symbolic link in the folder's place fails the S_ISDIR test
    // below, even when it points to a directory of this user's.
    if (::lstat(native.constData(), &st) != 0)
        return QStringLiteral("The folder %1 cannot be read (%2)").arg(folder, systemError(errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return QStringLiteral("The folder %1 is not a folder of this user's own").arg(folder);
    // mkdir's mode passes through the umask; set it outright.
    if ((st.st_mode & 07777) != 0700 && ::chmod(native.constData(), 0700) != 0)
        return QStringLiteral("The folder %1 cannot be made private (%2)")
            .arg(folder, systemError(errno));
    // An empty text means success; _save() tests for it.
    return {};
}

// `why` is a fixed text from the caller, never a piece of the file, so no secret reaches the
// message. One arg() call fills both places, so a "%2" inside the path is not itself replaced.
[[noreturn]] void refuseDamaged(const QString& path, const char* why) {
    throw SecretStoreError(
        QStringLiteral("The token file %1 is damaged (%2). Remove it, then sign in again.")
            .arg(path, QString::fromLatin1(why)),
        PrivateFileSecretStore::damaged);
}

} // namespace

// An operation's place in the queue. Completing `ended` in the destructor lets the next operation
// start even when this one throws.
struct PrivateFileSecretStore::Turn {
    OneShot<void> ended;
    ~Turn() { ended.complete(); }
};

PrivateFileSecretStore::PrivateFileSecretStore(QString path)
    : _path(QFileInfo(path).absoluteFilePath()) {
    // The first operation has none before it; without this it would wait forever.
    _lastEnded.complete();
}

QString PrivateFileSecretStore::defaultPath(const QProcessEnvironment& environment,
                                            const QString& appFolder) {
    QString state = environment.value(QStringLiteral("XDG_STATE_HOME"));
    // The XDG rule: a relative path is invalid and ignored.
    if (state.isEmpty() || QDir::isRelativePath(state))
        state = environment.value(QStringLiteral("HOME")) + QStringLiteral("/.local/state");
    // With XDG_STATE_HOME "/data/state/" and the folder "app" this gives
    // "/data/state/app/tokens.json": cleanPath removes the doubled slash.
    return QDir::cleanPath(state + u'/' + appFolder + QStringLiteral("/tokens.json"));
}

QCoro::Task<std::unique_ptr<PrivateFileSecretStore::Turn>> PrivateFileSecretStore::_waitTurn() {
    // Runs up to its first wait when called, so turns are taken in call order.
    auto turn = std::make_unique<Turn>();
    // Leaves this turn's end for the next caller and takes the previous one's. With calls A, B, C,
    // B waits for A and C waits for B. The exchange must come before the co_await, or two callers
    // could wait for the same turn.
    const OneShot<void> before = std::exchange(_lastEnded, turn->ended);
    co_await before;
    co_return std::move(turn);
}

QCoro::Task<PrivateFileSecretStore::Items> PrivateFileSecretStore::_load() const {
    // The work off the loop gets a copy of the path and touches nothing of this object.
    const QString path = _path;
    const FileContent content = co_await runOffLoop([path] { return readRegularFile(path); });
    switch (content.kind) {
    case FileContent::Kind::missing:
        // No file yet is an empty store: a read finds nothing, and the first write creates the
        // file.
        co_return Items{};
    case FileContent::Kind::special:
        throw SecretStoreError(QStringLiteral("The token file %1 is not a file").arg(path),
                               unreadable);
    case FileContent::Kind::failed:
        throw SecretStoreError(QStringLiteral("The token file %1 cannot be read (%2)")
                                   .arg(path, systemError(content.error)),
                               unreadable);
    case FileContent::Kind::regular:
        break;
    }
    if (content.bytes.size() > kMaxFileBytes) refuseDamaged(path, "too large");
    boost::system::error_code error;
    // With `error` passed, bad syntax is reported there instead of thrown. An empty file is bad
    // syntax too, so it counts as damaged, unlike a missing one.
    const boost::json::value json = boost::json::parse(
        boost::json::string_view(content.bytes.constData(), size_t(content.bytes.size())), error);
    if (error || !json.is_object()) refuseDamaged(path, "not a JSON object");
    Items items;
    for (const auto& [key, value] : json.get_object()) {
        // One number or null refuses the whole file. Skipping the entry would lose it at the next
        // write, since _save() writes only what the map holds.
        if (!value.is_string()) refuseDamaged(path, "a value is not a text");
        const auto& text = value.get_string();
        items[QString::fromUtf8(key.data(), qsizetype(key.size()))] =
            QString::fromUtf8(text.data(), qsizetype(text.size()));
    }
    co_return items;
}

QCoro::Task<> PrivateFileSecretStore::_save(Items items) const {
    boost::json::object json;
    for (const auto& [key, value] : items)
        json.emplace(key.toStdString(), value.toStdString());
    const std::string text = boost::json::serialize(json);
    const QString path = _path;
    const QString folder = QFileInfo(path).path();
    // Done before every write, so nothing is written into a folder that fails the checks.
    const QString failure = co_await runOffLoop([folder] { return prepareFolder(folder); });
    if (!failure.isEmpty()) throw SecretStoreError(failure, unwritable);
    try {
        co_await writeFileAtomically(path, QByteArray(text.data(), qsizetype(text.size())));
    } catch (const Error& e) {
        throw SecretStoreError(e.message(), unwritable);
    }
}

QCoro::Task<std::optional<QString>> PrivateFileSecretStore::read(QString key) {
    // `turn` is not used again but must stay a named local: destroying it is what lets the next
    // operation begin.
    const auto turn = co_await _waitTurn();
    const Items items = co_await _load();
    const auto found = items.find(key);
    if (found == items.end()) co_return std::nullopt;
    co_return found->second;
}

QCoro::Task<> PrivateFileSecretStore::write(QString key, QString value) {
    const auto turn = co_await _waitTurn();
    // A damaged file raises here, before anything is written over it.
    Items items = co_await _load();
    // Adds the key or replaces its value; the other entries go back into the file as they were
    // loaded.
    items[key] = std::move(value);
    co_await _save(std::move(items));
}

QCoro::Task<> PrivateFileSecretStore::remove(QString key) {
    const auto turn = co_await _waitTurn();
    Items items = co_await _load();
    // An unknown key leaves the file untouched, and a missing file is not created.
    if (items.erase(key) == 0) co_return;
    co_await _save(std::move(items));
}

} // namespace quorvel
