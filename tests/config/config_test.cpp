/*
 * Checks the user agent text and the rules for which service addresses the program accepts.
 * AppEnvironment::withUrls refuses an address by throwing ConfigurationError, while
 * readServiceUrlOverride returns either a base URL or a refusal text. AppEnvironment::forProcess
 * builds on such an override: an accepted one selects the sandbox, a refused one is reported and
 * leaves prod in place. The two tables differ on purpose, since withUrls takes https on a remote
 * host and the override does not.
 */
#include "config/environment.h"
#include "config/user_agent.h"

#include <QStringList>
#include <QSysInfo>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// A dot belongs to the number when an ASCII digit follows it, so "6." gives 6 and "v.2.x.3" gives
// 2. The last case starts with Arabic digits, which Unicode also counts as decimal digits; the
// search must pass over them and reach 7.1, so a check such as QChar::isDigit would stop too
// early.
TEST(ParseOsVersion, TakesTheLeftmostDottedNumber) {
    const struct {
        const char16_t* text;
        const char16_t* expected;
    } cases[] = {
        {u"Version 14.4.1 (Build 23E224)", u"14.4.1"},
        {u"6.1.0-18-amd64", u"6.1.0"},
        {u"kernel 6", u"6"},
        {u"6.", u"6"},
        {u"v.2.x.3", u"2"},
        {u"no digits here", u"unknown"},
        {u"", u"unknown"},
        {u"\u0661\u0662.\u0663 arabic digits then 7.1", u"7.1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseOsVersion(QString::fromUtf16(c.text)), QString::fromUtf16(c.expected))
            << QString::fromUtf16(c.text).toStdString();
}

TEST(DesktopUserAgent, NamesVersionPlatformAndKernel) {
    // Version and platform are spelled out, so a new version number or a run on another platform
    // needs these strings changed.
    EXPECT_EQ(desktopUserAgent(QStringLiteral("6.1.0-18-amd64")),
              QStringLiteral("Quorvel-Desktop/1.0.2 (Linux 6.1.0)"));
    EXPECT_EQ(desktopUserAgent(QStringLiteral("none")),
              QStringLiteral("Quorvel-Desktop/1.0.2 (Linux unknown)"));
    // The kernel version depends on the machine running the test, so two calls are compared
    // instead of a fixed text.
    EXPECT_EQ(desktopUserAgent(), desktopUserAgent(QSysInfo::kernelVersion()));
}

TEST(AppEnvironment, ProdComesFromTheBuildSettings) {
    const AppEnvironment env = AppEnvironment::prod();
    EXPECT_EQ(env.name(), QStringLiteral("prod"));
    EXPECT_TRUE(env.apiBaseUrl().startsWith(u"https://"));
    EXPECT_TRUE(env.authBaseUrl().startsWith(u"https://"));
    // The same form that withUrls produces, which drops trailing slashes.
    EXPECT_FALSE(env.apiBaseUrl().endsWith(u'/'));
    EXPECT_FALSE(appIdentifier().isEmpty());
}

TEST(AppEnvironment, AcceptsHttpsAnywhereAndHttpOnlyOnLoopback) {
    const struct {
        const char16_t* url;
        const char16_t* expected; // nullptr: refused
    } cases[] = {
        {u"https://api.example.com", u"https://api.example.com"},
        {u"https://api.example.com/base/", u"https://api.example.com/base"},
        {u"HTTPS://api.example.com//", u"HTTPS://api.example.com"},
        {u"http://127.0.0.1:8080", u"http://127.0.0.1:8080"},
        {u"http://127.12.0.3", u"http://127.12.0.3"},
        {u"http://[::1]:9000/", u"http://[::1]:9000"},
        {u"http://LocalHost:1234", u"http://LocalHost:1234"},
        {u"http://api.example.com", nullptr},
        {u"http://128.0.0.1", nullptr},
        {u"http://127.0.0.1.example.com", nullptr},
        {u"http://[::2]", nullptr},
        {u"ftp://127.0.0.1", nullptr},
        {u"api.example.com", nullptr},
        {u"/v1", nullptr},
        {u"", nullptr},
        {u"https://api.example.com?x=1", nullptr},
        {u"https://user:pw@api.example.com", nullptr},
    };
    for (const auto& c : cases) {
        const QString url = QString::fromUtf16(c.url);
        SCOPED_TRACE(url.toStdString());
        if (c.expected) {
            const auto env = AppEnvironment::withUrls(url, QStringLiteral("https://auth.example"));
            EXPECT_EQ(env.apiBaseUrl(), QString::fromUtf16(c.expected));
            EXPECT_EQ(env.authBaseUrl(), QStringLiteral("https://auth.example"));
        } else {
            // The bad address is tried in both positions with a good one beside it, so the check
            // is shown to cover the API and the sign-in address alike.
            EXPECT_THROW(AppEnvironment::withUrls(url, QStringLiteral("https://auth.example")),
                         ConfigurationError);
            EXPECT_THROW(AppEnvironment::withUrls(QStringLiteral("https://api.example"), url),
                         ConfigurationError);
        }
    }
}

TEST(AppEnvironment, RefusalNamesTheSetting) {
    try {
        AppEnvironment::withUrls(QStringLiteral("https://api.example"),
                                 QStringLiteral("http://auth.example"));
        // Without this line the test would pass silently if no exception came.
        FAIL() << "accepted plain http on a remote host";
    } catch (const ConfigurationError& e) {
        // The API address is valid here, so the message has to point at the second argument.
        EXPECT_TRUE(e.message().contains(u"sign-in server")) << e.what();
        EXPECT_TRUE(e.message().contains(u"https")) << e.what();
    }
}

TEST(ServiceUrlOverride, HonoursOnlyHttpOrHttpsOnLoopback) {
    const struct {
        const char16_t* value;
        const char16_t* expected; // nullptr: refused
    } cases[] = {
        {u"http://127.0.0.1:8080", u"http://127.0.0.1:8080"},
        {u"http://127.0.0.1:8080/", u"http://127.0.0.1:8080"},
        {u"  http://127.0.0.1:8080  ", u"http://127.0.0.1:8080"},
        {u"https://127.0.0.1:8443", u"https://127.0.0.1:8443"},
        {u"http://127.255.1.2:9", u"http://127.255.1.2:9"},
        {u"http://[::1]:9000", u"http://[::1]:9000"},
        {u"http://localhost:3000/base/", u"http://localhost:3000/base"},
        {u"HTTP://LOCALHOST:3000", u"HTTP://LOCALHOST:3000"},
        // https alone is not enough: a remote host would receive the tokens.
        {u"https://api.example.com", nullptr},
        {u"http://api.example.com", nullptr},
        {u"http://128.0.0.1", nullptr},
        {u"http://10.0.0.1:8080", nullptr},
        {u"http://0.0.0.0:8080", nullptr},
        {u"http://[::]:8080", nullptr},
        {u"http://[::2]", nullptr},
        {u"http://127.0.0.1.example.com", nullptr},
        {u"http://localhost.example.com", nullptr},
        {u"http://evil.example@127.0.0.1", nullptr},
        {u"http://127.0.0.1@evil.example", nullptr},
        {u"http://127.0.0.1:8080?next=https://evil.example", nullptr},
        {u"http://127.0.0.1:8080#x", nullptr},
        {u"ftp://127.0.0.1", nullptr},
        {u"file:///tmp/x", nullptr},
        {u"127.0.0.1:8080", nullptr},
        {u"//127.0.0.1:8080", nullptr},
        {u"http://", nullptr},
        {u"http://127.0.0.1:8080\nhttps://evil.example", nullptr},
    };
    for (const auto& c : cases) {
        const QString value = QString::fromUtf16(c.value);
        SCOPED_TRACE(value.toStdString());
        const ServiceUrlOverride found = readServiceUrlOverride(value);
        if (c.expected) {
            EXPECT_EQ(found.baseUrl, QString::fromUtf16(c.expected));
            EXPECT_TRUE(found.refusal.isEmpty()) << found.refusal.toStdString();
        } else {
            EXPECT_TRUE(found.baseUrl.isEmpty()) << found.baseUrl.toStdString();
            EXPECT_TRUE(found.refusal.startsWith(u"QUORVEL_SERVICE_URL ignored"))
                << found.refusal.toStdString();
            // The refusal may quote the value, and one case has a line break in it. The message
            // must stay a single line when reported.
            EXPECT_FALSE(found.refusal.contains(u'\n')) << found.refusal.toStdString();
        }
    }
}

// A third outcome beside accepted and refused: both fields stay empty, so a caller cannot take an
// empty baseUrl alone as a sign of refusal.
TEST(ServiceUrlOverride, UnsetOrBlankMeansNoOverrideAndNoMessage) {
    for (const char16_t* value : {u"", u"   "}) {
        const ServiceUrlOverride found = readServiceUrlOverride(QString::fromUtf16(value));
        EXPECT_TRUE(found.baseUrl.isEmpty());
        EXPECT_TRUE(found.refusal.isEmpty());
    }
}

TEST(AppEnvironment, ForProcessUsesTheSandboxOnlyWhenTheOverrideIsAccepted) {
    // Shared by the three calls below, so the single entry at the end belongs to the refused
    // value.
    QStringList reported;
    const auto report = [&](const QString& line) { reported << line; };

    const AppEnvironment unset = AppEnvironment::forProcess({}, report);
    EXPECT_EQ(unset.name(), QStringLiteral("prod"));
    EXPECT_EQ(unset.apiBaseUrl(), AppEnvironment::prod().apiBaseUrl());
    EXPECT_TRUE(reported.isEmpty());

    const AppEnvironment sandbox =
        AppEnvironment::forProcess(QStringLiteral("http://127.0.0.1:5050/"), report);
    // Its own name keeps the sandbox's tokens and ledger apart from a real account's.
    EXPECT_EQ(sandbox.name(), QStringLiteral("sandbox"));
    // One override serves both addresses, here without its trailing slash.
    EXPECT_EQ(sandbox.apiBaseUrl(), QStringLiteral("http://127.0.0.1:5050"));
    EXPECT_EQ(sandbox.authBaseUrl(), QStringLiteral("http://127.0.0.1:5050"));
    EXPECT_TRUE(reported.isEmpty());

    const AppEnvironment refused =
        AppEnvironment::forProcess(QStringLiteral("https://collector.example"), report);
    EXPECT_EQ(refused.name(), QStringLiteral("prod"));
    EXPECT_EQ(refused.authBaseUrl(), AppEnvironment::prod().authBaseUrl());
    // Must be fatal, since first() may not be called on an empty list.
    ASSERT_EQ(reported.size(), 1);
    EXPECT_TRUE(reported.first().contains(u"https://collector.example"));
}

TEST(AppEnvironment, ForProcessReadsTheVariable) {
    qputenv(serviceUrlVariable, "http://localhost:7070");
    const AppEnvironment env = AppEnvironment::forProcess();
    // Removed right after the one call that should see it. The last expectation then shows that
    // forProcess reads the variable anew and does not keep an earlier answer.
    qunsetenv(serviceUrlVariable);
    EXPECT_EQ(env.name(), QStringLiteral("sandbox"));
    EXPECT_EQ(env.apiBaseUrl(), QStringLiteral("http://localhost:7070"));
    EXPECT_EQ(AppEnvironment::forProcess().name(), QStringLiteral("prod"));
}

// Called directly, sandbox throws for a remote host, whereas forProcess reports such a value and
// stays with prod.
TEST(AppEnvironment, SandboxRefusesARemoteHost) {
    EXPECT_THROW(AppEnvironment::sandbox(QStringLiteral("https://api.example.com")),
                 ConfigurationError);
}

} // namespace
} // namespace quorvel
