#include "app_icon.h"
#include "tray_status_item.h"

#include <QApplication>
#include <QTextStream>
#include <QTimer>

// The tray icon on a real display: prints "available" or "unavailable", shows the icon with a
// menu, and exits a moment later.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    quorvel::TrayStatusItem item(quorvel::appIcon());
    QTextStream(stdout) << (item.isAvailable() ? "available" : "unavailable") << Qt::endl;
    item.setToolTip(QStringLiteral("Quorvel Connect"));
    item.setMenu({{quorvel::StatusMenuItem::Kind::normal, QStringLiteral("Quit"), true, 1}});
    item.show();
    QTimer::singleShot(1500, &app, &QCoreApplication::quit);
    return app.exec();
}
