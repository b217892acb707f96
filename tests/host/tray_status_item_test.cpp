/*
 * Drives a tray status item and the icon functions behind it from code: menu actions are triggered
 * and the tray icon's own signal is emitted, so no desktop has to take part. Clicks, activations
 * and the menu opening come out both as Qt signals and as calls to the listener, and the tests
 * watch the two routes. Icons are checked by reading pixels back, with flat colours telling one
 * source from another. One test changes QIcon's theme settings, which belong to the whole process,
 * and must restore them for the tests after it.
 */
#include "app_icon.h"
#include "tray_status_item.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace quorvel;

namespace {

QString text(const char* utf8) {
    return QString::fromUtf8(utf8);
}

QIcon plainIcon(const QColor& colour) {
    QPixmap pixmap(16, 16);
    pixmap.fill(colour);
    return QIcon(pixmap);
}

// Samples the middle pixel, (8, 8) of a 16x16 picture. The position comes from the image's real
// size because QIcon may hand back a smaller pixmap than asked for. The result keeps its alpha,
// which the application icon test relies on.
QRgb centreOf(const QIcon& icon) {
    const QImage image = icon.pixmap(16, 16).toImage();
    return image.pixel(image.width() / 2, image.height() / 2);
}

// The status item with a listener that records what it was told.
struct Tray {
    TrayStatusItem item{plainIcon(Qt::red)};
    QList<int> clicked;
    int menuShown = 0;
    int activated = 0;

    Tray() {
        // The callbacks are matched by position: activation, menu opening, item click. They
        // capture `this`, so a Tray must stay where it was built.
        item.setListener(StatusItemListener{
            [this] { ++activated; },
            [this] { ++menuShown; },
            [this](int identifier) { clicked << identifier; },
        });
    }
};

using Kind = StatusMenuItem::Kind;

} // namespace

TEST(TrayStatusItem, OffscreenThereIsNoTray) {
    Tray tray;
    EXPECT_FALSE(tray.item.isAvailable());
    // Using it all the same does no harm.
    tray.item.show();
    tray.item.setToolTip(text("Quorvel Connect"));
    tray.item.popUpMenu();
    tray.item.menu()->hide();
}

TEST(TrayStatusItem, TheMenuIsTheItemsAsSetAndAClickReportsTheItemsIdentifier) {
    Tray tray;
    // Each entry is kind, label, enabled, identifier. Separators use up identifiers too, so the
    // action at index i belongs to identifier i + 1.
    tray.item.setMenu({
        {Kind::normal, text("Quorvel Connect: Signed out"), false, 1},
        {Kind::separator, {}, true, 2},
        {Kind::normal, text("Open Quorvel Connect…"), true, 3},
        {Kind::normal, text("Fax from A & B"), false, 4},
        {Kind::separator, {}, true, 5},
        {Kind::normal, text("Quit Quorvel Connect"), true, 6},
    });
    const QList<QAction*> actions = tray.item.menu()->actions();
    ASSERT_EQ(actions.size(), 6);
    const struct {
        bool separator;
        const char* label;
        bool enabled;
    } expected[] = {
        {false, "Quorvel Connect: Signed out", false},
        {true, "", true},
        {false, "Open Quorvel Connect…", true},
        {false, "Fax from A & B", false},
        {true, "", true},
        {false, "Quit Quorvel Connect", true},
    };
    // iconText() drops a lone "&" as a mnemonic mark and turns "&&" into "&". The label "Fax from
    // A & B" therefore passes only if the item doubled its "&" for the menu; set raw, it would
    // read back without one.
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(actions[i]->isSeparator(), expected[i].separator);
        // What the user reads, with the "&" shown as itself.
        EXPECT_EQ(actions[i]->iconText(), text(expected[i].label));
        EXPECT_EQ(actions[i]->isEnabled(), expected[i].enabled);
    }

    QSignalSpy itemClicked(&tray.item, &TrayStatusItem::itemClicked);
    // Index 5 carries identifier 6 and index 2 carries identifier 3. Triggering them against menu
    // order shows that reports follow the clicks, not the positions.
    actions[5]->trigger();
    actions[2]->trigger();
    EXPECT_EQ(tray.clicked, (QList<int>{6, 3}));
    ASSERT_EQ(itemClicked.size(), 2);
    EXPECT_EQ(itemClicked[0][0].toInt(), 6);
}

TEST(TrayStatusItem, ANewMenuReplacesTheOldOneWhole) {
    Tray tray;
    tray.item.setMenu(
        {{Kind::normal, text("Pause printing"), true, 1}, {Kind::normal, text("Quit"), true, 2}});
    // Kept only to compare addresses afterwards. The pointer must not be followed once the menu
    // has been replaced, as the action may be gone.
    QAction* old = tray.item.menu()->actions().constFirst();
    tray.item.setMenu({{Kind::normal, text("Resume printing"), true, 7}});
    ASSERT_EQ(tray.item.menu()->actions().size(), 1);
    EXPECT_EQ(tray.item.menu()->actions()[0]->text(), text("Resume printing"));
    tray.item.menu()->actions()[0]->trigger();
    EXPECT_EQ(tray.clicked, QList<int>{7});
    EXPECT_FALSE(tray.item.menu()->actions().contains(old));
}

TEST(TrayStatusItem, TheMenuOpeningAndATrayClickAreTold) {
    Tray tray;
    tray.item.setMenu({{Kind::normal, text("Quit"), true, 1}});
    QSignalSpy menuAboutToShow(&tray.item, &TrayStatusItem::menuAboutToShow);
    QSignalSpy activated(&tray.item, &TrayStatusItem::activated);

    tray.item.popUpMenu();
    EXPECT_EQ(tray.menuShown, 1);
    EXPECT_EQ(menuAboutToShow.size(), 1);
    // Closes the popup so that it is not still open while the activations below are sent.
    tray.item.menu()->hide();

    const struct {
        QSystemTrayIcon::ActivationReason reason;
        int activations;
    } reasons[] = {
        {QSystemTrayIcon::Trigger, 1},
        {QSystemTrayIcon::Context, 0}, // the desktop opens the menu itself
        {QSystemTrayIcon::DoubleClick, 0},
        {QSystemTrayIcon::MiddleClick, 0},
    };
    // A running total, since the counter and the spy are not reset between rows: it is 1 after
    // Trigger and must stay 1 through the three other reasons.
    int total = 0;
    for (const auto& r : reasons) {
        SCOPED_TRACE(int(r.reason));
        // Emitting QSystemTrayIcon's public signal takes the place of a desktop reporting the
        // click.
        Q_EMIT tray.item.trayIcon()->activated(r.reason);
        total += r.activations;
        EXPECT_EQ(tray.activated, total);
        EXPECT_EQ(activated.size(), total);
    }
}

TEST(TrayStatusItem, IconsLoadFromFilesTemplatesAreTintedAndBadOnesFallBack) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("tray.png"));
    QImage black(16, 16, QImage::Format_ARGB32);
    black.fill(Qt::black);
    ASSERT_TRUE(black.save(path));

    Tray tray;
    // Before any setIcon() the tray shows the icon given to the constructor, which is also the
    // fallback for a missing file further down.
    EXPECT_EQ(centreOf(tray.item.trayIcon()->icon()), QColor(Qt::red).rgb());

    tray.item.setIcon({path, false});
    EXPECT_EQ(centreOf(tray.item.trayIcon()->icon()), QColor(Qt::black).rgb());

    // A template is its shape in the tray's colour, not black on a dark panel.
    tray.item.setIcon({path, true});
    const QColor tinted(centreOf(tray.item.trayIcon()->icon()));
    // The exact tint is left open; it only has to fall in the lighter half of 0 to 255. The
    // untinted black file would give 0.
    EXPECT_GT(tinted.lightness(), 128);
    EXPECT_EQ(tinted.alpha(), 255);

    tray.item.setIcon({dir.filePath(QStringLiteral("missing.png")), false});
    EXPECT_EQ(centreOf(tray.item.trayIcon()->icon()), QColor(Qt::red).rgb());
}

TEST(TrayStatusItem, ATemplateKeepsItsShape) {
    // Four pixels in a row with alpha 0, 255, 128 and 0. Tinting must replace the colour and keep
    // each alpha, so the clear ends stay clear.
    QImage shape(4, 1, QImage::Format_ARGB32);
    shape.fill(Qt::transparent);
    shape.setPixel(1, 0, qRgba(0, 0, 0, 255));
    shape.setPixel(2, 0, qRgba(0, 0, 0, 128));
    const QImage tinted =
        tintedTemplate(shape, QColor(200, 100, 50)).convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(qAlpha(tinted.pixel(0, 0)), 0);
    EXPECT_EQ(tinted.pixel(1, 0), qRgba(200, 100, 50, 255));
    // The half-covered pixel may be off by one step of alpha, which leaves room for rounding.
    EXPECT_NEAR(qAlpha(tinted.pixel(2, 0)), 128, 1);
    EXPECT_EQ(qAlpha(tinted.pixel(3, 0)), 0);
}

TEST(TrayStatusItem, TheApplicationIconIsBuiltInInEverySize) {
    const QIcon icon = appIcon();
    EXPECT_EQ(icon.availableSizes().size(), 8);
    TrayStatusItem item(icon);
    EXPECT_EQ(qAlpha(centreOf(item.trayIcon()->icon())), 255);
}

namespace {

const StatusTone tones[] = {StatusTone::normal, StatusTone::attention, StatusTone::error};

// The opaque pixels of `icon` at `size`, as they would be drawn.
QImage drawn(const QIcon& icon, int size) {
    // QImage's comparison calls images of different formats unequal, so all are brought to one
    // format; otherwise the "different picture" checks could pass on format alone.
    return icon.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
}

} // namespace

// Without an icon theme that has them (as in a build tree), the pictures built in: one per tone,
// each a different picture at every tray size.
TEST(TrayIcon, EachToneHasItsOwnBuiltInPicture) {
    for (const int size : {16, 22, 24, 32, 48}) {
        SCOPED_TRACE(size);
        QList<QImage> images;
        for (const StatusTone tone : tones) {
            // No theme has an entry for this id, so trayIcon() has to fall back to the built-in
            // picture. An empty name() confirms it, because an icon taken from a theme carries its
            // entry's name.
            const QIcon icon = trayIcon(text("com.quorvel.test-no-theme"), tone);
            ASSERT_FALSE(icon.isNull());
            EXPECT_TRUE(icon.name().isEmpty());
            images << drawn(icon, size);
            // QIcon does not scale pixmaps up, so a picture lacking this size would come back
            // smaller.
            EXPECT_EQ(images.last().size(), QSize(size, size));
        }
        EXPECT_NE(images[0], images[1]);
        EXPECT_NE(images[0], images[2]);
        EXPECT_NE(images[1], images[2]);
    }
}

// The symbolic shape is dark: a light outline keeps it visible on a dark panel.
TEST(TrayIcon, BuiltInPicturesShowOnDarkAndLightPanels) {
    const QImage image = drawn(builtInTrayIcon(StatusTone::normal), 22);
    bool light = false, dark = false;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            // Pixels that are not fully opaque, such as soft edges, are skipped. Among the rest,
            // one pixel above 220 and one below 80 in lightness are enough.
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() < 255) continue;
            light = light || c.lightness() > 220;
            dark = dark || c.lightness() < 80;
        }
    EXPECT_TRUE(light);
    EXPECT_TRUE(dark);
}

// Installed, the icon theme has the symbolic entries: the tray then names them, and the panel
// draws them in its own colour.
TEST(TrayIcon, TheIconThemesSymbolicEntryWinsWhenInstalled) {
    QTemporaryDir icons;
    ASSERT_TRUE(icons.isValid());
    const QString theme = icons.filePath(text("hicolor"));
    QDir().mkpath(theme + text("/16x16/apps"));
    QFile index(theme + text("/index.theme"));
    ASSERT_TRUE(index.open(QIODevice::WriteOnly));
    // Qt looks for icons only in the directories the index lists, so the entry here has to match
    // the folder made above and the paths the pictures are saved to.
    index.write("[Icon Theme]\nName=hicolor\nDirectories=16x16/apps\n\n"
                "[16x16/apps]\nSize=16\nType=Fixed\n");
    index.close();
    const QString appId = text("com.quorvel.test-themed");
    for (const StatusTone tone : tones)
        ASSERT_TRUE(
            drawn(builtInTrayIcon(tone), 16)
                .save(theme + text("/16x16/apps/") + trayIconName(appId, tone) + text(".png")));
    // These settings are global, so the old values are kept for the end. The checks before the
    // restore are EXPECTs, which carry on after a failure; an ASSERT would return early and leave
    // the temporary theme in force.
    const QStringList paths = QIcon::themeSearchPaths();
    const QString name = QIcon::themeName();
    // The search path is the parent folder; Qt appends the theme's name to it to find index.theme.
    QIcon::setThemeSearchPaths({icons.path()});
    QIcon::setThemeName(text("hicolor"));

    EXPECT_EQ(trayIconName(appId, StatusTone::normal), text("com.quorvel.test-themed-symbolic"));
    EXPECT_EQ(trayIconName(appId, StatusTone::attention),
              text("com.quorvel.test-themed-attention-symbolic"));
    EXPECT_EQ(trayIconName(appId, StatusTone::error),
              text("com.quorvel.test-themed-error-symbolic"));
    for (const StatusTone tone : tones)
        EXPECT_EQ(trayIcon(appId, tone).name(), trayIconName(appId, tone));

    QIcon::setThemeSearchPaths(paths);
    QIcon::setThemeName(name);
}

TEST(TrayStatusItem, TheHostsIconForTheToneWinsOverTheLibrarysPicture) {
    QList<StatusTone> asked;
    // Blue is returned for the error tone and green for the others, while red is the constructor's
    // icon, so the colour seen tells who supplied the picture.
    TrayStatusItem item(plainIcon(Qt::red), [&](StatusTone tone) {
        asked << tone;
        return plainIcon(tone == StatusTone::error ? Qt::blue : Qt::green);
    });
    item.setIcon({text(":/no/such/picture.png"), true, StatusTone::error});
    EXPECT_EQ(centreOf(item.trayIcon()->icon()), QColor(Qt::blue).rgb());
    item.setIcon({text(":/no/such/picture.png"), true, StatusTone::normal});
    EXPECT_EQ(centreOf(item.trayIcon()->icon()), QColor(Qt::green).rgb());
    // Exactly one question per setIcon(), in order, and none from the constructor.
    EXPECT_EQ(asked, (QList<StatusTone>{StatusTone::error, StatusTone::normal}));
}
