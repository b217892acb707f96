#pragma once

#include "common/error.h"

#include <QString>

#include <optional>

namespace quorvel {

// The other side has no handler for the channel, or its handler does not implement the method.
class MissingPluginError : public Error {
public:
    using Error::Error;
};

// The other side answered the call with an error reply.
class PlatformError : public Error {
public:
    PlatformError(QString code, const QString& message, std::optional<QString> details)
        : Error(message)
        , _code(std::move(code))
        , _details(std::move(details)) {}

    const QString& code() const noexcept { return _code; }
    const std::optional<QString>& details() const noexcept { return _details; }

private:
    QString _code;
    std::optional<QString> _details;
};

} // namespace quorvel
