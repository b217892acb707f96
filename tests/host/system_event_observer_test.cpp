/*
 * Runs the system event observer against private D-Bus buses with mocked services and checks which
 * events come out at the library end of the channel. Desktop builds the whole chain: a bus signal
 * reaches the observer, its occurred signal is passed to the channel handler, the transport
 * carries it across, and the SystemEvents callbacks append a word to a shared list. Tests add a
 * login session first where they need one, then call observe(), then cause changes on the buses.
 * Comparisons are made against the whole list so far, so a missing, repeated or misplaced event
 * shows up.
 */
#include "platform/system_channel.h"
#include "platform/system_events.h"
#include "private_bus.h"
#include "system_channel_handler.h"
#include "system_event_observer.h"

#include <QDBusObjectPath>
#include <QSignalSpy>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

using namespace quorvel;
using namespace quorvel::test;

namespace {

QString text(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// Has to name the session that addSession() creates with id "c1": it is both what the added lookup
// methods return and the object on which setLockedHint() calls.
const QString sessionPath = QStringLiteral("/org/freedesktop/login1/session/c1");

// How the observer is to find the test's login session.
enum class SessionLookup {
    getSessionAuto, // logind resolves "auto" itself, as the real one does
    sessionId,      // dbusmock's literal ".../session/auto", then $XDG_SESSION_ID
    byPid,          // neither of those; GetSessionByPID finds it
};

// A private system bus with dbusmock's logind (one session "c1"), a private session bus, and
// the observer wired through the host's channel handler to the library's SystemEvents.
struct Desktop {
    // Members are initialised in this order and destroyed in reverse. The buses come before the
    // connections and mocks that use them, and the observer comes last, so it goes first, while
    // the handler its lambda calls still exists.
    PrivateBus system;
    PrivateBus session;
    QDBusConnection systemControl = system.connect(QStringLiteral("control"));
    QDBusConnection sessionControl = session.connect(QStringLiteral("control"));
    // Empty when the test asks for no logind; the system bus then runs without anyone answering to
    // logind's name.
    std::optional<DbusMock> logind;

    MessageTransport transport;
    SystemChannelHandler handler{text("Quorvel Connect"), nullptr, {}};
    QStringList received; // what reached the library, in order
    std::unique_ptr<SystemEvents> events;
    std::unique_ptr<SystemEventObserver> observer;

    explicit Desktop(bool withLogind = true) {
        if (withLogind) {
            logind.emplace(system, true,
                           QStringList{QStringLiteral("--template"), QStringLiteral("logind")});
            // The mock is a separate process, so calls made before it owns its name would fail.
            // EXPECT is used because ASSERT returns from the function, which a constructor does
            // not allow.
            EXPECT_TRUE(waitForName(systemControl, login1));
        }
        handler.open(systemChannel(transport.hostEnd()));
        events = std::make_unique<SystemEvents>(systemChannel(transport.libraryEnd()),
                                                SystemEventHandlers{
                                                    [this] { received << text("sleep"); },
                                                    [this] { received << text("wake"); },
                                                    [this] { received << text("locked"); },
                                                    [this] { received << text("unlocked"); },
                                                    [this] { received << text("activated"); },
                                                    {},
                                                });
    }

    // Calls dbusmock's own control interface on the object at `path`; this is how tests add
    // sessions and methods or make the mock send signals.
    QDBusMessage mock(const QString& path, const QString& method, const QVariantList& arguments) {
        return callMethod(systemControl, login1, path, mockInterface, method, arguments);
    }

    void addSession(SessionLookup lookup) {
        // The uid is cast to uint because D-Bus types are strict: a plain int would be sent as a
        // signed integer, which does not match the unsigned one the mock expects.
        mock(managerPath, QStringLiteral("AddSession"),
             {text("c1"), text("seat0"), uint(1000), text("tester"), true});
        // AddMethod takes interface, name, input signature, output signature and Python code whose
        // `ret` becomes the reply. Here any string argument, "auto" included, gets the path of c1.
        // For SessionLookup::sessionId neither method is added, so the template's own behaviour
        // remains.
        if (lookup == SessionLookup::getSessionAuto)
            mock(managerPath, QStringLiteral("AddMethod"),
                 {managerInterface, text("GetSession"), text("s"), text("o"),
                  QStringLiteral("ret = '%1'").arg(sessionPath)});
        if (lookup == SessionLookup::byPid)
            mock(managerPath, QStringLiteral("AddMethod"),
                 {managerInterface, text("GetSessionByPID"), text("u"), text("o"),
                  QStringLiteral("ret = '%1'").arg(sessionPath)});
    }

    // Starts observing and waits until it has set up.
    void observe(std::optional<QString> sessionId = std::nullopt) {
        // The observer gets connections of its own, separate from the "control" ones through which
        // the test drives the mocks. Calling observe() again would replace the previous observer.
        observer = std::make_unique<SystemEventObserver>(SystemEventObserver::Options{
            system.connect(QStringLiteral("app")), session.connect(QStringLiteral("app")),
            text("Quorvel Connect"), std::move(sessionId)});
        // Connected before start(), so an event that comes during the setup is also passed on.
        QObject::connect(observer.get(), &SystemEventObserver::occurred,
                         [this](SystemEvent event) { handler.sendEvent(event); });
        // The spy has to exist before start(), which may emit started before it returns. For the
        // same reason the count is looked at first: wait() only notices emissions made after it is
        // called, and would sit out its 10 seconds.
        QSignalSpy started(observer.get(), &SystemEventObserver::started);
        observer->start();
        EXPECT_TRUE(!started.isEmpty() || started.wait(10000));
    }

    // Needs addSession() first, since the session object exists on the mock only after that.
    void setLockedHint(bool locked) {
        callMethod(systemControl, login1, sessionPath,
                   QStringLiteral("org.freedesktop.login1.Session"),
                   QStringLiteral("SetLockedHint"), {locked});
    }

    // True announces that the system is about to sleep, false that it has woken. EmitSignal takes
    // the signal's arguments as an array of variants, hence the bool wrapped in a QDBusVariant
    // inside a list.
    void prepareForSleep(bool start) {
        mock(managerPath, QStringLiteral("EmitSignal"),
             {managerInterface, text("PrepareForSleep"), text("b"),
              QVariant::fromValue(QVariantList{QVariant::fromValue(QDBusVariant(start))})});
    }

    // Sleep inhibitors logind holds for anyone.
    int inhibitors() {
        const QDBusMessage reply = callMethod(systemControl, login1, managerPath, managerInterface,
                                              QStringLiteral("ListInhibitors"));
        // The reply is an array of structures with four strings and two unsigned integers. They
        // must be read in exactly this order, with the begin and end calls paired, or the
        // following entries are misread.
        int count = 0;
        const QDBusArgument list = reply.arguments().value(0).value<QDBusArgument>();
        list.beginArray();
        while (!list.atEnd()) {
            QString what, who, why, mode;
            uint uid = 0, pid = 0;
            list.beginStructure();
            list >> what >> who >> why >> mode >> uid >> pid;
            list.endStructure();
            // Counting also checks whose lock it is: an inhibitor from another program, or one
            // that blocks sleep instead of delaying it, fails the test even when the number is
            // right.
            EXPECT_EQ(what, text("sleep"));
            EXPECT_EQ(who, text("Quorvel Connect"));
            EXPECT_EQ(mode, text("delay"));
            ++count;
        }
        list.endArray();
        return count;
    }

    // Waits for `expected` to have reached the library, and a moment more for anything extra.
    void expectReceived(const QStringList& expected) {
        // A shortfall shows in the comparison below.
        (void)QTest::qWaitFor([&] { return received.size() >= expected.size(); }, 10000);
        // The event loop keeps running during this pause, so a surplus event still gets delivered.
        // When the list already has the expected length, the wait above ends at once and this
        // pause is what gives a wrong event time to appear.
        QTest::qWait(100);
        // `received` is not cleared between steps, so callers pass everything since the start:
        // sleep, then sleep and wake.
        EXPECT_EQ(received, expected);
    }

    // Sends the signal straight from the control connection, with no screen saver service behind
    // it. It is told apart by path, interface and signal name.
    void emitScreenSaver(const QString& interface, const QString& path, bool active) {
        QDBusMessage signal =
            QDBusMessage::createSignal(path, interface, QStringLiteral("ActiveChanged"));
        signal << active;
        sessionControl.send(signal);
    }
};

} // namespace

TEST(SystemEventObserver, SleepAndWakeArriveAsEventsAndTheInhibitorIsLetGoForTheSleep) {
    Desktop desktop;
    ASSERT_TRUE(desktop.logind);
    desktop.observe();
    // Holds as soon as observe() returns, so started comes only after the inhibitor has been
    // obtained. No session was added: sleep handling does not depend on finding one.
    EXPECT_TRUE(desktop.observer->holdsSleepInhibitor());
    EXPECT_EQ(desktop.inhibitors(), 1);

    desktop.prepareForSleep(true);
    desktop.expectReceived({text("sleep")});
    // The sleep event can reach the library before the mock has noticed the release, so the count
    // is polled rather than read once.
    EXPECT_TRUE(QTest::qWaitFor([&] { return desktop.inhibitors() == 0; }, 10000));
    EXPECT_FALSE(desktop.observer->holdsSleepInhibitor());

    desktop.prepareForSleep(false);
    desktop.expectReceived({text("sleep"), text("wake")});
    // The lock is taken anew after waking; without that, the next sleep would not be delayed.
    EXPECT_TRUE(QTest::qWaitFor([&] { return desktop.inhibitors() == 1; }, 10000));
    EXPECT_TRUE(desktop.observer->holdsSleepInhibitor());
}

TEST(SystemEventObserver, LockedHintArrivesAsLockAndUnlockWhicheverWayTheSessionIsFound) {
    const struct {
        const char* name;
        SessionLookup lookup;
        // Given to observe() in place of the environment's session id. It is set only in the case
        // where neither lookup method is added to the mock.
        std::optional<QString> sessionId;
    } cases[] = {
        {"GetSession(auto)", SessionLookup::getSessionAuto, std::nullopt},
        {"XDG_SESSION_ID", SessionLookup::sessionId, text("c1")},
        {"GetSessionByPID", SessionLookup::byPid, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New buses and a new mock for each case, so a lookup method added for one cannot answer
        // in the next.
        Desktop desktop;
        desktop.addSession(c.lookup);
        desktop.observe(c.sessionId);
        desktop.setLockedHint(true);
        desktop.expectReceived({text("locked")});
        // Told again without a change: nothing new.
        desktop.setLockedHint(true);
        desktop.setLockedHint(false);
        // Had the repeated hint been reported, the list would read locked, locked, unlocked.
        desktop.expectReceived({text("locked"), text("unlocked")});
    }
}

TEST(SystemEventObserver, ScreenSaversAndLockedHintAreOneLockedState) {
    // One interface name is listed with two object paths, so listening on a single path for it
    // would fail one of the rows.
    const struct {
        const char* interface;
        const char* path;
    } savers[] = {
        {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver"},
        {"org.freedesktop.ScreenSaver", "/ScreenSaver"},
        {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver"},
        {"org.xfce.ScreenSaver", "/org/xfce/ScreenSaver"},
        {"org.cinnamon.ScreenSaver", "/org/cinnamon/ScreenSaver"},
        {"org.mate.ScreenSaver", "/org/mate/ScreenSaver"},
    };
    for (const auto& saver : savers) {
        SCOPED_TRACE(saver.interface);
        Desktop desktop;
        desktop.addSession(SessionLookup::getSessionAuto);
        desktop.observe();
        const QString interface = text(saver.interface);
        const QString path = text(saver.path);

        // The state is locked while the saver or the hint says so. Saver on gives locked; hint on
        // and saver off change nothing; hint off gives unlocked; a second saver off, with both
        // already off, gives nothing.
        desktop.emitScreenSaver(interface, path, true);
        desktop.expectReceived({text("locked")});
        // Still locked while either says so.
        desktop.setLockedHint(true);
        desktop.emitScreenSaver(interface, path, false);
        desktop.expectReceived({text("locked")});
        desktop.setLockedHint(false);
        desktop.expectReceived({text("locked"), text("unlocked")});
        desktop.emitScreenSaver(interface, path, false);
        desktop.expectReceived({text("locked"), text("unlocked")});
    }
}

TEST(SystemEventObserver, GnomeScreenSaverLockAndUnlockArrive) {
    Desktop desktop(/*withLogind=*/false);
    // Unlike emitScreenSaver(), this puts a mocked service on the session bus that owns the name
    // and sends its own signal when SetActive is called. Logind is left out, so the lock state can
    // come only from the saver.
    DbusMock saver(desktop.session, false,
                   {QStringLiteral("--template"), QStringLiteral("gnome_screensaver")});
    ASSERT_TRUE(waitForName(desktop.sessionControl, QStringLiteral("org.gnome.ScreenSaver")));
    desktop.observe();
    const auto setActive = [&](bool active) {
        callMethod(desktop.sessionControl, QStringLiteral("org.gnome.ScreenSaver"),
                   QStringLiteral("/org/gnome/ScreenSaver"),
                   QStringLiteral("org.gnome.ScreenSaver"), QStringLiteral("SetActive"), {active});
    };
    setActive(true);
    desktop.expectReceived({text("locked")});
    setActive(false);
    desktop.expectReceived({text("locked"), text("unlocked")});
}

TEST(SystemEventObserver, WithoutLogindOrWithoutBusesNothingFailsAndActivationStillArrives) {
    {
        SCOPED_TRACE("buses without logind");
        Desktop desktop(/*withLogind=*/false);
        desktop.observe();
        EXPECT_FALSE(desktop.observer->holdsSleepInhibitor());
        // Opening the tray menu counts as activation and needs no bus, so it shows that the
        // observer still works.
        desktop.observer->trayMenuAboutToShow();
        desktop.expectReceived({text("activated")});
    }
    {
        SCOPED_TRACE("no buses at all");
        // No bus listens at this address, so both connections are made but stay disconnected. The
        // observer must still emit started, or its user would wait for it in vain.
        const QString nowhere = QStringLiteral("unix:path=/nonexistent/quorvel-bus");
        SystemEventObserver observer(SystemEventObserver::Options{
            QDBusConnection::connectToBus(nowhere, QStringLiteral("no-system")),
            QDBusConnection::connectToBus(nowhere, QStringLiteral("no-session")),
            text("Quorvel Connect"), text("c1")});
        QSignalSpy started(&observer, &SystemEventObserver::started);
        QSignalSpy occurred(&observer, &SystemEventObserver::occurred);
        observer.start();
        EXPECT_TRUE(!started.isEmpty() || started.wait(5000));
        observer.trayMenuAboutToShow();
        // Read right after the call, without waiting, so the signal has to be emitted inside
        // trayMenuAboutToShow(). ASSERT guards the indexing that follows.
        ASSERT_EQ(occurred.size(), 1);
        EXPECT_EQ(occurred[0][0].value<SystemEvent>(), SystemEvent::activated);
    }
}

TEST(SystemEventObserver, ApplicationBecomingActiveArrivesAsActivated) {
    Desktop desktop(/*withLogind=*/false);
    // Observing starts before the window is shown, since the event comes from the change to active
    // and not from being active already.
    desktop.observe();
    QWidget window;
    window.show();
    window.activateWindow();
    desktop.expectReceived({text("activated")});
}

// These names are what crosses the channel, and the same words are recorded by the callbacks in
// Desktop. Renaming one on a single side would lose that event.
TEST(SystemEventObserver, EventNamesAreTheChannelMethods) {
    EXPECT_EQ(systemEventMethod(SystemEvent::sleep), text("sleep"));
    EXPECT_EQ(systemEventMethod(SystemEvent::wake), text("wake"));
    EXPECT_EQ(systemEventMethod(SystemEvent::locked), text("locked"));
    EXPECT_EQ(systemEventMethod(SystemEvent::unlocked), text("unlocked"));
    EXPECT_EQ(systemEventMethod(SystemEvent::activated), text("activated"));
}
