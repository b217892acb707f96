#include "settings/app_settings.h"

#include "common/error.h"

#include <boost/json/value.hpp>

namespace quorvel {

namespace {

std::optional<QString> optionalString(const boost::json::object& json, std::string_view key) {
    const boost::json::value* value = json.if_contains(key);
    if (!value) return std::nullopt;
    const boost::json::string* text = value->if_string();
    if (!text)
        throw MalformedDataError(QStringLiteral("The setting \"%1\" is not a text")
                                     .arg(QString::fromUtf8(key.data(), qsizetype(key.size()))));
    return QString::fromUtf8(text->data(), qsizetype(text->size()));
}

bool isLiteral(const boost::json::object& json, std::string_view key, bool literal) {
    const boost::json::value* value = json.if_contains(key);
    return value && value->is_bool() && value->get_bool() == literal;
}

boost::json::string_view utf8(const QString& text, std::string& storage) {
    storage = text.toStdString();
    return storage;
}

} // namespace

AppSettings AppSettings::fromJson(const boost::json::object& json) {
    AppSettings settings;
    settings.printerId = optionalString(json, "printerId");
    settings.printerName = optionalString(json, "printerName");
    settings.paused = isLiteral(json, "paused", true);
    settings.stampPages = !isLiteral(json, "stampPages", false);
    settings.loginItemDefaulted = isLiteral(json, "loginItemDefaulted", true);
    const boost::json::value* store = json.if_contains("tokenStore");
    if (store && store->is_string() && store->get_string() == "file")
        settings.tokenStorage = TokenStorage::file;
    return settings;
}

boost::json::object AppSettings::toJson() const {
    boost::json::object json;
    std::string storage;
    if (printerId) json.emplace("printerId", utf8(*printerId, storage));
    if (printerName) json.emplace("printerName", utf8(*printerName, storage));
    json.emplace("paused", paused);
    json.emplace("stampPages", stampPages);
    json.emplace("loginItemDefaulted", loginItemDefaulted);
    // Only when chosen, so that a file of the default settings stays as it always was.
    if (tokenStorage == TokenStorage::file) json.emplace("tokenStore", "file");
    return json;
}

} // namespace quorvel
