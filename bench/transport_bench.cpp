// The HTTP transport, one process per measurement (bench/transport_bench.sh repeats them):
//   download: peak resident memory while a 64 MiB PDF (the whole budget) arrives, with a
//             declared length and ended by the connection;
//   poll:     processor time of the process per small JSON request, as an idle poll makes.
// The server is a child process, so the figures are the client's alone. With
// QUORVEL_BENCH_TLS_PORT set, `poll` asks https://localhost on that port instead, a TLS server
// the caller runs (bench/transport_bench.sh: openssl s_server with its own authority, given
// to the transport as SSL_CERT_FILE), since the service is only ever reached over TLS.
//   untrusted: the same against that server without its authority, as the program is set up
//             on a user's machine (the system's authorities only): each handshake reads the
//             authorities as for a trusted server, then fails.
// usage: transport_bench download|poll|untrusted [requests]
#include "api/http_transport.h"
#include "api/user_agent_client.h"
#include "loopback_server.h"
#include "process_memory.h"

#include <QCoreApplication>

#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <optional>

using namespace quorvel;
using bench::resetPeak;
using bench::statusKilobytes;

namespace {

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::optional<HttpResponse> fetch(HttpTransport& transport, const QUrl& url, qint64 budget,
                                  bool quiet = false) {
    std::optional<HttpResponse> out;
    bool done = false;
    auto run = [&]() -> QCoro::Task<> {
        try {
            out = co_await transport.send(
                HttpRequest{"GET", url, {{"User-Agent", "transport-bench"}}, {}},
                std::chrono::seconds(60), budget);
        } catch (const std::exception& e) {
            if (!quiet) std::fprintf(stderr, "failed: %s\n", e.what());
        }
        done = true;
        QCoreApplication::exit(0);
    };
    auto task = run();
    if (!done) QCoreApplication::exec();
    return out;
}

int measure(const char* what, int port, int requests) {
    HttpTransport transport;
    const QByteArray tlsPort = qgetenv("QUORVEL_BENCH_TLS_PORT");
    const auto url = [port, tlsPort](const char* path) {
        if (!tlsPort.isEmpty())
            return QUrl(QStringLiteral("https://localhost:%1%2")
                            .arg(QString::fromLatin1(tlsPort), QLatin1String(path)));
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(QLatin1String(path)));
    };
    if (std::strcmp(what, "download") == 0) {
        // The first request loads what the transport loads once (libraries, TLS store).
        fetch(transport, url("/unread"), kAnswerBudget);
        for (const char* path : {"/length", "/close"}) {
            resetPeak();
            const long before = statusKilobytes("VmRSS:");
            const auto response = fetch(transport, url(path), kPdfBudget);
            const long peak = statusKilobytes("VmHWM:");
            if (!response || response->body.size() != kPdfBudget) return 1;
            std::printf("%s peak %.1f MiB more, %.2f x the budget\n", path + 1,
                        (peak - before) / 1024.0, (peak - before) * 1024.0 / double(kPdfBudget));
        }
        return 0;
    }
    const bool untrusted = std::strcmp(what, "untrusted") == 0;
    const bool first = fetch(transport, url("/unread"), kAnswerBudget, untrusted).has_value();
    if (first == untrusted) return 1;
    const double before = cpuSeconds();
    for (int i = 0; i < requests; ++i)
        if (fetch(transport, url("/unread"), kAnswerBudget, untrusted).has_value() == untrusted)
            return 1;
    std::printf("%s %.1f us processor time a request\n", untrusted ? "untrusted" : "poll",
                (cpuSeconds() - before) / requests * 1e6);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: transport_bench download|poll|untrusted [requests]\n");
        return 2;
    }
    const bench::LoopbackServer server(kPdfBudget);
    if (!server.port()) return 1;
    QCoreApplication app(argc, argv);
    const int port = server.port();
    const int requests = argc > 2 ? std::atoi(argv[2]) : 2000;
    return measure(argv[1], port, requests);
}
