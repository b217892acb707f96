// Footer texts, and PageStamper with its helper process: the real quorvel-stamper on real and
// hostile documents, and stand-ins that crash, hang or write garbage.

#include "pdf_tools.h"
#include "printing/page_stamp.h"
#include "printing/test_pdf.h"
#include "support/run_task.h"
#include "support/time_zone.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>

// Readable QStrings in assertion messages.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

using namespace std::chrono;
using quorvel::test::makePdf;
using quorvel::test::pageSizes;
using quorvel::test::pageTexts;
using quorvel::test::PdfPage;
using quorvel::test::runTask;

namespace quorvel {
namespace {

// Reads the fields as local time in the zone in force at the call, so a TimeZoneGuard has to be in
// place first. The tm structure counts years from 1900 and months from 0: March 2025 becomes 125
// and 2.
Instant localInstant(int year, int month, int day, int hour, int minute) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    // Lets mktime decide whether summer time applies; a fixed 0 would put the July case an hour
    // off in Berlin.
    tm.tm_isdst = -1;
    return time_point_cast<microseconds>(system_clock::from_time_t(std::mktime(&tm)));
}

using test::TimeZoneGuard;

const QString dot = QStringLiteral(" \u00B7 ");

// --- Texts -----------------------------------------------------------------------------

TEST(FormatFaxNumber, FormatsAsTheTableSays) {
    struct Case {
        std::optional<QString> input;
        std::optional<QString> expected;
    };
    // Without a plus sign, ten digits gain a +1, and eleven digits beginning with 1 are read the
    // same way. A number that already has a plus keeps its digits, so "+2125550100" is not taken
    // for a US number although it has ten. Whatever else has digits is reduced to a plus and those
    // digits; without any digit there is no number.
    const Case cases[] = {
        {QStringLiteral("(212) 555-0100"), QStringLiteral("+1 (212) 555-0100")},
        {QStringLiteral("1-212-555-0100"), QStringLiteral("+1 (212) 555-0100")},
        {QStringLiteral("+2125550100"), QStringLiteral("+2125550100")},
        {QStringLiteral("  +2125550100 "), QStringLiteral("+2125550100")},
        {QStringLiteral("+12125550100"), QStringLiteral("+1 (212) 555-0100")},
        {QStringLiteral("+44 20 7946 0000"), QStringLiteral("+442079460000")},
        {QStringLiteral("22125550100"), QStringLiteral("+22125550100")},
        {QStringLiteral("555-0100"), QStringLiteral("+5550100")},
        {QStringLiteral("anonymous"), std::nullopt},
        {QString(), std::nullopt},
        // Only ASCII digits count: Arabic-Indic digits are not a number here.
        {QStringLiteral("\u0662\u0661\u0662"), std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(formatFaxNumber(c.input), c.expected)
            << c.input.value_or(QStringLiteral("<absent>")).toStdString();
}

TEST(FormatReceivedTime, TwelveHourClockWithoutPadding) {
    // Has to come before the table, whose entries are converted with mktime as the table is built.
    TimeZoneGuard tz("Europe/Berlin");
    struct Case {
        Instant at;
        const char* expected;
    };
    // Midnight and noon are the hours where taking the hour modulo 12 gives 0 and the text must
    // say 12: 0:05 is 12:05 AM and 12:00 is 12:00 PM. Days and hours lose a leading zero, minutes
    // keep it, as in 1:07 PM.
    const Case cases[] = {
        {localInstant(2025, 3, 5, 0, 5), "Mar 5, 2025 12:05 AM"},
        {localInstant(2025, 3, 5, 12, 0), "Mar 5, 2025 12:00 PM"},
        {localInstant(2025, 3, 5, 13, 7), "Mar 5, 2025 1:07 PM"},
        {localInstant(2025, 3, 5, 15, 7), "Mar 5, 2025 3:07 PM"},
        {localInstant(2024, 12, 1, 9, 30), "Dec 1, 2024 9:30 AM"},
        {localInstant(2024, 1, 31, 23, 59), "Jan 31, 2024 11:59 PM"},
        {localInstant(2024, 7, 4, 11, 59), "Jul 4, 2024 11:59 AM"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(formatReceivedTime(c.at).toStdString(), c.expected);
}

TEST(FormatReceivedTime, ShowsAUtcTimeInLocalTime) {
    // 2025-03-05 20:07 UTC is 15:07 in New York (EST) and 21:07 in Berlin (CET).
    const Instant at = sys_days(year(2025) / 3 / 5) + hours(20) + minutes(7);
    {
        TimeZoneGuard tz("America/New_York");
        EXPECT_EQ(formatReceivedTime(at), QStringLiteral("Mar 5, 2025 3:07 PM"));
    }
    {
        TimeZoneGuard tz("Europe/Berlin");
        EXPECT_EQ(formatReceivedTime(at), QStringLiteral("Mar 5, 2025 9:07 PM"));
    }
}

TEST(FooterText, JoinsItsPartsWithMiddleDots) {
    TimeZoneGuard tz("America/New_York");
    const Instant at = sys_days(year(2025) / 3 / 5) + hours(20) + minutes(7);
    struct Case {
        std::optional<QString> from;
        int page, total;
        std::optional<Instant> receivedAt;
        QString expected;
    };
    // An absent time drops its part together with one separator, so no two dots meet. An absent
    // sender and one without digits both still give a first part, "From: unknown", with a colon
    // that the known form does not have.
    const Case cases[] = {
        {QStringLiteral("(212) 555-0100"), 1, 2, at,
         QStringLiteral("From +1 (212) 555-0100") + dot +
             QStringLiteral("Received Mar 5, 2025 3:07 PM") + dot + QStringLiteral("Page 1 of 2")},
        {std::nullopt, 3, 3, std::nullopt,
         QStringLiteral("From: unknown") + dot + QStringLiteral("Page 3 of 3")},
        {QStringLiteral("anonymous"), 1, 1, at,
         QStringLiteral("From: unknown") + dot + QStringLiteral("Received Mar 5, 2025 3:07 PM") +
             dot + QStringLiteral("Page 1 of 1")},
        {QStringLiteral("+44 20 7946 0000"), 12, 100, std::nullopt,
         QStringLiteral("From +442079460000") + dot + QStringLiteral("Page 12 of 100")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(footerText(c.from, c.page, c.total, c.receivedAt), c.expected);
}

TEST(TooManyPagesToStamp, CarriesItsLimit) {
    const TooManyPagesToStamp error(100);
    EXPECT_EQ(error.limit(), 100);
    EXPECT_EQ(error.message(), QStringLiteral("More than 100 pages: printed without the stamp"));
}

// --- The helper process ------------------------------------------------------------------

QByteArray fixture(const char* name) {
    // A missing fixture throws instead of yielding empty bytes. Empty bytes would be just another
    // unreadable document, and a test that only expects some error would pass on them.
    QFile file(QStringLiteral(QUORVEL_FAX_FIXTURES "/") + QString::fromUtf8(name));
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("missing fixture (build the fax_fixtures target): " +
                                 file.fileName().toStdString());
    return file.readAll();
}

// Fixes the zone and the time of receipt for all the stamping tests: 20:07 UTC is 3:07 PM in New
// York, which is what the expected footers say.
class PageStamperTest : public ::testing::Test {
protected:
    TimeZoneGuard tz{"America/New_York"};
    const Instant receivedAt = sys_days(year(2025) / 3 / 5) + hours(20) + minutes(7);
    QTemporaryDir dir;

    PdfDocument stamp(PageStamper& stamper, const QByteArray& pdf,
                      std::optional<int> pageCount = std::nullopt) {
        // The three minutes lie above the longest wall time set in these tests, 120 seconds, so
        // the stamper's own limit ends a stamp before the test gives up waiting.
        return runTask(stamper.stamp(pdf, pageCount, QStringLiteral("(212) 555-0100"), receivedAt),
                       minutes(3));
    }

    // The stamping error, or a failed test when there is none or it is of another kind.
    QString stampingError(PageStamper& stamper, const QByteArray& pdf) {
        try {
            stamp(stamper, pdf);
        } catch (const TooManyPagesToStamp& e) {
            // Handled ahead of Error so that a page limit cannot pass for a stamping error. The
            // failure is recorded without leaving the test, and the empty text then fails the
            // caller's comparison too.
            ADD_FAILURE() << "a page limit, not a stamping error: " << e.what();
            return {};
        } catch (const Error& e) {
            return e.message();
        }
        // ADD_FAILURE rather than FAIL, which returns without a value and so cannot be used in a
        // function that returns a string.
        ADD_FAILURE() << "stamped";
        return {};
    }

    // A stand-in for the helper: a shell script.
    QString fakeHelper(const char* script) {
        // Every script gets the same path, so a second call replaces the helper of the first, also
        // for a stamper already pointing at it.
        const QString path = dir.filePath(QStringLiteral("fake-stamper"));
        QFile file(path);
        file.remove();
        if (!file.open(QIODevice::WriteOnly) || file.write("#!/bin/sh\n") < 0 ||
            file.write(script) < 0)
            throw std::runtime_error("cannot write the fake helper");
        // Closing flushes the script to disk and must come before it is run: Linux refuses to
        // execute a file that is still open for writing.
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }
};

const QString helper = QStringLiteral(QUORVEL_STAMPER_PATH);

TEST_F(PageStamperTest, TheHelperStampsEveryPageIntoAFile) {
    PageStamper stamper(helper);
    // The two pages differ in size, so the checks below would notice a page stamped at the size of
    // the other.
    const PdfDocument stamped =
        stamp(stamper, makePdf({PdfPage{}, PdfPage{.width = 595, .height = 842}}));
    EXPECT_TRUE(stamped.isFile()) << "the stamped PDF stays on disk";
    const QByteArray pdf = stamped.toBytes();
    const auto sizes = pageSizes(pdf);
    ASSERT_EQ(sizes.size(), 2u);
    EXPECT_NEAR(sizes[0].width, 612, 0.4);
    EXPECT_NEAR(sizes[1].height, 842, 0.4);
    EXPECT_EQ(pageTexts(pdf), (QStringList{QStringLiteral("From +1 (212) 555-0100") + dot +
                                               QStringLiteral("Received Mar 5, 2025 3:07 PM") +
                                               dot + QStringLiteral("Page 1 of 2"),
                                           QStringLiteral("From +1 (212) 555-0100") + dot +
                                               QStringLiteral("Received Mar 5, 2025 3:07 PM") +
                                               dot + QStringLiteral("Page 2 of 2")}));
}

TEST_F(PageStamperTest, APageCountAboveTheLimitRaisesBeforeTheHelperRuns) {
    // A helper that cannot even start would be a different error.
    PageStamper stamper(dir.filePath(QStringLiteral("no-such-helper")));
    // The document has one page and only the count passed along says 101, so the exception can
    // come from nothing but that count.
    EXPECT_THROW(stamp(stamper, makePdf({PdfPage{}}), 101), TooManyPagesToStamp);
}

TEST_F(PageStamperTest, AnAbsentOrZeroPageCountIsNotChecked) {
    PageStamper stamper(helper);
    // Zero is treated as unknown, not as a fax without pages: either way both pages come back
    // stamped.
    for (const std::optional<int> count : {std::optional<int>(), std::optional<int>(0)})
        EXPECT_EQ(
            pageSizes(stamp(stamper, makePdf({PdfPage{}, PdfPage{}}), count).toBytes()).size(), 2u);
}

TEST_F(PageStamperTest, ADocumentOfMorePagesThanTheLimitIsTooManyPages) {
    // The last argument is the page limit. No page count is passed below, so the excess has to be
    // found in the document itself. The limit is inclusive: four pages raise, three are stamped.
    PageStamper stamper(helper, {}, 200, 3);
    try {
        stamp(stamper, makePdf(QList<PdfPage>(4, PdfPage{})));
        FAIL() << "four pages stamped with a limit of three";
    } catch (const TooManyPagesToStamp& e) {
        EXPECT_EQ(e.limit(), 3);
    }
    EXPECT_NO_THROW(stamp(stamper, makePdf(QList<PdfPage>(3, PdfPage{}))));
}

TEST_F(PageStamperTest, TheHelpersMessageIsTheError) {
    PageStamper stamper(helper);
    // Compared in full, unlike most messages below: the helper's wording has to reach the caller
    // with nothing added. The first document is a PDF without pages, the second no PDF at all.
    EXPECT_EQ(stampingError(stamper, makePdf({})), QStringLiteral("The fax has no pages"));
    EXPECT_EQ(stampingError(stamper, QByteArrayLiteral("<html>502 Bad Gateway</html>")),
              QStringLiteral("The PDF document could not be read."));
}

// Whatever goes wrong with the helper is a stamping error, so the fax prints unstamped.
TEST_F(PageStamperTest, AHelperThatFailsIsAStampingError) {
    struct Case {
        const char* what;
        const char* script; // empty: no helper at all
        const char* message;
    };
    // Exit status 0 is not enough for success: three of these helpers exit with 0 and are still
    // refused for what they wrote. Their loop walks the arguments in pairs to find the descriptor
    // number after --output-fd. The last script's printf writes a header line, eighty zeros and an
    // end marker, 96 bytes that begin and end like a PDF with nothing in between. In "crashes", $$
    // is the shell's own process, so the helper itself dies of signal 11.
    const Case cases[] = {
        {"missing", "", "The page renderer could not be started"},
        {"crashes", "kill -SEGV $$\n", "The page renderer stopped unexpectedly (signal 11)"},
        {"garbage out",
         "while [ $# -gt 1 ]; do [ \"$1\" = --output-fd ] && fd=$2; shift 2; done\n"
         "eval \"echo '<html>not a PDF</html>' >&$fd\"\nexit 0\n",
         "The page renderer wrote something that is no PDF"},
        {"nothing out", "exit 0\n", "The page renderer wrote something that is no PDF"},
        {"fails silently", "exit 7\n", "The page renderer failed (exit status 7)"},
        {"a trivial file that starts like a PDF",
         "while [ $# -gt 1 ]; do [ \"$1\" = --output-fd ] && fd=$2; shift 2; done\n"
         "eval \"printf '%%PDF-1.7\\n%080d\\n%%%%EOF\\n' 0 >&$fd\"\nexit 0\n",
         "The page renderer wrote something that is no PDF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty script selects a path where no file was made, so that the start itself fails.
        PageStamper stamper(*c.script ? fakeHelper(c.script)
                                      : dir.filePath(QStringLiteral("missing")));
        // Only the beginning is compared, because the message for a helper that cannot start goes
        // on with its path and the reason.
        EXPECT_TRUE(
            stampingError(stamper, makePdf({PdfPage{}})).startsWith(QString::fromUtf8(c.message)));
    }
}

// A 6 KB page of 32 nested forms, each drawing the next twice, renders for minutes. Each of the
// time limits stops it.
TEST_F(PageStamperTest, AHostilePageThatRendersForeverEndsAtATimeLimit) {
    struct Case {
        const char* what;
        StampLimits limits;
        const char* message;
    };
    // Each case makes one limit short and keeps the other limits it names far away, so the message
    // shows which one acted. With 2 seconds of processor time and 120 of wall time, for instance,
    // the processor limit has to come first. Limits not named keep their defaults.
    const Case cases[] = {
        {"wall time",
         {.wallTime = seconds(3), .cpuTime = seconds(600)},
         "Stamping took longer than 3 seconds"},
        {"processor time",
         {.wallTime = seconds(120), .cpuTime = seconds(2)},
         "Stamping used more than 2 seconds of processor time"},
        {"page time",
         {.wallTime = seconds(120), .cpuTime = seconds(600), .pageTime = seconds(2)},
         "Page 1 took longer than 2 seconds to stamp"},
    };
    const QByteArray hostile = fixture("nested_forms.pdf");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PageStamper stamper(helper, c.limits);
        QElapsedTimer clock;
        clock.start();
        EXPECT_TRUE(stampingError(stamper, hostile).startsWith(QString::fromUtf8(c.message)));
        // Half of the 120 seconds of wall time in the last two cases: a stamp that only the wall
        // time had stopped would fail here.
        EXPECT_LT(clock.elapsed(), 60000);
    }
}

// One JBIG2 image of a 100000 x 100000 page region: the decoder wants 1.25 GB for it.
TEST_F(PageStamperTest, AMemoryHungryPageEndsAtTheMemoryLimit) {
    PageStamper stamper(helper);
    // Checks the premise. 100000 x 100000 pixels of one bit are 1.25 billion bytes; if the default
    // limit were raised past this bound, the image could fit and an error below would say nothing
    // about the limit.
    ASSERT_LT(stamper.limits().memoryBytes, qint64(1250) << 20);
    EXPECT_FALSE(stampingError(stamper, fixture("memory_hungry.pdf")).isEmpty());
}

// A few kilobytes of text pages render to megabytes of JPEG; over the file limit the helper
// stops, whichever of its files grows too large.
TEST_F(PageStamperTest, AStampOverTheFileLimitIsAStampingError) {
    // 1 << 20 is 1048576 bytes, which the message calls 1 MB.
    PageStamper stamper(helper, {.fileBytes = qint64(1) << 20});
    const QByteArray small = fixture("mixed_sizes.pdf");
    // The input has to be far below the limit, so that only what rendering adds can exceed it.
    ASSERT_LT(small.size(), 64 * 1024);
    EXPECT_EQ(stampingError(stamper, small),
              QStringLiteral("The stamped fax would take more than 1 MB: stopped"));
}

// The sender's number is for the footer, not for anyone who lists processes.
TEST_F(PageStamperTest, TheSenderReachesTheHelperOnItsInputNotItsCommandLine) {
    const QString args = dir.filePath(QStringLiteral("args"));
    const QString input = dir.filePath(QStringLiteral("input"));
    // The script writes its arguments one to a line, copies its standard input until that ends,
    // then appends its command line as the system shows it to other processes. The cat returns
    // only when the stamper closes its end of the input. QString::arg fills %1 and %2 and leaves
    // the %s for printf alone.
    PageStamper stamper(fakeHelper(QStringLiteral("printf '%s\\n' \"$@\" > '%1'\ncat > '%2'\n"
                                                  "cat /proc/$$/cmdline >> '%1'\nexit 7\n")
                                       .arg(args, input)
                                       .toUtf8()
                                       .constData()));
    // The result is dropped: the script exits with 7, so an error is certain, and only the two
    // files matter.
    stampingError(stamper, makePdf({PdfPage{}}));
    QFile argsFile(args), inputFile(input);
    ASSERT_TRUE(argsFile.open(QIODevice::ReadOnly) && inputFile.open(QIODevice::ReadOnly));
    const QByteArray commandLine = argsFile.readAll();
    // Shows that the command line really was recorded; the searches below would also succeed on an
    // empty file.
    EXPECT_TRUE(commandLine.contains("--input-fd")) << commandLine.toStdString();
    // Two pieces of the number, in case it was reformatted, the option that might carry it, and
    // the time of receipt.
    for (const char* part : {"555", "0100", "--from", "1741205220000"})
        EXPECT_FALSE(commandLine.contains(part)) << part;
    // The number goes over as it was given, not in the footer's format. The time is in
    // milliseconds since 1970: 1741205220 seconds is 2025-03-05 20:07 UTC.
    EXPECT_EQ(inputFile.readAll(), QByteArray("from (212) 555-0100\nreceived 1741205220000\n"));
}

// Each reason a helper cannot run is told apart, at once, and stays as the stamper's problem
// until the helper starts again.
TEST_F(PageStamperTest, AHelperThatCannotStartSaysWhyAndIsALastingProblem) {
    struct Case {
        const char* what;
        std::function<void(const QString& path)> make;
        const char* reason;
    };
    const auto write = [](const QString& path, const QByteArray& bytes, QFile::Permissions mode) {
        QFile file(path);
        // An assertion in a lambda leaves only the lambda, so after a failure here the case still
        // runs on and fails in its own checks.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
        file.close();
        file.setPermissions(mode);
    };
    const QFile::Permissions executable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    const Case cases[] = {
        {"missing", [](const QString&) {}, "is missing"},
        {"not executable",
         [&](const QString& path) {
             // A script that would run: the missing execute permission is the only thing wrong
             // with it.
             write(path, "#!/bin/sh\nexit 0\n", QFile::ReadOwner | QFile::WriteOwner);
         },
         "is not executable"},
        {"a folder", [](const QString& path) { QDir().mkpath(path); }, "is not executable"},
        {"not a program",
         [&](const QString& path) { write(path, QByteArray(4096, '\0'), executable); },
         "is not a program"},
        // Looks like a program to the checks; only the system's refusal to run it tells.
        {"a program for no machine",
         [&](const QString& path) {
             // The literal is split because a hex escape takes every hex digit that follows, and
             // the E of ELF is one. With the 4092 filler bytes the file has the same 4096 bytes as
             // the case above, but begins with the ELF signature.
             write(path,
                   QByteArray("\x7f"
                              "ELF") +
                       QByteArray(4092, '\x01'),
                   executable);
         },
         "could not be run: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString path = dir.filePath(QString::fromUtf8(c.what));
        c.make(path);
        // A stamper that waited out these 30 seconds would break the 10 second bound below.
        PageStamper stamper(path, {.startTime = seconds(30)});
        // Counts the listener's calls: one when the problem appears, none for the second fax that
        // fails in the same way, and one more when the problem goes.
        int changes = 0;
        stamper.setProblemListener([&] { ++changes; });
        QElapsedTimer clock;
        clock.start();
        // The system's own words may follow the reason.
        const QString error = stampingError(stamper, makePdf({PdfPage{}}));
        EXPECT_TRUE(error.startsWith(QStringLiteral("The page renderer could not be started: %1 %2")
                                         .arg(path, QString::fromUtf8(c.reason))))
            << error.toStdString();
        EXPECT_LT(clock.elapsed(), 10000) << "no wait for a start that cannot come";
        const QString problem = stamper.problem().value_or(QString());
        EXPECT_TRUE(problem.startsWith(QStringLiteral("faxes print without the footer: %1 %2")
                                           .arg(path, QString::fromUtf8(c.reason))))
            << problem.toStdString();
        stampingError(stamper, makePdf({PdfPage{}}));
        EXPECT_EQ(changes, 1) << "one problem, however many faxes";

        // Mended, the next fax is stamped and the problem is gone.
        QDir(path).removeRecursively();
        // The path may hold a folder, a file or nothing, so both kinds of removal are tried and
        // neither result is checked. The link is asserted instead, since it cannot be made while
        // something is still there.
        QFile::remove(path);
        ASSERT_TRUE(QFile::link(helper, path));
        // The same stamper object is used again, so it has to look at the path anew for each fax
        // and not remember the failure.
        EXPECT_NO_THROW(stamp(stamper, makePdf({PdfPage{}})));
        EXPECT_EQ(stamper.problem(), std::nullopt);
        EXPECT_EQ(changes, 2);
    }
}

// However many render threads the helper is told to use, the stamped fax is the same: kept
// and rendered pages, and an A1 page rendered in bands.
TEST_F(PageStamperTest, TheSameFaxStampsTheSameOnAnyNumberOfThreads) {
    const PdfPage a1{.width = 1684,
                     .height = 2384,
                     .rects = {{100, 100, 1400, 2000, 0.2, 0.4, 0.8}},
                     .text = QStringLiteral("A1 drawing")};
    for (const QByteArray& pdf : {fixture("mixed.pdf"), makePdf({PdfPage{}, a1, PdfPage{}})}) {
        PageStamper stamper(helper);
        QByteArray first;
        for (const char* threads : {"1", "2", "16"}) {
            // The helper inherits this process's environment when it starts, so the stamper made
            // above needs no change between the runs.
            qputenv("QUORVEL_STAMPER_THREADS", threads);
            const QByteArray stamped = stamp(stamper, pdf).toBytes();
            // The run with one thread is the reference, and those with 2 and 16 are compared with
            // it byte for byte.
            if (first.isEmpty()) first = stamped;
            // Compared as a bool, so a difference does not print two whole PDFs into the log.
            EXPECT_TRUE(stamped == first) << threads << " threads";
        }
        // The variable belongs to the whole process and would otherwise carry over into later
        // tests.
        qunsetenv("QUORVEL_STAMPER_THREADS");
        EXPECT_EQ(pageTexts(first).size(), 3);
    }
}

// What a stamp needs of its stamper is copied before its first wait.
TEST_F(PageStamperTest, AStamperMayGoWhileItsStampRuns) {
    auto stamper = std::make_unique<PageStamper>(helper);
    auto task =
        stamper->stamp(makePdf({PdfPage{}}), 1, QStringLiteral("(212) 555-0100"), receivedAt);
    // The stamper is destroyed before runTask waits for the task. A step that still used one of
    // its members would then read freed memory.
    stamper.reset();
    EXPECT_EQ(pageTexts(runTask(std::move(task), minutes(3)).toBytes()).size(), 1);
}

TEST_F(PageStamperTest, NothingOfAFailedStampIsLeftOnDisk) {
    const QString scratch = dir.filePath(QStringLiteral("tmp"));
    ASSERT_TRUE(QDir().mkpath(scratch));
    const QByteArray old = qgetenv("TMPDIR");
    // Temporary files now go to a new folder of the test's own, so anything found there later was
    // left by these two stamps.
    qputenv("TMPDIR", QFile::encodeName(scratch));
    PageStamper stamper(helper);
    stampingError(stamper, fixture("memory_hungry.pdf"));
    PdfDocument stamped = stamp(stamper, makePdf({PdfPage{}}));
    // A null value means the variable was not set, which differs from set but empty. Restoring it
    // as empty would leave later tests a different environment.
    if (old.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", old);
    // Checked while the stamped document is still alive: even the file that holds it must not show
    // up in the folder. Hidden entries count too.
    EXPECT_TRUE(QDir(scratch).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
        << "scratch files have no name";
    // The result is still there although its folder is empty.
    EXPECT_GT(stamped.size(), 0);
}

} // namespace
} // namespace quorvel
