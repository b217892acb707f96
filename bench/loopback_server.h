/*
 * Opens a listening socket, then forks a child that answers one connection at a time until the
 * parent's destructor ends it. The socket listens before the fork, so a client may connect as soon
 * as the constructor returns: the kernel queues the connection until the child accepts it. The
 * parent keeps just the process id and the port.
 */
#pragma once

// A plain HTTP server on 127.0.0.1 in a child process, so that what a benchmark measures of
// its own process is the client's alone. "/length" and "/close" answer `pdfBytes` of "PDF",
// with and without Content-Length (made up as they are written); any other path a small JSON
// answer with its length, as the unread count comes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace quorvel::bench {

class LoopbackServer {
public:
    explicit LoopbackServer(long long pdfBytes) {
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        // The port stays 0, so the system picks a free one; getsockname() then writes it back into
        // address.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            listen(listener, 16) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            std::perror("listen");
            return;
        }
        _pid = fork();
        if (_pid == 0) serve(listener, pdfBytes);
        // The child has its own copy of the listening socket, so closing this one does not stop
        // it.
        close(listener);
        if (_pid > 0) _port = ntohs(address.sin_port);
    }
    ~LoopbackServer() {
        // Without a child there is nothing to stop, and kill() with 0 or -1 would signal a whole
        // group of processes.
        if (_pid <= 0) return;
        kill(_pid, SIGTERM);
        waitpid(_pid, nullptr, 0);
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // 0 when it could not start.
    int port() const { return _port; }

private:
    [[noreturn]] static void serve(int listener, long long pdfBytes) {
        // A client that hangs up early then makes write() fail, which ends that answer, instead of
        // killing the server.
        signal(SIGPIPE, SIG_IGN);
        static char chunk[1 << 20];
        std::memset(chunk, 'x', sizeof chunk);
        std::memcpy(chunk, "%PDF-", 5);
        for (;;) {
            const int client = accept(listener, nullptr, nullptr);
            if (client < 0) continue;
            char request[4096];
            std::size_t got = 0;
            // A request may arrive in pieces, so reading goes on until the blank line after its
            // headers, the end of input or a full buffer. One byte is kept free for the
            // terminating zero that strstr() needs.
            while (got < sizeof request - 1) {
                const ssize_t n = read(client, request + got, sizeof request - 1 - got);
                if (n <= 0) break;
                got += std::size_t(n);
                request[got] = 0;
                if (std::strstr(request, "\r\n\r\n")) break;
            }
            request[got] = 0;
            const bool length = std::strstr(request, "GET /length") == request;
            const bool untilClose = std::strstr(request, "GET /close") == request;
            if (!length && !untilClose) {
                // The JSON text with its newline is 22 bytes, so the two must change together.
                const char answer[] = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                      "Content-Length: 22\r\nConnection: close\r\n\r\n"
                                      "{\"data\":{\"unread\":0}}\n";
                if (write(client, answer, sizeof answer - 1)) {
                }
                close(client);
                continue;
            }
            char head[256];
            const int headLength =
                length ? std::snprintf(head, sizeof head,
                                       "HTTP/1.1 200 OK\r\nContent-Type: application/pdf\r\n"
                                       "Content-Length: %lld\r\n\r\n",
                                       pdfBytes)
                       : std::snprintf(head, sizeof head,
                                       "HTTP/1.1 200 OK\r\nContent-Type: application/pdf\r\n\r\n");
            bool open = write(client, head, std::size_t(headLength)) == headLength;
            for (long long sent = 0; open && sent < pdfBytes; sent += long(sizeof chunk))
                open = write(client, chunk, sizeof chunk) == ssize_t(sizeof chunk);
            // For "/close" this is what tells the client that the body is complete.
            close(client);
        }
    }

    pid_t _pid = -1;
    int _port = 0;
};

} // namespace quorvel::bench
