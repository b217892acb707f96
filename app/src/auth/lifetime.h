#pragma once

#include "api/errors.h"

#include <memory>

namespace quorvel {

// Lets a coroutine that belongs to an object tell, after each wait, whether the object still
// exists: the owner may drop it (a connection closed mid-request) while the coroutine waits.
class Lifetime {
public:
    using Token = std::shared_ptr<const bool>;

    Lifetime() = default;
    Lifetime(const Lifetime&) = delete;
    Lifetime& operator=(const Lifetime&) = delete;
    ~Lifetime() { *_alive = false; }

    // Taken at the start of the coroutine, kept in its frame.
    Token token() const { return _alive; }

    // Raises NetworkError, the kind a closed connection gives, when the owner is gone.
    static void ensure(const Token& token) {
        if (!*token) throw NetworkError(QStringLiteral("The connection was closed"));
    }

private:
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace quorvel
