/*
 * Checks, as a table of cases, which keyring store is picked from three inputs: the session's
 * environment variables, whether libsecret loads and whether kwalletd5 answers. All three are
 * passed in, so no desktop or bus is needed.
 */
#include "keyring_backend.h"

#include <gtest/gtest.h>

using namespace quorvel;

namespace {

// Starts from an empty environment instead of the process's own, so the desktop the tests run on
// cannot sway the result.
QProcessEnvironment environment(std::initializer_list<std::pair<const char*, const char*>> vars) {
    QProcessEnvironment env;
    for (const auto& [name, value] : vars)
        env.insert(QString::fromLatin1(name), QString::fromLatin1(value));
    return env;
}

} // namespace

// QtKeychain 0.13's choice, which the lock check must follow.
TEST(KeyringBackend, FollowsQtKeychainsChoiceOfStore) {
    using enum KeyringBackend;
    // The flags count only in some sessions: with kwalletd5 silent, Plasma 5 goes to the Secret
    // Service while KDE 4 still gets KWallet. Without libsecret, an answering kwalletd5 is chosen
    // even when no session is named.
    const struct {
        const char* name;
        QProcessEnvironment env;
        bool libsecretLoads;
        bool kwallet5Answers;
        KeyringBackend expected;
    } cases[] = {
        {"no session named", {}, true, true, secretService},
        {"GNOME", environment({{"XDG_CURRENT_DESKTOP", "GNOME"}}), true, true, secretService},
        {"Plasma 5 with kwalletd5",
         environment({{"XDG_CURRENT_DESKTOP", "KDE"}, {"KDE_SESSION_VERSION", "5"}}), true, true,
         kwallet},
        {"Plasma 5 without kwalletd5",
         environment({{"XDG_CURRENT_DESKTOP", "KDE"}, {"KDE_SESSION_VERSION", "5"}}), true, false,
         secretService},
        {"Plasma 6, unknown to QtKeychain 0.13",
         environment({{"XDG_CURRENT_DESKTOP", "KDE"}, {"KDE_SESSION_VERSION", "6"}}), true, true,
         secretService},
        {"KDE 4, whether kwalletd answers or not", environment({{"DESKTOP_SESSION", "kde4"}}), true,
         false, kwallet},
        {"a KDE session told by KDE_FULL_SESSION",
         environment({{"KDE_FULL_SESSION", "true"}, {"KDE_SESSION_VERSION", "5"}}), true, true,
         kwallet},
        {"the first variable naming a session decides",
         environment({{"XDG_CURRENT_DESKTOP", "GNOME"},
                      {"DESKTOP_SESSION", "kde"},
                      {"KDE_SESSION_VERSION", "5"}}),
         true, true, secretService},
        {"no libsecret, kwalletd5 answers", {}, false, true, kwallet},
    };
    for (const auto& c : cases)
        EXPECT_EQ(keyringBackendFor(c.env, c.libsecretLoads, c.kwallet5Answers), c.expected)
            << c.name;
}
