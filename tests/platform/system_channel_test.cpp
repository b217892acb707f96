/*
 * Checks both directions of the channel between the library and its host program, with a scripted
 * host in place of a real one. Requests go from the library's end through a transport held by the
 * test to handlers that give a prepared answer, and the test compares the task's result or
 * exception with the calls the host recorded. Events run the other way: the host sends a name, and
 * the receiver's handlers log what they got. A new link is built for each case, so cases share no
 * state.
 */
#include "config/environment.h"
#include "engine/engine_errors.h"
#include "platform/platform_login_item.h"
#include "platform/system_channel.h"
#include "platform/system_events.h"
#include "support/run_task.h"
#include "support/scripted_host_channel.h"

#include <gtest/gtest.h>

#include <functional>
#include <variant>

using namespace quorvel;
using namespace quorvel::test;

namespace quorvel {
// gtest finds this overload by argument-dependent lookup, so it has to sit in the namespace of the
// enum; without it a mismatch would not show the status by its name.
void PrintTo(LoginItemStatus status, std::ostream* out) {
    *out << loginItemStatusText(status).toStdString();
}
} // namespace quorvel

namespace {

QString text(const char* utf8) {
    return QString::fromUtf8(utf8);
}

struct NoHandler {};
struct Unreadable {};
// How the host answers a method: it has no handler for the channel at all, it answers with
// bytes that are no reply, or it gives this reply.
using HostAnswer = std::variant<NoHandler, Unreadable, MethodReply>;

// Code, message and details are three different texts, so a test that compares them one by one
// notices if two were swapped on the way.
const MethodReply failed = MethodReply::error(text("failed"), text("It went wrong"), text("why"));

// The library's end of the system channel and a host behind it.
struct Link {
    // Members are initialised in declaration order and destroyed in reverse. The transport has to
    // come first because the library's channel is built from it, and it is still there when the
    // host is destroyed.
    MessageTransport transport;
    MethodChannel library = systemChannel(transport.libraryEnd());
    std::optional<ScriptedHostChannel> host;

    // Sets the host up from pairs of method and answer. A NoHandler entry matches neither branch
    // and registers nothing, so a Link with no other entries leaves the channel without a handler.
    Link(std::initializer_list<std::pair<const char*, HostAnswer>> answers = {}) {
        for (const auto& [method, answer] : answers) {
            if (std::holds_alternative<Unreadable>(answer)) {
                // This handler takes the whole channel, whichever method is called, and records no
                // calls. The tables therefore use it alone or for both methods of a case, not
                // mixed with real replies.
                transport.hostEnd().setMessageHandler(
                    hostChannelName(), [](QByteArray, Responder r) { r.reply("\xff\x00"); });
            } else if (const auto* reply = std::get_if<MethodReply>(&answer)) {
                // The host is made at the first real reply and shared by later ones. An empty
                // `host` after construction therefore means that no calls are recorded, which
                // several tests ask before they compare.
                if (!host) host.emplace(transport.hostEnd(), hostChannelName());
                host->answer(text(method), *reply);
            }
        }
    }
    // The host spells the name out itself, as the host program does.
    static QString hostChannelName() { return appIdentifier() + QStringLiteral("/system"); }
    // Gives an empty list without a scripted host, so a case that expects no recorded calls can
    // compare directly.
    QList<MethodCall> calls() const { return host ? host->calls() : QList<MethodCall>(); }
};

std::string describe(const HostAnswer& answer) {
    if (std::holds_alternative<NoHandler>(answer)) return "no handler";
    if (std::holds_alternative<Unreadable>(answer)) return "unreadable reply";
    const auto& reply = std::get<MethodReply>(answer);
    switch (reply.kind) {
    case MethodReply::Kind::success:
        // The quotes make stray spaces visible in a trace: a value with a trailing space reads
        // success "enabled ", and a reply without a value reads plain success.
        return reply.value ? "success \"" + reply.value->toStdString() + "\"" : "success";
    case MethodReply::Kind::error:
        return "error";
    case MethodReply::Kind::notImplemented:
        return "not implemented";
    }
    // Reached only if kind held none of the three values above. With no default label, a compiler
    // can warn here when a kind is added.
    return {};
}

} // namespace

// Crosses three requests with six host answers, 18 cases in all. A value in a success reply is
// ignored; an error reply and an unreadable one throw, each as its own type.
TEST(SystemEventsRequests, AMissingHostIsIgnoredAndEveryOtherFailureReachesTheCaller) {
    const struct {
        const char* name;
        MethodCall sent;
        // A function and not a ready task, because each host answer needs a new request on its own
        // channel.
        std::function<QCoro::Task<>(MethodChannel)> request;
    } requests[] = {
        {"showWindow", {text("showWindow"), std::nullopt}, &SystemEvents::showWindow},
        {"notify",
         {text("notify"), ArgumentMap{{text("title"), text("Quorvel Connect stopped printing")},
                                      {text("body"), text("Sign in again — “now”")}}},
         [](MethodChannel channel) {
             // notify takes two texts besides the channel, so it is wrapped to fit the table's
             // signature. The dash and curly quotes in the body show that text outside ASCII
             // reaches the host unchanged.
             return SystemEvents::notify(channel, text("Quorvel Connect stopped printing"),
                                         text("Sign in again — “now”"));
         }},
        {"quit", {text("quit"), std::nullopt}, &SystemEvents::quit},
    };
    enum class Outcome { completes, platformError, malformed };
    const struct {
        HostAnswer answer;
        Outcome outcome;
    } hosts[] = {
        {NoHandler{}, Outcome::completes},
        {MethodReply::notImplemented(), Outcome::completes},
        {MethodReply::success(), Outcome::completes},
        {MethodReply::success(text("unexpected")), Outcome::completes},
        {failed, Outcome::platformError},
        {Unreadable{}, Outcome::malformed},
    };
    for (const auto& request : requests) {
        for (const auto& host : hosts) {
            SCOPED_TRACE(std::string(request.name) + " / " + describe(host.answer));
            Link link({{request.name, host.answer}});
            switch (host.outcome) {
            case Outcome::completes:
                EXPECT_NO_THROW(runTask(request.request(link.library)));
                break;
            case Outcome::platformError:
                try {
                    runTask(request.request(link.library));
                    // Without this line a request that completed normally would pass, since no
                    // catch block would run. An exception of another type is not caught here and
                    // fails the test by itself.
                    ADD_FAILURE() << "the error reply was swallowed";
                } catch (const PlatformError& e) {
                    EXPECT_EQ(e.code(), failed.errorCode);
                    EXPECT_EQ(e.message(), failed.errorMessage);
                    EXPECT_EQ(e.details(), failed.errorDetails);
                }
                break;
            case Outcome::malformed:
                EXPECT_THROW(runTask(request.request(link.library)), MalformedDataError);
                break;
            }
            // Without a scripted host nothing was recorded, so the no-handler and unreadable cases
            // are skipped. A host that answers "not implemented" must still have received the
            // exact call, arguments included.
            if (link.host) EXPECT_EQ(link.calls(), QList<MethodCall>{request.sent});
        }
    }
}

// Names are neither case-folded nor trimmed before they are compared. A failed call reads as
// unsupported too, so the caller gets a status and no exception.
TEST(PlatformLoginItemStatus, ReadsOnlyTheExactNamesAndEverythingElseAsUnsupported) {
    const struct {
        HostAnswer answer;
        LoginItemStatus expected;
    } cases[] = {
        {MethodReply::success(text("enabled")), LoginItemStatus::enabled},
        {MethodReply::success(text("notRegistered")), LoginItemStatus::notRegistered},
        {MethodReply::success(text("requiresApproval")), LoginItemStatus::requiresApproval},
        {MethodReply::success(text("notFound")), LoginItemStatus::notFound},
        {MethodReply::success(text("unsupported")), LoginItemStatus::unsupported},
        {MethodReply::success(text("Enabled")), LoginItemStatus::unsupported},
        {MethodReply::success(text("ENABLED")), LoginItemStatus::unsupported},
        {MethodReply::success(text("enabled ")), LoginItemStatus::unsupported},
        {MethodReply::success(text("")), LoginItemStatus::unsupported},
        {MethodReply::success(), LoginItemStatus::unsupported},
        {failed, LoginItemStatus::unsupported},
        {MethodReply::notImplemented(), LoginItemStatus::unsupported},
        {NoHandler{}, LoginItemStatus::unsupported},
        {Unreadable{}, LoginItemStatus::unsupported},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.answer));
        Link link({{"loginItemStatus", c.answer}});
        PlatformLoginItem loginItem(link.library);
        EXPECT_EQ(runTask(loginItem.status()), c.expected);
        if (link.host)
            EXPECT_EQ(link.calls(), QList<MethodCall>({{text("loginItemStatus"), std::nullopt}}));
    }
}

TEST(PlatformLoginItemSetEnabled, GivesTheHostsAnswerOrOnFailureAFreshStatus) {
    const auto setLoginItem = [](bool enabled) {
        return MethodCall{text("setLoginItem"), ArgumentMap{{text("enabled"), enabled}}};
    };
    const MethodCall statusQuery{text("loginItemStatus"), std::nullopt};
    const struct {
        const char* what;
        bool enabled;
        HostAnswer setAnswer;
        // What the host would say if it were asked for the status. The rows marked "not
        // re-queried" script "enabled" here although they expect unsupported, so a needless second
        // query would show in the result as well as in the calls.
        HostAnswer statusAnswer;
        LoginItemStatus expected;
        QList<MethodCall> calls;
    } cases[] = {
        {"approval needed",
         true,
         MethodReply::success(text("requiresApproval")),
         NoHandler{},
         LoginItemStatus::requiresApproval,
         {setLoginItem(true)}},
        {"turned off",
         false,
         MethodReply::success(text("notRegistered")),
         NoHandler{},
         LoginItemStatus::notRegistered,
         {setLoginItem(false)}},
        {"an unknown answer is read, not re-queried",
         true,
         MethodReply::success(text("Enabled")),
         MethodReply::success(text("enabled")),
         LoginItemStatus::unsupported,
         {setLoginItem(true)}},
        {"no answer is read, not re-queried",
         true,
         MethodReply::success(),
         MethodReply::success(text("enabled")),
         LoginItemStatus::unsupported,
         {setLoginItem(true)}},
        {"error, then the status",
         true,
         failed,
         MethodReply::success(text("notRegistered")),
         LoginItemStatus::notRegistered,
         {setLoginItem(true), statusQuery}},
        {"not implemented, then the status",
         false,
         MethodReply::notImplemented(),
         MethodReply::success(text("enabled")),
         LoginItemStatus::enabled,
         {setLoginItem(false), statusQuery}},
        {"error, and the status fails too",
         true,
         failed,
         failed,
         LoginItemStatus::unsupported,
         {setLoginItem(true), statusQuery}},
        {"no host", true, NoHandler{}, NoHandler{}, LoginItemStatus::unsupported, {}},
        {"unreadable", true, Unreadable{}, Unreadable{}, LoginItemStatus::unsupported, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Link link({{"setLoginItem", c.setAnswer}, {"loginItemStatus", c.statusAnswer}});
        PlatformLoginItem loginItem(link.library);
        EXPECT_EQ(runTask(loginItem.setEnabled(c.enabled)), c.expected);
        // The lists are compared in order, so a fallback status query has to follow the set call.
        // The last two rows expect an empty list because nothing records there, not as proof that
        // nothing was sent.
        EXPECT_EQ(link.calls(), c.calls);
    }
}

// Unlike the SystemEvents requests above, this one lets neither an error reply nor unreadable
// bytes reach its caller.
TEST(PlatformLoginItemOpenSettings, CompletesWhateverTheHostDoes) {
    const HostAnswer answers[] = {NoHandler{}, Unreadable{}, MethodReply::notImplemented(), failed,
                                  MethodReply::success()};
    for (const auto& answer : answers) {
        SCOPED_TRACE(describe(answer));
        Link link({{"openLoginItemsSettings", answer}});
        PlatformLoginItem loginItem(link.library);
        EXPECT_NO_THROW(runTask(loginItem.openSettings()));
        if (link.host)
            EXPECT_EQ(link.calls(),
                      QList<MethodCall>({{text("openLoginItemsSettings"), std::nullopt}}));
    }
}

namespace {

// A host and the library's receiver, with handlers that log which event they got.
struct EventLink : Link {
    QStringList handled;
    // Optional so that the constructor body can build it once the rest exists. Its handlers hold a
    // pointer to this EventLink, which must therefore not be copied or moved.
    std::optional<SystemEvents> events;

    // Some reply has to be scripted, though no test calls this method: Link makes a host only for
    // a real reply, and the tests send their events through that host.
    EventLink()
        : Link({{"unused", MethodReply::success()}}) {
        events.emplace(library, handlersLogging(QString()));
    }
    SystemEventHandlers handlersLogging(const QString& prefix) {
        const auto log = [this, prefix](const char* name) {
            return [this, name = prefix + text(name)] { handled << name; };
        };
        // The values are positional, so their order has to follow the fields of
        // SystemEventHandlers. A swap would show in the next test, where each event expects one
        // specific log entry.
        return {log("onSleep"), log("onWake"), log("onLock"), log("onUnlock"), log("onActivated")};
    }
};

} // namespace

// Event names are matched exactly, so "Sleep" and "lock" call nothing. Request names such as
// "showWindow" are no events either when the host sends them, yet the answer is still a success.
TEST(SystemEventsReceiver, CallsTheMatchingHandlerOnceAndAnswersEveryNameWithPlainSuccess) {
    const struct {
        const char* event;
        QStringList handled;
    } cases[] = {
        {"sleep", {text("onSleep")}},
        {"wake", {text("onWake")}},
        {"locked", {text("onLock")}},
        {"unlocked", {text("onUnlock")}},
        {"activated", {text("onActivated")}},
        {"Sleep", {}},
        {"lock", {}},
        {"activated ", {}},
        {"", {}},
        {"showWindow", {}},
        {"loginItemStatus", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        EventLink link;
        // Success without a value: an error or not-implemented answer would throw here.
        EXPECT_EQ(runTask(link.host->sendEvent(text(c.event))), std::nullopt);
        EXPECT_EQ(link.handled, c.handled);
    }
}

TEST(SystemEventsReceiver, ANewReceiverReplacesTheEarlierOne) {
    EventLink link;
    // The link's own receiver is still alive here, so two exist on one channel. If both were
    // called, the log would hold "onSleep" beside "later onSleep".
    SystemEvents later(link.library, link.handlersLogging(text("later ")));
    runTask(link.host->sendEvent(text("sleep")));
    EXPECT_EQ(link.handled, QStringList{text("later onSleep")});
}

TEST(SystemEventsReceiver, TwoActivationsMakeTwoStatusQueries) {
    Link link({{"loginItemStatus", MethodReply::success(text("requiresApproval"))}});
    PlatformLoginItem loginItem(link.library);
    // Declared before the receiver because the handler appends to it by reference. The handler
    // itself does not wait for a query, so the tasks are kept here and awaited after both events.
    std::vector<QCoro::Task<LoginItemStatus>> queries;
    SystemEvents events(link.library,
                        {.onActivated = [&] { queries.push_back(loginItem.status()); }});

    runTask(link.host->sendEvent(text("activated")));
    runTask(link.host->sendEvent(text("activated")));
    ASSERT_EQ(queries.size(), 2u);
    for (auto& query : queries)
        EXPECT_EQ(runTask(std::move(query)), LoginItemStatus::requiresApproval);
    // Queries merged into one, or a second one answered from the first result, would leave a
    // single entry here.
    EXPECT_EQ(link.host->methods(),
              (QStringList{text("loginItemStatus"), text("loginItemStatus")}));
}
