// Demo mode of the fake service: faxes drawn like real ones, arriving after the first listing.
#include "api/user_agent_client.h"
#include "demo_fax.h"
#include "demo_inbox.h"
#include "demo_test_support.h"
#include "inbox/received_fax.h"
#include "support/run_task.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using test::DemoInbox;
using test::runTask;

// Reads the drawn PDF back and checks the size and text of each page. Two and three pages cover
// the layout without the table and the one with it.
TEST(DemoFax, IsDrawnAsLetterPagesUnderTheSendersHeaderLine) {
    for (const int pageCount : {2, 3}) {
        SCOPED_TRACE(pageCount);
        const QDateTime sent(QDate(2025, 3, 5), QTime(15, 7));
        // Serial 4 leaves a remainder of 1, so this is the referral letter.
        const QByteArray pdf =
            test::drawDemoFax({QStringLiteral("+12125550147"), QStringLiteral("Hudson Dental"),
                               QStringLiteral("+15550100234"), sent, pageCount, 4});
        const auto facts = test::readPdf(pdf);
        ASSERT_TRUE(facts.readable);
        ASSERT_EQ(facts.pages, pageCount);
        for (int page = 0; page < pageCount; ++page) {
            SCOPED_TRACE(page);
            // PDF sizes are in points, 72 to the inch, so 8.5 by 11 inches is 612 by 792. One
            // point of leeway allows for rounding.
            EXPECT_NEAR(facts.sizes[page].width(), 612, 1);
            EXPECT_NEAR(facts.sizes[page].height(), 792, 1);
            const QString& text = facts.texts[page];
            EXPECT_TRUE(text.contains(u"03/05/2025 15:07")) << text.toStdString();
            EXPECT_TRUE(text.contains(u"FROM: (212) 555-0147 Hudson Dental")) << text.toStdString();
            // The ten digits after "+1" are 5550100234, which split into 555, 010 and 0234.
            EXPECT_TRUE(text.contains(u"TO: (555) 010-0234")) << text.toStdString();
            EXPECT_TRUE(text.contains(QStringLiteral("Page %1 of %2").arg(page + 1).arg(pageCount)))
                << text.toStdString();
        }
        // A cover sheet with the fax's facts, then a body: every page carries more than the
        // header line.
        EXPECT_TRUE(facts.texts[0].contains(u"FAX"));
        EXPECT_TRUE(
            facts.texts[0].contains(QStringLiteral("%1, this page included").arg(pageCount)));
        // The header line has 88 characters with this sender and these numbers, so a page with
        // nothing below it would stay well short of 150.
        for (const QString& text : facts.texts)
            EXPECT_GT(text.size(), 150) << text.toStdString();
    }
}

// The second number is thirteen characters long with another country code, and the third has no
// prefix at all; both must come back unchanged.
TEST(DemoFax, DisplaysNorthAmericanNumbersTheWayFaxMachinesPrintThem) {
    EXPECT_EQ(test::displayNumber(QStringLiteral("+12125550147")),
              QStringLiteral("(212) 555-0147"));
    EXPECT_EQ(test::displayNumber(QStringLiteral("+442071838750")),
              QStringLiteral("+442071838750"));
    EXPECT_EQ(test::displayNumber(QStringLiteral("5550147")), QStringLiteral("5550147"));
}

// Gives each test its own running fake service and a token for a signed-in user. Tests create the
// demo inbox as a local object, so it is gone before the service it refers to.
class DemoInboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service.start());
        token = service.issueTokens(QStringLiteral("demo-user")).accessToken.toLatin1();
    }

    // More than a plain read: the first successful listing also starts the demo's delivery timer,
    // so it matters where a test calls this. A wrong status is recorded without stopping, and a
    // body without "data" then makes `at` throw.
    boost::json::array list() {
        const auto answer = runTask(http.get(service.url(QStringLiteral("/v1/inbox")),
                                             {{"Authorization", "Bearer " + token}}, 5s));
        EXPECT_EQ(answer.status, 200);
        const auto doc = boost::json::parse(answer.body.toStdString());
        return doc.as_object().at("data").as_array();
    }

    test::FakeQuorvelService service;
    UserAgentClient http{std::make_shared<HttpTransport>(), QStringLiteral("demo-test")};
    QByteArray token;
};

TEST_F(DemoInboxTest, StartsWithOldFaxesAndAnswersNumbersAndEmail) {
    // With the default options the first new fax is due five seconds after a listing, so the
    // answer below should hold just the two old ones.
    DemoInbox demo(service, {});
    const auto faxes = list();
    ASSERT_EQ(faxes.size(), 2u);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const auto& fax : faxes) {
        const auto& record = fax.as_object();
        EXPECT_EQ(record.at("status").as_string(), "read");
        const auto received = QDateTime::fromString(
            QString::fromStdString(std::string(record.at("receivedAt").as_string())),
            Qt::ISODateWithMs);
        // Older than the seeding margin of ten minutes by far.
        EXPECT_LT(received.secsTo(now), 7 * 86400);
        // The two faxes are about 5 days 3 hours and 2 days 1 hour old, so limits of one and seven
        // days hold both, with room for a slow run.
        EXPECT_GT(received.secsTo(now), 86400);
    }
    const auto numbers = runTask(http.get(service.url(QStringLiteral("/v1/inbox/numbers")),
                                          {{"Authorization", "Bearer " + token}}, 5s));
    EXPECT_TRUE(numbers.body.contains(DemoInbox::receivingNumber)) << numbers.body.toStdString();
    EXPECT_TRUE(numbers.body.contains(DemoInbox::accountEmail)) << numbers.body.toStdString();
}

TEST_F(DemoInboxTest, FaxesArriveOnlyAfterTheFirstListingThenEveryInterval) {
    DemoInbox::Options options;
    // Both times are shorter than the 800 ms wait below, so a timer wrongly started at
    // construction would have fired by then and been counted.
    options.firstDelay = 100ms;
    options.interval = 600ms;
    options.subject = QStringLiteral("demo-user");
    DemoInbox demo(service, options);
    QSignalSpy delivered(&demo, &DemoInbox::faxDelivered);

    // Nothing arrives before a signed-in client has seen the inbox, or its first listing
    // would take the fax as old.
    QTest::qWait(800);
    EXPECT_EQ(delivered.count(), 0);
    // A listing without a token is refused and must not count as the first one. The 300 ms wait
    // after it is three times the first delay, long enough for a wrongly started timer to show.
    const auto unsigned_ = runTask(http.get(service.url(QStringLiteral("/v1/inbox")), {}, 5s));
    EXPECT_EQ(unsigned_.status, 401);
    QTest::qWait(300);
    EXPECT_EQ(delivered.count(), 0);

    // Taken before the listing that sets off the delivery, so the fax's time of receipt can be
    // checked against it further down.
    const QDateTime listedAt = QDateTime::currentDateTimeUtc();
    // This listing starts the clock, so its own answer still holds only the old faxes.
    ASSERT_EQ(list().size(), 2u);
    ASSERT_TRUE(delivered.wait(3000));
    // Starts at the first delivery signal, so that the time until the second one measures a single
    // interval.
    QElapsedTimer sinceFirst;
    sinceFirst.start();

    const auto faxes = list();
    ASSERT_EQ(faxes.size(), 3u);
    const auto& record = faxes[0].as_object(); // newest first
    EXPECT_EQ(QString::fromStdString(std::string(record.at("id").as_string())),
              delivered.first().first().toString());
    // Read by the application's own rules: a new, printable fax with every field it stamps.
    const ReceivedFax fax = ReceivedFax::fromJson(record);
    EXPECT_TRUE(fax.isPrintable());
    EXPECT_EQ(fax.status, QStringLiteral("received"));
    EXPECT_EQ(fax.userId, QStringLiteral("demo-user"));
    ASSERT_TRUE(fax.fromNumber.has_value());
    EXPECT_TRUE(fax.fromNumber->startsWith(u"+1"));
    ASSERT_TRUE(fax.receivedAt.has_value());
    const auto received = QDateTime::fromString(
        QString::fromStdString(std::string(record.at("receivedAt").as_string())),
        Qt::ISODateWithMs);
    EXPECT_GE(received, listedAt.addMSecs(-1));
    ASSERT_TRUE(fax.pageCount.has_value());
    const int pages = *fax.pageCount;
    // The first delivery has serial 3 and therefore three pages, but either count passes here. The
    // PDF is later held against the number in the record, so the two have to agree.
    EXPECT_TRUE(pages == 2 || pages == 3) << pages;

    // Its PDF through the detail's download link, as the application fetches it.
    const QString id = delivered.first().first().toString();
    const auto detail = runTask(http.get(service.url(QStringLiteral("/v1/inbox/") + id),
                                         {{"Authorization", "Bearer " + token}}, 5s));
    ASSERT_EQ(detail.status, 200);
    const auto link = boost::json::parse(detail.body.toStdString())
                          .as_object()
                          .at("data")
                          .as_object()
                          .at("downloadUrl")
                          .as_string();
    // No token is sent, so the link has to work by itself.
    const auto download =
        runTask(http.get(QUrl(QString::fromStdString(std::string(link))), {}, 5s, kPdfBudget));
    ASSERT_EQ(download.status, 200);
    const auto facts = test::readPdf(download.body);
    ASSERT_TRUE(facts.readable);
    EXPECT_EQ(facts.pages, pages);
    // The record holds the bare number while the page shows the formatted one, so it is converted
    // before the search.
    const QString from = test::displayNumber(
        QString::fromStdString(std::string(record.at("fromNumber").as_string())));
    EXPECT_TRUE(facts.texts[0].contains(from)) << facts.texts[0].toStdString();
    EXPECT_TRUE(facts.texts[0].contains(QStringLiteral("Page 1 of %1").arg(pages)));

    // Later listings do not restart the clock; the next fax comes one interval later.
    ASSERT_TRUE(delivered.wait(3000));
    // Qt's default coarse timers may be off by five percent, so 570 ms is accepted for an interval
    // of 600 ms.
    EXPECT_GE(sinceFirst.elapsed(), 600 * 95 / 100);
    // Two old faxes and two deliveries make four; a third delivery is not due until another
    // interval has passed.
    EXPECT_EQ(list().size(), 4u);
    EXPECT_EQ(demo.delivered(), 2);
}

} // namespace
} // namespace quorvel
