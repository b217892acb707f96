/*
 * Checks that read, write and remove each throw SecretStoreError when no session bus can be
 * reached.
 */
#include "keychain_secret_store.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace quorvel;
using quorvel::test::runTask;

// Runs with DBUS_SESSION_BUS_ADDRESS pointing at no bus (set by its test declaration), so
// the Secret Service cannot be reached at all.
TEST(KeychainUnavailable, KeyringErrorsReachTheCallerUnchanged) {
    // Stops here unless the bus address is the dead one, so the operations below cannot reach a
    // real keyring.
    ASSERT_STREQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "unix:path=/nonexistent/quorvel-bus");
    KeychainSecretStore store{QStringLiteral("com.quorvel.connect.tests")};
    const QString key = QStringLiteral("quorvel_desktop.prod.access_token");
    for (int op = 0; op < 3; ++op) {
        try {
            if (op == 0)
                runTask(store.read(key));
            else if (op == 1)
                runTask(store.write(key, QStringLiteral("v")));
            else
                runTask(store.remove(key));
            ADD_FAILURE() << "operation " << op << " did not fail";
        } catch (const SecretStoreError& e) {
            // In QtKeychain 0 means no error and 1 means entry not found. Either would let a
            // caller take an unreachable keyring for an empty one.
            EXPECT_NE(e.code(), 0) << "operation " << op;
            EXPECT_NE(e.code(), 1) << "operation " << op << " must not look like a missing key";
            EXPECT_FALSE(e.message().isEmpty());
            std::cout << "operation " << op << ": code " << e.code() << ": " << e.what() << "\n";
        }
    }
}
