#pragma once

#include "printing/printing_service.h"

#include <QString>
#include <QWidget>

#include <optional>

class QComboBox;
class QLabel;
class QSpinBox;

namespace quorvel {

// The chosen printer's job options on the home page: copies, two-sided and paper source, each
// only where the printer's queue offers it, and each starting with the printer's own setting.
// Keeps no state of its own beyond what setOptions() showed: every change goes out as the
// printer's whole new options. Main thread only.
class JobOptionsPanel : public QWidget {
    Q_OBJECT

public:
    explicit JobOptionsPanel(QWidget* parent = nullptr);

    // Shows what `choices` offers for printer `printerId`, with `options` selected, and the
    // last change's failure if any. Hides itself while the queue offers nothing (or the
    // choices are not known yet).
    void setOptions(const QString& printerId, const std::optional<JobChoices>& choices,
                    const JobOptions& options, const std::optional<QString>& error);
    // The controls in tab order, for the card's keyboard order.
    QList<QWidget*> focusable() const;

Q_SIGNALS:
    void jobOptionsChanged(const QString& printerId, const quorvel::JobOptions& options);

private:
    void _send(JobOptions options);

    QString _printerId;
    JobOptions _options; // as shown, with the changes sent since
    QWidget* _copiesRow = nullptr;
    QSpinBox* _copies = nullptr;
    QWidget* _sidesRow = nullptr;
    QComboBox* _sides = nullptr;
    QWidget* _sourceRow = nullptr;
    QComboBox* _source = nullptr;
    QLabel* _error = nullptr;
};

// "Two-sided (long edge)" for an IPP "sides" keyword; an unknown keyword as it is.
QString sidesText(const QString& keyword);

} // namespace quorvel
