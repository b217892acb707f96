/*
 * Shows one printer's copies, two-sided and paper source choices and turns the user's edits into
 * signals. setOptions() stores the printer id and options it is given, then shows, fills or hides
 * each row to match. A user's edit copies the stored options, changes one field and goes through
 * _send(), which drops edits that change nothing, stores the result and emits it whole. Both
 * directions share _options, so it has to be set before the controls are touched.
 */
#include "ui/job_options_panel.h"

#include "ui/appearance.h"
#include "ui/controls.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>

#include <functional>

namespace quorvel {

using appearance::TextRole;

namespace {

const QString kOwnSetting = QStringLiteral("Printer's own setting");

// A label and its control on one line; the label names the control for a screen reader.
QWidget* labelledRow(QWidget* parent, const QString& text, QWidget* control,
                     const QString& objectName) {
    auto* row = new QWidget(parent);
    row->setObjectName(objectName);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    QLabel* label = appearance::label(text, TextRole::body, row);
    label->setBuddy(control);
    control->setAccessibleName(text);
    // Wide enough for its longest entry: "Printer's own setting" or a vendor's keyword.
    if (auto* combo = qobject_cast<QComboBox*>(control))
        combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // The control becomes a child of the row, so hiding the row hides it too.
    control->setParent(row);
    layout->addWidget(label, 1);
    layout->addWidget(control, 0);
    return row;
}

// Fills `combo` with the printer's own setting and then `keywords`, unless it holds them
// already, and selects `chosen` (the own setting when absent or no longer offered).
void showKeywords(QComboBox* combo, const QStringList& keywords,
                  const std::function<QString(const QString&)>& text,
                  const std::optional<QString>& chosen) {
    // Refilling and selecting here are not the user's doing, so the combo stays silent meanwhile.
    const QSignalBlocker blocker(combo);
    // Entry 0 is the printer's own setting, so the comparison with the offered keywords starts at
    // 1.
    QStringList shown;
    for (int i = 1; i < combo->count(); ++i)
        shown << combo->itemData(i).toString();
    // An empty combo counts as different even when there are no keywords, since it still lacks
    // entry 0. An unchanged list is left alone, which keeps an open drop-down list as it is.
    if (combo->count() == 0 || shown != keywords) {
        combo->clear();
        combo->addItem(kOwnSetting, QString());
        for (const QString& keyword : keywords)
            combo->addItem(text(keyword), keyword);
    }
    // findData() gives -1 for a keyword that is not listed, which becomes 0 below. With
    // "one-sided" and "two-sided-long-edge" offered, the latter selects 2 and
    // "two-sided-short-edge" selects 0.
    const int index = chosen ? combo->findData(*chosen) : 0;
    const int wanted = index > 0 ? index : 0;
    if (combo->currentIndex() != wanted) combo->setCurrentIndex(wanted);
}

// Index 0, or -1 for no entry, means that the option is left to the printer.
std::optional<QString> keywordOf(const QComboBox* combo, int index) {
    const QString keyword = combo->itemData(index).toString();
    if (index <= 0 || keyword.isEmpty()) return std::nullopt;
    return keyword;
}

} // namespace

QString sidesText(const QString& keyword) {
    if (keyword == QLatin1String("one-sided")) return QStringLiteral("One-sided");
    if (keyword == QLatin1String("two-sided-long-edge"))
        return QStringLiteral("Two-sided (long edge)");
    if (keyword == QLatin1String("two-sided-short-edge"))
        return QStringLiteral("Two-sided (short edge)");
    return keyword;
}

JobOptionsPanel::JobOptionsPanel(QWidget* parent)
    : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 6, 0, 0);
    layout->setSpacing(6);
    QLabel* heading = appearance::label(QStringLiteral("Job options"), TextRole::body, this);
    heading->setObjectName(QStringLiteral("job-options-heading"));
    layout->addWidget(heading);

    // 0 is the printer's own setting: the spin box's one value outside 1..maxCopies.
    _copies = new QSpinBox(this);
    _copies->setObjectName(QStringLiteral("job-copies"));
    _copies->setSpecialValueText(kOwnSetting);
    // Typing 12 reports 12 once editing is finished, not 1 and then 12.
    _copies->setKeyboardTracking(false);
    _copiesRow =
        labelledRow(this, QStringLiteral("Copies"), _copies, QStringLiteral("job-copies-row"));
    layout->addWidget(_copiesRow);
    _sides = new PrinterList(this);
    _sides->setObjectName(QStringLiteral("job-sides"));
    _sidesRow =
        labelledRow(this, QStringLiteral("Two-sided"), _sides, QStringLiteral("job-sides-row"));
    layout->addWidget(_sidesRow);
    _source = new PrinterList(this);
    _source->setObjectName(QStringLiteral("job-source"));
    _sourceRow = labelledRow(this, QStringLiteral("Paper source"), _source,
                             QStringLiteral("job-source-row"));
    layout->addWidget(_sourceRow);
    _error = appearance::label(QString(), TextRole::error, this);
    _error->setObjectName(QStringLiteral("job-options-error"));
    _error->setWordWrap(true);
    _error->hide();
    layout->addWidget(_error);

    // 3 is sent as three copies; 0 is sent as no value, with the other options unchanged.
    connect(_copies, &QSpinBox::valueChanged, this, [this](int value) {
        JobOptions options = _options;
        options.copies = value >= 1 ? std::optional<int>(value) : std::nullopt;
        _send(options);
    });
    // activated fires for the user's choice, not for setCurrentIndex(), so showing saved options
    // is never taken for an edit.
    connect(_sides, &QComboBox::activated, this, [this](int index) {
        JobOptions options = _options;
        options.sides = keywordOf(_sides, index);
        _send(options);
    });
    connect(_source, &QComboBox::activated, this, [this](int index) {
        JobOptions options = _options;
        options.mediaSource = keywordOf(_source, index);
        _send(options);
    });
    // Stays hidden until setOptions() brings choices with something to offer.
    hide();
}

void JobOptionsPanel::setOptions(const QString& printerId, const std::optional<JobChoices>& choices,
                                 const JobOptions& options, const std::optional<QString>& error) {
    _printerId = printerId;
    _options = options;
    // A maximum of one copy leaves nothing to choose, so the row is not shown.
    const bool copies = choices && choices->maxCopies > 1;
    const bool sides = choices && !choices->sides.isEmpty();
    const bool source = choices && !choices->mediaSources.isEmpty();
    const auto setShown = [](QWidget* widget, bool shown) {
        // isHidden() is the widget's own state. isVisible() would also be false whenever a parent
        // is hidden, and so would not tell whether the widget itself needs changing.
        if (widget->isHidden() == shown) widget->setVisible(shown);
    };
    setShown(this, copies || sides || source);
    setShown(_copiesRow, copies);
    setShown(_sidesRow, sides);
    setShown(_sourceRow, source);
    if (copies) {
        // Lowering the range can change the value by itself. If 9 is shown and the new printer
        // allows 5, setRange() moves it to 5, which would otherwise be sent as the user's choice
        // for the new printer.
        const QSignalBlocker blocker(_copies);
        if (_copies->maximum() != choices->maxCopies) _copies->setRange(0, choices->maxCopies);
        const int value = options.copies.value_or(0);
        if (_copies->value() != value) _copies->setValue(value);
    }
    if (sides) showKeywords(_sides, choices->sides, sidesText, options.sides);
    if (source)
        showKeywords(
            _source, choices->mediaSources, [](const QString& k) { return k; },
            options.mediaSource);
    setShown(_error, error.has_value());
    if (error && _error->text() != *error) _error->setText(*error);
}

QList<QWidget*> JobOptionsPanel::focusable() const {
    // Includes controls whose rows are hidden at the moment, so the order does not depend on the
    // printer.
    return {_copies, _sides, _source};
}

void JobOptionsPanel::_send(JobOptions options) {
    // There is no printer to send for before setOptions() names one. Picking the entry already
    // selected gives equal options and ends here.
    if (_printerId.isEmpty() || options == _options) return;
    // The next change builds on this one even before the saved settings come back.
    _options = options;
    // Emitted last, so that if a slot calls setOptions() straight away, the options it passes are
    // the ones that stay.
    Q_EMIT jobOptionsChanged(_printerId, options);
}

} // namespace quorvel
