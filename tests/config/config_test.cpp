#include "config/environment.h"
#include "config/user_agent.h"

#include <QSysInfo>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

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
    EXPECT_EQ(desktopUserAgent(QStringLiteral("6.1.0-18-amd64")),
              QStringLiteral("Quorvel-Desktop/1.0.2 (Linux 6.1.0)"));
    EXPECT_EQ(desktopUserAgent(QStringLiteral("none")),
              QStringLiteral("Quorvel-Desktop/1.0.2 (Linux unknown)"));
    EXPECT_EQ(desktopUserAgent(), desktopUserAgent(QSysInfo::kernelVersion()));
}

TEST(AppEnvironment, ProdComesFromTheBuildSettings) {
    const AppEnvironment env = AppEnvironment::prod();
    EXPECT_EQ(env.name(), QStringLiteral("prod"));
    EXPECT_TRUE(env.apiBaseUrl().startsWith(u"https://"));
    EXPECT_TRUE(env.authBaseUrl().startsWith(u"https://"));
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
        FAIL() << "accepted plain http on a remote host";
    } catch (const ConfigurationError& e) {
        EXPECT_TRUE(e.message().contains(u"sign-in server")) << e.what();
        EXPECT_TRUE(e.message().contains(u"https")) << e.what();
    }
}

} // namespace
} // namespace quorvel
