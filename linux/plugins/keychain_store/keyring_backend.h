#pragma once

#include <QCoroTask>
#include <QProcessEnvironment>

namespace quorvel {

// The store QtKeychain keeps the items in. Only the Secret Service answers a read of a locked
// collection as if the item were missing; a KWallet that stays closed refuses access outright.
enum class KeyringBackend { secretService, kwallet };

// The store QtKeychain 0.13 picks, by its own rules. It picks once per process, before its
// first job, from the session that the environment names:
// - KDE 4: KWallet;
// - Plasma 5: KWallet when kwalletd5 answers on the session bus, else the Secret Service;
// - any other session: the Secret Service through libsecret; KWallet only when libsecret
//   cannot be loaded and kwalletd5 answers.
// Plasma 6 (KDE_SESSION_VERSION=6) is unknown to 0.13 and counts as another session; its
// kwalletd6 serves the Secret Service.
KeyringBackend keyringBackendFor(const QProcessEnvironment& environment, bool libsecretLoads,
                                 bool kwallet5Answers);

// keyringBackendFor this process's environment, asking the session bus whether kwalletd5
// answers only where that decides it. Event loop thread; never throws.
QCoro::Task<KeyringBackend> keyringBackendInUse();

} // namespace quorvel
