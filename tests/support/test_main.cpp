#include <QCoreApplication>
#include <QDir>
#ifdef QUORVEL_TEST_WIDGETS
#include <QApplication>
#endif
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

// Every test process gets a private HOME and XDG tree, so nothing reads or writes a real
// profile, and a QCoreApplication so that the event loop, timers and sockets work (a
// QApplication for tests of widgets, on the offscreen platform unless told otherwise).
int main(int argc, char** argv)
{
    // "--quorvel-env=NAME=value" arguments come from the test's CMake declaration.
    const std::string_view envFlag = "--quorvel-env=";
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg.substr(0, envFlag.size()) == envFlag) {
            const std::string assignment(arg.substr(envFlag.size()));
            const auto eq = assignment.find('=');
            if (eq != std::string::npos)
                setenv(assignment.substr(0, eq).c_str(), assignment.substr(eq + 1).c_str(), 1);
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    argv[argc] = nullptr;
    setenv("QT_QPA_PLATFORM", "offscreen", 0);

    QTemporaryDir home;
    if (!home.isValid())
        return 2;
    const QByteArray root = home.path().toUtf8();
    for (const char* sub : {"data", "config", "cache", "runtime"})
        QDir(home.path()).mkpath(QString::fromLatin1(sub));
    QFile::setPermissions(home.path() + QStringLiteral("/runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    setenv("HOME", root.constData(), 1);
    setenv("XDG_DATA_HOME", (root + "/data").constData(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/config").constData(), 1);
    setenv("XDG_CACHE_HOME", (root + "/cache").constData(), 1);
    setenv("XDG_RUNTIME_DIR", (root + "/runtime").constData(), 1);

#ifdef QUORVEL_TEST_WIDGETS
    QApplication app(argc, argv);
#else
    QCoreApplication app(argc, argv);
#endif
    QCoreApplication::setApplicationName(QStringLiteral("quorvel-connect-tests"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
