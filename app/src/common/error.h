#pragma once

#include <QString>

#include <exception>
#include <stdexcept>

namespace quorvel {

// Base of the system's error kinds. `message()` is the text as the system words it;
// what() is the same in UTF-8 for diagnostics.
class Error : public std::runtime_error {
public:
    explicit Error(const QString& message)
        : std::runtime_error(message.toStdString())
        , _message(message) {}
    const QString& message() const noexcept { return _message; }

private:
    QString _message;
};

// Data from outside (the service, a file) that does not have the expected shape.
class MalformedDataError : public Error {
public:
    using Error::Error;
};

// The text of whatever `error` holds: an Error's message, another exception's what(), or
// "An unknown error." for anything else.
inline QString messageOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return e.message();
    } catch (const std::exception& e) {
        return QString::fromLocal8Bit(e.what());
    } catch (...) {
    }
    return QStringLiteral("An unknown error.");
}

} // namespace quorvel
