/*
 * Checks that a registry lookup returns the object added under exactly the requested type, and
 * null when nothing was added under it.
 */
#include "engine/plugin_registry.h"
#include "support/fake_printing_service.h"
#include "support/fake_secret_store.h"

#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::test;

TEST(PluginRegistry, FindsEachPlugInByItsInterfaceOnly) {
    PluginRegistry registry;
    EXPECT_EQ(registry.find<SecretStore>(), nullptr);

    auto store = std::make_shared<FakeSecretStore>();
    auto printing = std::make_shared<FakePrintingService>();
    registry.add<SecretStore>(store);
    registry.add<PrintingService>(printing);
    EXPECT_EQ(registry.find<SecretStore>(), store);
    EXPECT_EQ(registry.find<PrintingService>(), printing);
    // Registered under the interface, not under the implementation's own type.
    EXPECT_EQ(registry.find<FakeSecretStore>(), nullptr);

    // Adding under an interface that is already taken replaces the earlier entry and leaves
    // entries for other interfaces as they were.
    auto replacement = std::make_shared<FakeSecretStore>();
    registry.add<SecretStore>(replacement);
    EXPECT_EQ(registry.find<SecretStore>(), replacement);
    EXPECT_EQ(registry.find<PrintingService>(), printing);
}
