/*
 * Takes a certificate from the crypto library to the screen in steps joined by plain DER bytes.
 * The library's encoder writes the DER, OpenSSL parses it into names, dates, serial number and
 * fingerprint, and a window shows these as text. The byte array holds its own copy, so the
 * certificate object may be released before the window is built. A step that fails gives an empty
 * array, false or NULL.
 */
#include "certviewer.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <QFormLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QTimeZone>
#include <QVBoxLayout>
#include <ctime>
#include <memory>

#include "glue.h"
#include "lateactivation.h"
#include "zelk_escape.h"
#include "zelk_holders.h"

namespace kestrin::app {
namespace {

// As the profile rows show a name: one function writes both.
QString NameText(const X509_NAME* name)
{
    const unsigned char* der = nullptr;
    size_t length = 0;
    if (name == nullptr || X509_NAME_get0_der(const_cast<X509_NAME*>(name), &der, &length) != 1)
        return QString();
    // Borrows the bytes OpenSSL keeps inside the name: nothing is freed here, and the text must be
    // made while the certificate exists.
    const DName view {length, const_cast<unsigned char*>(der)};
    return QString::fromStdString(ZELK_ShownDName(&view));
}

// The null test matters: ASN1_TIME_to_tm reads NULL as a request for the current time. The parts
// are UTC, years from 1900 and months from 0: tm_year 125, tm_mon 0, tm_mday 31 is 31 January
// 2025.
bool TimeOf(const ASN1_TIME* time, QDateTime* out)
{
    struct tm parts {};
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1)
        return false;
    *out = QDateTime(QDate(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday),
                     QTime(parts.tm_hour, parts.tm_min, parts.tm_sec), QTimeZone::utc());
    return out->isValid();
}

QString LocalTimeText(const QDateTime& time)
{
    return QLocale().toString(time.toLocalTime(), QLocale::LongFormat);
}

QLabel* Value(const char* name, const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    // The text comes from the certificate; without this QLabel would guess the format and could
    // render a name as markup.
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->setWordWrap(true);
    return label;
}

}  // namespace

QByteArray CertificateDer(const Certificate* cert)
{
    const SEC_TYPE_TABLE* table = SEC_TypeTable(fptr__common_types, SEC_TYPE_Certificate);
    if (cert == nullptr || table == nullptr || table->encode == nullptr)
        return QByteArray();
    OctetString* der = nullptr;
    if (FAILED(table->encode(cert, &der)) || der == nullptr)
        return QByteArray();
    // A deep copy, so the encoder's buffer can be freed next.
    QByteArray bytes(reinterpret_cast<const char*>(der->data), static_cast<qsizetype>(der->length));
    AuxFree(&der);
    return bytes;
}

// On false, `fields` may be partly filled: names and serial are written before the dates and the
// digest are checked.
bool ReadCertificate(const QByteArray& der, CertificateFields* fields)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.constData());
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, der.size()), &X509_free);
    // d2i_X509 moves p past what it parsed, so this refuses a certificate followed by extra bytes.
    if (!cert || p != reinterpret_cast<const unsigned char*>(der.constData()) + der.size())
        return false;
    fields->subject = NameText(X509_get_subject_name(cert.get()));
    fields->issuer = NameText(X509_get_issuer_name(cert.get()));
    std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr),
                                                       &BN_free);
    // Whole bytes in upper case: serial 10 reads "0A". A failed conversion leaves the serial empty
    // and does not fail the read.
    char* hex = serial ? BN_bn2hex(serial.get()) : nullptr;
    fields->serial = hex ? QString::fromLatin1(hex) : QString();
    OPENSSL_free(hex);
    if (!TimeOf(X509_get0_notBefore(cert.get()), &fields->notBefore)
        || !TimeOf(X509_get0_notAfter(cert.get()), &fields->notAfter))
        return false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(cert.get(), EVP_sha1(), digest, &length) != 1)
        return false;
    QStringList bytes;
    // Two digits a byte, zero-padded: 10 gives "0A". The 20 bytes of SHA-1 make 59 characters with
    // the colons.
    for (unsigned int i = 0; i < length; ++i)
        bytes << QStringLiteral("%1").arg(digest[i], 2, 16, QLatin1Char('0')).toUpper();
    fields->fingerprint = bytes.join(QLatin1Char(':'));
    return true;
}

QWidget* ShowCertificate(const QByteArray& der)
{
    CertificateFields fields;
    if (!ReadCertificate(der, &fields))
        return nullptr;
    // Modal for the application: it holds the program's other windows until
    // it is closed, and other applications can still cover it.
    auto* viewer = new QWidget(nullptr, Qt::Window);
    viewer->setWindowModality(Qt::ApplicationModal);
    viewer->setObjectName(QStringLiteral("certificateViewer"));
    // Closing deletes the viewer and its children, so the returned pointer must not be used after
    // that.
    viewer->setAttribute(Qt::WA_DeleteOnClose);
    viewer->setWindowTitle(ZELKGLUE_GetText("CERT_VIEW_TITLE"));
    auto* form = new QFormLayout;
    form->addRow(ZELKGLUE_GetText("CERT_VIEW_SUBJECT"), Value("subject", fields.subject, viewer));
    form->addRow(ZELKGLUE_GetText("CERT_VIEW_ISSUER"), Value("issuer", fields.issuer, viewer));
    form->addRow(ZELKGLUE_GetText("CERT_VIEW_SERIAL"), Value("serial", fields.serial, viewer));
    form->addRow(ZELKGLUE_GetText("CERT_VIEW_NOT_BEFORE"), Value("notBefore", LocalTimeText(fields.notBefore), viewer));
    form->addRow(ZELKGLUE_GetText("CERT_VIEW_NOT_AFTER"), Value("notAfter", LocalTimeText(fields.notAfter), viewer));
    form->addRow(ZELKGLUE_GetText("CERT_VIEW_FINGERPRINT"), Value("fingerprint", fields.fingerprint, viewer));
    auto* close = new QPushButton(ZELKGLUE_GetText("DLG_CRED_OK"), viewer);
    close->setObjectName(QStringLiteral("closeButton"));
    close->setDefault(true);
    QObject::connect(close, &QPushButton::clicked, viewer, &QWidget::close);
    auto* layout = new QVBoxLayout(viewer);
    layout->addLayout(form);
    layout->addWidget(close, 0, Qt::AlignRight);
    KeepLateActivationFrom(viewer);
    viewer->show();
    viewer->activateWindow();
    close->setFocus();
    return viewer;
}

}  // namespace kestrin::app
