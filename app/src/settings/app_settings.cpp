/*
 * Converts AppSettings to and from its JSON object, and keeps the job options per printer. Reading
 * is strict about the default printer's id and name, which throw when they are not texts, but
 * lenient elsewhere: a bad flag falls back to its default, and a bad rule or printer entry is left
 * out with a warning. Writing starts from the values in memory, so whatever reading left out is
 * absent from the next toJson.
 */
#include "settings/app_settings.h"

#include "common/error.h"

#include <QDebug>

#include <boost/json/value.hpp>

namespace quorvel {

namespace {

// Only a missing key counts as absent: a JSON null is present but not a text, so it throws. An
// empty text is returned as a value.
std::optional<QString> optionalString(const boost::json::object& json, std::string_view key) {
    const boost::json::value* value = json.if_contains(key);
    if (!value) return std::nullopt;
    const boost::json::string* text = value->if_string();
    if (!text)
        throw MalformedDataError(QStringLiteral("The setting \"%1\" is not a text")
                                     .arg(QString::fromUtf8(key.data(), qsizetype(key.size()))));
    return QString::fromUtf8(text->data(), qsizetype(text->size()));
}

// False for a missing key or another type, whichever literal is asked for. The caller thus picks
// the default by the literal it tests.
bool isLiteral(const boost::json::object& json, std::string_view key, bool literal) {
    const boost::json::value* value = json.if_contains(key);
    return value && value->is_bool() && value->get_bool() == literal;
}

// The view points into `storage` and holds only until that is changed or destroyed. One buffer can
// serve several calls because each emplace copies the text before the next call overwrites it.
boost::json::string_view utf8(const QString& text, std::string& storage) {
    storage = text.toStdString();
    return storage;
}

// A missing key is normal and stays silent; a value of the wrong type is warned about, and no rule
// is used.
QList<RouteRule> readRoutes(const boost::json::object& json) {
    QList<RouteRule> rules;
    const boost::json::value* value = json.if_contains("routes");
    if (!value) return rules;
    const boost::json::array* list = value->if_array();
    if (!list) {
        qWarning("The setting \"routes\" is not a list: no rule is used");
        return rules;
    }
    for (const boost::json::value& item : *list) {
        // The try sits inside the loop so that a bad rule costs only itself. The others keep their
        // order, which decides the routing; if the second of three is bad, the third becomes rule
        // 2.
        try {
            rules.append(RouteRule::fromJson(item));
        } catch (const MalformedDataError& e) {
            qWarning().noquote() << "A routing rule is left out:" << e.message();
        }
    }
    return rules;
}

// Returns a string that owns its bytes, so unlike utf8() it needs no buffer from the caller.
boost::json::string jsonText(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    return boost::json::string(boost::json::string_view(utf8.constData(), size_t(utf8.size())));
}

// Absent options get no key, so reading them back leaves them absent and the queue's own setting
// applies.
boost::json::object jobOptionsJson(const JobOptions& options) {
    boost::json::object json;
    if (options.copies) json.emplace("copies", *options.copies);
    if (options.sides) json.emplace("sides", jsonText(*options.sides));
    if (options.mediaSource) json.emplace("mediaSource", jsonText(*options.mediaSource));
    return json;
}

// Values of the wrong type or out of range are left out.
JobOptions readJobOptions(const boost::json::object& json) {
    JobOptions options;
    // An empty text counts as not chosen. The keyword isn't checked against what the queue offers.
    const auto keyword = [&](std::string_view key) -> std::optional<QString> {
        const boost::json::value* value = json.if_contains(key);
        if (!value || !value->is_string() || value->get_string().empty()) return std::nullopt;
        const boost::json::string& text = value->get_string();
        return QString::fromUtf8(text.data(), qsizetype(text.size()));
    };
    // The type is checked before the value is read, and the range before the narrowing to int, so
    // a huge number cannot wrap into a valid count. 1 and 999 are kept; 0, 1000, 2.5 and "2" leave
    // the copies unset.
    if (const boost::json::value* c = json.if_contains("copies"))
        if (c->is_int64() && c->get_int64() >= 1 && c->get_int64() <= 999)
            options.copies = int(c->get_int64());
    options.sides = keyword("sides");
    options.mediaSource = keyword("mediaSource");
    return options;
}

QList<PrinterOptions> readPrinterOptions(const boost::json::object& json) {
    QList<PrinterOptions> result;
    const boost::json::value* value = json.if_contains("printerOptions");
    if (!value) return result;
    const boost::json::object* byPrinter = value->if_object();
    if (!byPrinter) {
        qWarning("The setting \"printerOptions\" is not an object: no job option is used");
        return result;
    }
    for (const auto& [key, options] : *byPrinter) {
        if (key.empty() || !options.is_object()) {
            qWarning("A printer's job options are left out: not an object");
            continue;
        }
        JobOptions read = readJobOptions(options.get_object());
        // An entry with no usable option is dropped, in line with setJobOptions, which doesn't
        // keep empty ones either.
        if (!read.empty())
            result.append({QString::fromUtf8(key.data(), qsizetype(key.size())), read});
    }
    return result;
}

} // namespace

// A printer without an entry gives empty options, the same as one for which nothing was chosen.
JobOptions AppSettings::jobOptions(const QString& printerId) const {
    for (const PrinterOptions& entry : printerOptions)
        if (entry.printerId == printerId) return entry.options;
    return {};
}

// Replaces, adds or removes the printer's entry. Setting empty options is how an entry is removed;
// for a printer without one that does nothing.
void AppSettings::setJobOptions(const QString& printerId, const JobOptions& options) {
    for (qsizetype i = 0; i < printerOptions.size(); ++i) {
        if (printerOptions[i].printerId != printerId) continue;
        if (options.empty())
            printerOptions.removeAt(i);
        else
            printerOptions[i].options = options;
        // Leaving here keeps the loop from going on with an index that removeAt has shifted.
        return;
    }
    if (!options.empty()) printerOptions.append({printerId, options});
}

AppSettings AppSettings::fromJson(const boost::json::object& json) {
    AppSettings settings;
    settings.printerId = optionalString(json, "printerId");
    settings.printerName = optionalString(json, "printerName");
    // Each flag is tested for the value that departs from its default. So "paused": "yes" doesn't
    // pause, and "stampPages": 0 still stamps; only a real true or false changes them.
    settings.paused = isLiteral(json, "paused", true);
    settings.stampPages = !isLiteral(json, "stampPages", false);
    settings.loginItemDefaulted = isLiteral(json, "loginItemDefaulted", true);
    const boost::json::value* store = json.if_contains("tokenStore");
    // Any other value, of whatever type, leaves the default storage in place without a warning.
    if (store && store->is_string() && store->get_string() == "file")
        settings.tokenStorage = TokenStorage::file;
    settings.routes = readRoutes(json);
    settings.printerOptions = readPrinterOptions(json);
    return settings;
}

boost::json::object AppSettings::toJson() const {
    boost::json::object json;
    // Shared by the utf8() calls below; it must outlive each view made from it.
    std::string storage;
    if (printerId) json.emplace("printerId", utf8(*printerId, storage));
    if (printerName) json.emplace("printerName", utf8(*printerName, storage));
    json.emplace("paused", paused);
    json.emplace("stampPages", stampPages);
    json.emplace("loginItemDefaulted", loginItemDefaulted);
    // Only when chosen, so that a file of the default settings stays as it always was.
    if (tokenStorage == TokenStorage::file) json.emplace("tokenStore", "file");
    if (!routes.isEmpty()) {
        boost::json::array list;
        // The array keeps the list's order, which is the order the rules are tried in.
        for (const RouteRule& rule : routes)
            list.push_back(rule.toJson());
        json.emplace("routes", std::move(list));
    }
    if (!printerOptions.isEmpty()) {
        boost::json::object byPrinter;
        // The printer's id becomes the key. If two entries had the same id, emplace would keep the
        // first, which is also the one jobOptions finds.
        for (const PrinterOptions& entry : printerOptions)
            byPrinter.emplace(utf8(entry.printerId, storage), jobOptionsJson(entry.options));
        json.emplace("printerOptions", std::move(byPrinter));
    }
    return json;
}

} // namespace quorvel
