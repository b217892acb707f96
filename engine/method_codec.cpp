/*
 * Translates calls and replies to CBOR bytes and back. Decoding runs in stages: the bytes must
 * hold a single item, the item must be a map with distinct text keys, and the fields must then
 * match in name and type what that message allows. A failure at any stage makes the whole result
 * nullopt, so a caller never gets a partly read message.
 */
#include "engine/method_codec.h"

#include <QCborMap>
#include <QCborStreamReader>
#include <QCborValue>
#include <QHash>

#include <algorithm>
#include <initializer_list>

// Wire form, one CBOR map per message; optional fields are left out, never written as null:
//   call:  {"method": text, "args": {text: text | bool, ...}}
//   reply: {"reply": "success", "value": text}
//          {"reply": "error", "code": text, "message": text, "details": text}
//          {"reply": "notImplemented"}

namespace quorvel {

namespace {

using Fields = QHash<QString, QCborValue>;

// Encoder and decoder share these names, so the two directions cannot drift apart; changing one
// changes the wire form for both ends.
const QString methodKey = QStringLiteral("method");
const QString argsKey = QStringLiteral("args");
const QString replyKey = QStringLiteral("reply");
const QString valueKey = QStringLiteral("value");
const QString codeKey = QStringLiteral("code");
const QString messageKey = QStringLiteral("message");
const QString detailsKey = QStringLiteral("details");
const QString successKind = QStringLiteral("success");
const QString errorKind = QStringLiteral("error");
const QString notImplementedKind = QStringLiteral("notImplemented");

// The one CBOR item `bytes` holds; nothing may follow it.
std::optional<QCborValue> readItem(const QByteArray& bytes) {
    QCborStreamReader reader(bytes);
    QCborValue item = QCborValue::fromCbor(reader);
    // The offset check catches trailing bytes: `A0` (an empty map) ends at offset 1 of 1 and
    // passes, while `A0 00` ends at 1 of 2 and is refused.
    if (reader.lastError() != QCborError::NoError || reader.currentOffset() != bytes.size())
        return std::nullopt;
    return item;
}

// A map whose keys are distinct texts.
std::optional<Fields> readFields(const QCborValue& item) {
    if (!item.isMap()) return std::nullopt;
    const QCborMap map = item.toMap();
    Fields fields;
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        const QCborValue key = it.key();
        // A repeated key is refused here because insert would silently overwrite the earlier
        // value.
        if (!key.isString() || fields.contains(key.toString())) return std::nullopt;
        fields.insert(key.toString(), it.value());
    }
    return fields;
}

// An unexpected field makes the message unreadable instead of being skipped, so a field added to
// an encoder is refused until the matching decoder's list names it.
bool hasOnly(const Fields& fields, std::initializer_list<QString> allowed) {
    for (auto it = fields.cbegin(); it != fields.cend(); ++it)
        if (std::find(allowed.begin(), allowed.end(), it.key()) == allowed.end()) return false;
    return true;
}

// Reads an optional text field into `out`; false when the field is there but not text.
bool readText(const Fields& fields, const QString& key, std::optional<QString>& out) {
    const auto it = fields.constFind(key);
    // Absence counts as success and leaves `out` untouched, so callers that require the field also
    // test `out`. A CBOR null is present but not text, so it fails below.
    if (it == fields.cend()) return true;
    if (!it->isString()) return false;
    out = it->toString();
    return true;
}

std::optional<ArgumentMap> readArguments(const QCborValue& item) {
    const auto fields = readFields(item);
    if (!fields) return std::nullopt;
    ArgumentMap arguments;
    for (auto it = fields->cbegin(); it != fields->cend(); ++it) {
        // One value of another type spoils the whole map: {"a": true, "b": 1} gives nullopt, not a
        // map holding only "a".
        if (it->isString())
            arguments.insert(it.key(), it->toString());
        else if (it->isBool())
            arguments.insert(it.key(), it->toBool());
        else
            return std::nullopt;
    }
    return arguments;
}

} // namespace

QByteArray encodeCall(const MethodCall& call) {
    QCborMap map;
    map.insert(methodKey, call.method);
    // An empty argument map is still written, as "args": {}, so it decodes as an empty map and not
    // as a call without an argument.
    if (call.argument) {
        QCborMap arguments;
        for (auto it = call.argument->cbegin(); it != call.argument->cend(); ++it)
            arguments.insert(it.key(),
                             std::visit([](const auto& v) { return QCborValue(v); }, it.value()));
        map.insert(argsKey, arguments);
    }
    return QCborValue(map).toCbor();
}

std::optional<MethodCall> decodeCall(const QByteArray& bytes) {
    const auto item = readItem(bytes);
    if (!item) return std::nullopt;
    const auto fields = readFields(*item);
    if (!fields || !hasOnly(*fields, {methodKey, argsKey})) return std::nullopt;
    std::optional<QString> method;
    if (!readText(*fields, methodKey, method) || !method) return std::nullopt;
    MethodCall call{*method, std::nullopt};
    if (const auto it = fields->constFind(argsKey); it != fields->cend()) {
        call.argument = readArguments(*it);
        // Without this check, unreadable arguments would look the same as a call that carries
        // none.
        if (!call.argument) return std::nullopt;
    }
    return call;
}

QByteArray encodeReply(const MethodReply& reply) {
    QCborMap map;
    switch (reply.kind) {
    case MethodReply::Kind::success:
        map.insert(replyKey, successKind);
        if (reply.value) map.insert(valueKey, *reply.value);
        break;
    case MethodReply::Kind::error:
        map.insert(replyKey, errorKind);
        // Code and message are written even when empty, because decodeReply refuses an error reply
        // that lacks either.
        map.insert(codeKey, reply.errorCode);
        map.insert(messageKey, reply.errorMessage);
        if (reply.errorDetails) map.insert(detailsKey, *reply.errorDetails);
        break;
    case MethodReply::Kind::notImplemented:
        map.insert(replyKey, notImplementedKind);
        break;
    }
    return QCborValue(map).toCbor();
}

std::optional<MethodReply> decodeReply(const QByteArray& bytes) {
    const auto item = readItem(bytes);
    if (!item) return std::nullopt;
    const auto fields = readFields(*item);
    if (!fields) return std::nullopt;
    std::optional<QString> kind;
    if (!readText(*fields, replyKey, kind) || !kind) return std::nullopt;

    // The kind is settled before the other fields are checked, since each kind has its own allowed
    // set: {"reply": "success", "code": "x"} is refused although "code" is a known name.
    if (*kind == successKind) {
        if (!hasOnly(*fields, {replyKey, valueKey})) return std::nullopt;
        MethodReply reply = MethodReply::success();
        if (!readText(*fields, valueKey, reply.value)) return std::nullopt;
        return reply;
    }
    if (*kind == errorKind) {
        if (!hasOnly(*fields, {replyKey, codeKey, messageKey, detailsKey})) return std::nullopt;
        std::optional<QString> code;
        std::optional<QString> message;
        std::optional<QString> details;
        if (!readText(*fields, codeKey, code) || !code || !readText(*fields, messageKey, message) ||
            !message || !readText(*fields, detailsKey, details))
            return std::nullopt;
        return MethodReply::error(*code, *message, details);
    }
    // With an extra field this kind falls through to the same nullopt as an unknown kind.
    if (*kind == notImplementedKind && hasOnly(*fields, {replyKey}))
        return MethodReply::notImplemented();
    return std::nullopt;
}

} // namespace quorvel
