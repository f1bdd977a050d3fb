// The certificate viewer against OpenSSL's own tool, and the row a dialog is
// about, both reached through the dialog as the service reaches them.
#include "certviewer.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QLabel>
#include <QLocale>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>
#include <thread>

#include "app_test.h"
#include "credwindow.h"
#include "glue.h"
#include "queues.h"
#include "windows.h"
#include "zelk_alloc.h"
#include "zelk_class.h"
#include "zelk_gui_model.h"
#include "zelk_holders.h"
#include "zelk_strings.h"

namespace kestrin::app::test {
namespace {

using ZELK::PSESVC::ICredUI;
using ZELK::PSESVC::IGUIItem_Icon;
using ZELK::PSESVC::IGUIModelCert;
using ZELK::PSESVC::IGUIModelItem;

// A certificate row holding the crypto library's certificate of a DER.
class CertRow : public IGUIModelCert, public CComObjectRoot {
public:
    // A query for either interface is answered by this one object, so the viewer and the dialog
    // can be given the same row.
    ZELK_BEGIN_INTMAP(CertRow)
    ZELK_INTMAP_ENTRY_IID(IID_IGUIModelCert, IGUIModelCert)
    ZELK_INTMAP_ENTRY_IID(IID_IGUIModelItem, IGUIModelItem)
    ZELK_END_INTMAP()

    ~CertRow() override
    {
        // m_cert stays null unless Load succeeded. What the type table's decode made is released
        // by the same table's free.
        if (m_cert)
            SEC_TypeTable(fptr__common_types, SEC_TYPE_Certificate)->free(m_cert);
    }
    // Decodes `der` with the crypto library's certificate table. On failure m_cert keeps its null
    // and GetCert returns that. It is meant for one call on each row, because m_cert is set
    // without releasing an earlier certificate.
    bool Load(const QByteArray& der)
    {
        // A view of the array's own bytes, length first, with no copy made here, so `der` has to
        // live through the decode. The const_cast is there only because the field's pointer is not
        // const.
        OctetString octets {static_cast<uint64_t>(der.size()),
                            reinterpret_cast<unsigned char*>(const_cast<char*>(der.constData()))};
        void* cert = nullptr;
        const SEC_TYPE_TABLE* table = SEC_TypeTable(fptr__common_types, SEC_TYPE_Certificate);
        if (!table || FAILED(table->decode(&octets, &cert)))
            return false;
        m_cert = static_cast<Certificate*>(cert);
        return true;
    }

    // The row never changes, so its revision is constant and the refresh callbacks are accepted
    // but neither kept nor called.
    int64_t GetRevision() override { return 0; }
    HRESULT RegisterCallback(ZELK::PSESVC::IGUIRefreshCB*, unsigned long) override { return S_OK; }
    HRESULT UnRegisterCallback(ZELK::PSESVC::IGUIRefreshCB*, unsigned long) override { return S_OK; }
    // Either output may be null and is then skipped. The text carries markup on purpose: the
    // dialog test expects the tags to appear as written.
    HRESULT GetItemInfo(IGUIItem_Icon* icon, char** text) override
    {
        if (icon)
            *icon = ZELK::PSESVC::ICON_PROFILE;
        return text ? String_Copy("Profile <b>one</b>", text) : S_OK;
    }
    const char* ItemGetKey() override { return "050/KVS/one"; }
    int ItemCompare(IGUIModelItem*) override { return 0; }
    int Compare(IGUIModelCert*) override { return 0; }
    // The certificate is lent: it stays the row's and goes with it, so a caller must not free it
    // or use it after the row.
    const Certificate* GetCert() override { return m_cert; }
    const char* GetFingerprint() override { return ""; }

private:
    Certificate* m_cert = nullptr;
};

// Runs the tool without a shell, so commas, spaces and angle brackets in an argument need no
// quoting. Only standard output is returned and the exit status is not looked at: a failed run
// shows up in the callers as a file that does not open or as too few lines.
QString OpenSsl(const QStringList& args)
{
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"), args);
    openssl.waitForFinished(30000);
    return QString::fromUtf8(openssl.readAllStandardOutput());
}

class CertViewerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The loop and the resources come before any window, and headless mode is switched off so
        // that the dialogs really show.
        BeginGuiLoop();
        ZELKGLUE_SetHeadless(false);
        ZELKGLUE_LoadResources();
        ASSERT_TRUE(m_dir.isValid());
        const QString pem = m_dir.filePath(QStringLiteral("cert.pem"));
        // The values are picked for the checks below: a comma inside O needs escaping, the OU
        // looks like an HTML tag, the serial is fixed, and two days is the distance expected
        // between the dates. Self-signed, so issuer and subject are the same name.
        OpenSsl({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                 QStringLiteral("-nodes"), QStringLiteral("-keyout"), m_dir.filePath(QStringLiteral("key.pem")),
                 QStringLiteral("-out"), pem, QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                 QStringLiteral("/CN=Viewer Test/O=Kestrin, Test/OU=<img src=x>"), QStringLiteral("-set_serial"),
                 QStringLiteral("0x7A3B19")});
        OpenSsl({QStringLiteral("x509"), QStringLiteral("-in"), pem, QStringLiteral("-outform"), QStringLiteral("DER"),
                 QStringLiteral("-out"), m_dir.filePath(QStringLiteral("cert.der"))});
        QFile file(m_dir.filePath(QStringLiteral("cert.der")));
        // This is also where a failed openssl run above is caught, since it would leave no DER
        // file.
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        m_der = file.readAll();
        // What OpenSSL's tool prints, one "name=value" line each; names most
        // specific entry first, as the rows show them.
        const QString printed = OpenSsl(
            {QStringLiteral("x509"), QStringLiteral("-in"), pem, QStringLiteral("-noout"), QStringLiteral("-nameopt"),
             QStringLiteral("sep_comma_plus_space,dn_rev,sname,esc_2253,esc_ctrl,utf8,dump_unknown,dump_der"),
             QStringLiteral("-subject"), QStringLiteral("-issuer"), QStringLiteral("-serial"),
             QStringLiteral("-fingerprint"), QStringLiteral("-startdate"), QStringLiteral("-enddate")});
        // Cut at the first '=' only, because names contain more of them: "serial=7A3B19" gives
        // "7A3B19", while the subject's line keeps its "OU=" and all that follows.
        for (const QString& line : printed.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const qsizetype at = line.indexOf(QLatin1Char('='));
            m_openssl.push_back(line.mid(at + 1));
        }
        // The tests index this list by the order of the options above: subject, issuer, serial,
        // fingerprint, start, end. A missing line would shift the rest, so the test stops here.
        ASSERT_EQ(m_openssl.size(), 6u);
    }

    QTemporaryDir m_dir;
    QByteArray m_der;
    std::vector<QString> m_openssl;
};

TEST_F(CertViewerTest, ShowsWhatOpenSslPrints)
{
    CertificateFields fields;
    ASSERT_TRUE(ReadCertificate(m_der, &fields));
    EXPECT_EQ(fields.subject, m_openssl[0]);
    EXPECT_EQ(fields.issuer, m_openssl[1]);
    EXPECT_EQ(fields.serial, m_openssl[2]);
    EXPECT_EQ(fields.fingerprint, m_openssl[3]);
    for (const auto& [time, printed] :
         {std::pair(fields.notBefore, m_openssl[4]), std::pair(fields.notAfter, m_openssl[5])}) {
        // OpenSSL pads a one-digit day with a second space, as in "Jan  5", and simplified()
        // reduces it to one so that the format matches. GMT is matched as literal text, so the
        // result is first taken as local time; setTimeZone then keeps the clock reading and makes
        // it UTC.
        QDateTime expected = QDateTime::fromString(printed.simplified(), QStringLiteral("MMM d HH:mm:ss yyyy 'GMT'"));
        expected.setTimeZone(QTimeZone::utc());
        ASSERT_TRUE(expected.isValid()) << printed.toStdString();
        EXPECT_EQ(time, expected);
    }
    EXPECT_EQ(fields.notBefore.daysTo(fields.notAfter), 2);
    // The input must be exactly one certificate: a byte short, a byte too many and no bytes at all
    // are each refused.
    EXPECT_FALSE(ReadCertificate(m_der.left(m_der.size() - 1), &fields));
    EXPECT_FALSE(ReadCertificate(m_der + QByteArray(1, '\0'), &fields));
    EXPECT_FALSE(ReadCertificate(QByteArray(), &fields));
}

TEST_F(CertViewerTest, DialogShowsTheCertificateOfAModel)
{
    CComObject<CertRow>* row = nullptr;
    CComObject<CertRow>::CreateInstance(&row);
    row->AddRef();
    Ref<CComObject<CertRow>> hold(row);
    ASSERT_TRUE(row->Load(m_der));
    // Getting the DER back from the decoded certificate must give the loaded bytes, so that
    // m_openssl holds for the viewer as well.
    EXPECT_EQ(CertificateDer(row->GetCert()), m_der);

    ICredUI* dialog = nullptr;
    ASSERT_EQ(ZELK_CreateObject("zelkgui", "zelk.dlgcred", IID_ICredUI, reinterpret_cast<void**>(&dialog)), S_OK);
    Ref<ICredUI> holdDialog(dialog);
    EXPECT_EQ(dialog->GuiShowCert(row), S_OK);
    QWidget* viewer = nullptr;
    // The window is looked up by object name while the event loop runs; the lambda also stores it,
    // so `viewer` is set once the wait succeeds.
    ASSERT_TRUE(PumpUntil([&viewer] { return (viewer = TopLevel(QStringLiteral("certificateViewer"))) != nullptr; }));
    EXPECT_TRUE(viewer->isVisible());
    EXPECT_FALSE(viewer->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(viewer->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(viewer->findChild<QLabel*>(QStringLiteral("subject"))->text(), m_openssl[0]);
    // The subject contains "<img src=x>", which a label left to detect rich text could take for
    // markup.
    EXPECT_EQ(viewer->findChild<QLabel*>(QStringLiteral("subject"))->textFormat(), Qt::PlainText);
    EXPECT_EQ(viewer->findChild<QLabel*>(QStringLiteral("fingerprint"))->text(), m_openssl[3]);
    // The subject as its row writes it; the dates in the user's locale and zone.
    char* rowText = nullptr;
    // The cast reaches to_text, which the name type's larger table has. The text it allocates is
    // compared first and then released with sec_free.
    auto* names = static_cast<const SEC_DNAME_TYPE_TABLE*>(SEC_TypeTable(fptr__common_types, SEC_TYPE_DName));
    ASSERT_EQ(names->to_text(const_cast<Certificate*>(row->GetCert())->getSubject(), &rowText), S_OK);
    EXPECT_EQ(viewer->findChild<QLabel*>(QStringLiteral("subject"))->text(), QString::fromUtf8(rowText));
    sec_free(rowText);
    CertificateFields fields;
    ASSERT_TRUE(ReadCertificate(m_der, &fields));
    // Both sides are converted to local time, so the check holds in whatever zone and locale the
    // test runs.
    EXPECT_EQ(viewer->findChild<QLabel*>(QStringLiteral("notAfter"))->text(),
              QLocale().toString(fields.notAfter.toLocalTime(), QLocale::LongFormat));
    EXPECT_TRUE(viewer->findChild<QLabel*>(QStringLiteral("notBefore"))
                    ->text()
                    .contains(QString::number(fields.notBefore.toLocalTime().date().year())));
    // Space presses the focused button, which closes the viewer. Once the wait ends, `viewer` must
    // not be used again.
    QTest::keyClick(viewer->focusWidget(), Qt::Key_Space);
    EXPECT_TRUE(PumpUntil([] { return TopLevel(QStringLiteral("certificateViewer")) == nullptr; }));

    // The row the dialog is about: its text as written and its active picture.
    EXPECT_EQ(dialog->GuiUpdate(ICredUI::GUIITEM_ITEM, nullptr, reinterpret_cast<unsigned long>(row)), S_OK);
    // The question is asked from a second thread because this one has to keep the GUI loop running
    // and press the key. The join comes after the window has gone, as nothing is pumped while it
    // waits.
    std::thread service([dialog] {
        dialog->GuiStart(ICredUI::GUIMODE_DEFAULT, false);
        dialog->GuiAsk(L"About a row", 0, nullptr, 0);
        dialog->GuiEnd();
    });
    CredentialViewController* cred = CredentialWindowController::get()->content();
    // Visible alone is not enough: Return is sent only once the OK button is enabled to take it.
    ASSERT_TRUE(PumpUntil([cred] { return cred->isVisible() && cred->okButton->isEnabled(); }));
    EXPECT_EQ(cred->itemText->text(), QStringLiteral("Profile <b>one</b>"));
    EXPECT_EQ(cred->itemText->textFormat(), Qt::PlainText);
    EXPECT_FALSE(cred->itemImageView->pixmap().isNull());
    QTest::keyClick(cred, Qt::Key_Return);
    EXPECT_TRUE(PumpUntil([cred] { return !cred->isVisible(); }));
    service.join();
}

// A subject from outside as its row in the profile window shows it: a
// right-to-left override that would make "Ann<U+202E>txt.exe" read
// "Annexe.txt", a zero width, a line separator and a control as escapes.
TEST_F(CertViewerTest, ANameShowsAsItsRowShowsIt)
{
    const QString pem = m_dir.filePath(QStringLiteral("rlo.pem"));
    const QString der = m_dir.filePath(QStringLiteral("rlo.der"));
    // With -utf8 the subject's bytes are read as UTF-8, so E2 80 AE is U+202E. A C++ hex escape
    // swallows every hex digit after it, so when changing this text keep a character other than
    // 0-9 or a-f right behind each one.
    OpenSsl({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
             QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes"),
             QStringLiteral("-keyout"), m_dir.filePath(QStringLiteral("rlo.key")), QStringLiteral("-out"), pem,
             QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-utf8"), QStringLiteral("-subj"),
             QString::fromUtf8("/CN=Ann\xE2\x80\xAEtxt.exe\xE2\x80\x8B/O=Line\xE2\x80\xA8Sep\x1B[8m")});
    OpenSsl({QStringLiteral("x509"), QStringLiteral("-in"), pem, QStringLiteral("-outform"), QStringLiteral("DER"),
             QStringLiteral("-out"), der});
    QFile file(der);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const std::string shown = "O=Line\\u2028Sep\\x1B[8m, CN=Ann\\u202Etxt.exe\\u200B";
    QWidget* viewer = ShowCertificate(file.readAll());
    ASSERT_NE(viewer, nullptr);
    EXPECT_EQ(viewer->findChild<QLabel*>(QStringLiteral("subject"))->text().toStdString(), shown);
    EXPECT_EQ(viewer->findChild<QLabel*>(QStringLiteral("issuer"))->text().toStdString(), shown);
    viewer->close();
    // Waiting for the window to go keeps a later lookup by the same name from finding this one.
    EXPECT_TRUE(PumpUntil([] { return TopLevel(QStringLiteral("certificateViewer")) == nullptr; }));
}

TEST(Images, CodesWithAndWithoutPictures)
{
    for (unsigned code : {256u, 257u, 512u, 513u, 768u, 769u, 1024u, 1025u, 1040u, 1041u, 1280u, 1281u})
        EXPECT_FALSE(ZELKGLUE_GetImage(static_cast<IGUIItem_Icon>(code)).isNull()) << code;
    // Zero and three numbers just past a pair that has pictures: 769 has one, 770 has none.
    for (unsigned code : {0u, 770u, 1026u, 1042u})
        EXPECT_TRUE(ZELKGLUE_GetImage(static_cast<IGUIItem_Icon>(code)).isNull()) << code;
    for (const char* name : {"qev_20x20.png", "about.png", "logo.png", "pass20x20.png", "user20x20.png"}) {
        QIcon icon = ZELKGLUE_GetNamedImage(name);
        // An assertion, since the size check below needs a real icon.
        ASSERT_FALSE(icon.isNull()) << name;
        // Drawn from SVG: sharp at any size.
        EXPECT_EQ(icon.pixmap(128, 128).size(), QSize(128, 128)) << name;
    }
    // An unknown key and a null key both give an empty text rather than the key itself.
    EXPECT_EQ(ZELKGLUE_GetText("NO_SUCH_KEY"), QString());
    EXPECT_EQ(ZELKGLUE_GetText(nullptr), QString());
}

}  // namespace
}  // namespace kestrin::app::test
