/*
 * Shows a credential prompt in one reusable widget and hands the answer back to a waiting service
 * thread. That thread enters through ask, which turns the dialog's fields into rows, posts their
 * layout to the GUI thread and sleeps on m_hUserInputDone. The button handlers and done signal
 * that event, with m_bOKClicked telling confirmation from cancellation. After OK the service
 * thread fetches the row texts one at a time through the GUI thread, compares confirmation pairs,
 * and either stores the values or shows an alert and waits again.
 */
#include "credwindow.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>
#include <cstring>
#include <memory>

#include "glue.h"
#include "messagearea.h"
#include "queues.h"
#include "secret_text.h"
#include "windows.h"
#include "zelk_alloc.h"
#include "zelk_strings.h"

namespace kestrin::app {

using ZELK::PSESVC::ICredUIAsk;

namespace {

// Plain text format makes Qt show markup in a caller's message literally; the default format would
// detect and render it as rich text.
QLabel* PlainLabel(const char* name, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::PlainText);
    return label;
}

// NULL gives a null QString, whereas "" gives an empty one that is not null; updateMessage tells
// the two apart.
QString FromUtf8(const char* text)
{
    return text ? QString::fromUtf8(text) : QString();
}

// A null icon clears the label, so that the picture of an earlier item or prompt does not stay
// behind.
void SetIcon(QLabel* label, const QIcon& icon, int size)
{
    if (icon.isNull())
        label->clear();
    else
        label->setPixmap(icon.pixmap(size, size));
}

}  // namespace

CredentialViewController::CredentialViewController()
{
    setObjectName(QStringLiteral("controllerView"));
    // Wide enough for a prompt's rows, so that the window does not come up
    // as a sliver and then grow.
    setMinimumWidth(400);
    // A child widget does not paint its own palette background unless this is set, so the white
    // chosen below depends on it.
    setAutoFillBackground(true);
    QPalette white = palette();
    white.setColor(QPalette::Window, Qt::white);
    setPalette(white);

    logoImageView = PlainLabel("logoImageView", this);
    itemImageView = PlainLabel("itemImageView", this);
    itemText = PlainLabel("itemText", this);
    label = PlainLabel("label", this);
    label->setWordWrap(true);
    label2 = PlainLabel("label2", this);
    label2->setWordWrap(true);
    warnIcon = PlainLabel("warnIcon", this);
    warnIcon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(20, 20));
    statusLabel = PlainLabel("statusLabel", this);
    bar = new QProgressBar(this);
    bar->setObjectName(QStringLiteral("bar"));
    // Equal minimum and maximum make Qt draw a busy indicator without a percentage; updateStatus
    // only shows or hides it.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    okButton = new QPushButton(this);
    okButton->setObjectName(QStringLiteral("okButton"));
    // Drawn as the default: Return confirms while it is enabled.
    okButton->setDefault(true);
    cancelButton = new QPushButton(ZELKGLUE_GetText("DLG_CRED_CANCEL"), this);
    cancelButton->setObjectName(QStringLiteral("cancelButton"));

    auto* top = new QHBoxLayout;
    top->addWidget(logoImageView);
    top->addStretch();
    top->addWidget(itemImageView);
    top->addWidget(itemText);
    auto* rows = new QGridLayout;
    for (int i = 0; i < kRows; ++i) {
        const QString number = QString::number(i + 1);
        m_aIcon[i] = PlainLabel("", this);
        m_aIcon[i]->setObjectName(QStringLiteral("icon") + number);
        m_aInput[i] = new QLineEdit(this);
        m_aInput[i]->setObjectName(QStringLiteral("input") + number);
        m_aPassword[i] = new QLineEdit(this);
        m_aPassword[i]->setObjectName(QStringLiteral("password") + number);
        m_aPassword[i]->setEchoMode(QLineEdit::Password);
        rows->addWidget(m_aIcon[i], i, 0);
        // The plain and the password edit of a row share one grid cell. layoutPrompt shows one and
        // hides the other, so a row can change kind between prompts without rebuilding the layout.
        rows->addWidget(m_aInput[i], i, 1);
        rows->addWidget(m_aPassword[i], i, 1);
        // textEdited reports the user's edits but not setText, which is why layoutPrompt calls
        // controlTextDidChange itself after filling the rows.
        for (QLineEdit* edit : {m_aInput[i], m_aPassword[i]})
            connect(edit, &QLineEdit::textEdited, this, [this] { controlTextDidChange(); });
    }
    auto* status = new QHBoxLayout;
    status->addWidget(warnIcon);
    status->addWidget(statusLabel, 1);
    status->addWidget(bar);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cancelButton);
    buttons->addWidget(okButton);
    // Both labels scroll together in one area below the logo.
    auto* message = new QWidget;
    auto* texts = new QVBoxLayout(message);
    texts->setContentsMargins(0, 0, 0, 0);
    texts->addWidget(label);
    texts->addWidget(label2);
    messageArea = new MessageArea(message, this);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(messageArea);
    layout->addLayout(rows);
    layout->addLayout(status);
    layout->addLayout(buttons);

    // Tab runs through the rows, then OK, then Cancel.
    QWidget* previous = nullptr;
    // Both edits of every row are chained, because which one is used changes per prompt; Qt passes
    // over hidden widgets when Tab moves the focus.
    for (int i = 0; i < kRows; ++i)
        for (QLineEdit* edit : {m_aInput[i], m_aPassword[i]}) {
            if (previous)
                setTabOrder(previous, edit);
            previous = edit;
        }
    setTabOrder(previous, okButton);
    setTabOrder(okButton, cancelButton);

    connect(okButton, &QPushButton::clicked, this, [this] { onOK(); });
    connect(cancelButton, &QPushButton::clicked, this, [this] { onCancel(); });

    SetIcon(logoImageView, ZELKGLUE_GetNamedImage("logo.png"), 48);
    hideAll();
    cancelButton->setEnabled(true);
    okButton->setEnabled(false);
}

// Whenever the window is shown it starts without the warning icon, even if showWarnIcon had turned
// it on before.
void CredentialViewController::showEvent(QShowEvent* event)
{
    warnIcon->hide();
    QWidget::showEvent(event);
}

// Default buttons work by themselves only in a QDialog, so this widget maps Return and Escape
// itself. Both keys are consumed even while their button is disabled, and so do not travel on to a
// parent widget.
void CredentialViewController::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (okButton->isEnabled())
            okButton->click();
        return;
    case Qt::Key_Escape:
        if (cancelButton->isEnabled())
            cancelButton->click();
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}

void CredentialViewController::closeEvent(QCloseEvent* event)
{
    // The dialog's worker closes the window; closing it by hand cancels.
    event->ignore();
    // Between prompts disableAll has turned Cancel off, so a close request then does nothing at
    // all.
    if (cancelButton->isEnabled())
        onCancel();
}

// A null text keeps the current message, while an empty one clears it. Both labels get the text
// because either may be the visible one, depending on whether the prompt has rows.
void CredentialViewController::updateMessage(const QString& text)
{
    if (text.isNull())
        return;
    PostToGui([this, text] {
        label->setText(text);
        label2->setText(text);
        fitMessage();
    });
}

void CredentialViewController::fitMessage()
{
    // The window takes the message's new height at once, then stays on the
    // screen it is on; a new message starts at its top.
    messageArea->updateGeometry();
    if (QLayout* whole = window()->layout())
        whole->activate();
    messageArea->verticalScrollBar()->setValue(0);
    KeepOnScreen(window());
}

void CredentialViewController::updateStatus(const QString& text)
{
    PostToGui([this, text] {
        // The busy bar follows the status text: an empty text clears the line and hides the bar
        // together.
        bar->setVisible(!text.isEmpty());
        statusLabel->setText(text);
    });
}

void CredentialViewController::updateOKButtonText(const QString& text)
{
    PostToGui([this, text] {
        okButton->setText(text);
        okButton->setAccessibleName(text);
    });
}

void CredentialViewController::updateTitleText(const QString& text)
{
    // window() is looked up inside the posted call, so the widget tree is read on the GUI thread
    // and as it is by then.
    PostToGui([this, text] { window()->setWindowTitle(text); });
}

void CredentialViewController::showWarnIcon(bool show)
{
    PostToGui([this, show] { warnIcon->setVisible(show); });
}

void CredentialViewController::updateItem(const QString& text, const QIcon& image)
{
    SetIcon(itemImageView, image, 32);
    itemText->setText(text);
}

// Ends a prompt on screen: the rows stay visible but are emptied and disabled. Setting m_rows to
// -1 marks that no prompt is active, which keeps OK disabled until the next layoutPrompt.
void CredentialViewController::disableAll()
{
    for (int i = 0; i < kRows; ++i) {
        for (QLineEdit* edit : {m_aInput[i], m_aPassword[i]}) {
            edit->setEnabled(false);
            WipeLineEdit(edit);
            edit->setPlaceholderText(QString());
            edit->setAccessibleName(QString());
        }
        m_aIcon[i]->clear();
    }
    okButton->setEnabled(false);
    cancelButton->setEnabled(false);
    m_rows = -1;
}

void CredentialViewController::hideAll()
{
    for (int i = 0; i < kRows; ++i) {
        m_aInput[i]->hide();
        m_aPassword[i]->hide();
        m_aIcon[i]->hide();
    }
    label->hide();
    label2->show();
    warnIcon->hide();
    bar->hide();
}

// Picks the edit in use by m_secure, which layoutPrompt sets, so the answer is meaningful only for
// rows of the latest prompt.
QLineEdit* CredentialViewController::control(int row) const
{
    return m_secure[row] ? m_aPassword[row] : m_aInput[row];
}

// Needs at most kRows rows, since m_rows later serves as the bound for indexing the row arrays.
// With no rows it becomes a plain confirmation: label2 carries the text and OK is enabled at once.
void CredentialViewController::layoutPrompt(const QString& text, std::vector<Row>& rows)
{
    m_rows = static_cast<int>(rows.size());
    label->setText(text);
    label2->setText(text);
    bool focused = false;
    for (int i = 0; i < kRows; ++i) {
        if (i >= m_rows) {
            m_aInput[i]->hide();
            m_aPassword[i]->hide();
            m_aIcon[i]->hide();
            continue;
        }
        Row& row = rows[i];
        m_secure[i] = row.password;
        QLineEdit* used = control(i);
        QLineEdit* other = row.password ? m_aInput[i] : m_aPassword[i];
        SetIcon(m_aIcon[i], ZELKGLUE_GetNamedImage(row.password ? "pass20x20.png" : "user20x20.png"), 20);
        m_aIcon[i]->show();
        other->hide();
        // Undoes the disabling that disableAll left from the previous prompt.
        used->setEnabled(true);
        // A disabled plain field shows its value read-only. A password field stays editable even
        // when marked disabled; it is merely passed over for the initial focus below.
        used->setReadOnly(!row.password && row.disabled);
        used->show();
        const QString& placeholder = row.name.isEmpty() ? row.label : row.name;
        used->setPlaceholderText(placeholder);
        used->setAccessibleName(placeholder);
        // A deep copy: the field's own value is wiped as soon as it is shown.
        used->setText(row.value.isEmpty() ? QString() : QString(row.value.constData(), row.value.size()));
        WipeString(row.value);
        if (!focused && !row.disabled) {
            used->setFocus(Qt::OtherFocusReason);
            focused = true;
        }
    }
    cancelButton->setEnabled(true);
    label->setVisible(m_rows > 0);
    label2->setVisible(m_rows == 0);
    bar->hide();
    fitMessage();
    // Checked once here too: preset or read-only fields need no edit to be
    // confirmed.
    controlTextDidChange();
}

// OK needs text in every row of the prompt. With two rows holding "1234" and "" it is off; with
// m_rows at 0 the loop finds nothing empty and it is on.
void CredentialViewController::controlTextDidChange()
{
    if (m_rows < 0) {
        okButton->setEnabled(false);
        return;
    }
    for (int i = 0; i < m_rows; ++i)
        if (control(i)->text().isEmpty()) {
            okButton->setEnabled(false);
            return;
        }
    okButton->setEnabled(true);
}

// The rows keep their text here, because ask still has to read them. The flag is set before the
// signal so that the woken thread sees it.
void CredentialViewController::onOK()
{
    warnIcon->hide();
    m_bOKClicked = true;
    m_hUserInputDone.Signal();
}

void CredentialViewController::onCancel()
{
    // The entered texts are wiped before the service thread is woken; nothing reads them after a
    // cancel.
    disableAll();
    m_bOKClicked = false;
    m_hUserInputDone.Signal();
}

// Leaves m_bOKClicked alone, so a prompt not yet confirmed ends as cancelled. The alert has to be
// closed as well, because during a mismatch the service thread waits in popup on the alert's own
// event, not on m_hUserInputDone.
void CredentialViewController::done()
{
    m_hUserInputDone.Signal();
    auto closeAlert = [this] {
        if (m_alert)
            m_alert->done(QMessageBox::Ok);
    };
    if (IsGuiThread())
        closeAlert();
    else
        PostToGui(closeAlert);
}

char* CredentialViewController::copyText(int row)
{
    char* copy = nullptr;
    // The lambda writes to a local through a reference, which works because RunOnGui has finished
    // with it on return. If it could not run, copy is still null and ask gives up.
    RunOnGui([this, row, &copy] {
        QByteArray utf8 = control(row)->text().toUtf8();
        if (FAILED(String_Copy(utf8.constData(), &copy)))
            copy = nullptr;
        WipeBytes(utf8);
    });
    return copy;
}

// Must not run on the GUI thread, which has to stay free to deliver the alert's finished signal
// while this call waits.
bool CredentialViewController::popup(const QString& text)
{
    // Shared with the alert's handler, which may outlive this call.
    auto closed = std::make_shared<ZELK::Event>();
    bool shown = RunOnGui([this, &text, closed] {
        auto* alert =
            new QMessageBox(QMessageBox::Warning, ZELKGLUE_GetText("DLG_CRED_TITLE"), QString(), QMessageBox::NoButton);
        AlertOf(alert, this);
        alert->setObjectName(QStringLiteral("alert"));
        alert->setTextFormat(Qt::PlainText);
        SetAlertText(alert, text);
        alert->setDefaultButton(alert->addButton(ZELKGLUE_GetText("DLG_CRED_OK"), QMessageBox::AcceptRole));
        // Qt deletes the alert once it closes, and the QPointer m_alert then turns null, so a
        // later done finds nothing to close.
        alert->setAttribute(Qt::WA_DeleteOnClose);
        connect(alert, &QDialog::finished, [closed] { closed->Signal(); });
        m_alert = alert;
        alert->open();
        alert->raise();
        alert->activateWindow();
    });
    // If the alert was never created, nothing would signal the event, so waiting is skipped.
    if (shown)
        closed->Wait(-1);
    return shown;
}

bool CredentialViewController::ask(const QString& text, const std::vector<ICredUIAsk*>& fields)
{
    m_hUserInputDone.Reset();
    // The end of the GUI loop wakes a waiting prompt once, after the loop's
    // end is seen: a question that reset its wait after that wake returns.
    if (GuiLoopEnded())
        return false;
    // Cleared before the layout is posted, so that it cannot overwrite a click on the new prompt.
    m_bOKClicked = false;
    std::vector<Row> rows;
    // Everything the GUI needs is read from the fields here, so the layout code works on rows and
    // never touches the ICredUIAsk objects.
    for (ICredUIAsk* field : fields) {
        Row row;
        row.label = FromUtf8(field->GetLabel());
        row.name = FromUtf8(field->GetName());
        row.value = FromUtf8(field->GetValue());
        row.password = field->GetPassword() != 0;
        row.disabled = field->GetDisabled() != 0;
        rows.push_back(std::move(row));
    }
    PostToGui([this, text, rows]() mutable { layoutPrompt(text, rows); });
    for (Row& row : rows)
        WipeString(row.value);

    const size_t count = fields.size();
    for (;;) {
        m_hUserInputDone.Wait(-1);
        if (!m_bOKClicked || GuiLoopEnded()) {
            PostToGui([this] { disableAll(); });
            return false;
        }
        bool mismatch = false;
        bool focusMoved = false;
        bool ended = false;
        for (size_t i = 0; i < count && !ended; ++i) {
            char* copy = copyText(static_cast<int>(i));
            if (copy == nullptr) {
                ended = true;
                break;
            }
            ICredUIAsk* next = i + 1 < count ? fields[i + 1] : nullptr;
            // A confirmation field must directly follow the field it confirms. For "1234" and
            // "1235" in rows 0 and 1, pass 0 compares them, wipes both rows and sets mismatch. For
            // equal texts, pass 0 stores the first and pass 1 stores the second like an ordinary
            // field.
            if (next && (next->GetVerify() || fields[i]->isMyVerifyField(next))) {
                char* confirm = copyText(static_cast<int>(i + 1));
                bool equal = confirm && String_Compare(copy, confirm) == 0;
                if (confirm)
                    String_Burn(confirm);
                sec_free(confirm);
                if (!equal) {
                    const int row = static_cast<int>(i);
                    // Only the first failing pair takes the focus: if rows 0-1 and 2-3 both
                    // differ, the cursor ends in row 0.
                    const bool moveFocus = !focusMoved;
                    ended = !RunOnGui([this, row, moveFocus] {
                        if (moveFocus)
                            control(row)->setFocus(Qt::OtherFocusReason);
                        WipeLineEdit(control(row));
                        WipeLineEdit(control(row + 1));
                    });
                    focusMoved = true;
                    fields[i]->SetValue(nullptr);
                    next->SetValue(nullptr);
                    String_Burn(copy);
                    sec_free(copy);
                    mismatch = true;
                    // The remaining rows are still processed, so one OK finds all differing pairs,
                    // and a single alert covers them.
                    continue;
                }
            }
            fields[i]->SetValue(copy);
            String_Burn(copy);
            sec_free(copy);
        }
        if (ended)
            return false;
        if (!mismatch) {
            // The rows are wiped only now, after the last copyText; doing it earlier would store
            // empty answers.
            PostToGui([this] { disableAll(); });
            return true;
        }
        // The cleared fields are no answer: a `done` from now on cancels.
        m_bOKClicked = false;
        // Wiping the rows is no user edit, so OK is turned off here explicitly; typing turns it on
        // again once every row is filled.
        RunOnGui([this] { okButton->setEnabled(false); });
        popup(ZELKGLUE_GetText("DLG_CRED_PIN_MISMATCH"));
    }
}

}  // namespace kestrin::app
