/*
 * Checks how TokenStore maps an access token, refresh token, expiry and client id onto separate
 * entries of a secret store, and how it behaves when entries are missing or operations fail or
 * overlap. The fixture puts the store on top of a fake whose items show the stored state and whose
 * log shows the order of operations. Hooks on the fake inject errors and delays. Store methods are
 * coroutines, so runTask drives each to its end, and the overlap tests start two before driving
 * either.
 */
#include "auth/token_store.h"
#include "support/fake_secret_store.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

using namespace quorvel;
using namespace std::chrono;
using namespace std::chrono_literals;
using quorvel::test::FakeSecretStore;
using quorvel::test::runTask;

namespace {

// The middle part is the "prod" handed to the store in the fixture. A change to the key format
// would lose sight of tokens already saved, and these literals make it fail here.
const QString kAccess = QStringLiteral("quorvel_desktop.prod.access_token");
const QString kRefresh = QStringLiteral("quorvel_desktop.prod.refresh_token");
const QString kExpires = QStringLiteral("quorvel_desktop.prod.expires_at");
const QString kClient = QStringLiteral("quorvel_desktop.prod.client_id");

Instant at(sys_days day, microseconds time = {}) {
    return Instant(day) + time;
}

// Members are initialised in declaration order, so secretsPtr must stay ahead of the reference to
// it and of the store that shares it.
class TokenStoreTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeSecretStore> secretsPtr = std::make_shared<FakeSecretStore>();
    FakeSecretStore& secrets = *secretsPtr;
    std::shared_ptr<TokenStore> storePtr =
        std::make_shared<TokenStore>(secretsPtr, QStringLiteral("prod"));
    TokenStore& store = *storePtr;
};

} // namespace

TEST_F(TokenStoreTest, SavesAndReadsTheTripleUnderItsKeys) {
    const StoredTokens tokens{QStringLiteral("a1"), QStringLiteral("r1"),
                              at(2026y / 3 / 4, hours(5) + microseconds(6'007'008))};
    runTask(store.saveTokens(tokens));
    EXPECT_EQ(secrets.items.value(kAccess), QStringLiteral("a1"));
    EXPECT_EQ(secrets.items.value(kRefresh), QStringLiteral("r1"));
    EXPECT_EQ(secrets.items.value(kExpires), QStringLiteral("2026-03-04T05:00:06.007008Z"));
    // The list comparison covers order as well: access token, expiry, refresh token. The test of a
    // failure part way depends on the expiry being the second write.
    EXPECT_EQ(secrets.log,
              (QStringList{QStringLiteral("write ") + kAccess, QStringLiteral("write ") + kExpires,
                           QStringLiteral("write ") + kRefresh}));
    EXPECT_EQ(runTask(store.tokens()), tokens);
}

TEST_F(TokenStoreTest, NoAccessTokenMeansNoTokensWhateverElseIsStored) {
    secrets.items = {{kRefresh, QStringLiteral("r")},
                     {kExpires, QStringLiteral("2030-01-01T00:00:00.000Z")}};
    EXPECT_FALSE(runTask(store.tokens()).has_value());
    // The single read shows that a missing access token ends the lookup before the other keys are
    // touched.
    EXPECT_EQ(secrets.log, QStringList{QStringLiteral("read ") + kAccess});
}

TEST_F(TokenStoreTest, MissingOrUnreadableExpiryCountsAsExpired) {
    // Three ways to have no usable expiry: no entry, text that is no date, and a well-formed date
    // with month 13.
    for (const auto& expiry : {std::optional<QString>(), std::optional(QStringLiteral("soon")),
                               std::optional(QStringLiteral("2026-13-01T00:00:00Z"))}) {
        secrets.items = {{kAccess, QStringLiteral("a")}};
        if (expiry) secrets.items.insert(kExpires, *expiry);
        const auto tokens = runTask(store.tokens());
        ASSERT_TRUE(tokens.has_value());
        EXPECT_EQ(tokens->expiresAt, Instant{});
        EXPECT_FALSE(tokens->refreshToken.has_value());
        // The fallback expiry is the epoch itself, so even a clock standing at 1970-01-01 finds
        // the token expired.
        EXPECT_TRUE(tokens->isExpired(at(1970y / 1 / 1)));
    }
}

TEST_F(TokenStoreTest, ReadsAnyIsoExpiryAsTheSameInstant) {
    // 07:00:06.5 at an offset of +02:00 is 05:00:06.5 UTC, the instant expected below.
    secrets.items = {{kAccess, QStringLiteral("a")},
                     {kExpires, QStringLiteral("2026-03-04T07:00:06.5+02:00")}};
    EXPECT_EQ(runTask(store.tokens())->expiresAt, at(2026y / 3 / 4, hours(5) + milliseconds(6500)));
}

TEST(StoredTokens, ExpiresOneMinuteEarly) {
    const auto expiry = at(2026y / 1 / 1, hours(12));
    const StoredTokens tokens{QStringLiteral("a"), std::nullopt, expiry};
    // The limit is inclusive: with expiry at 12:00:00 the token counts as expired from 11:59:00
    // on, and one microsecond before that it is still valid.
    EXPECT_TRUE(tokens.isExpired(expiry - seconds(60)));
    EXPECT_FALSE(tokens.isExpired(expiry - seconds(60) - microseconds(1)));
    EXPECT_TRUE(tokens.isExpired(expiry + hours(1)));
}

TEST_F(TokenStoreTest, SavingWithoutRefreshTokenKeepsTheStoredOne) {
    runTask(store.saveTokens({QStringLiteral("a1"), QStringLiteral("r1"), at(2026y / 1 / 1)}));
    // An absent refresh token means "leave the entry alone", not "remove it"; clearing it here
    // would lose the only means of renewing the access token.
    runTask(store.saveTokens({QStringLiteral("a2"), std::nullopt, at(2026y / 1 / 2)}));
    const auto tokens = runTask(store.tokens());
    EXPECT_EQ(tokens->accessToken, QStringLiteral("a2"));
    EXPECT_EQ(tokens->refreshToken, QStringLiteral("r1"));
}

TEST_F(TokenStoreTest, DeleteTokensKeepsTheClientId) {
    runTask(store.saveClientId(QStringLiteral("client-1")));
    runTask(store.saveTokens({QStringLiteral("a1"), QStringLiteral("r1"), at(2026y / 1 / 1)}));
    // Drops the entries logged by the two saves, so the comparison sees only the removals.
    secrets.log.clear();
    runTask(store.deleteTokens());
    EXPECT_EQ(secrets.log, (QStringList{QStringLiteral("remove ") + kAccess,
                                        QStringLiteral("remove ") + kRefresh,
                                        QStringLiteral("remove ") + kExpires}));
    EXPECT_FALSE(runTask(store.tokens()).has_value());
    EXPECT_EQ(runTask(store.clientId()), QStringLiteral("client-1"));
    runTask(store.deleteClientId());
    EXPECT_FALSE(runTask(store.clientId()).has_value());
    EXPECT_EQ(secrets.items.size(), 0);
}

TEST_F(TokenStoreTest, StoreErrorsReachTheCallerUnchanged) {
    // The error code stays set, so the saveClientId call at the end fails as well without setting
    // it again.
    secrets.failWith = 7;
    try {
        runTask(store.tokens());
        FAIL() << "no error";
    } catch (const SecretStoreError& e) {
        EXPECT_EQ(e.code(), 7);
    }
    EXPECT_THROW(runTask(store.saveClientId(QStringLiteral("c"))), SecretStoreError);
}

TEST_F(TokenStoreTest, AFailurePartWayLeavesEarlierWrites) {
    // The hook runs before the operation it announces takes effect, so the expiry write itself is
    // the one that fails. The access token is already stored by then and is not rolled back, and
    // the refresh token does not get written.
    secrets.beforeOperation = [this](const QString& line) {
        if (line.startsWith(QStringLiteral("write ") + kExpires)) secrets.failWith = 4;
    };
    EXPECT_THROW(runTask(store.saveTokens({QStringLiteral("a"), QStringLiteral("r"), Instant{}})),
                 SecretStoreError);
    EXPECT_EQ(secrets.items.keys(), QStringList{kAccess});
}

// A keyring whose operations finish in another order than they started (writes slow,
// removals quick): a sign-out's delete that overlaps a refresh's save must still end with
// no tokens stored, because the store runs one operation after the other.
TEST_F(TokenStoreTest, ASaveAndADeleteThatOverlapLeaveNothingBehind) {
    secrets.delayOf = [](const QString& line) { return line.startsWith(u"write") ? 30ms : 0ms; };
    // Both tasks are started before either is driven. If they ran side by side, the removals with
    // no delay would finish before the first 30 ms write, and the tokens would be stored after the
    // sign-out.
    auto saving = store.saveTokens({QStringLiteral("a2"), QStringLiteral("r2"), at(2026y / 1 / 1)});
    auto deleting = store.deleteTokens();
    runTask(std::move(saving));
    runTask(std::move(deleting));
    EXPECT_TRUE(secrets.items.isEmpty()) << secrets.items.keys().join(u' ').toStdString();
    EXPECT_EQ(
        secrets.log,
        (QStringList{QStringLiteral("write ") + kAccess, QStringLiteral("write ") + kExpires,
                     QStringLiteral("write ") + kRefresh, QStringLiteral("remove ") + kAccess,
                     QStringLiteral("remove ") + kRefresh, QStringLiteral("remove ") + kExpires}));
}

TEST_F(TokenStoreTest, AFailedOperationLetsTheNextOneRun) {
    // Sets or clears the error anew for each operation: writes fail with 3 and reads succeed. The
    // read queued behind the failed save must still get its turn; a queue that stopped at the
    // error would leave it waiting.
    secrets.beforeOperation = [this](const QString& line) {
        secrets.failWith = line.startsWith(u"write") ? std::optional(3) : std::nullopt;
    };
    auto saving = store.saveTokens({QStringLiteral("a"), QStringLiteral("r"), Instant{}});
    auto reading = store.clientId();
    EXPECT_THROW(runTask(std::move(saving)), SecretStoreError);
    EXPECT_FALSE(runTask(std::move(reading)).has_value());
}
