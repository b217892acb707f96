/*
 * Registers with the control server what the running copy does for each terminal command, and
 * holds the text formatting and option parsing that the command line uses as well. A handler that
 * works on the station asks for the controller when its command arrives, reports that the program
 * is still starting if there is none ready, awaits the work and returns the exit code for the
 * terminal. The controller can be destroyed during a wait, so handlers that wait keep it in a
 * QPointer, which then turns null, and test it before using it again.
 */
#include "control_commands.h"

#include "auth/auth_errors.h"
#include "common/error.h"
#include "common/start_detached.h"
#include "control_server.h"
#include "terminal_mirror.h"

#include <QDateTime>
#include <QPointer>
#include <QUrlQuery>

#include <algorithm>

namespace quorvel {

namespace {

// How many of the newest events `status` lists.
constexpr qsizetype statusEvents = 5;
// A sign-in waits ten minutes for the browser's answer.
constexpr std::chrono::minutes signInAnswerLimit{10};

// Goes with control::failed in the handlers that cannot work without a ready controller.
QString stillStarting() {
    return QStringLiteral("Quorvel Connect is still starting; try again in a moment.");
}

} // namespace

// Rounds down to whole milliseconds, so a time just before a full second never shows as the next
// one. The zone is that of the process running this: for `status`, the running copy's and not the
// terminal's.
QString terminalTime(Instant time) {
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(time).time_since_epoch().count();
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime)
        .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// The fields are separated by tabs for scripts to split. A queue that is both gives
// "Office<tab>Front desk<tab>chosen,default"; without marks the third field is left out, not left
// empty. The help of `printers` describes this format.
QString printerLine(const QString& queue, const QString& name, bool chosen, bool isDefault) {
    QStringList marks;
    if (chosen) marks << QStringLiteral("chosen");
    if (isDefault) marks << QStringLiteral("default");
    QString line = queue + u'\t' + name;
    if (!marks.isEmpty()) line += u'\t' + marks.join(u',');
    return line;
}

// Reads the controller without waiting in between, so the lines all describe the same moment.
QStringList statusLines(const AppController& c, bool service, Instant now) {
    QStringList lines;
    lines << (service ? QStringLiteral("Quorvel Connect is running as a service")
                      : QStringLiteral("Quorvel Connect is running"));
    // The label can still be missing after signing in, so its absence is not taken as being signed
    // out.
    if (c.signedIn)
        lines << QStringLiteral("Signed in as: %1")
                     .arg(c.accountLabel().value_or(QStringLiteral("(account not known yet)")));
    else
        lines << QStringLiteral("Signed in: no");
    if (c.settings.printerId)
        lines << QStringLiteral("Printer: %1 (%2)")
                     .arg(c.settings.printerName.value_or(*c.settings.printerId),
                          *c.settings.printerId);
    else
        lines << QStringLiteral("Printer: none chosen");
    // The two-argument arg() fills both places in one pass, so a "%1" inside the status text is
    // left as it is.
    lines << QStringLiteral("State: %1 (%2)").arg(sessionStateName(c.sessionState()), c.statusText);
    // The state's text mostly says why already.
    if (const auto reason = c.sessionStateReason(); reason && !c.statusText.contains(*reason))
        lines << QStringLiteral("Why: %1").arg(*reason);
    lines << QStringLiteral("Paused: %1").arg(c.settings.paused ? u"yes" : u"no");
    lines << QStringLiteral("Waiting faxes: %1").arg(c.waitingCount());
    lines << QStringLiteral("Last poll: %1")
                 .arg(c.lastCheckedAt ? terminalTime(*c.lastCheckedAt) : QStringLiteral("never"));
    if (c.lastError) lines << QStringLiteral("Error: %1").arg(*c.lastError);
    // Fully encoded, so that the link can be copied from the terminal into a browser without a
    // space or special character breaking it.
    if (c.signInLink)
        lines << QStringLiteral("Sign-in link: %1").arg(c.signInLink->toString(QUrl::FullyEncoded));
    lines << QStringLiteral("Last events:");
    if (c.events.isEmpty()) lines << QStringLiteral("  none");
    // Counts from the front, which relies on the events being kept newest first. Of twelve events
    // five are listed, of three all three.
    for (qsizetype i = 0; i < std::min(c.events.size(), statusEvents); ++i) {
        const PrintEvent& event = c.events[i];
        lines << QStringLiteral("  %1  %2")
                     .arg(terminalTime(event.time), eventLine(event, now, c.printers));
    }
    return lines;
}

// The command table in command_line.cpp carries the same wording; the two have to be changed
// together.
QString jobOptionsUsage() {
    return QStringLiteral("Usage: quorvel-connect options QUEUE [copies=N] [sides=KEYWORD] "
                          "[paper-source=KEYWORD] | options QUEUE none");
}

// Takes the queue followed by its options and has three results: nothing when only the queue is
// named, which asks what it offers; empty options for `none`, which clears the choice; otherwise
// the options given. Throws MalformedDataError on wrong words. It does not look at the queue's
// name, so it can run on the terminal's side before any connection.
std::optional<JobOptions> jobOptionWords(const QStringList& words) {
    const auto refuse = [](const QString& why) {
        throw MalformedDataError(why + u'\n' + jobOptionsUsage());
    };
    if (words.size() <= 1) return std::nullopt;
    JobOptions options;
    // `none` counts only by itself. In `Office none copies=2` it reaches the loop below and is
    // refused as not being NAME=VALUE.
    if (words.size() == 2 && words[1] == u"none") return options;
    for (const QString& word : words.mid(1)) {
        // Split at the first "=", so a value may contain more of them: "sides=a=b" gives the key
        // "sides" and the value "a=b". An option given twice keeps its last value.
        const QString key = word.section(u'=', 0, 0);
        const QString value = word.section(u'=', 1);
        if (!word.contains(u'=') || value.isEmpty())
            refuse(QStringLiteral("\"%1\" is not NAME=VALUE").arg(word));
        if (key == u"copies") {
            bool number = false;
            // toInt() clears `number` for text that is not a number and for one too large for an
            // int. Zero and negative numbers are refused as well; an upper limit is not checked
            // here.
            const int copies = value.toInt(&number);
            if (!number || copies < 1) refuse(QStringLiteral("copies takes a number from 1"));
            options.copies = copies;
        } else if (key == u"sides") {
            // Keywords are taken as typed; whether the queue offers them is not decided here, as
            // this function does not know the queue.
            options.sides = value;
        } else if (key == u"paper-source") {
            options.mediaSource = value;
        } else {
            refuse(QStringLiteral("Unknown option \"%1\"").arg(key));
        }
    }
    return options;
}

// The counterpart of jobOptionWords: two copies and nothing else give "copies=2", and options with
// nothing set give "none", both of which can be typed back as they are.
QString jobOptionsText(const JobOptions& options) {
    QStringList parts;
    if (options.copies) parts << QStringLiteral("copies=%1").arg(*options.copies);
    if (options.sides) parts << QStringLiteral("sides=") + *options.sides;
    if (options.mediaSource) parts << QStringLiteral("paper-source=") + *options.mediaSource;
    return parts.isEmpty() ? QStringLiteral("none") : parts.join(u' ');
}

// The controller comes through a function, not a pointer, so the commands can be added before it
// exists. The handlers are coroutine lambdas whose captures live in the lambda object and not in
// the coroutine's frame, so that object must stay alive while a handler runs.
void addStationCommands(ControlServer& server, std::function<AppController*()> controller,
                        bool service) {
    // Each command finds the controller anew after every wait: it may be gone by then.
    const auto ready = [controller]() -> AppController* {
        // A controller that exists but is not ready yet counts as none.
        AppController* c = controller();
        return c && c->ready ? c : nullptr;
    };

    server.add(QStringLiteral("status"),
               [ready, service](ControlConversation& talk) -> QCoro::Task<int> {
                   // A plain pointer is enough because nothing is awaited while it is in use; a
                   // wait added here would call for a QPointer.
                   AppController* c = ready();
                   // Still starting is a proper answer to `status`, so this returns ok where the
                   // other commands fail.
                   if (!c) {
                       talk.say(QStringLiteral("Quorvel Connect is running and still starting"));
                       co_return control::ok;
                   }
                   const SystemClock clock;
                   for (const QString& line : statusLines(*c, service, clock.now()))
                       talk.say(line);
                   co_return control::ok;
               });

    server.add(QStringLiteral("printers"), [ready](ControlConversation& talk) -> QCoro::Task<int> {
        QPointer<AppController> c = ready();
        if (!c) {
            talk.error(stillStarting());
            co_return control::failed;
        }
        // Asks for the printers anew, so that the answer does not rest on an older list.
        co_await c->refreshPrinters();
        if (!c) co_return control::failed;
        for (const PrinterInfo& p : c->printers)
            talk.say(printerLine(p.id, p.name, c->settings.printerId == p.id, p.isDefault));
        co_return control::ok;
    });

    server.add(
        QStringLiteral("set-printer"), [ready](ControlConversation& talk) -> QCoro::Task<int> {
            QPointer<AppController> c = ready();
            if (!c) {
                talk.error(stillStarting());
                co_return control::failed;
            }
            // value(0) gives an empty string if the request came without arguments, where first()
            // would not be allowed.
            const QString queue = talk.arguments().value(0);
            co_await c->refreshPrinters();
            if (!c) co_return control::failed;
            const auto found =
                std::find_if(c->printers.cbegin(), c->printers.cend(),
                             [&queue](const PrinterInfo& p) { return p.id == queue; });
            if (found == c->printers.cend()) {
                talk.error(QStringLiteral("No printer \"%1\" is installed. See: quorvel-connect "
                                          "printers")
                               .arg(queue));
                co_return control::noSuchPrinter;
            }
            // A copy, because `found` points into the controller's list, which may change or go
            // away while choosePrinter is awaited. The line printed afterwards needs only this
            // copy, so the controller is not tested again.
            const PrinterInfo printer = *found;
            co_await c->choosePrinter(printer);
            talk.say(QStringLiteral("Printer: %1 (%2)").arg(printer.name, printer.id));
            co_return control::ok;
        });

    // One body serves both commands; each handler captures its own value of `pause`. After the
    // wait it uses only the conversation, not the controller.
    for (const bool pause : {true, false}) {
        server.add(pause ? QStringLiteral("pause") : QStringLiteral("resume"),
                   [ready, pause](ControlConversation& talk) -> QCoro::Task<int> {
                       QPointer<AppController> c = ready();
                       if (!c) {
                           talk.error(stillStarting());
                           co_return control::failed;
                       }
                       co_await c->setPaused(pause);
                       talk.say(pause ? QStringLiteral("Printing is paused")
                                      : QStringLiteral("Printing goes on"));
                       co_return control::ok;
                   });
    }

    server.add(QStringLiteral("sign-out"), [ready](ControlConversation& talk) -> QCoro::Task<int> {
        QPointer<AppController> c = ready();
        if (!c) {
            talk.error(stillStarting());
            co_return control::failed;
        }
        // Being signed out already is what was asked for, so a repeated sign-out succeeds.
        if (!c->signedIn) {
            talk.say(QStringLiteral("Not signed in"));
            co_return control::ok;
        }
        co_await c->signOut();
        if (!c) co_return control::failed;
        // A sign-out that returns may still have failed, which shows in `signedIn` staying set.
        // The reason is the controller's last error, or the general text when there is none.
        if (c->signedIn) {
            talk.error(QStringLiteral("Could not sign out: %1")
                           .arg(c->lastError.value_or(QStringLiteral("the keyring kept the "
                                                                     "tokens"))));
            co_return control::failed;
        }
        talk.say(QStringLiteral("Signed out; the tokens are deleted"));
        co_return control::ok;
    });

    // Signs in with a browser on any machine: gives the link, then takes the address the
    // browser was sent back to. A redirect reaching the loopback port through `ssh -L` counts
    // as well; whichever comes first.
    server.add(QStringLiteral("sign-in"), [ready](ControlConversation& talk) -> QCoro::Task<int> {
        QPointer<AppController> c = ready();
        if (!c) {
            talk.error(stillStarting());
            co_return control::failed;
        }
        if (c->signedIn) {
            talk.say(QStringLiteral("Already signed in%1")
                         .arg(c->accountLabel() ? QStringLiteral(" as ") + *c->accountLabel()
                                                : QString()));
            co_return control::ok;
        }
        // Declared outside the try because the link is still needed after it, for the redirect's
        // port.
        QUrl link;
        try {
            link = co_await c->signInWithoutBrowser();
        } catch (...) {
            talk.error(
                QStringLiteral("The sign-in failed: %1").arg(messageOf(std::current_exception())));
            co_return control::failed;
        }
        talk.say(QStringLiteral("To sign in, open this link in a browser on any machine:"));
        talk.say(link.toString(QUrl::FullyEncoded));
        const QUrl redirect(
            QUrlQuery(link).queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded));
        if (redirect.port() > 0)
            talk.say(QStringLiteral("Or forward the port first: ssh -L %1:127.0.0.1:%1 to this "
                                    "machine, and the browser comes back by itself.")
                         .arg(redirect.port()));
        // Asks until the sign-in is through. `signedIn` can also turn true while the question is
        // open, when the redirect arrives by itself.
        while (c && !c->signedIn) {
            const std::optional<QString> answer = co_await talk.ask(
                QStringLiteral("Paste the address the browser was sent back to (or press Enter "
                               "once it says you are signed in):"),
                signInAnswerLimit);
            if (!c) co_return control::failed;
            // No answer ends this command but not the sign-in, which can still be completed by the
            // browser.
            if (!answer) {
                talk.error(QStringLiteral("No address was given; the sign-in goes on waiting."));
                co_return control::failed;
            }
            // Tested before the answer is looked at: once the redirect has arrived, whatever was
            // typed no longer matters.
            if (c->signedIn) break;
            if (answer->trimmed().isEmpty()) {
                // Enter with the sign-in no longer waiting means that it ended without success;
                // the report after the loop gives the reason. While it still waits, the question
                // is put again.
                if (c->signInPhase != SignInPhase::waiting) break;
                talk.error(QStringLiteral("Not signed in yet."));
                continue;
            }
            try {
                co_await c->signInByAddress(answer->trimmed());
            } catch (const RedirectRefused& refused) {
                // The sign-in goes on waiting for the right address.
                talk.error(refused.message());
                // The controller may have gone during the wait, so it is tested before its phase.
                // Another try makes sense only while the sign-in still waits for an address.
                if (c && c->signInPhase == SignInPhase::waiting) continue;
                co_return control::failed;
            } catch (...) {
                talk.error(QStringLiteral("The sign-in failed: %1")
                               .arg(messageOf(std::current_exception())));
                co_return control::failed;
            }
        }
        // The breaks above also lead here, so `signedIn` alone decides between success and
        // failure.
        if (!c || !c->signedIn) {
            talk.error(QStringLiteral("The sign-in failed: %1")
                           .arg(c && c->signInError ? *c->signInError
                                                    : QStringLiteral("no reason given")));
            co_return control::failed;
        }
        talk.say(
            QStringLiteral("Signed in%1")
                .arg(c->accountLabel() ? QStringLiteral(" as ") + *c->accountLabel() : QString()));
        co_return control::ok;
    });

    server.add(QStringLiteral("route"), [ready](ControlConversation& talk) -> QCoro::Task<int> {
        QPointer<AppController> c = ready();
        if (!c) {
            talk.error(stillStarting());
            co_return control::failed;
        }
        // Parsed here again although the command line has checked the same words: this side acts
        // on what came through the socket. Wrong words get the usage code, failures while running
        // get `failed`.
        RouteCommand command;
        try {
            command = RouteCommand::parse(talk.arguments());
        } catch (const Error& e) {
            talk.error(e.message());
            co_return control::usage;
        }
        try {
            const QString text = co_await c->runRouteCommand(command);
            // The terminal ends each `say` with a newline of its own, so the text is sent line by
            // line, and the empty piece after a final newline is dropped.
            for (const QString& line : text.split(u'\n', Qt::SkipEmptyParts))
                talk.say(line);
        } catch (...) {
            talk.error(messageOf(std::current_exception()));
            co_return control::failed;
        }
        co_return control::ok;
    });

    server.add(QStringLiteral("options"), [ready](ControlConversation& talk) -> QCoro::Task<int> {
        QPointer<AppController> c = ready();
        if (!c) {
            talk.error(stillStarting());
            co_return control::failed;
        }
        const QStringList words = talk.arguments();
        const QString queue = words.value(0);
        // Empty means show what the queue offers. Options with nothing set are still a value and
        // mean that the choice is to be cleared.
        std::optional<JobOptions> options;
        try {
            options = jobOptionWords(words);
        } catch (const Error& e) {
            talk.error(e.message());
            co_return control::usage;
        }
        co_await c->refreshPrinters();
        if (!c) co_return control::failed;
        // Checked for both uses, so neither the question nor a change goes on with a queue that is
        // not installed.
        if (std::none_of(c->printers.cbegin(), c->printers.cend(),
                         [&queue](const PrinterInfo& p) { return p.id == queue; })) {
            talk.error(QStringLiteral("No printer \"%1\" is installed. See: quorvel-connect "
                                      "printers")
                           .arg(queue));
            co_return control::noSuchPrinter;
        }
        // Tests whether options were given, not whether they hold anything: `options Office none`
        // takes this branch too and stores an empty choice.
        if (options) {
            try {
                co_await c->setJobOptions(queue, *options);
            } catch (...) {
                talk.error(messageOf(std::current_exception()));
                co_return control::failed;
            }
            if (!c) co_return control::failed;
        } else {
            const JobChoices choices = co_await c->jobChoices(queue);
            if (!c) co_return control::failed;
            talk.say(QStringLiteral("Copies: 1 to %1").arg(choices.maxCopies));
            talk.say(QStringLiteral("Sides: %1")
                         .arg(choices.sides.isEmpty() ? QStringLiteral("not offered")
                                                      : choices.sides.join(QStringLiteral(", "))));
            talk.say(QStringLiteral("Paper sources: %1")
                         .arg(choices.mediaSources.isEmpty()
                                  ? QStringLiteral("not offered")
                                  : choices.mediaSources.join(QStringLiteral(", "))));
        }
        // Both branches end here. The choice is read back from the settings, so after a change the
        // user sees what is now stored, not an echo of the words typed.
        talk.say(QStringLiteral("Chosen for %1: %2")
                     .arg(queue, jobOptionsText(c->settings.jobOptions(queue))));
        co_return control::ok;
    });

    if (service) {
        // A desktop launch: the service has no window to show, and the launch must not print.
        server.add(QStringLiteral("raise"), [](ControlConversation& talk) -> QCoro::Task<int> {
            // askRunningCopy prints only `say`, `error` and `ask`, so a message holding just
            // `window` leaves the terminal silent.
            talk.tell({{QStringLiteral("window"), false}});
            co_return control::ok;
        });
    }
}

} // namespace quorvel
