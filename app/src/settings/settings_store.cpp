#include "settings/settings_store.h"

#include "common/atomic_file.h"
#include "common/regular_file.h"

#include <QCoroFuture>
#include <QPromise>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <exception>

namespace quorvel {

SettingsStore::SettingsStore(QString file)
    : _file(std::move(file))
    , _pending(QtFuture::makeReadyFuture()) {}

QCoro::Task<AppSettings> SettingsStore::load() const {
    // The file is a few hundred bytes: reading it on the loop costs less than a thread hop.
    const FileContent file = readRegularFile(_file);
    if (file.kind != FileContent::Kind::regular) co_return AppSettings{};
    const QByteArray& bytes = file.bytes;
    boost::system::error_code error;
    const boost::json::value json = boost::json::parse(
        boost::json::string_view(bytes.constData(), size_t(bytes.size())), error);
    if (error || !json.is_object()) co_return AppSettings{};
    try {
        co_return AppSettings::fromJson(json.get_object());
    } catch (const std::exception&) {
        co_return AppSettings{};
    }
}

QCoro::Task<> SettingsStore::save(std::shared_ptr<const AppSettings> settings) {
    // Everything before the first suspension runs at the call, which fixes the order. Nothing
    // of the store is used after it: the store may be gone by then.
    const QString path = _file;
    const QFuture<void> previous = _pending;
    QPromise<void> done;
    done.start();
    _pending = done.future();

    co_await previous;
    std::exception_ptr failure;
    try {
        const std::string text = boost::json::serialize(settings->toJson());
        co_await writeFileAtomically(path, QByteArray(text.data(), qsizetype(text.size())));
    } catch (...) {
        failure = std::current_exception();
    }
    done.finish();
    if (failure) std::rethrow_exception(failure);
}

} // namespace quorvel
