#include "support/run_task.h"
#include "xdg_url_opener.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::test;
using namespace std::chrono_literals;

namespace {

QString text(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// xdg-open on a machine without a desktop, with $BROWSER as the user's browser: a script that
// notes the page it was given and then behaves as told.
struct Browser {
    QTemporaryDir dir;
    QString script = dir.filePath(QStringLiteral("browser"));
    QString seen = dir.filePath(QStringLiteral("seen"));

    explicit Browser(const char* then) {
        QFile file(script);
        file.open(QIODevice::WriteOnly);
        file.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '%1'\n%2\n")
                       .arg(seen, text(then))
                       .toUtf8());
        file.close();
        QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP",
                                 "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"})
            qunsetenv(name);
        qputenv("BROWSER", script.toUtf8());
    }

    QStringList pages() const {
        QFile file(seen);
        if (!file.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
    }
};

const QUrl signInPage(QStringLiteral("http://127.0.0.1:8123/authorize?client_id=a%20b&state=x"));

} // namespace

TEST(XdgUrlOpener, ABrowserThatTookThePageIsSuccess) {
    Browser browser("exit 0");
    XdgUrlOpener opener;
    EXPECT_TRUE(runTask(opener.open(signInPage)));
    EXPECT_EQ(browser.pages(), QStringList{QString::fromUtf8(signInPage.toEncoded())});
}

TEST(XdgUrlOpener, ALauncherThatFailsIsFailure) {
    Browser browser("exit 1");
    // Patient enough for a slow machine: the failure must be seen, not outwaited.
    XdgUrlOpener opener(QStringLiteral("xdg-open"), 10s);
    EXPECT_FALSE(runTask(opener.open(signInPage)));
    EXPECT_FALSE(browser.pages().isEmpty());
}

TEST(XdgUrlOpener, ALauncherStillRunningAfterThePatienceIsSuccessAndIsLeftRunning) {
    // xdg-open waits for a browser it started itself.
    Browser browser("sleep 1; echo closed >> \"$(dirname \"$0\")/seen\"");
    QElapsedTimer timer;
    timer.start();
    {
        XdgUrlOpener opener(QStringLiteral("xdg-open"), 300ms);
        EXPECT_TRUE(runTask(opener.open(signInPage)));
    }
    EXPECT_LT(timer.elapsed(), 1000);
    // Neither the opener's end nor anything else stopped the browser.
    EXPECT_TRUE(QTest::qWaitFor([&] { return browser.pages().size() == 2; }, 10000));
    EXPECT_EQ(browser.pages(),
              (QStringList{QString::fromUtf8(signInPage.toEncoded()), text("closed")}));
}

TEST(XdgUrlOpener, AMissingLauncherOrAnUnusableUrlIsFailure) {
    Browser browser("exit 0");
    EXPECT_FALSE(runTask(XdgUrlOpener(QStringLiteral("/nonexistent/xdg-open")).open(signInPage)));
    XdgUrlOpener opener;
    EXPECT_FALSE(runTask(opener.open(QUrl())));
    EXPECT_FALSE(runTask(opener.open(QUrl(QStringLiteral("relative/path")))));
    EXPECT_TRUE(browser.pages().isEmpty());
}
