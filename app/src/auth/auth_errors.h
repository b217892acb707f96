#pragma once

#include "common/error.h"

#include <optional>

namespace quorvel {

// The user cancelled the sign-in; nothing is shown.
class SignInCancelled : public Error {
public:
    SignInCancelled()
        : Error(QStringLiteral("Sign-in cancelled")) {}
};

// An address pasted for the sign-in running was not taken; the message says why. Whether the
// sign-in still waits is said where it is raised.
class RedirectRefused : public Error {
public:
    using Error::Error;
};

// A protocol failure of the authorization server. `error` is the OAuth error code or one of
// the client's own codes, `message()` the user-facing text, `status` the HTTP status when a
// response arrived. what() is "OAuthException(<error>): <message>".
class OAuthException : public Error {
public:
    OAuthException(QString error, const QString& message, std::optional<int> status = std::nullopt)
        : Error(message)
        , _error(std::move(error))
        , _status(status)
        , _text(QStringLiteral("OAuthException(%1): %2").arg(_error, message).toStdString()) {}

    const QString& error() const noexcept { return _error; }
    std::optional<int> status() const noexcept { return _status; }
    // The session is over: the grant or the client is no longer valid.
    bool needsSignIn() const noexcept {
        return _error == u"invalid_grant" || _error == u"invalid_client" || _status == 401;
    }
    QString toString() const { return QString::fromStdString(_text); }
    const char* what() const noexcept override { return _text.c_str(); }

private:
    QString _error;
    std::optional<int> _status;
    std::string _text;
};

} // namespace quorvel
