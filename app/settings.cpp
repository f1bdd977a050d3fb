/*
 * Builds the three preference tabs and ties each control to a stored setting, so that a change is
 * written as soon as the user makes it. The constructor creates the widgets first and then fills
 * the connection mode and trace tabs; the policy tab is filled at each show. The handlers hang on
 * signals of user action, which setChecked(), setText() and setCurrentIndex() do not raise, so a
 * refresh from the store does not write back. Most writes pass through saved(), and on false the
 * handler shows the stored value again. Only the group download leaves the GUI thread, and
 * m_downloading keeps the policy handlers off the model until policyDownloaded() runs.
 */
#include "settings.h"

#include <unistd.h>

#include <QButtonGroup>
#include <QDesktopServices>
#include <QGridLayout>
#include <QMessageBox>
#include <QPointer>
#include <QUrl>
#include <QVBoxLayout>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "downloadstatus.h"
#include "glue.h"
#include "lateactivation.h"
#include "qev_trace_config.h"
#include "queues.h"
#include "settingsfile.h"
#include "tracefiles.h"
#include "windows.h"
#include "zelk_class.h"
#include "zelk_policy_client.h"
#include "zelk_trace.h"

namespace kestrin::app {
namespace {

using ZELK::PSESVC::CFGPOLICY_GROUP;
using ZELK::PSESVC::CFGPOLICY_GROUP_NAMES;
using ZELK::PSESVC::CFGPOLICY_GROUPS;
using ZELK::PSESVC::CFGPOLICY_HOST;
using ZELK::PSESVC::CFGPOLICY_STATUS;

QLabel* Description(QWidget* parent, const char* name)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    // Qt's default would guess the format and render text that looks like HTML. Some of what these
    // labels show, such as the trace folder's path or a download's status, is not fixed text and
    // has to appear literally.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

// A null parent is allowed: the tab pages are made without one and get their owner when the
// constructor passes them to addTab().
template <class T>
T* Named(QWidget* parent, const char* name)
{
    auto* widget = new T(parent);
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

// Null gives a null QString, which Qt compares as equal to an empty one. typedHost() relies on
// this: an empty field and no stored host count as the same.
QString Utf8(const char* text)
{
    return text ? QString::fromUtf8(text) : QString();
}

// A refused write names the user's configuration folder, the one the store
// writes into, or the settings file there that cannot be read; its code
// comes with what failed in words.
QString StoreErrorText(HRESULT hr, const QString& unreadable)
{
    QString reason;
    const char* failed;
    // An unreadable settings file is tested first, so it decides the text whatever code the write
    // returned.
    if (!unreadable.isEmpty()) {
        reason = unreadable;
        failed = "SETTINGS_NOT_SAVED_KEPT";
    } else if (hr == E_ACCESSDENIED) {
        reason = ZELKGLUE_GetText("SETTINGS_NOT_SAVED_ACCESS")
                     .arg(QString::fromStdString(QevTraceUserFolder("XDG_CONFIG_HOME", ".config")));
        failed = "SETTINGS_NOT_SAVED_DENIED";
    } else if (hr == E_OUTOFMEMORY) {
        reason = ZELKGLUE_GetText("SETTINGS_NOT_SAVED_MEMORY");
        failed = "SETTINGS_NOT_SAVED_NO_MEMORY";
    } else {
        reason = ZELKGLUE_GetText("SETTINGS_NOT_SAVED_WRITE");
        failed = "SETTINGS_NOT_SAVED_WRITE_FAILED";
    }
    // The three-argument arg() fills all places in one pass, so a folder that happens to be called
    // "%2" inside the reason is not replaced in turn. A failing HRESULT is negative; the cast
    // keeps its bits and drops the sign.
    return ZELKGLUE_GetText("SETTINGS_NOT_SAVED")
        .arg(reason, ZELKGLUE_GetText(failed), CodeText(static_cast<uint32_t>(hr)));
}

// Downloads whose thread has not ended yet.
std::atomic<int> s_downloadThreads {0};

}  // namespace

// The three tab builders have to run before the viewDidLoad methods, which use the widgets without
// testing them. The tabs start with empty titles, and each viewDidLoad method finds its own by
// indexOf() and sets the text.
SettingsViewController::SettingsViewController()
{
    setObjectName(QStringLiteral("settingsWindow"));
    tabs = Named<QTabWidget>(this, "tabs");
    tabs->addTab(gvxTab(), QString());
    tabs->addTab(policyTab(), QString());
    tabs->addTab(traceTab(), QString());
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tabs);
    setMinimumSize(480, 400);
    viewDidLoadGVX();
    viewDidLoadTrace();
}

SettingsViewController::~SettingsViewController()
{
    // The program ends with a download's thread still in the modules: their
    // teardown after the GUI loop would take their tables from under it, and
    // waiting could last the whole network time-out. The process ends here,
    // as the program's own quit ends its loop, with status 0.
    if (s_downloadThreads.load() > 0 && GuiLoopEnded()) {
        // _exit() runs no exit handlers or static destructors and does not flush stdio, so
        // buffered output is written out here first.
        std::fflush(nullptr);
        _exit(0);
    }
    // Members are destroyed in reverse order of declaration, so each signal is freed before the
    // pointer to the object it is registered with. Without these calls that object could still
    // hold a freed signal, above all the policy model, to which a download's thread may keep a
    // reference of its own.
    if (m_pPolGVX)
        m_pPolGVX->RegisterCallback(nullptr);
    if (m_pCfgPolicy && m_policyRegistered)
        m_pCfgPolicy->UnRegisterCallback(m_signalPolicy.get(), 0);
}

QWidget* SettingsViewController::gvxTab()
{
    gvxTableViewItem = Named<QWidget>(nullptr, "gvxTableViewItem");
    buttonGVXLegacyMode = Named<QRadioButton>(gvxTableViewItem, "buttonGVXLegacyMode");
    labelGVXLegacyMode = Description(gvxTableViewItem, "labelGVXLegacyMode");
    buttonGVXSmartMode = Named<QRadioButton>(gvxTableViewItem, "buttonGVXSmartMode");
    labelGVXSmartMode = Description(gvxTableViewItem, "labelGVXSmartMode");
    buttonGVXEOM = Named<QRadioButton>(gvxTableViewItem, "buttonGVXEOM");
    labelGVXEOM = Description(gvxTableViewItem, "labelGVXEOM");
    buttonGVXPreferKerberos = Named<QCheckBox>(gvxTableViewItem, "buttonGVXPreferKerberos");
    buttonGVXServerSessionKeyMode = Named<QCheckBox>(gvxTableViewItem, "buttonGVXServerSessionKeyMode");
    labelGVXServerSessionKeyMode = Description(gvxTableViewItem, "labelGVXServerSessionKeyMode");
    // The group makes the three radios exclusive, and viewRefreshGVX() reaches it through the
    // first radio's group() to lift that for a moment.
    auto* modes = new QButtonGroup(gvxTableViewItem);
    for (QRadioButton* radio : {buttonGVXLegacyMode, buttonGVXSmartMode, buttonGVXEOM}) {
        modes->addButton(radio);
        // The signal is clicked, not toggled: one change toggles two radios, the one going off and
        // the one going on, and would run the handler twice.
        connect(radio, &QRadioButton::clicked, this, [this] { onGVXMode(); });
    }
    connect(buttonGVXPreferKerberos, &QCheckBox::clicked, this, [this] { onPreferKerberos(); });
    connect(buttonGVXServerSessionKeyMode, &QCheckBox::clicked, this, [this] { onServerSessionKeyMode(); });
    auto* layout = new QVBoxLayout(gvxTableViewItem);
    layout->addWidget(buttonGVXLegacyMode);
    layout->addWidget(labelGVXLegacyMode);
    layout->addWidget(buttonGVXSmartMode);
    layout->addWidget(labelGVXSmartMode);
    layout->addWidget(buttonGVXPreferKerberos);
    layout->addWidget(buttonGVXEOM);
    layout->addWidget(labelGVXEOM);
    layout->addSpacing(12);
    layout->addWidget(buttonGVXServerSessionKeyMode);
    layout->addWidget(labelGVXServerSessionKeyMode);
    layout->addStretch(1);
    return gvxTableViewItem;
}

QWidget* SettingsViewController::policyTab()
{
    policyTableViewItem = Named<QWidget>(nullptr, "policyTableViewItem");
    labelPolicyHost = Description(policyTableViewItem, "labelPolicyHost");
    textfieldPolicyHost = Named<QLineEdit>(policyTableViewItem, "textfieldPolicyHost");
    labelPolicyGroup = Description(policyTableViewItem, "labelPolicyGroup");
    comboboxPolicyGroup = Named<QComboBox>(policyTableViewItem, "comboboxPolicyGroup");
    comboboxPolicyGroup->setEditable(true);
    // Text typed into the editable box does not become an item, so the list holds only what
    // viewRefreshPolicyGroups() put there.
    comboboxPolicyGroup->setInsertPolicy(QComboBox::NoInsert);
    buttonPolicyReset = Named<QPushButton>(policyTableViewItem, "buttonPolicyReset");
    buttonPolicyRefresh = Named<QPushButton>(policyTableViewItem, "buttonPolicyRefresh");
    textfieldStatus = Description(policyTableViewItem, "textfieldStatus");
    policyBusy = Named<QProgressBar>(policyTableViewItem, "policyBusy");
    // An empty range makes Qt show a moving busy bar without a percentage, as the length of the
    // download is not known.
    policyBusy->setRange(0, 0);
    policyBusy->setTextVisible(false);
    policyBusy->hide();
    connect(textfieldPolicyHost, &QLineEdit::returnPressed, this, [this] { onPolicyHost(); });
    connect(comboboxPolicyGroup, &QComboBox::activated, this, [this] { onPolicyGroup(); });
    connect(buttonPolicyReset, &QPushButton::clicked, this, [this] { onPolicyReset(); });
    connect(buttonPolicyRefresh, &QPushButton::clicked, this, [this] { onPolicyRefresh(); });
    auto* layout = new QGridLayout(policyTableViewItem);
    layout->addWidget(labelPolicyHost, 0, 0);
    layout->addWidget(textfieldPolicyHost, 0, 1, 1, 2);
    layout->addWidget(labelPolicyGroup, 1, 0);
    layout->addWidget(comboboxPolicyGroup, 1, 1, 1, 2);
    layout->addWidget(policyBusy, 2, 0);
    layout->addWidget(buttonPolicyReset, 2, 1);
    layout->addWidget(buttonPolicyRefresh, 2, 2);
    layout->addWidget(textfieldStatus, 3, 0, 1, 3);
    // Row 4 holds nothing and takes the spare height, which keeps the rows above it together at
    // the top.
    layout->setRowStretch(4, 1);
    layout->setColumnStretch(1, 1);
    return policyTableViewItem;
}

QWidget* SettingsViewController::traceTab()
{
    traceTableViewItem = Named<QWidget>(nullptr, "traceTableViewItem");
    buttonTraceEnable = Named<QCheckBox>(traceTableViewItem, "buttonTraceEnable");
    buttonTraceDelete = Named<QPushButton>(traceTableViewItem, "buttonTraceDelete");
    buttonTraceOpen = Named<QPushButton>(traceTableViewItem, "buttonTraceOpen");
    labelTrace = Description(traceTableViewItem, "labelTrace");
    labelTracePath = Description(traceTableViewItem, "labelTracePath");
    labelTracePath->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    labelTraceOpen = Description(traceTableViewItem, "labelTraceOpen");
    connect(buttonTraceEnable, &QCheckBox::clicked, this, [this] { onTraceEnable(); });
    connect(buttonTraceDelete, &QPushButton::clicked, this, [this] { onTraceDelete(); });
    connect(buttonTraceOpen, &QPushButton::clicked, this, [this] { onTraceOpen(); });
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(buttonTraceOpen);
    buttons->addWidget(buttonTraceDelete);
    buttons->addStretch(1);
    auto* layout = new QVBoxLayout(traceTableViewItem);
    layout->addWidget(buttonTraceEnable);
    layout->addLayout(buttons);
    layout->addWidget(labelTrace);
    layout->addWidget(labelTracePath);
    layout->addWidget(labelTraceOpen);
    layout->addStretch(1);
    return traceTableViewItem;
}

void SettingsViewController::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    setWindowTitle(ZELKGLUE_GetText("DLG_OPTIONS_PREFERENCES"));
    // The policy tab is read afresh at each show, so a host that was typed but never entered gives
    // way to the stored one, unless a download is running.
    viewDidLoadPolicy();
}

void SettingsViewController::viewDidLoadGVX()
{
    tabs->setTabText(tabs->indexOf(gvxTableViewItem), ZELKGLUE_GetText("TAB_GVX_CAPTION"));
    buttonGVXLegacyMode->setText(ZELKGLUE_GetText("TAB_GVX_LEGACY_COMPAT_MODE"));
    labelGVXLegacyMode->setText(ZELKGLUE_GetText("TAB_GVX_LEGACY_COMPAT_MODE_DESC"));
    buttonGVXSmartMode->setText(ZELKGLUE_GetText("TAB_GVX_SMART_MODE"));
    labelGVXSmartMode->setText(ZELKGLUE_GetText("TAB_GVX_SMART_MODE_DESC"));
    buttonGVXEOM->setText(ZELKGLUE_GetText("TAB_GVX_EOM_MODE"));
    labelGVXEOM->setText(ZELKGLUE_GetText("TAB_GVX_EOM_MODE_DESC"));
    buttonGVXPreferKerberos->setText(ZELKGLUE_GetText("TAB_GVX_SMART_MODE_KERB_FIRST"));
    buttonGVXServerSessionKeyMode->setText(ZELKGLUE_GetText("TAB_GVX_SSK_MODE"));
    labelGVXServerSessionKeyMode->setText(ZELKGLUE_GetText("TAB_GVX_SSK_MODE_DESC"));
    // The method can run again: the policy object held so far loses its callback before it is let
    // go, while the signal is made once and used for each later object.
    if (m_pPolGVX)
        m_pPolGVX->RegisterCallback(nullptr);
    // Emptied before the open, whose result is not looked at: from here on a null pointer is the
    // sign that there is no policy.
    m_pPolGVX = nullptr;
    ZELK_PolOpen("Common/GVX", &m_pPolGVX);
    if (!m_signalGVX)
        m_signalGVX = std::make_unique<OBJC_Signal>(this, [this] { viewRefreshGVX(); });
    if (m_pPolGVX)
        m_pPolGVX->RegisterCallback(m_signalGVX.get());
    viewRefreshGVX();
}

// Shows the stored mode and what may be changed under it. Mode 1, for example, checks the smart
// radio and enables the Kerberos box if the configuration leaves that value open; mode 2 disables
// both boxes.
void SettingsViewController::viewRefreshGVX()
{
    if (!m_pPolGVX) {
        gvxTableViewItem->setEnabled(false);
        return;
    }
    const bool kerberosChangeable = m_pPolGVX->IsChangeable("GVXModeSmartTryKerberosFirst");
    const bool sessionKeyChangeable = m_pPolGVX->IsChangeable("ServerSessionKeyMode");
    switch (m_pPolGVX->GetDWORD("GVXMode")) {
    case 0:
        buttonGVXLegacyMode->setChecked(true);
        buttonGVXPreferKerberos->setEnabled(false);
        buttonGVXServerSessionKeyMode->setEnabled(sessionKeyChangeable);
        break;
    case 1:
        buttonGVXSmartMode->setChecked(true);
        buttonGVXPreferKerberos->setEnabled(kerberosChangeable);
        buttonGVXServerSessionKeyMode->setEnabled(sessionKeyChangeable);
        break;
    case 2:
        buttonGVXEOM->setChecked(true);
        buttonGVXPreferKerberos->setEnabled(false);
        buttonGVXServerSessionKeyMode->setEnabled(false);
        break;
    default: {
        // No mode of ours: every radio off.
        QButtonGroup* group = buttonGVXLegacyMode->group();
        // Qt does not let the checked button of an exclusive group be unchecked, so the group is
        // opened while the radios are cleared and closed again afterwards. A stored mode of 7 ends
        // here with no radio on.
        group->setExclusive(false);
        for (QAbstractButton* radio : group->buttons())
            radio->setChecked(false);
        group->setExclusive(true);
        break;
    }
    }
    // Both boxes show their stored values even while the mode disables them, so the user sees what
    // will hold once the mode allows it again. Any nonzero value counts as on.
    buttonGVXPreferKerberos->setChecked(m_pPolGVX->GetDWORD("GVXModeSmartTryKerberosFirst") != 0);
    buttonGVXServerSessionKeyMode->setChecked(m_pPolGVX->GetDWORD("ServerSessionKeyMode") != 0);
    // Enabled again when the system configuration no longer fixes the mode.
    const bool modeChangeable = m_pPolGVX->IsChangeable("GVXMode");
    for (QRadioButton* radio : {buttonGVXLegacyMode, buttonGVXSmartMode, buttonGVXEOM})
        radio->setEnabled(modeChangeable);
}

// The callers put the stored value back only on false. A failed write of a changeable value is
// traced, shown in an alert and gives false; the same failure with changeable false gives true,
// and the caller goes on.
bool SettingsViewController::saved(HRESULT hr, bool changeable)
{
    if (SUCCEEDED(hr) || !changeable)
        return true;
    SECTRACE_FormatLn(nullptr, 1, "KestrinClient: a setting could not be saved: 0x%08X", static_cast<unsigned>(hr));
    // The store writes nothing over a file it cannot read: the change says
    // so, as the start did.
    const QString unreadable = UnreadableUserSettings();
    if (!unreadable.isEmpty())
        SayUnreadableSettings({unreadable});
    showAlert("settingsAlert", StoreErrorText(hr, unreadable));
    return false;
}

void SettingsViewController::showAlert(const char* name, const QString& text)
{
    // The text is left empty here and set only after the plain format, since it can carry paths
    // and error text that must not be taken for markup.
    auto* alert = new QMessageBox(QMessageBox::Warning, ZELKGLUE_GetText("DLG_OPTIONS_PREFERENCES"), QString(),
                                  QMessageBox::NoButton, this);
    alert->setObjectName(QString::fromLatin1(name));
    alert->setTextFormat(Qt::PlainText);
    alert->setText(text);
    alert->setDefaultButton(alert->addButton(ZELKGLUE_GetText("DLG_CRED_OK"), QMessageBox::AcceptRole));
    // No member keeps the alert, so it frees itself when it is closed.
    alert->setAttribute(Qt::WA_DeleteOnClose);
    AlertOf(alert, this);
    alert->setWindowModality(Qt::WindowModal);
    // It answers the user's own change here: another window active once it
    // maps was chosen since.
    KeepLateActivationFrom(alert);
    // open() returns at once, unlike exec(): the calling handler goes on to restore its controls
    // while the alert is still up.
    alert->open();
}

// Takes the refusals as lines parted by "\n" and raises the first letter of each: "file a
// kept\nfile b kept" is shown as "File a kept" and "File b kept". An empty string means nothing
// was refused and raises no alert.
void SettingsViewController::showRefusedTraceFiles(const std::string& refused)
{
    if (refused.empty())
        return;
    // Each line stands as a sentence of its own, as at a start.
    QStringList sentences;
    for (const QString& line : QString::fromStdString(refused).split(QLatin1Char('\n')))
        sentences << line.left(1).toUpper() + line.mid(1);
    showAlert("traceAlert", sentences.join(QLatin1Char('\n')));
}

// Writes 0, 1 or 2, the same numbers viewRefreshGVX() reads back. With no radio checked, nothing
// is written.
void SettingsViewController::onGVXMode()
{
    if (!m_pPolGVX)
        return;
    unsigned mode;
    if (buttonGVXLegacyMode->isChecked())
        mode = 0;
    else if (buttonGVXSmartMode->isChecked())
        mode = 1;
    else if (buttonGVXEOM->isChecked())
        mode = 2;
    else
        return;
    if (!saved(m_pPolGVX->SetDWORD("GVXMode", mode), m_pPolGVX->IsChangeable("GVXMode"))) {
        viewRefreshGVX();
        return;
    }
    buttonGVXPreferKerberos->setEnabled(mode == 1);
    buttonGVXServerSessionKeyMode->setEnabled(mode != 2);
}

// The box already shows the new value when the write succeeds, so only a refused one needs the
// refresh, which brings the stored value back.
void SettingsViewController::onPreferKerberos()
{
    if (m_pPolGVX
        && !saved(m_pPolGVX->SetDWORD("GVXModeSmartTryKerberosFirst", buttonGVXPreferKerberos->isChecked() ? 1 : 0),
                  m_pPolGVX->IsChangeable("GVXModeSmartTryKerberosFirst")))
        viewRefreshGVX();
}

void SettingsViewController::onServerSessionKeyMode()
{
    if (m_pPolGVX
        && !saved(m_pPolGVX->SetDWORD("ServerSessionKeyMode", buttonGVXServerSessionKeyMode->isChecked() ? 1 : 0),
                  m_pPolGVX->IsChangeable("ServerSessionKeyMode")))
        viewRefreshGVX();
}

void SettingsViewController::viewDidLoadPolicy()
{
    tabs->setTabText(tabs->indexOf(policyTableViewItem), ZELKGLUE_GetText("TAB_GROUP_CAPTION"));
    labelPolicyHost->setText(ZELKGLUE_GetText("TAB_GROUP_HOST"));
    labelPolicyGroup->setText(ZELKGLUE_GetText("TAB_GROUP_GROUP"));
    buttonPolicyReset->setText(ZELKGLUE_GetText("TAB_GROUP_CLEAR"));
    buttonPolicyRefresh->setText(ZELKGLUE_GetText("TAB_GROUP_REFRESH"));
    textfieldPolicyHost->setPlaceholderText(ZELKGLUE_GetText("TAB_GROUP_HOST_PLACEHOLDER"));
    // The model is made once and kept for later shows; while it could not be made, the page stays
    // disabled and the next show tries again.
    if (!m_pCfgPolicy)
        ZELK_CreateObject("zelk", "zelk.cfg.policy", IID_IGUIModelCfgPolicy, reinterpret_cast<void**>(&m_pCfgPolicy));
    policyTableViewItem->setEnabled(m_pCfgPolicy != nullptr);
    if (!m_pCfgPolicy)
        return;
    // A registration that failed is tried again at the next show, with a new signal, and one that
    // succeeded is not repeated. The destructor reads the same flag to unregister only what was
    // registered.
    if (!m_policyRegistered) {
        m_signalPolicy = std::make_unique<OBJC_Signal>(this, [this] { viewRefreshPolicy(); });
        m_policyRegistered = SUCCEEDED(m_pCfgPolicy->RegisterCallback(m_signalPolicy.get(), 0));
    }
    // A running download keeps the host it was given; its end refreshes the tab.
    if (m_downloading)
        return;
    // Values set on the model but not applied are dropped before the refresh, so that the fields
    // show what is stored.
    m_pCfgPolicy->Cancel();
    viewRefreshPolicy();
    setStatus(QString(), false);
}

// Also runs from the model's signal, so it can be called during a download. It then returns at
// once, which keeps the inputs off and leaves the model to the download's thread.
void SettingsViewController::viewRefreshPolicy()
{
    if (!m_pCfgPolicy || m_downloading)
        return;
    textfieldPolicyHost->setText(Utf8(m_pCfgPolicy->GetString(CFGPOLICY_HOST)));
    const bool hostChangeable = m_pCfgPolicy->IsChangeable(CFGPOLICY_HOST);
    textfieldPolicyHost->setEnabled(hostChangeable);
    // Resetting clears the host, so the button follows whether the host may be changed.
    buttonPolicyReset->setEnabled(hostChangeable);
    comboboxPolicyGroup->setEnabled(m_pCfgPolicy->IsChangeable(CFGPOLICY_GROUP));
    viewRefreshPolicyGroups();
}

void SettingsViewController::viewRefreshPolicyGroups()
{
    comboboxPolicyGroup->clear();
    if (!m_pCfgPolicy)
        return;
    const char* names = m_pCfgPolicy->GetString(CFGPOLICY_GROUP_NAMES);
    const char* current = m_pCfgPolicy->GetString(CFGPOLICY_GROUP);
    if (names) {
        int chosen = -1;
        // The names lie one after another, each ended by a zero, and an empty name ends the list.
        // For "Lab\0Sales\0\0" with "Sales" stored, the first pass chooses index 0 as the fallback
        // and the second moves the choice to 1. With no stored group, or one not listed, 0 stays
        // chosen.
        for (const char* name = names; *name; name += std::strlen(name) + 1) {
            comboboxPolicyGroup->addItem(QString::fromUtf8(name));
            if (chosen < 0 || (current && std::strcmp(name, current) == 0))
                chosen = comboboxPolicyGroup->count() - 1;
        }
        if (chosen >= 0)
            comboboxPolicyGroup->setCurrentIndex(chosen);
        return;
    }
    // Without a downloaded list the stored group is shown as the only item; without either the box
    // stays empty.
    if (current) {
        comboboxPolicyGroup->addItem(QString::fromUtf8(current));
        comboboxPolicyGroup->setCurrentIndex(0);
    }
}

void SettingsViewController::setStatus(const QString& text, bool error)
{
    textfieldStatus->setStyleSheet(error ? QStringLiteral("color: red") : QStringLiteral("color: black"));
    textfieldStatus->setText(text);
}

// Needs the model: both callers test it first. With "srv1" stored, typing " srv1 " trims to the
// same host and leaves the status line alone, while "srv2" clears it, as the line spoke of another
// host.
QString SettingsViewController::typedHost()
{
    const QString host = textfieldPolicyHost->text().trimmed();
    textfieldPolicyHost->setText(host);
    if (host != Utf8(m_pCfgPolicy->GetString(CFGPOLICY_HOST)))
        setStatus(QString(), false);
    return host;
}

void SettingsViewController::onPolicyHost()
{
    if (!m_pCfgPolicy || m_downloading)
        return;
    // An empty host is written too: the downloaded group policy goes with it.
    const QString host = typedHost();
    // The UTF-8 copy is a temporary that lives until the end of this statement, so the pointer is
    // good for this call only.
    m_pCfgPolicy->SetString(CFGPOLICY_HOST, host.toUtf8().constData());
    // SetString() only changes the model; Apply() is what stores it. When that is refused,
    // Cancel() drops the pending host so that the refresh shows the stored one.
    if (!saved(m_pCfgPolicy->Apply(), m_pCfgPolicy->IsChangeable(CFGPOLICY_HOST))) {
        m_pCfgPolicy->Cancel();
        viewRefreshPolicy();
        return;
    }
    if (host.isEmpty()) {
        comboboxPolicyGroup->clear();
        comboboxPolicyGroup->clearEditText();
    }
}

void SettingsViewController::setDownloading(bool on)
{
    m_downloading = on;
    policyBusy->setVisible(on);
    buttonPolicyRefresh->setEnabled(!on);
    // Turned on again by the refresh that ends the download, as the
    // configuration allows.
    if (on) {
        textfieldPolicyHost->setEnabled(false);
        buttonPolicyReset->setEnabled(false);
        comboboxPolicyGroup->setEnabled(false);
    }
}

void SettingsViewController::onPolicyRefresh()
{
    if (!m_pCfgPolicy || m_downloading)
        return;
    const QString host = typedHost();
    if (host.isEmpty()) {
        setStatus(ZELKGLUE_GetText("TAB_GROUP_HOST_EMPTY"), false);
        textfieldPolicyHost->setFocus();
        return;
    }
    // The host is set but not applied here: the download needs it on the model, and
    // policyDownloaded() applies it once the list has come.
    m_pCfgPolicy->SetString(CFGPOLICY_HOST, host.toUtf8().constData());
    // The last download's line stays no longer than until the next begins.
    setStatus(QString(), false);
    // The request may take the whole network time-out: it runs on a thread
    // of its own with its own reference to the model, and its end comes back
    // to the GUI thread, where a window gone meanwhile takes nothing.
    setDownloading(true);
    // Turns null by itself when the window is destroyed. The posted function tests it on the GUI
    // thread, where the window also ends, so the two cannot overlap.
    QPointer<SettingsViewController> view(this);
    // Counted before the thread exists, so the destructor cannot read zero while a thread is just
    // about to start.
    ++s_downloadThreads;
    std::thread([model = m_pCfgPolicy, view]() mutable {
        // Asking for the groups is what runs the download, and the call returns only when that has
        // ended. Null means that no list came.
        const bool listed = model->GetString(CFGPOLICY_GROUPS) != nullptr;
        // The thread's reference is released here, not when the lambda is destroyed, which would
        // be after the count below has dropped.
        model = nullptr;
        PostToGui([view, listed] {
            if (view)
                view->policyDownloaded(listed);
        });
        // Comes last, so the count covers the use of the model, its release and the posting; the
        // destructor takes zero to mean that no thread is in the modules any more.
        --s_downloadThreads;
    }).detach();
}

void SettingsViewController::policyDownloaded(bool listed)
{
    // The flag has to fall first: viewRefreshPolicy() and onPolicyGroup() return at once while it
    // is set, and the inputs would stay disabled.
    setDownloading(false);
    viewRefreshPolicy();
    if (listed) {
        setStatus(ZELKGLUE_GetText("USER_POLICY_DOWNLOAD_SUCCESS"), false);
        m_pCfgPolicy->Apply();
    } else {
        setStatus(DownloadErrorText(ZELKGLUE_GetText("USER_POLICY_DOWNLOAD_ERROR"),
                                    Utf8(m_pCfgPolicy->GetString(CFGPOLICY_STATUS)),
                                    m_pCfgPolicy->GetDWORD(CFGPOLICY_STATUS)),
                  true);
    }
    viewRefreshPolicyGroups();
    // Choosing an item in code does not raise activated, so the preselected group is written by
    // this call. If "Old" was stored and the new list is "Lab", "Sales", the fallback "Lab"
    // becomes the stored group.
    onPolicyGroup();
}

void SettingsViewController::onPolicyReset()
{
    if (!m_pCfgPolicy || m_downloading)
        return;
    // Host and group are set to null, not to an empty string, and Apply() comes last so that both
    // go to the store together.
    m_pCfgPolicy->SetString(CFGPOLICY_HOST, nullptr);
    m_pCfgPolicy->SetString(CFGPOLICY_GROUP, nullptr);
    m_pCfgPolicy->Clear();
    m_pCfgPolicy->Apply();
    textfieldPolicyHost->clear();
    comboboxPolicyGroup->clear();
    comboboxPolicyGroup->clearEditText();
}

void SettingsViewController::onPolicyGroup()
{
    const int index = comboboxPolicyGroup->currentIndex();
    // In an editable box the index can stay on an item while other text is typed: with "Lab" at
    // index 0 and "La" in the field, nothing is written. Only a name from the list is stored, and
    // an empty box, index -1, stores nothing.
    if (!m_pCfgPolicy || m_downloading || index < 0
        || comboboxPolicyGroup->itemText(index) != comboboxPolicyGroup->currentText())
        return;
    m_pCfgPolicy->SetString(CFGPOLICY_GROUP, comboboxPolicyGroup->itemText(index).toUtf8().constData());
    if (!saved(m_pCfgPolicy->Apply(), m_pCfgPolicy->IsChangeable(CFGPOLICY_GROUP))) {
        m_pCfgPolicy->Cancel();
        viewRefreshPolicy();
    }
}

void SettingsViewController::viewDidLoadTrace()
{
    tabs->setTabText(tabs->indexOf(traceTableViewItem), ZELKGLUE_GetText("TAB_GROUP_TRACE_CAPTION"));
    buttonTraceEnable->setText(ZELKGLUE_GetText("TAB_GROUP_TRACE_ENABLE"));
    buttonTraceDelete->setText(ZELKGLUE_GetText("TAB_GROUP_TRACE_DELETE"));
    buttonTraceOpen->setText(ZELKGLUE_GetText("TAB_GROUP_TRACE_VIEWER"));
    labelTrace->setText(ZELKGLUE_GetText("TAB_GROUP_TRACE_VIEWER_DESC"));
    labelTracePath->setText(QString::fromStdString(QevTraceFolder()));
    m_pPolTrace = nullptr;
    ZELK_PolOpen("trace", &m_pPolTrace);
    // No callback is registered for this policy, so the box shows the level as read here. Any
    // nonzero level counts as on, and a missing policy shows as off.
    buttonTraceEnable->setChecked(m_pPolTrace && m_pPolTrace->GetDWORD("Level") != 0);
}

void SettingsViewController::onTraceEnable()
{
    // The file first: the library reads it when the level change arrives.
    // The folder too, or the library's lines have nowhere to go.
    const bool on = buttonTraceEnable->isChecked();
    // Gathers the refusals of each step below, so that the user gets them in one alert at the end.
    std::string refused;
    if (on) {
        MakeTraceFolder(&refused);
        WriteTraceConfig(&refused);
    }
    if (m_pPolTrace && !saved(m_pPolTrace->SetDWORD("Level", on ? 4 : 0), m_pPolTrace->IsChangeable("Level"))) {
        buttonTraceEnable->setChecked(m_pPolTrace->GetDWORD("Level") != 0);
        // The file written above is taken back only if the stored level is off. With 0 stored and
        // ticking refused, the box goes off and the file is removed; with 4 stored and unticking
        // refused, the box goes on again and the file stays.
        if (on && !buttonTraceEnable->isChecked())
            RemoveTraceConfig(&refused);
        showRefusedTraceFiles(refused);
        return;
    }
    // Removed only once the level has been written: a refused switch-off returns above and leaves
    // the file in place for a trace that is still on.
    if (!on)
        RemoveTraceConfig(&refused);
    showRefusedTraceFiles(refused);
}

void SettingsViewController::onTraceOpen()
{
    std::string refused;
    // The folder may not exist before the first trace, so it is made before it is opened. If that
    // fails, openUrl() is not called and the label reports the failure.
    const bool made = MakeTraceFolder(&refused);
    showRefusedTraceFiles(refused);
    const QString folder = QString::fromStdString(QevTraceFolder());
    const bool opened = made && QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
    // Success empties the label, so a message from an earlier failed try does not stay.
    labelTraceOpen->setText(opened ? QString() : ZELKGLUE_GetText("TAB_GROUP_TRACE_NOT_OPENED"));
    SECTRACE_FormatLn(nullptr, opened ? 3 : 1, "KestrinClient: trace folder %s %s", folder.toUtf8().constData(),
                      opened ? "opened" : "could not be opened");
}

void SettingsViewController::onTraceDelete()
{
    std::string refused;
    // The deletion runs while the arguments are evaluated, so it is over before this line is
    // traced, and refused is filled by the time the next call shows it.
    SECTRACE_FormatLn(nullptr, 3, "KestrinClient: %d trace files deleted", DeleteTraceFiles(&refused));
    showRefusedTraceFiles(refused);
}

}  // namespace kestrin::app
