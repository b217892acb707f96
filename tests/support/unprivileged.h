#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>

namespace quorvel::test {

// The uid and gid of "nobody".
constexpr uid_t unprivilegedId = 65534;

// Within its scope the process acts as "nobody" when the tests run as root, whom file modes
// do not stop: a file of mode 000 then really cannot be read. Only the effective ids change,
// for every thread of the process (the worker threads that do file I/O included), so root
// comes back at the end of the scope. Paths the scope uses must be reachable by "nobody".
class Unprivileged {
public:
    Unprivileged() {
        if (::geteuid() != 0) return;
        if (::setegid(unprivilegedId) != 0 || ::seteuid(unprivilegedId) != 0) std::abort();
        _dropped = true;
    }
    ~Unprivileged() {
        if (_dropped && (::seteuid(0) != 0 || ::setegid(0) != 0)) std::abort();
    }
    Unprivileged(const Unprivileged&) = delete;
    Unprivileged& operator=(const Unprivileged&) = delete;

private:
    bool _dropped = false;
};

} // namespace quorvel::test
