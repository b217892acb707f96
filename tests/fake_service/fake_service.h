#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTcpServer>
#include <QUrl>
#include <QUrlQuery>

#include <boost/json.hpp>

#include <chrono>
#include <deque>
#include <optional>

namespace quorvel::test {

using Headers = QList<QPair<QByteArray, QByteArray>>;

// One request as the fake received it.
struct RecordedRequest {
    QByteArray method;
    QByteArray path;     // as sent on the wire, still percent-encoded, without the query
    QByteArray rawQuery; // as sent, after the "?"
    QUrlQuery query;
    Headers headers;
    QByteArray body;
    QByteArray header(const QByteArray& name) const; // first of that name, without case
    bool hasHeader(const QByteArray& name) const;
};

// A forced answer for one route. Without `status` the route answers as usual, only after
// `delay` (or slowly, see `bodyChunkDelay`).
struct Scripted {
    std::optional<int> status;
    QByteArray body;
    QByteArray contentType = "application/json";
    Headers headers;
    std::chrono::milliseconds delay{0};
    // When set, the body goes out in ten pieces with this pause between them.
    std::chrono::milliseconds bodyChunkDelay{0};
    bool dropConnection = false; // close the connection without answering
    bool sticky = false;         // stays in force instead of being used once
    // A body of this many bytes ("%PDF-" and filler), made up as it is sent so that no one
    // holds it whole; stops when the client goes. `body` is ignored then.
    std::optional<qint64> generatedBody = std::nullopt;
    bool announceLength = true; // send Content-Length (else the body ends with the connection)
    bool chunked = false;       // send the body in chunked transfer coding
};

// What the authorization endpoint does with the next visit of the browser.
struct AuthorizeOutcome {
    enum class Kind { approve, error, noRedirect, wrongState };
    Kind kind = Kind::approve;
    QString error;            // for Kind::error, e.g. "access_denied"
    QString errorDescription; // optional
    static AuthorizeOutcome approve() { return {}; }
    static AuthorizeOutcome failWith(QString error, QString description = {}) {
        return {Kind::error, std::move(error), std::move(description)};
    }
    static AuthorizeOutcome noRedirect() { return {Kind::noRedirect, {}, {}}; }
    static AuthorizeOutcome wrongState() { return {Kind::wrongState, {}, {}}; }
};

struct IssuedTokens {
    QString accessToken;
    QString refreshToken;
    QString clientId;
    qint64 expiresIn = 0;
};

// A local stand-in for the cloud fax service on 127.0.0.1: the authorization server
// (metadata, dynamic registration, authorization endpoint, token endpoint) and the inbox
// API with PDF downloads. Minimal HTTP/1.1: Content-Length bodies, one request per
// connection. Runs on the thread that created it; everything is scriptable per test.
class FakeQuorvelService : public QObject {
    Q_OBJECT
public:
    explicit FakeQuorvelService(QObject* parent = nullptr);
    ~FakeQuorvelService() override;

    bool start(quint16 port = 0);
    QString baseUrl() const; // "http://127.0.0.1:<port>", no trailing slash
    // The base the fake names for the application's own requests (sign-in endpoints, download
    // links), e.g. a TLS front before it; the browser's authorization page stays at baseUrl().
    void setAdvertisedBaseUrl(QString url) { _advertised = std::move(url); }
    QUrl url(const QString& pathAndQuery) const;

    // --- authorization server
    // Registers a client directly (as dynamic registration would) and returns its id.
    QString
    registerClient(const QString& redirectUri = QStringLiteral("http://127.0.0.1/callback"));
    // Tokens for `sub` without the browser flow; registers a client when none is given.
    IssuedTokens issueTokens(const QString& sub, qint64 expiresIn = 3600, QString clientId = {});
    void setAccessTokenLifetime(qint64 seconds) { _accessLifetime = seconds; }
    void setSubject(const QString& sub) { _subject = sub; } // who signs in through the browser
    void queueAuthorizeOutcome(AuthorizeOutcome outcome) {
        _outcomes.push_back(std::move(outcome));
    }
    void setRefreshOmitsNewToken(bool omit) { _refreshOmitsToken = omit; }
    // Access tokens of `sub` answer 403 "token_revoked"; its refresh tokens invalid_grant.
    void revokeSession(const QString& sub);
    void revokeRefreshToken(const QString& refreshToken);
    void expireAccessToken(const QString& accessToken);
    void forgetClient(const QString& clientId);
    QStringList clientIds() const { return _clients.keys(); }

    // --- inbox
    // `record` is the fax as the API lists it; it must carry a string "id".
    void addFax(boost::json::object record, QByteArray pdf = minimalPdf());
    void setFaxStatus(const QString& id, const QString& status);
    void removeFax(const QString& id);
    // The route of the fax's PDF download, to script it ("/files/<file id>.pdf"); empty for
    // a fax the fake does not hold.
    QByteArray downloadPath(const QString& id) const;
    void setReceivingInfo(boost::json::object body) { _numbers = std::move(body); }
    static boost::json::object fax(const QString& id, const QString& receivedAt,
                                   const QString& status = QStringLiteral("received"));
    static QByteArray minimalPdf();

    // --- scripting and records
    // `path` is the route as sent (percent-encoded, no query), e.g. "/v1/inbox/a%2Fb".
    void script(const QByteArray& path, Scripted response);
    void clearScripts() { _scripts.clear(); }
    const QList<RecordedRequest>& requests() const { return _requests; }
    QList<RecordedRequest> requestsTo(const QByteArray& path) const;
    int count(const QByteArray& path) const;
    // Faults of the client the fake noticed, e.g. a download that carried a bearer token.
    const QStringList& clientFaults() const { return _faults; }
    void clearRecords();

    // Answers the fake's own control routes ("/_control/...") for the helper executable.
    void enableControlRoutes(bool on) { _control = on; }
    // Bytes of generated bodies written to clients so far (cleared by clearRecords).
    qint64 generatedBytesSent() const { return _generatedSent; }

    // --- the service's clock, as its Date header tells it: the local clock plus `skew`
    void setClockSkew(std::chrono::seconds skew) { _clockSkew = skew; }
    void setSendsDate(bool on) { _sendsDate = on; }

Q_SIGNALS:
    void requestReceived(const QByteArray& method, const QByteArray& path);
    // A client with a valid token was given the inbox listing.
    void inboxListed();

private:
    struct Response {
        Response(int status = 200, QByteArray body = {},
                 QByteArray contentType = QByteArrayLiteral("application/json"),
                 Headers headers = {})
            : status(status)
            , body(std::move(body))
            , contentType(std::move(contentType))
            , headers(std::move(headers)) {}
        int status;
        QByteArray body;
        QByteArray contentType;
        Headers headers;
    };
    struct Client {
        QString id;
        QStringList redirectUris;
    };
    struct Code {
        QString clientId, redirectUri, challenge, sub;
        qint64 expiresAt = 0;
    };
    struct Access {
        QString sub;
        qint64 expiresAt = 0;
        bool revoked = false;
    };
    struct Refresh {
        QString sub, clientId;
        bool valid = true;
    };
    struct Fax {
        boost::json::object record;
        QByteArray pdf;
        QString fileId;
        qint64 seq = 0;
    };
    struct Connection;

    void _onNewConnection();
    void _onReadable(Connection* connection);
    void _dispatch(Connection* connection, RecordedRequest request);
    void _send(Connection* connection, const Response& response,
               std::chrono::milliseconds chunkDelay);
    void _sendGenerated(Connection* connection, const Response& response, const Scripted& plan);
    QByteArray _head(const Response& response, std::optional<qint64> length, bool chunked) const;
    Response _handle(const RecordedRequest& request);

    Response _metadata();
    Response _register(const RecordedRequest& request);
    Response _authorize(const RecordedRequest& request);
    Response _token(const RecordedRequest& request);
    Response _inbox(const RecordedRequest& request);
    Response _download(const RecordedRequest& request);
    Response _controlRoute(const RecordedRequest& request);
    std::optional<Response> _checkBearer(const RecordedRequest& request);
    IssuedTokens _mint(const QString& sub, const QString& clientId, qint64 expiresIn);
    QList<const Fax*> _newestFirst() const;

    QTcpServer _server;
    QList<RecordedRequest> _requests;
    QStringList _faults;
    QHash<QByteArray, std::deque<Scripted>> _scripts;
    QHash<QString, Client> _clients;
    QHash<QString, Code> _codes;
    QHash<QString, Access> _access;
    QHash<QString, Refresh> _refresh;
    std::deque<AuthorizeOutcome> _outcomes;
    QList<Fax> _faxes;
    boost::json::object _numbers;
    QString _subject = QStringLiteral("user-1");
    qint64 _accessLifetime = 3600;
    qint64 _serial = 0;
    bool _refreshOmitsToken = false;
    bool _control = false;
    qint64 _generatedSent = 0;
    std::chrono::seconds _clockSkew{0};
    QString _advertised;
    bool _sendsDate = true;
};

// A scripted browser for sign-in tests: `open` visits the authorization URL and follows
// its redirect (the loopback callback) the way a browser would, without waiting.
class FakeBrowser : public QObject {
    Q_OBJECT
public:
    explicit FakeBrowser(QObject* parent = nullptr);
    bool open(const QUrl& url); // always true: the "browser" started
    const QList<QUrl>& visited() const { return _visited; }
    int finishedVisits() const { return _finished; }

Q_SIGNALS:
    void visitFinished(const QUrl& lastUrl, int status);

private:
    void _visit(const QUrl& url, int hopsLeft);
    QNetworkAccessManager _network;
    QList<QUrl> _visited;
    int _finished = 0;
};

} // namespace quorvel::test
