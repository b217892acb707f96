#include "ledger/ledger_store.h"

#include "common/atomic_file.h"
#include "common/error.h"
#include "common/iso_time.h"
#include "common/off_loop.h"
#include "common/regular_file.h"

#include <QFile>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

namespace quorvel {

namespace {

QString systemError(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// Renames the damaged file at `path` to a name of its own beside it, never over another file.
// Returns 0 or errno.
int moveAside(const QString& path, Instant now) {
    const QByteArray from = QFile::encodeName(path);
    // The time to the second in the basic ISO form: 20261216T150102Z.
    QByteArray base = from + ".damaged-";
    char iso[isoTextCapacity];
    const int length = formatIsoTo(now, iso);
    for (int i = 0; i < length && iso[i] != '.' && iso[i] != 'Z'; ++i) {
        if (iso[i] != '-' && iso[i] != ':') base += iso[i];
    }
    base += 'Z';
    for (int n = 1; n <= 100; ++n) {
        const QByteArray to = n == 1 ? base : base + '-' + QByteArray::number(n);
        if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) ==
            0)
            return 0;
        if (errno == EEXIST) continue;
        if (errno != EINVAL) return errno;
        // A file system without no-replace renames: look first.
        struct stat st {};
        if (::lstat(to.constData(), &st) == 0) continue;
        return ::rename(from.constData(), to.constData()) == 0 ? 0 : errno;
    }
    return EEXIST;
}

// Runs on a worker thread: touches nothing but its arguments.
std::shared_ptr<LedgerLoad> readLedger(const QString& path, Instant now) {
    auto result = std::make_shared<LedgerLoad>();
    const FileContent file = readRegularFile(path);
    if (file.kind == FileContent::Kind::missing) return result;
    if (file.kind == FileContent::Kind::failed)
        throw LedgerReadError(QStringLiteral("The print ledger %1 cannot be read (%2)")
                                  .arg(path, systemError(file.error)));
    if (file.kind == FileContent::Kind::regular) {
        try {
            result->ledger = LedgerStore::decode(file.bytes);
            return result;
        } catch (const MalformedDataError&) {
        }
    }
    // Damaged: it is no ledger, or it is a folder, FIFO or device, which never becomes one by
    // waiting. Failing the load would stop printing until someone removed it by hand.
    if (const int error = moveAside(path, now))
        throw LedgerReadError(
            QStringLiteral("The print ledger %1 is damaged and cannot be moved aside (%2)")
                .arg(path, systemError(error)));
    result->rebuilt = true;
    return result;
}

// Appends to a QByteArray with one bounds check per piece; the text of a busy account's ledger
// is 12 MB and goes to the file without another copy.
class Buffer {
public:
    void reserve(size_t n) { grow(n); }
    char* extend(size_t n) {
        if (_size + n > size_t(_bytes.size())) grow(n);
        char* p = _bytes.data() + _size;
        _size += n;
        return p;
    }
    Buffer& operator+=(char c) {
        *extend(1) = c;
        return *this;
    }
    Buffer& operator+=(const char* text) {
        append(text, std::strlen(text));
        return *this;
    }
    void append(const char* text, size_t n) { std::memcpy(extend(n), text, n); }
    QByteArray take() {
        _bytes.truncate(qsizetype(_size));
        _size = 0;
        return std::move(_bytes);
    }

private:
    void grow(size_t n) {
        _bytes.resize(qsizetype(std::max(_size + n, size_t(_bytes.size()) * 2)));
    }

    QByteArray _bytes;
    size_t _size = 0;
};

// Writes exactly the text that serialising PrintLedger::toJson() gives (a test holds the two
// together), without building the JSON tree first: that tree costs a dozen allocations per
// entry and made a save slower than python's json.dumps of the same file.
class LedgerWriter {
public:
    void write(const PrintLedger& ledger) {
        qsizetype entries = 0;
        for (const auto& owner : ledger.owners)
            entries += owner.value.entries.size();
        _out.reserve(size_t(256 + entries * 160));
        _out += "{\"v\":4";
        if (ledger.identity) {
            key("identity");
            text(*ledger.identity);
        }
        if (ledger.lastSuccessfulPollAt) time("lastSuccessfulPollAt", *ledger.lastSuccessfulPollAt);
        key("owners");
        _out += '{';
        bool first = true;
        for (const auto& [ownerKey, section] : ledger.owners) {
            if (!first) _out += ',';
            first = false;
            text(ownerKey);
            _out += ':';
            write(section);
        }
        _out += "}}";
    }

    QByteArray take() { return _out.take(); }

private:
    void write(const OwnerSection& section) {
        _out += "{\"seededAt\":";
        isoText(section.seededAt);
        if (section.highWater) time("highWater", *section.highWater);
        key("entries");
        _out += '{';
        bool first = true;
        for (const auto& [faxId, entry] : section.entries) {
            if (!first) _out += ',';
            first = false;
            text(faxId);
            _out += ':';
            write(entry);
        }
        _out += "}}";
    }

    void write(const LedgerEntry& entry) {
        _out += "{\"s\":";
        enumName(ledgerStateName(entry.state));
        if (entry.receivedAt) time("r", *entry.receivedAt);
        if (entry.printedAt) time("p", *entry.printedAt);
        if (entry.printAttempts > 0) number("a", entry.printAttempts);
        if (entry.downloadAttempts > 0) number("d", entry.downloadAttempts);
        if (entry.firstDownloadFailureAt) time("df", *entry.firstDownloadFailureAt);
        if (entry.nextAttemptAt) time("n", *entry.nextAttemptAt);
        if (entry.gaveUpReason) {
            key("g");
            enumName(gaveUpReasonName(*entry.gaveUpReason));
        }
        if (entry.fromNumber) {
            key("f");
            text(*entry.fromNumber);
        }
        if (entry.pages) number("pg", *entry.pages);
        if (entry.jobId) number("j", *entry.jobId);
        if (entry.firstPrintFailureAt) time("pf", *entry.firstPrintFailureAt);
        _out += '}';
    }

    // ',"name":' — every key but the first of an object.
    void key(const char* name) {
        _out += ",\"";
        _out += name;
        _out += "\":";
    }

    // A value name of the file's tables: plain ASCII, no escapes needed.
    void enumName(std::string_view value) {
        _out += '"';
        _out.append(value.data(), value.size());
        _out += '"';
    }

    void time(const char* name, Instant value) {
        key(name);
        isoText(value);
    }

    void isoText(Instant value) {
        char buffer[isoTextCapacity];
        const int length = formatIsoTo(value, buffer);
        _out += '"';
        _out.append(buffer, size_t(length));
        _out += '"';
    }

    void number(const char* name, int value) {
        key(name);
        char buffer[16];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
        _out.append(buffer, size_t(end - buffer));
    }

    // A JSON string with boost::json's escapes: quote, backslash and control characters.
    void text(const QString& value) {
        const char16_t* data = reinterpret_cast<const char16_t*>(value.utf16());
        const size_t size = size_t(value.size());
        // Ids, owner keys and numbers are plain ASCII: copy them in one go.
        bool plain = true;
        for (size_t i = 0; i < size; ++i) {
            const char16_t c = data[i];
            plain &= c >= 0x20 && c < 0x80 && c != u'"' && c != u'\\';
        }
        if (plain) {
            char* p = _out.extend(size + 2);
            *p++ = '"';
            for (size_t i = 0; i < size; ++i)
                p[i] = char(data[i]);
            p[size] = '"';
            return;
        }
        _out += '"';
        for (const char c : value.toUtf8())
            character(c);
        _out += '"';
    }

    void character(char c) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && c != '"' && c != '\\') {
            _out += c;
            return;
        }
        _out += '\\';
        switch (c) {
        case '"':
        case '\\':
            _out += c;
            return;
        case '\b':
            _out += 'b';
            return;
        case '\t':
            _out += 't';
            return;
        case '\n':
            _out += 'n';
            return;
        case '\f':
            _out += 'f';
            return;
        case '\r':
            _out += 'r';
            return;
        default:
            static constexpr char hex[] = "0123456789abcdef";
            _out += "u00";
            _out += hex[u >> 4];
            _out += hex[u & 15];
        }
    }

    Buffer _out;
};

} // namespace

LedgerStore::LedgerStore(QString file)
    : _file(std::move(file)) {}

QByteArray LedgerStore::encode(const PrintLedger& ledger) {
    LedgerWriter writer;
    writer.write(ledger);
    return writer.take();
}

PrintLedger LedgerStore::decode(const QByteArray& text) {
    // The parsed tree lives only until fromJson has copied what it needs: one arena for it
    // is much faster than a heap allocation per value.
    boost::json::monotonic_resource arena;
    boost::system::error_code error;
    const boost::json::value json = boost::json::parse(
        boost::json::string_view(text.constData(), size_t(text.size())), error, &arena);
    if (error)
        throw MalformedDataError(QStringLiteral("The print ledger file is not valid JSON: %1")
                                     .arg(QString::fromStdString(error.message())));
    return PrintLedger::fromJson(json);
}

QCoro::Task<LedgerLoad> LedgerStore::load(Instant now) const {
    const QString path = _file;
    const std::shared_ptr<LedgerLoad> result =
        co_await runOffLoop([path, now] { return readLedger(path, now); });
    co_return std::move(*result);
}

QCoro::Task<> LedgerStore::save(const PrintLedger& ledger) const {
    co_await writeFileAtomically(_file, encode(ledger));
}

} // namespace quorvel
