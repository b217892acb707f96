#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

#include <optional>
#include <variant>

namespace quorvel {

// One value of a call's argument map.
using ArgumentValue = std::variant<QString, bool>;
// A call's argument when there is one: text keys to text or boolean values.
using ArgumentMap = QMap<QString, ArgumentValue>;

// A call on a method channel.
struct MethodCall {
    QString method;
    std::optional<ArgumentMap> argument;

    friend bool operator==(const MethodCall&, const MethodCall&) = default;
};

// The answer to one call: success with an absent or text value, an error, or not-implemented
// (what a receiver answers for a method name it does not handle).
struct MethodReply {
    enum class Kind { success, error, notImplemented };

    Kind kind = Kind::success;
    std::optional<QString> value; // success only
    QString errorCode;            // error only, like the two below
    QString errorMessage;
    std::optional<QString> errorDetails;

    static MethodReply success(std::optional<QString> value = std::nullopt) {
        return {Kind::success, std::move(value), {}, {}, {}};
    }
    static MethodReply error(QString code, QString message,
                             std::optional<QString> details = std::nullopt) {
        return {Kind::error, {}, std::move(code), std::move(message), std::move(details)};
    }
    static MethodReply notImplemented() { return {Kind::notImplemented, {}, {}, {}, {}}; }

    friend bool operator==(const MethodReply&, const MethodReply&) = default;
};

// The byte form both sides of a channel use (CBOR). Encoding never fails. Decoding accepts
// exactly what the encoder writes and gives nullopt for anything else, whatever the bytes.
QByteArray encodeCall(const MethodCall& call);
std::optional<MethodCall> decodeCall(const QByteArray& bytes);
QByteArray encodeReply(const MethodReply& reply);
std::optional<MethodReply> decodeReply(const QByteArray& bytes);

} // namespace quorvel
