/*
 * Loads the application and tray pictures from the program's resources and chooses where a tray
 * icon comes from. trayIcon() asks the icon theme first and falls back on builtInTrayIcon(), which
 * passes each picture through outlined(). Both routes take the tone's part of the name from
 * variant().
 */
#include "app_icon.h"

#include <QImage>
#include <QPainter>
#include <QPixmap>

namespace quorvel {

namespace {

constexpr int traySizes[] = {16, 22, 24, 32, 48};

QString variant(StatusTone tone) {
    switch (tone) {
    case StatusTone::normal:
        break;
    case StatusTone::attention:
        return QStringLiteral("_attention");
    case StatusTone::error:
        return QStringLiteral("_error");
    }
    return QString();
}

// `image` on a one-pixel outline of its own shape in `colour`.
QImage outlined(const QImage& image, const QColor& colour) {
    QImage shape = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    {
        QPainter painter(&shape);
        // SourceIn keeps each pixel's alpha and replaces its colour, which leaves a flat
        // silhouette.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(shape.rect(), colour);
    }
    QImage result(image.size(), QImage::Format_ARGB32_Premultiplied);
    result.fill(Qt::transparent);
    QPainter painter(&result);
    // Eight copies, each one pixel off. The result is no larger than `image`, so a shape touching
    // the edge gets no outline there.
    for (int dx = -1; dx <= 1; ++dx)
        for (int dy = -1; dy <= 1; ++dy)
            if (dx || dy) painter.drawImage(dx, dy, shape);
    painter.drawImage(0, 0, image);
    return result;
}

} // namespace

QIcon appIcon() {
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/icons/%1/app_icon.png").arg(size), QSize(size, size));
    return icon;
}

QString trayIconName(const QString& appId, StatusTone tone) {
    // Only the tone's underscore changes: "_error" gives "<appId>-error-symbolic", while an
    // underscore in `appId` stays.
    return appId + QString(variant(tone)).replace(u'_', u'-') + QStringLiteral("-symbolic");
}

QIcon builtInTrayIcon(StatusTone tone) {
    QIcon icon;
    for (const int size : traySizes) {
        const QImage image(
            QStringLiteral(":/icons/%1/tray_symbolic%2.png").arg(size).arg(variant(tone)));
        // A size whose picture does not load is left out of the icon.
        if (!image.isNull()) icon.addPixmap(QPixmap::fromImage(outlined(image, Qt::white)));
    }
    return icon;
}

QIcon trayIcon(const QString& appId, StatusTone tone) {
    const QString name = trayIconName(appId, tone);
    if (QIcon::hasThemeIcon(name)) return QIcon::fromTheme(name);
    return builtInTrayIcon(tone);
}

} // namespace quorvel
