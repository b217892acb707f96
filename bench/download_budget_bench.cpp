// Peak resident memory while a 1 GiB "PDF" download is refused, with and without a declared
// length. The server is a child process that makes the bytes up as it writes them, so the
// figures are the client's alone. usage: download_budget_bench
#include "api/errors.h"
#include "api/http_transport.h"
#include "api/inbox_api.h"
#include "api/user_agent_client.h"
#include "auth/auth_session.h"
#include "config/environment.h"
#include "process_memory.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>

using namespace quorvel;
using bench::resetPeak;
using bench::statusKilobytes;

namespace {

constexpr long long kGigabyte = 1024LL * 1024 * 1024;

// Serves every connection a 1 GiB body: "/length" declares it, "/close" ends it by closing.
[[noreturn]] void serve(int listener) {
    signal(SIGPIPE, SIG_IGN);
    static char chunk[1 << 20];
    std::memset(chunk, 'x', sizeof chunk);
    std::memcpy(chunk, "%PDF-", 5);
    for (;;) {
        const int client = accept(listener, nullptr, nullptr);
        if (client < 0) continue;
        char request[4096];
        std::size_t got = 0;
        while (got < sizeof request - 1) {
            const ssize_t n = read(client, request + got, sizeof request - 1 - got);
            if (n <= 0) break;
            got += std::size_t(n);
            request[got] = 0;
            if (std::strstr(request, "\r\n\r\n")) break;
        }
        char head[256];
        const bool declared = std::strstr(request, "GET /length") == request;
        const int headLength =
            declared ? std::snprintf(head, sizeof head,
                                     "HTTP/1.1 200 OK\r\nContent-Type: application/pdf\r\n"
                                     "Content-Length: %lld\r\n\r\n",
                                     kGigabyte)
                     : std::snprintf(head, sizeof head,
                                     "HTTP/1.1 200 OK\r\nContent-Type: application/pdf\r\n\r\n");
        bool open = write(client, head, std::size_t(headLength)) == headLength;
        for (long long sent = 0; open && sent < kGigabyte; sent += long(sizeof chunk))
            open = write(client, chunk, sizeof chunk) == ssize_t(sizeof chunk);
        close(client);
    }
}

} // namespace

int main(int argc, char** argv) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(listener, 4) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        std::perror("listen");
        return 1;
    }
    const pid_t server = fork();
    if (server == 0) serve(listener);
    close(listener);

    QCoreApplication app(argc, argv);
    const int port = ntohs(address.sin_port);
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
    for (const char* path : {"/length", "/close"}) {
        resetPeak();
        const long before = statusKilobytes("VmRSS:");
        QElapsedTimer clock;
        clock.start();
        std::optional<QString> outcome;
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
            QCoreApplication::exit(0);
        };
        auto task = download();
        if (!outcome) app.exec();
        const long peak = statusKilobytes("VmHWM:");
        if (!outcome->startsWith(u"refused")) ++failures;
        std::printf("%-7s %s\n        %lld ms; resident before %.1f MiB, peak %.1f MiB: %.1f MiB "
                    "more\n",
                    path, qPrintable(*outcome), clock.elapsed(), before / 1024.0, peak / 1024.0,
                    (peak - before) / 1024.0);
    }
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    return failures == 0 ? 0 : 1;
}
