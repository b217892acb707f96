/*
 * Swaps environment variables for one scope: the constructor notes each old value, or its absence,
 * just before changing it, and the destructor plays those notes back.
 */
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

#include <cstdlib>
#include <optional>

namespace quorvel::test {

// Sets (or, with std::nullopt, unsets) environment variables for one scope and puts back
// what was there before.
class ScopedEnv {
public:
    ScopedEnv(std::initializer_list<QPair<const char*, std::optional<QByteArray>>> values) {
        for (const auto& [name, value] : values) {
            _saved.append({name, qEnvironmentVariableIsSet(name)
                                     ? std::optional<QByteArray>(qgetenv(name))
                                     : std::nullopt});
            if (value)
                qputenv(name, *value);
            else
                qunsetenv(name);
        }
    }
    ~ScopedEnv() {
        // Backwards, so a name listed twice, say A=1 then A=2, ends at its value from before the
        // first entry.
        for (auto it = _saved.crbegin(); it != _saved.crend(); ++it) {
            if (it->second)
                qputenv(it->first, *it->second);
            else
                qunsetenv(it->first);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Holds name pointers, not copies, so the names must outlive this object.
    QList<QPair<const char*, std::optional<QByteArray>>> _saved;
};

} // namespace quorvel::test
