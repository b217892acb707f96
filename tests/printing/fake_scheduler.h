/*
 * Binds and listens in the constructor, then serves from one thread: each accepted connection is
 * either parked unanswered or passed to a loop that reads one request, answers it and repeats
 * until the connection is to be closed. Counters record what was asked and can be read from the
 * test's thread at any time. The destructor shuts the listener down and joins the thread, so no
 * serving outlives the object.
 */
#pragma once

// A stand-in for cupsd on a Unix socket, for what the real one cannot be made to do on
// purpose: stall, ask for a password, or lose a job's transfer and then refuse to cancel it.
// It serves one connection at a time on its own thread, speaking just enough HTTP and IPP
// (through libcups' own IPP reader and writer).

#include <QByteArray>
#include <QString>

#include <cups/cups.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace quorvel::test {

class FakeScheduler {
public:
    enum class Mode {
        stall,        // accepts connections and never answers
        unauthorized, // answers every request with 401 and a Basic challenge
        brokenJob,    // takes a job, drops the connection during its document, then answers
                      // the cancel as `cancelSucceeds` says
    };

    FakeScheduler(const QString& socketPath, Mode mode, bool cancelSucceeds = false)
        : _mode(mode)
        , _cancelSucceeds(cancelSucceeds) {
        _listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = socketPath.toUtf8();
        // The comparison is >= because the path needs a terminating zero, which the zeroed address
        // supplies: where sun_path has 108 bytes, a path of 107 fits and one of 108 is refused.
        if (_listener < 0 || path.size() >= qsizetype(sizeof address.sun_path))
            throw std::runtime_error("cannot make the scheduler's socket");
        std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
        ::unlink(path.constData());
        // bind fails when the path already exists, and closing a socket leaves its file behind.
        // The unlink above lets several schedulers use one path in turn. Once listen returns,
        // clients can connect and queue even before the thread reaches accept4.
        if (::bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(_listener, 8) != 0)
            throw std::runtime_error("cannot listen on the scheduler's socket");
        _thread = std::thread([this] { serve(); });
    }

    ~FakeScheduler() {
        // Shutting down the listener wakes a blocked accept4, which then fails and ends the loop.
        // It does not end a read on an accepted client: outside stall mode the join below waits
        // until that client closes its connection or handle gives up on it.
        _stopping = true;
        ::shutdown(_listener, SHUT_RDWR);
        // The join comes before the close, so the thread cannot call accept4 on a descriptor
        // number that has been closed and perhaps reused.
        _thread.join();
        ::close(_listener);
    }
    FakeScheduler(const FakeScheduler&) = delete;
    FakeScheduler& operator=(const FakeScheduler&) = delete;

    int jobsCreated() const { return _jobsCreated; }
    int cancelRequests() const { return _cancelRequests; }
    int passwordChallenges() const { return _challenges; }
    int connectionsAccepted() const { return _accepted; }

private:
    void serve() {
        // Parked connections are closed only when the loop ends. That close is what a client still
        // waiting for a reply finally sees.
        std::vector<int> stalled;
        while (!_stopping) {
            const int client = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) break;
            ++_accepted;
            if (_mode == Mode::stall) {
                stalled.push_back(client); // held open, never read, never answered
                continue;
            }
            // A connection stays open for further requests as long as handle returns true. No
            // other client is accepted meanwhile.
            while (handle(client)) {
            }
            ::close(client);
        }
        for (const int client : stalled)
            ::close(client);
    }

    // One request on the connection; false when the connection is to be closed.
    bool handle(int client) {
        std::string head;
        char c;
        // Reading single bytes stops exactly after the blank line, so the body is still in the
        // socket for readBody.
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (::read(client, &c, 1) != 1) return false;
            head.push_back(c);
        }
        if (_mode == Mode::unauthorized) {
            ++_challenges;
            // The body is read although nobody uses it: left in the socket, its bytes would be
            // taken for the head of the next request on this connection.
            skipBody(client, head);
            return reply(client, "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic "
                                 "realm=\"CUPS\"\r\nContent-Length: 0\r\n\r\n");
        }
        // A client that sent this header may hold its body back until the interim answer arrives,
        // so the answer has to precede readBody.
        if (head.find("Expect: 100-continue") != std::string::npos &&
            !reply(client, "HTTP/1.1 100 Continue\r\n\r\n"))
            return false;
        const bool chunked = head.find("chunked") != std::string::npos;
        // The document follows the request in the same chunked body: the transfer breaks as
        // soon as it starts.
        if (chunked) return false;
        const std::string body = readBody(client, head);

        ipp_t* request = ippNew();
        Reader reader{body, 0};
        // With the whole body in memory the reader runs in one call. IPP_STATE_DATA means the end
        // of the attributes was reached; a truncated message ends in another state and drops the
        // connection.
        if (ippReadIO(&reader, readFromString, 1, nullptr, request) != IPP_STATE_DATA) {
            ippDelete(request);
            return false;
        }
        // The response takes over the request's id, which the client compares with its own. Its
        // status starts as success, so the cases below set one only to refuse.
        ipp_t* response = ippNewResponse(request);
        switch (ippGetOperation(request)) {
        case IPP_OP_GET_PRINTER_ATTRIBUTES:
        case IPP_OP_CUPS_GET_PRINTERS:
            ippAddString(response, IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-name", nullptr, "Fake");
            ippAddString(response, IPP_TAG_PRINTER, IPP_TAG_URI, "printer-uri-supported", nullptr,
                         "ipp://localhost/printers/Fake");
            ippAddInteger(response, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state",
                          IPP_PSTATE_IDLE);
            ippAddBoolean(response, IPP_TAG_PRINTER, "printer-is-accepting-jobs", 1);
            break;
        case IPP_OP_CREATE_JOB:
            ++_jobsCreated;
            // Every job gets the number 7, and a cancel is counted without looking at which job it
            // names.
            ippAddInteger(response, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", 7);
            ippAddString(response, IPP_TAG_JOB, IPP_TAG_URI, "job-uri", nullptr,
                         "ipp://localhost/jobs/7");
            ippAddInteger(response, IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", IPP_JSTATE_HELD);
            break;
        case IPP_OP_CANCEL_JOB:
            ++_cancelRequests;
            // The refusal travels as an IPP status inside an HTTP 200 reply: the exchange itself
            // works, only the cancel does not.
            if (!_cancelSucceeds) ippSetStatusCode(response, IPP_STATUS_ERROR_NOT_POSSIBLE);
            break;
        case IPP_OP_CUPS_GET_DEFAULT:
            ippSetStatusCode(response, IPP_STATUS_ERROR_NOT_FOUND);
            break;
        default:
            ippSetStatusCode(response, IPP_STATUS_ERROR_OPERATION_NOT_SUPPORTED);
        }
        std::string out;
        ippWriteIO(&out, writeToString, 1, nullptr, response);
        ippDelete(response);
        ippDelete(request);
        return reply(client,
                     "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nContent-Length: " +
                         std::to_string(out.size()) + "\r\n\r\n" + out);
    }

    static std::size_t contentLength(const std::string& head) {
        const auto at = head.find("Content-Length:");
        // 15 is the length of "Content-Length:". stoul skips the space and stops at the carriage
        // return, so "Content-Length: 142" gives 142. A head without the field counts as an empty
        // body.
        return at == std::string::npos ? 0 : std::stoul(head.substr(at + 15));
    }

    static std::string readBody(int client, const std::string& head) {
        std::string body(contentLength(head), '\0');
        for (std::size_t done = 0; done < body.size();) {
            // One read may return only part of the body, so the loop goes on from what it has. If
            // the client closes early, the rest of the string stays zero bytes and the length is
            // unchanged.
            const ssize_t n = ::read(client, body.data() + done, body.size() - done);
            if (n <= 0) break;
            done += std::size_t(n);
        }
        return body;
    }

    static void skipBody(int client, const std::string& head) { readBody(client, head); }

    static bool reply(int client, const std::string& text) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test program. A partial send also counts as failure, and the
        // connection is closed.
        return ::send(client, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
    }

    struct Reader {
        // Only a reference: the string has to outlive the Reader.
        const std::string& data;
        std::size_t at;
    };
    static ssize_t readFromString(void* context, ipp_uchar_t* buffer, size_t length) {
        auto* reader = static_cast<Reader*>(context);
        // Once the string is used up this is 0, which tells the IPP reader that the input has
        // ended.
        const std::size_t n = std::min(length, reader->data.size() - reader->at);
        std::memcpy(buffer, reader->data.data() + reader->at, n);
        reader->at += n;
        return ssize_t(n);
    }
    static ssize_t writeToString(void* context, ipp_uchar_t* buffer, size_t length) {
        static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(buffer), length);
        return ssize_t(length);
    }

    const Mode _mode;
    const bool _cancelSucceeds;
    int _listener = -1;
    // Atomic because the serving thread and the test's thread use these at the same time. The mode
    // and the cancel flag need no such care, being fixed before the thread starts.
    std::atomic<bool> _stopping{false};
    std::atomic<int> _jobsCreated{0};
    std::atomic<int> _cancelRequests{0};
    std::atomic<int> _challenges{0};
    std::atomic<int> _accepted{0};
    std::thread _thread;
};

} // namespace quorvel::test
