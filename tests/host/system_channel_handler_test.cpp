/*
 * Checks the host's answers to the library's requests, and the events it sends back, over an
 * in-memory transport with a real method channel at each end. The Link fixture joins the two ends
 * and puts recorders where the window, notifications, login item and quitting would be. A request
 * goes from the library's channel through SystemChannelHandler to a recorder, and the reply comes
 * back through runTask. Events take the opposite path and arrive through the event loop, so tests
 * wait for them. A handler must be opened on the host end before anything passes, and some tests
 * leave that out or destroy the handler on purpose.
 */
#include "engine/engine_errors.h"
#include "platform/platform_login_item.h"
#include "platform/system_channel.h"
#include "platform/system_events.h"
#include "support/run_task.h"
#include "system_channel_handler.h"

#include <QCoreApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using namespace quorvel;
using namespace quorvel::test;

namespace {

QString text(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// A login item that answers with the status it is given and records what it was asked.
class FakeLoginItem final : public LoginItem {
public:
    // Tests may set this directly, which is how statuses such as requiresApproval are reached:
    // setEnabled() below produces just enabled and notRegistered.
    LoginItemStatus current = LoginItemStatus::notRegistered;
    QStringList calls;

    QCoro::Task<LoginItemStatus> status() override {
        calls << text("status");
        co_return current;
    }
    QCoro::Task<LoginItemStatus> setEnabled(bool enabled) override {
        calls << (enabled ? text("setEnabled(true)") : text("setEnabled(false)"));
        // The new status is kept as well as returned, so a later status() agrees with what was
        // set.
        current = enabled ? LoginItemStatus::enabled : LoginItemStatus::notRegistered;
        co_return current;
    }
    QCoro::Task<> openSettings() override {
        calls << text("openSettings");
        co_return;
    }
};

// The defaulted comparison lets a whole list of notifications be checked in one step, which
// catches an extra one as well as a wrong text.
struct Notification {
    QString title;
    QString body;
    friend bool operator==(const Notification&, const Notification&) = default;
};

// The host's handler on one end of the system channel and the library on the other.
struct Link {
    // Members are built in this order and destroyed in reverse. The transport comes first because
    // both channels use its ends, and the handler last because its actions write to the counters
    // and lists above it.
    MessageTransport transport;
    MethodChannel library = systemChannel(transport.libraryEnd());
    std::shared_ptr<FakeLoginItem> loginItem = std::make_shared<FakeLoginItem>();
    int shown = 0;
    int quits = 0;
    QList<Notification> notifications;
    QList<std::function<void()>> printAgain; // each notification's action, or empty
    SystemChannelHandler handler{
        text("Quorvel Connect"), loginItem,
        HostActions{
            [this] { ++shown; },
            [this](const QString& title, const QString& body, std::function<void()> again) {
                // The two lists grow together, so index i in one belongs to index i in the other.
                notifications.append({title, body});
                printAgain.append(std::move(again));
            },
            [this] { ++quits; },
        }};

    // With false the handler exists but has no channel, the state before the host is ready; the
    // test then opens it itself.
    explicit Link(bool open = true) {
        if (open) handler.open(MethodChannel(systemChannelName(), transport.hostEnd()));
    }

    // A reply without a value comes back as nullopt, and a method the host does not implement as
    // MissingPluginError.
    std::optional<QString> call(const char* method, std::optional<ArgumentMap> argument = {}) {
        return runTask(library.invoke(text(method), std::move(argument)));
    }
};

} // namespace

TEST(SystemChannelHandler, ShowWindowRaisesTheWindow) {
    Link link;
    EXPECT_EQ(link.call("showWindow"), std::nullopt);
    EXPECT_EQ(link.shown, 1);
}

TEST(SystemChannelHandler, NotifyTakesTitleAndBodyWithTheirDefaults) {
    const QString appName = text("Quorvel Connect");
    // A missing title becomes the application's name and a missing body becomes empty. A title
    // that is present but empty is kept: {"title": ""} gives an empty title, not the name. Unknown
    // keys are ignored as long as their values are text.
    const struct {
        const char* name;
        std::optional<ArgumentMap> argument;
        Notification expected;
    } cases[] = {
        {"both",
         ArgumentMap{{text("title"), text("Quorvel Connect stopped printing")},
                     {text("body"), text("Sign in again — “now”")}},
         {text("Quorvel Connect stopped printing"), text("Sign in again — “now”")}},
        {"no argument", std::nullopt, {appName, QString()}},
        {"empty map", ArgumentMap{}, {appName, QString()}},
        {"title only", ArgumentMap{{text("title"), text("T")}}, {text("T"), QString()}},
        {"body only", ArgumentMap{{text("body"), text("B")}}, {appName, text("B")}},
        {"empty texts",
         ArgumentMap{{text("title"), QString()}, {text("body"), QString()}},
         {QString(), QString()}},
        {"other keys too",
         ArgumentMap{{text("title"), text("T")}, {text("sound"), text("ping")}},
         {text("T"), QString()}},
        // One value that is not text makes the whole map count as absent.
        {"boolean body",
         ArgumentMap{{text("title"), text("T")}, {text("body"), true}},
         {appName, QString()}},
        {"boolean elsewhere",
         ArgumentMap{
             {text("title"), text("T")}, {text("body"), text("B")}, {text("urgent"), false}},
         {appName, QString()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh link for each case, so the list compared below holds this case's notification
        // alone.
        Link link;
        EXPECT_EQ(link.call("notify", c.argument), std::nullopt);
        EXPECT_EQ(link.notifications, QList<Notification>{c.expected});
    }
}

TEST(SystemChannelHandler, ANotificationOfAFaxSendsPrintAgainBackWhenItsActionIsChosen) {
    Link link;
    QStringList printed;
    SystemEventHandlers handlers;
    // The handlers are moved into SystemEvents, while the list stays here; it is declared first
    // and so outlives the callback that refers to it.
    handlers.onPrintAgain = [&](QString faxId) { printed << faxId; };
    SystemEvents events(link.library, std::move(handlers));

    runTask(SystemEvents::notify(link.library, text("A fax did not print"), text("From …"),
                                 text("fax-42")));
    // Sent without a fax id, so the notification must come without an action.
    runTask(SystemEvents::notify(link.library, text("Signed out"), text("B")));
    // Sent as a raw request so that the key is present with an empty value, a different case from
    // the key being absent.
    link.call("notify", ArgumentMap{{text("title"), text("T")}, {text("printAgain"), QString()}});
    // The entries are read by index from here on, so a wrong count has to stop the test.
    ASSERT_EQ(link.printAgain.size(), 3);
    EXPECT_FALSE(link.printAgain[1]) << "no fax, no action";
    EXPECT_FALSE(link.printAgain[2]) << "an empty fax id is none";
    ASSERT_TRUE(link.printAgain[0]);

    // Chosen twice on purpose: the action is not used up by the first call, and each call sends
    // its own event with the same fax id.
    link.printAgain[0]();
    link.printAgain[0]();
    // The calls above only send; the events reach the library's handler when the event loop runs.
    EXPECT_TRUE(QTest::qWaitFor([&] { return printed.size() == 2; }, 5000));
    EXPECT_EQ(printed, (QStringList{text("fax-42"), text("fax-42")}));
}

TEST(SystemChannelHandler, APrintAgainActionAfterTheHandlerWentDoesNothing) {
    std::function<void()> again;
    {
        Link link;
        runTask(SystemEvents::notify(link.library, text("T"), text("B"), text("fax-1")));
        ASSERT_EQ(link.printAgain.size(), 1);
        // The copy outlives the link, as a desktop notification can stay on screen after its
        // sender has gone. By the time it is called, the handler, channels and transport are
        // destroyed, so the action must notice that instead of using them.
        again = link.printAgain[0];
    }
    // Calling an empty function would throw, so this makes sure the next check exercises a real
    // action.
    ASSERT_TRUE(again);
    EXPECT_NO_THROW(again());
}

TEST(SystemChannelHandler, LoginItemRequestsReachTheLoginItemAndAnswerWithTheStatusText) {
    const struct {
        LoginItemStatus status;
        const char* text;
    } statuses[] = {
        {LoginItemStatus::enabled, "enabled"},
        {LoginItemStatus::notRegistered, "notRegistered"},
        {LoginItemStatus::requiresApproval, "requiresApproval"},
        {LoginItemStatus::notFound, "notFound"},
        {LoginItemStatus::unsupported, "unsupported"},
    };
    for (const auto& s : statuses) {
        SCOPED_TRACE(s.text);
        Link link;
        // Set without going through the handler, so the request's reply is the first time this
        // status crosses the channel.
        link.loginItem->current = s.status;
        EXPECT_EQ(link.call("loginItemStatus"), text(s.text));
        // The library reads it back as the same status.
        EXPECT_EQ(runTask(PlatformLoginItem(link.library).status()), s.status);
    }
}

// Anything but a boolean true under "enabled" switches the item off. For example, {"on": true} has
// no such key, so the item gets setEnabled(false) and the reply is "notRegistered".
TEST(SystemChannelHandler, SetLoginItemEnablesOnlyForATrueBoolean) {
    const struct {
        const char* name;
        std::optional<ArgumentMap> argument;
        const char* expectedCall;
        const char* reply;
    } cases[] = {
        {"true", ArgumentMap{{text("enabled"), true}}, "setEnabled(true)", "enabled"},
        {"false", ArgumentMap{{text("enabled"), false}}, "setEnabled(false)", "notRegistered"},
        {"no argument", std::nullopt, "setEnabled(false)", "notRegistered"},
        {"text \"true\"", ArgumentMap{{text("enabled"), text("true")}}, "setEnabled(false)",
         "notRegistered"},
        {"no such key", ArgumentMap{{text("on"), true}}, "setEnabled(false)", "notRegistered"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link link;
        EXPECT_EQ(link.call("setLoginItem", c.argument), text(c.reply));
        // The fake starts as notRegistered, so that reply alone would not prove the request
        // arrived; the recorded call does. Comparing the whole list also rules out a second call.
        EXPECT_EQ(link.loginItem->calls, QStringList{text(c.expectedCall)});
    }
}

TEST(SystemChannelHandler, OpenLoginItemsSettingsOpensThemAndAnswersWithoutValue) {
    Link link;
    runTask(PlatformLoginItem(link.library).openSettings());
    // Compares the whole list, so a status query made along the way would fail the test too.
    EXPECT_EQ(link.loginItem->calls, QStringList{text("openSettings")});
}

TEST(SystemChannelHandler, WithoutALoginItemEveryStatusIsUnsupported) {
    MessageTransport transport;
    MethodChannel library = systemChannel(transport.libraryEnd());
    // A null login item and three empty actions are both allowed. An empty std::function throws
    // when called, so the handler has to check each action before using it.
    SystemChannelHandler handler(text("Quorvel"), nullptr, {});
    handler.open(systemChannel(transport.hostEnd()));
    EXPECT_EQ(runTask(library.invoke(text("loginItemStatus"))), text("unsupported"));
    // Asking to enable changes nothing without a login item: the reply stays "unsupported" rather
    // than an error.
    EXPECT_EQ(runTask(library.invoke(text("setLoginItem"), ArgumentMap{{text("enabled"), true}})),
              text("unsupported"));
    // Opening the settings is still answered, without a value, so the library does not take the
    // method for a missing one. Whether there is anything to open is a separate question, asked on
    // the next line.
    EXPECT_EQ(runTask(library.invoke(text("openLoginItemsSettings"))), std::nullopt);
    EXPECT_EQ(runTask(library.invoke(text("canOpenLoginItemsSettings"))), text("no"));
    // Nor do empty actions fail the requests.
    EXPECT_NO_THROW(runTask(SystemEvents::showWindow(library)));
    // With no notification action the request is accepted and nothing is shown.
    EXPECT_NO_THROW(runTask(SystemEvents::notify(library, text("T"), text("B"))));
}

TEST(SystemChannelHandler, QuitRepliesFirstAndThenQuits) {
    MessageTransport transport;
    MethodChannel library = systemChannel(transport.libraryEnd());
    bool replied = false;
    bool repliedBeforeQuit = false;
    int quits = 0;
    // The action copies the flag at the moment it runs. Had the quit come before the reply, the
    // copy would be false and stay false, even though the flag itself turns true later.
    SystemChannelHandler handler(text("Quorvel"), nullptr, HostActions{{}, {}, [&] {
                                                                           repliedBeforeQuit =
                                                                               replied;
                                                                           ++quits;
                                                                       }});
    handler.open(systemChannel(transport.hostEnd()));
    // The channel and the flag are parameters rather than captures, because a coroutine keeps its
    // parameters in its own frame while captures belong to the lambda object. The flag is a
    // reference, so it must outlive the task.
    const auto quitAndNote = [](MethodChannel channel, bool& replied) -> QCoro::Task<> {
        co_await SystemEvents::quit(channel);
        replied = true;
    };
    runTask(quitAndNote(library, replied));
    // The quit may still be pending when the reply has been handled, so the event loop runs until
    // it happens.
    EXPECT_TRUE(QTest::qWaitFor([&] { return quits == 1; }, 5000));
    EXPECT_TRUE(repliedBeforeQuit);
}

TEST(SystemChannelHandler, AnyOtherMethodIsNotImplemented) {
    // Near misses of real names, since matching is exact: "Quit" differs in case and "showWindow "
    // by a trailing space. "sleep" is an event the host sends, not a request it answers.
    for (const char* method : {"hideWindow", "Quit", "sleep", "", "showWindow "}) {
        SCOPED_TRACE(method);
        Link link;
        EXPECT_THROW(link.call(method), MissingPluginError);
        // Neither counter ever goes down, so a sum of zero means that both are zero.
        EXPECT_EQ(link.shown + link.quits, 0);
        EXPECT_TRUE(link.notifications.isEmpty());
        EXPECT_TRUE(link.loginItem->calls.isEmpty());
    }
}

TEST(SystemChannelHandler, EventsReachTheLibraryOnlyOnceTheChannelIsOpen) {
    Link link(/*open=*/false);
    QStringList received;
    SystemEvents events(link.library, SystemEventHandlers{
                                          [&] { received << text("sleep"); },
                                          [&] { received << text("wake"); },
                                          [&] { received << text("locked"); },
                                          [&] { received << text("unlocked"); },
                                          [&] { received << text("activated"); },
                                          {},
                                      });
    // Sent while no channel is open. It must be dropped, not kept for later: a stored event would
    // turn up ahead of the five sent below.
    link.handler.sendEvent(SystemEvent::locked);
    // Two turns of the event loop, so that a message which had been sent, and anything posted
    // while handling it, would have arrived before the list is checked.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_TRUE(received.isEmpty());

    link.handler.open(systemChannel(link.transport.hostEnd()));
    for (const SystemEvent event : {SystemEvent::sleep, SystemEvent::wake, SystemEvent::locked,
                                    SystemEvent::unlocked, SystemEvent::activated})
        link.handler.sendEvent(event);
    EXPECT_TRUE(QTest::qWaitFor([&] { return received.size() == 5; }, 5000));
    // Each event arrives once and in the order sent. A kept "locked" from before the opening would
    // show here as a wrong first entry.
    EXPECT_EQ(received, (QStringList{text("sleep"), text("wake"), text("locked"), text("unlocked"),
                                     text("activated")}));
}

TEST(SystemChannelHandler, GoneHandlerLeavesTheLibraryWithoutAHost) {
    MessageTransport transport;
    MethodChannel library = systemChannel(transport.libraryEnd());
    {
        SystemChannelHandler handler(text("Quorvel"), nullptr, {});
        // The handler is destroyed at the end of this block while the transport and the library's
        // channel live on.
        handler.open(systemChannel(transport.hostEnd()));
    }
    // The library gets an error at once, the same as for an unknown method, rather than waiting
    // for a reply from a handler that no longer exists.
    EXPECT_THROW(runTask(library.invoke(text("showWindow"))), MissingPluginError);
}
