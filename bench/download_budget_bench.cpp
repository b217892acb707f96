// Peak resident memory while a 1 GiB "PDF" download is refused, with and without a declared
// length. The server is a child process that makes the bytes up as it writes them, so the
// figures are the client's alone. usage: download_budget_bench
#include "api/errors.h"
#include "api/http_transport.h"
#include "api/inbox_api.h"
#include "api/user_agent_client.h"
#include "auth/auth_session.h"
#include "config/environment.h"
#include "loopback_server.h"
#include "process_memory.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <cstdio>
#include <optional>

using namespace quorvel;
using bench::resetPeak;
using bench::statusKilobytes;

namespace {

constexpr long long kGigabyte = 1024LL * 1024 * 1024;

} // namespace

// Returns 0 only if both downloads are refused for their size; a server without a port also gives
// 1.
int main(int argc, char** argv) {
    const bench::LoopbackServer server(kGigabyte);
    if (!server.port()) return 1;
    QCoreApplication app(argc, argv);
    const int port = server.port();
    const auto env = AppEnvironment::withUrls(QStringLiteral("http://127.0.0.1:%1").arg(port),
                                              QStringLiteral("http://127.0.0.1:%1").arg(port));
    // fetchPdf asks the session for nothing: the download carries no token.
    HttpInboxApi api(env,
                     std::make_shared<UserAgentClient>(std::make_shared<HttpTransport>(),
                                                       QStringLiteral("download-bench")),
                     nullptr, std::chrono::seconds(30), std::chrono::seconds(120));

    std::printf("download budget %lld MiB; the server offers %lld MiB\n",
                kPdfBudget / (1024 * 1024), kGigabyte / (1024 * 1024));
    int failures = 0;
    // The two cases, with and without a declared length, run one after the other in the same
    // process.
    for (const char* path : {"/length", "/close"}) {
        // The peak is a high-water mark for the process, so without a reset the second case would
        // inherit the first one's.
        resetPeak();
        const long before = statusKilobytes("VmRSS:");
        QElapsedTimer clock;
        clock.start();
        // Stays empty while the download runs.
        std::optional<QString> outcome;
        // The coroutine reaches its captures through this lambda object, so the lambda must have a
        // name and outlive the download.
        auto download = [&]() -> QCoro::Task<> {
            try {
                co_await api.fetchPdf(
                    QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(QLatin1String(path)));
                outcome = QStringLiteral("accepted (wrong)");
            } catch (const ResponseTooLarge& e) {
                outcome = QStringLiteral("refused: ") + e.message();
            } catch (const std::exception& e) {
                outcome =
                    QStringLiteral("failed otherwise (wrong): ") + QString::fromUtf8(e.what());
            }
            // Has no effect if the loop is not running yet, which is the case when the download
            // ends before its first suspension.
            QCoreApplication::exit(0);
        };
        auto task = download();
        // Entering the loop after such an early end would wait forever, as the exit call has
        // already passed.
        if (!outcome) app.exec();
        const long peak = statusKilobytes("VmHWM:");
        // Being accepted and failing for another reason both count as failures.
        if (!outcome->startsWith(u"refused")) ++failures;
        // The kernel's figures are in kB: 30720 before and 35840 at the peak print as 30.0, 35.0
        // and 5.0 MiB more.
        std::printf("%-7s %s\n        %lld ms; resident before %.1f MiB, peak %.1f MiB: %.1f MiB "
                    "more\n",
                    path, qPrintable(*outcome), clock.elapsed(), before / 1024.0, peak / 1024.0,
                    (peak - before) / 1024.0);
    }
    return failures == 0 ? 0 : 1;
}
