#pragma once

#include "api/errors.h"
#include "api/inbox_api.h"
#include "scripted_calls.h"

#include <QHash>
#include <QList>

#include <exception>
#include <functional>
#include <optional>

namespace quorvel::test {

// A scripted inbox that records every call. Operations are named "unreadCount", "list",
// "detail:<id>", "fetchPdf:<url>" and "receivingInfo"; each can be made to fail (errors, as set
// when the call starts) or to wait until the test opens its gate (gates), and onCall runs as each
// one starts.
class FakeInboxApi : public InboxApi, public ScriptedCalls {
public:
    // The service's order: newest first.
    QList<ReceivedFax> inbox;
    int unread = 0;
    // A fax without a detail here is one the service no longer has.
    QHash<QString, FaxDetail> details;
    QHash<QString, QByteArray> pdfs; // by download URL
    ReceivingInfo receiving;
    std::optional<Instant> serviceTime;

    QList<int> listLimits;

    static QString downloadUrl(const QString& faxId) {
        return QStringLiteral("http://127.0.0.1:9/pdf/") + faxId;
    }
    static QByteArray pdfOf(const QString& faxId) { return "%PDF-1.4 " + faxId.toUtf8(); }

    // Puts a fax on top of the inbox, stored and downloadable, and counts it unread.
    void add(const ReceivedFax& fax) {
        inbox.prepend(fax);
        details.insert(fax.id, FaxDetail{fax, downloadUrl(fax.id)});
        pdfs.insert(downloadUrl(fax.id), pdfOf(fax.id));
        ++unread;
    }

    int count(const QString& operation) const { return int(calls.count(operation)); }

    QCoro::Task<QList<ReceivedFax>> list(int limit) override {
        listLimits.append(limit);
        co_await enter(QStringLiteral("list"));
        co_return inbox.mid(0, limit);
    }

    QCoro::Task<int> unreadCount() override {
        co_await enter(QStringLiteral("unreadCount"));
        co_return unread;
    }

    QCoro::Task<std::optional<FaxDetail>> detail(QString id) override {
        co_await enter(QStringLiteral("detail:") + id);
        const auto it = details.constFind(id);
        if (it == details.cend()) co_return std::nullopt;
        co_return std::optional<FaxDetail>(*it);
    }

    QCoro::Task<QByteArray> fetchPdf(QString url) override {
        co_await enter(QStringLiteral("fetchPdf:") + url);
        const auto it = pdfs.constFind(url);
        if (it == pdfs.cend()) throw ApiException(QStringLiteral("Download failed (404)"));
        co_return QByteArray(*it);
    }

    QCoro::Task<ReceivingInfo> receivingInfo() override {
        co_await enter(QStringLiteral("receivingInfo"));
        co_return ReceivingInfo(receiving);
    }

    std::optional<Instant> lastServiceTime() const override { return serviceTime; }
};

} // namespace quorvel::test
