#pragma once

#include "common/error.h"

namespace quorvel {

// The service answered with a failure that is not a sign-in problem; the message is shown
// to the user unchanged.
class ApiException : public Error {
public:
    using Error::Error;
};

// An answer's body is larger than the byte budget of its request; the transfer was
// aborted there. A download failure like any other, with a message for the user.
class ResponseTooLarge : public ApiException {
public:
    using ApiException::ApiException;
};

// The session can no longer be used; the user must sign in again. The message is shown.
class SignInRequired : public Error {
public:
    using Error::Error;
};

// A request's time limit passed before its whole answer arrived; the late answer is dropped.
class TimeoutError : public Error {
public:
    using Error::Error;
};

// The transfer itself failed (unreachable host, refused connection, broken transfer).
class NetworkError : public Error {
public:
    using Error::Error;
};

} // namespace quorvel
