#include "tray_status_item.h"

#include <QCursor>
#include <QImage>
#include <QPainter>
#include <QPixmap>

namespace quorvel {

namespace {

// Trays draw on a dark panel in most desktops (GNOME, KDE's default, Cinnamon); a mid-light
// grey stays readable on light panels too. The freedesktop icon themes draw symbolic icons
// in the same colour.
const QColor templateColour(0xbe, 0xbe, 0xbe);

} // namespace

QImage tintedTemplate(const QImage& image, const QColor& colour) {
    QImage tinted = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&tinted);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(tinted.rect(), colour);
    return tinted;
}

TrayStatusItem::TrayStatusItem(QIcon fallbackIcon, ToneIcon toneIcon, QObject* parent)
    : QObject(parent)
    , _fallbackIcon(std::move(fallbackIcon))
    , _toneIcon(std::move(toneIcon)) {
    _tray.setIcon(_fallbackIcon);
    _tray.setContextMenu(&_menu);
    connect(&_menu, &QMenu::aboutToShow, this, [this] {
        Q_EMIT menuAboutToShow();
        if (_listener.onMenuAboutToShow) _listener.onMenuAboutToShow();
    });
    connect(&_tray, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // A right click opens the menu by itself, which tells aboutToShow.
                if (reason != QSystemTrayIcon::Trigger) return;
                Q_EMIT activated();
                if (_listener.onActivated) _listener.onActivated();
            });
}

TrayStatusItem::~TrayStatusItem() {
    _tray.setContextMenu(nullptr);
}

bool TrayStatusItem::isAvailable() const {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void TrayStatusItem::setListener(StatusItemListener listener) {
    _listener = std::move(listener);
}

void TrayStatusItem::setIcon(StatusIcon icon) {
    if (_toneIcon) {
        if (const QIcon toned = _toneIcon(icon.tone); !toned.isNull()) {
            _tray.setIcon(toned);
            return;
        }
    }
    QImage image(icon.path);
    if (image.isNull()) {
        _tray.setIcon(_fallbackIcon);
        return;
    }
    if (icon.isTemplate) image = tintedTemplate(image, templateColour);
    _tray.setIcon(QIcon(QPixmap::fromImage(image)));
}

void TrayStatusItem::setToolTip(QString text) {
    _tray.setToolTip(text);
}

void TrayStatusItem::setMenu(QList<StatusMenuItem> items) {
    _menu.clear();
    for (const StatusMenuItem& item : items) {
        if (item.kind == StatusMenuItem::Kind::separator) {
            _menu.addSeparator();
            continue;
        }
        // A lone "&" would mark a keyboard shortcut instead of showing.
        QAction* action = _menu.addAction(QString(item.label).replace(u'&', QStringLiteral("&&")));
        action->setEnabled(item.enabled);
        const int identifier = item.identifier;
        connect(action, &QAction::triggered, this, [this, identifier] {
            Q_EMIT itemClicked(identifier);
            if (_listener.onItemClicked) _listener.onItemClicked(identifier);
        });
    }
}

void TrayStatusItem::popUpMenu() {
    _menu.popup(QCursor::pos());
}

void TrayStatusItem::show() {
    _tray.show();
}

} // namespace quorvel
