#pragma once

#include <memory>
#include <type_traits>
#include <typeindex>
#include <unordered_map>

namespace quorvel {

// The platform plug-ins the host provides (keychain store, printing service, ...), each
// registered under the interface the library declares for it and looked up by that
// interface. The host fills it before the library starts; tests fill it with fakes. Passed
// to whoever needs it; main thread only.
class PluginRegistry {
public:
    // Registers `plugin` as the implementation of `Interface`, replacing an earlier one. The
    // interface is always named: add<SecretStore>(store), never deduced from the plug-in.
    template <typename Interface>
    void add(std::type_identity_t<std::shared_ptr<Interface>> plugin) {
        _plugins[std::type_index(typeid(Interface))] = std::move(plugin);
    }

    // The implementation registered for `Interface`, or null.
    template <typename Interface> std::shared_ptr<Interface> find() const {
        const auto it = _plugins.find(std::type_index(typeid(Interface)));
        if (it == _plugins.end()) return nullptr;
        return std::static_pointer_cast<Interface>(it->second);
    }

private:
    std::unordered_map<std::type_index, std::shared_ptr<void>> _plugins;
};

} // namespace quorvel
