// The preferences window's content: three tabs that write their settings
// as they are used. Connection mode: "GVXMode", "GVXModeSmartTryKerberosFirst"
// and "ServerSessionKeyMode" of "Common/GVX". Policy server: host and group
// through the settings model "zelk.cfg.policy", which also downloads the
// group list off the GUI thread. Trace: "Level" of "trace" and the crypto
// library's trace file. A write the store could not save is reported in an
// alert and the control goes back to the stored value.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QWidget>
#include <memory>
#include <string>

#include "objc_signal.h"
#include "zelk_gui_model.h"
#include "zelk_policy.h"
#include "zelk_ptr.h"

namespace kestrin::app {

class SettingsViewController : public QWidget {
public:
    SettingsViewController();
    // Unregisters both signals.
    ~SettingsViewController() override;

    void viewDidLoadGVX();
    void viewDidLoadPolicy();
    void viewDidLoadTrace();
    void viewRefreshGVX();
    void viewRefreshPolicy();
    void viewRefreshPolicyGroups();

    void onGVXMode();
    void onPreferKerberos();
    void onServerSessionKeyMode();
    void onPolicyHost();
    void onPolicyRefresh();
    void onPolicyReset();
    void onPolicyGroup();
    void onTraceEnable();
    void onTraceOpen();
    void onTraceDelete();

    QTabWidget* tabs;
    QWidget* gvxTableViewItem;
    QRadioButton* buttonGVXLegacyMode;
    QLabel* labelGVXLegacyMode;
    QRadioButton* buttonGVXSmartMode;
    QLabel* labelGVXSmartMode;
    QRadioButton* buttonGVXEOM;
    QLabel* labelGVXEOM;
    QCheckBox* buttonGVXPreferKerberos;
    QCheckBox* buttonGVXServerSessionKeyMode;
    QLabel* labelGVXServerSessionKeyMode;
    QWidget* policyTableViewItem;
    QLabel* labelPolicyHost;
    QLineEdit* textfieldPolicyHost;
    QLabel* labelPolicyGroup;
    QComboBox* comboboxPolicyGroup;
    QPushButton* buttonPolicyReset;
    QPushButton* buttonPolicyRefresh;
    QLabel* textfieldStatus;
    // Shown while the group list downloads.
    QProgressBar* policyBusy;
    QWidget* traceTableViewItem;
    QCheckBox* buttonTraceEnable;
    QPushButton* buttonTraceOpen;
    QPushButton* buttonTraceDelete;
    QLabel* labelTrace;
    // The trace folder's path, selectable, and what opening it gave.
    QLabel* labelTracePath;
    QLabel* labelTraceOpen;

protected:
    void showEvent(QShowEvent* event) override;

private:
    using PolicyPtr = CComPtr<CComIID<ZELK_IPolicy, &IID_ZELK_IPolicy>>;
    using CfgPolicyPtr = CComPtr<CComIID<ZELK::PSESVC::IGUIModelCfgPolicy, &IID_IGUIModelCfgPolicy>>;

    QWidget* gvxTab();
    QWidget* policyTab();
    QWidget* traceTab();
    void setStatus(const QString& text, bool error);
    // False, after telling the user, when the store refused to keep a
    // changeable value; a value the system configuration fixes is refused
    // without a word.
    bool saved(HRESULT hr, bool changeable);
    // A window-modal alert of the preferences named `name` with `text`.
    void showAlert(const char* name, const QString& text);
    // The lines of the trace tab's files left alone, as an alert.
    void showRefusedTraceFiles(const std::string& refused);
    // The host field's text, trimmed, which the field then shows; a host
    // other than the stored one clears the status line.
    QString typedHost();
    // While the group list downloads, the tab's inputs are off and the busy
    // bar runs; the model is left to the download.
    void setDownloading(bool on);
    // GUI thread, once the download has ended: the status line, the groups
    // and the chosen group applied.
    void policyDownloaded(bool listed);

    PolicyPtr m_pPolGVX;
    std::unique_ptr<OBJC_Signal> m_signalGVX;
    CfgPolicyPtr m_pCfgPolicy;
    std::unique_ptr<OBJC_Signal> m_signalPolicy;
    bool m_policyRegistered = false;
    bool m_downloading = false;
    PolicyPtr m_pPolTrace;
};

}  // namespace kestrin::app
