// Sign-in with the browser on another machine: the link without a browser, the address the
// browser was sent back to pasted by hand, the loopback port reached through ssh -L; and where
// the tokens are kept (the keyring, or the token file only when asked).
#include "api/errors.h"
#include "auth/auth_errors.h"
#include "controller_fixture.h"
#include "private_file_secret_store.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrlQuery>

namespace quorvel::test {
namespace {

using namespace Qt::StringLiterals;

const QByteArray kToken = "/token";

// The address the authorization server sends the browser back to, as a browser on another
// machine would show it after failing to load it.
QString redirectAddressOf(const QUrl& link) {
    QNetworkAccessManager network;
    QNetworkRequest request(link);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = network.get(request);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const QString location = QString::fromUtf8(reply->rawHeader("Location"));
    reply->deleteLater();
    return location;
}

QString withQueryItem(const QString& address, const QString& name, const QString& value) {
    QUrl url(address);
    QUrlQuery query(url);
    query.removeAllQueryItems(name);
    if (!value.isNull()) query.addQueryItem(name, value);
    url.setQuery(query);
    return url.toString(QUrl::FullyEncoded);
}

// The failure of `task`'s run: its type's name and message; empty when it succeeded.
struct Failure {
    QString kind;
    QString message;
};
Failure failureOf(QCoro::Task<> task) {
    try {
        runTask(std::move(task), 10s);
    } catch (const RedirectRefused& e) {
        return {u"refused"_s, e.message()};
    } catch (const SignInRequired& e) {
        return {u"required"_s, e.message()};
    } catch (const Error& e) {
        return {u"error"_s, e.message()};
    }
    return {};
}

class RemoteSignInTest : public ControllerTest {
protected:
    // Started without tokens: the sign-in of start-up runs, and its browser does nothing.
    QUrl startWaiting() {
        start();
        EXPECT_EQ(controller->signInPhase, SignInPhase::waiting);
        return runTask(controller->signInWithoutBrowser());
    }
    int exchanges() const {
        int n = 0;
        for (const RecordedRequest& r : service.requestsTo(kToken))
            n += r.body.contains("grant_type=authorization_code");
        return n;
    }
    bool signedInAndIdle() const {
        return controller->signedIn && controller->signInPhase == SignInPhase::idle;
    }
};

TEST_F(RemoteSignInTest, ThePastedAddressSignsInWithOneExchangeAndASecondPasteIsRefused) {
    printerChosen();
    const QUrl link = startWaiting();
    EXPECT_EQ(controller->signInLink, std::nullopt) << "the browser of start-up opened";
    const QString address = redirectAddressOf(link);
    ASSERT_TRUE(address.startsWith(u"http://127.0.0.1:"_s)) << address.toStdString();

    EXPECT_EQ(failureOf(controller->signInByAddress(address)).kind, QString());
    EXPECT_TRUE(signedInAndIdle());
    EXPECT_EQ(exchanges(), 1);

    const Failure again = failureOf(controller->signInByAddress(address));
    EXPECT_EQ(again.kind, u"refused"_s);
    EXPECT_EQ(again.message, u"No sign-in is waiting for the browser's answer."_s);
    EXPECT_EQ(exchanges(), 1);
    EXPECT_TRUE(controller->signedIn);
}

// A paste that cannot be this sign-in's answer is refused and the sign-in waits on: the right
// address afterwards still signs in, with one exchange.
TEST_F(RemoteSignInTest, APasteThatIsNotThisSignInsAnswerIsRefusedAndTheSignInWaitsOn) {
    const QUrl link = startWaiting();
    const QString address = redirectAddressOf(link);
    const QUrl right(address);
    QUrl otherPort = right;
    otherPort.setPort(right.port() == 65535 ? 1 : right.port() + 1);
    QUrl otherPath = right;
    otherPath.setPath(u"/elsewhere"_s);
    QUrl otherHost = right;
    otherHost.setHost(u"localhost"_s);
    struct Case {
        const char* name;
        QString pasted;
        QString says;
    };
    const Case cases[] = {
        {"wrong state", withQueryItem(address, u"state"_s, u"not-this-one"_s), u"state mismatch"_s},
        {"no state", withQueryItem(address, u"state"_s, QString()), u"state mismatch"_s},
        {"no code", withQueryItem(address, u"code"_s, QString()), u"no sign-in code"_s},
        {"another port", otherPort.toString(), u"not the address"_s},
        {"another path", otherPath.toString(), u"not the address"_s},
        {"another host", otherHost.toString(), u"not the address"_s},
        {"not an address", u"hello"_s, u"not the address"_s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Failure failure = failureOf(controller->signInByAddress(c.pasted));
        EXPECT_EQ(failure.kind, u"refused"_s);
        EXPECT_TRUE(failure.message.contains(c.says)) << failure.message.toStdString();
        // The address holds the code: never repeated back.
        EXPECT_FALSE(failure.message.contains(QUrlQuery(right).queryItemValue(u"code"_s)));
        EXPECT_EQ(controller->signInPhase, SignInPhase::waiting);
    }
    EXPECT_EQ(exchanges(), 0);

    EXPECT_EQ(failureOf(controller->signInByAddress(u"  "_s + address + u"\n"_s)).kind, QString());
    EXPECT_TRUE(signedInAndIdle());
    EXPECT_EQ(exchanges(), 1);
}

// An error from the authorization server with this sign-in's state is its answer: it ends the
// sign-in with the message the browser's redirect would give.
TEST_F(RemoteSignInTest, AnErrorWithTheRightStateEndsTheSignInAsTheRedirectWould) {
    service.queueAuthorizeOutcome(AuthorizeOutcome::failWith(u"access_denied"_s));
    const QUrl link = startWaiting();
    const Failure failure = failureOf(controller->signInByAddress(redirectAddressOf(link)));
    EXPECT_EQ(failure.kind, u"required"_s);
    EXPECT_EQ(failure.message, u"Sign-in was declined in the browser."_s);
    EXPECT_EQ(controller->signInPhase, SignInPhase::failed);
    EXPECT_EQ(controller->signInError, u"Sign-in was declined in the browser."_s);
    EXPECT_EQ(exchanges(), 0);
}

// ssh -L: the redirect reaches the loopback port named in the link. Whichever of it and a
// paste comes first is the answer; the other is refused and one exchange is made.
TEST_F(RemoteSignInTest, TheForwardedRedirectAndAPasteRaceAndOnlyTheFirstCounts) {
    for (const bool pasteFirst : {true, false}) {
        SCOPED_TRACE(pasteFirst ? "paste first" : "redirect first");
        if (controller) runTask(controller->signOut());
        controller.reset();
        settle(200ms); // what the last sign-in saves ends before the next start
        service.clearRecords();
        const QUrl link = startWaiting();
        const QUrl redirectUri(
            QUrlQuery(link).queryItemValue(u"redirect_uri"_s, QUrl::FullyDecoded));
        EXPECT_EQ(redirectUri.host(), u"127.0.0.1"_s);
        EXPECT_EQ(redirectUri.path(), u"/callback"_s);
        const QString address = redirectAddressOf(link);
        EXPECT_EQ(QUrl(address).port(), redirectUri.port());

        auto paste = [&] { return failureOf(controller->signInByAddress(address)); };
        auto visit = [&] {
            QNetworkAccessManager network;
            QNetworkReply* reply = network.get(QNetworkRequest(QUrl(address)));
            QEventLoop loop;
            QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
            loop.exec();
            reply->deleteLater();
            return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        };
        if (pasteFirst) {
            EXPECT_EQ(paste().kind, QString());
            // The listener may be gone already; it never accepts a second answer.
            EXPECT_NE(visit(), 200);
        } else {
            EXPECT_EQ(visit(), 200);
            const Failure second = paste();
            EXPECT_EQ(second.kind, u"refused"_s);
        }
        ASSERT_TRUE(waitUntil([&] { return signedInAndIdle(); }));
        EXPECT_EQ(exchanges(), 1);
    }
}

TEST_F(RemoteSignInTest, WithoutARunningSignInTheLinkStartsOneThatOpensNoBrowser) {
    start();
    controller->cancelSignIn();
    ASSERT_TRUE(waitUntil([&] { return controller->signInPhase == SignInPhase::idle; }));
    EXPECT_EQ(failureOf(controller->signInByAddress(u"http://127.0.0.1:1/callback"_s)).kind,
              u"refused"_s);
    const qsizetype openedBefore = opened.size();

    const QUrl link = runTask(controller->signInWithoutBrowser());
    EXPECT_EQ(opened.size(), openedBefore);
    EXPECT_EQ(controller->signInLink, link);
    EXPECT_EQ(controller->signInPhase, SignInPhase::waiting);
    EXPECT_EQ(failureOf(controller->signInByAddress(redirectAddressOf(link))).kind, QString());
    EXPECT_TRUE(signedInAndIdle());
    EXPECT_EQ(controller->signInLink, std::nullopt);

    EXPECT_THROW(runTask(controller->signInWithoutBrowser()), Error);
}

// --- where the tokens are kept

class TokenStorageTest : public ControllerTest {
protected:
    QString tokenPath() const { return tempDir.filePath(u"state/quorvel-connect/tokens.json"_s); }
    std::shared_ptr<PrivateFileSecretStore> tokenFile =
        std::make_shared<PrivateFileSecretStore>(tokenPath());
    std::optional<TokenStorage> asked;

    void startWithTokenFile() {
        auto d = dependencies();
        d.tokenFile = tokenFile;
        d.tokenStorage = asked;
        controller = std::make_unique<AppController>(std::move(d));
        runTask(controller->init());
    }
    std::shared_ptr<TokenStore> fileTokens() const {
        return std::make_shared<TokenStore>(tokenFile, u"prod"_s);
    }
    QByteArray settingsOnDisk() const { return readAll(dataDir() + u"/settings.json"_s); }
};

TEST_F(TokenStorageTest, WithoutTheSettingTheKeyringIsUsedAndNoFileIsMade) {
    signedInAs();
    printerChosen();
    const QByteArray settingsBefore = settingsOnDisk();
    startWithTokenFile();
    EXPECT_TRUE(controller->signedIn);
    EXPECT_TRUE(secrets->log.contains(u"read quorvel_desktop.prod.access_token"_s));
    EXPECT_FALSE(QFileInfo::exists(tokenPath()));
    EXPECT_EQ(settingsOnDisk(), settingsBefore);
}

TEST_F(TokenStorageTest, WithTheSettingTheFileIsUsedAndTheKeyringIsNotTouched) {
    const auto issued = service.issueTokens(u"user-1"_s);
    runTask(fileTokens()->saveClientId(issued.clientId));
    runTask(fileTokens()->saveTokens({issued.accessToken, issued.refreshToken, clock->now() + 1h}));
    settingsFile(R"({"printerId":"Office","printerName":"Office","tokenStore":"file"})");
    startWithTokenFile();
    EXPECT_TRUE(controller->signedIn);
    EXPECT_EQ(secrets->log, QStringList());
    // A later save keeps the choice.
    runTask(controller->setPaused(true));
    EXPECT_TRUE(settingsOnDisk().contains(R"("tokenStore":"file")"));
}

// Asked for the file: remembered, and nothing of the keyring is copied into it; the user
// signs in again, and the new tokens go to the file. Asked for the keyring again: the key goes.
TEST_F(TokenStorageTest, ASwitchIsRememberedAndCopiesNoSecret) {
    signedInAs();
    printerChosen();
    asked = TokenStorage::file;
    startWithTokenFile();
    EXPECT_TRUE(settingsOnDisk().contains(R"("tokenStore":"file")"));
    EXPECT_FALSE(controller->signedIn);
    EXPECT_EQ(controller->signInPhase, SignInPhase::waiting);
    EXPECT_FALSE(runTask(fileTokens()->tokens()).has_value());
    const QStringList keyringUse = secrets->log;
    EXPECT_EQ(failureOf(controller->signInByAddress(
                            redirectAddressOf(runTask(controller->signInWithoutBrowser()))))
                  .kind,
              QString());
    EXPECT_TRUE(runTask(fileTokens()->tokens()).has_value());
    EXPECT_EQ(secrets->log, keyringUse);

    controller.reset();
    settle(200ms); // the settings save the sign-in started ends before the next start reads them
    asked = TokenStorage::keyring;
    startWithTokenFile();
    EXPECT_FALSE(settingsOnDisk().contains("tokenStore"));
    EXPECT_TRUE(controller->signedIn) << "the keyring's tokens were left where they were";
}

} // namespace
} // namespace quorvel::test
