#include "downloadstatus.h"

#include <QStringList>

namespace kestrin::app {
namespace {

constexpr qsizetype kMaxDigits = 2;

// Skips up to kMaxDigits digits from `i`; false when there are more.
bool SkipDigits(const QString& format, qsizetype& i)
{
    const qsizetype start = i;
    while (i < format.size() && format[i].isDigit() && format[i].unicode() < 0x80)
        ++i;
    return i - start <= kMaxDigits;
}

// The conversion that starts at the '%' at `i`, up to its conversion
// character, which `i` is left on; empty when it is none this format allows.
QString Conversion(const QString& format, qsizetype& i)
{
    const qsizetype start = i++;
    while (i < format.size() && QStringLiteral("#0-").contains(format[i]))
        ++i;
    if (!SkipDigits(format, i))
        return QString();
    if (i < format.size() && format[i] == QLatin1Char('.') && !SkipDigits(format, ++i))
        return QString();
    if (i >= format.size())
        return QString();
    return format.mid(start, i - start + 1);
}

}  // namespace

QString CodeText(unsigned int code)
{
    return QString::asprintf("0x%08X", code);
}

QString DownloadErrorText(const QString& format, const QString& status, unsigned int code)
{
    const QString fallback =
        format + QLatin1Char(' ') + status + QStringLiteral(" (") + CodeText(code) + QLatin1Char(')');
    QStringList parts;
    QString text;
    for (qsizetype i = 0; i < format.size(); ++i) {
        if (format[i] != QLatin1Char('%')) {
            text += format[i];
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == QLatin1Char('%')) {
            text += QLatin1Char('%');
            ++i;
            continue;
        }
        const QString conversion = Conversion(format, i);
        if (parts.isEmpty() && conversion == QStringLiteral("%s")) {
            text += status;
        } else if (parts.size() == 1 && !conversion.isEmpty() && QStringLiteral("uoxX").contains(conversion.back())) {
            // Checked above to be a conversion of one unsigned int and nothing else.
            text += QString::asprintf(conversion.toLatin1().constData(), code);
        } else {
            return fallback;
        }
        parts << conversion;
    }
    return parts.size() == 2 ? text : fallback;
}

}  // namespace kestrin::app
