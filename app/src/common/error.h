#pragma once

#include <QString>

#include <stdexcept>

namespace quorvel {

// Base of the system's error kinds. `message()` is the text as the system words it;
// what() is the same in UTF-8 for diagnostics.
class Error : public std::runtime_error {
public:
    explicit Error(const QString& message)
        : std::runtime_error(message.toStdString())
        , _message(message)
    {
    }
    const QString& message() const noexcept { return _message; }

private:
    QString _message;
};

// Data from outside (the service, a file) that does not have the expected shape.
class MalformedDataError : public Error {
public:
    using Error::Error;
};

} // namespace quorvel
