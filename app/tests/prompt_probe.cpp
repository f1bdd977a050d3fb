// Loaded into the real KestrinClient by its test through LD_PRELOAD: it plays
// the user at the credential window. Each prompt, once laid out, is written
// as one line "title|prompt|OK button" (line breaks as " / ") to the file
// that KESTRIN_PROMPTS_FILE names, and is then answered with OK, or with
// Cancel when KESTRIN_PROMPT_ANSWER is "cancel" or OK cannot be pressed.
// The program itself stays as it ships.
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

namespace {

QString OneLine(QString text)
{
    return text.replace(QLatin1Char('\n'), QLatin1String(" / "));
}

QWidget* PromptView()
{
    for (QWidget* top : QApplication::topLevelWidgets()) {
        auto* view = top->objectName() == QStringLiteral("controllerView")
                         ? top
                         : top->findChild<QWidget*>(QStringLiteral("controllerView"));
        if (view != nullptr && view->window()->isVisible())
            return view;
    }
    return nullptr;
}

void Answer(const QString& path, bool cancel)
{
    QWidget* view = PromptView();
    if (view == nullptr)
        return;
    auto* ok = view->findChild<QPushButton*>(QStringLiteral("okButton"));
    auto* no = view->findChild<QPushButton*>(QStringLiteral("cancelButton"));
    // The prompt's layout sets its text (in both labels) and then enables
    // Cancel, in one go; a new window has Cancel enabled and no text yet.
    auto* label = view->findChild<QLabel*>(QStringLiteral("label2"));
    const QString prompt = label != nullptr ? label->text() : QString();
    if (ok == nullptr || no == nullptr || !no->isEnabled() || prompt.isEmpty())
        return;
    QFile file(path);
    if (!file.open(QIODevice::Append))
        return;
    file.write(
        OneLine(view->window()->windowTitle() + QLatin1Char('|') + prompt + QLatin1Char('|') + ok->text()).toUtf8()
        + '\n');
    file.close();
    (cancel || !ok->isEnabled() ? no : ok)->click();
    // Answered: the window disables both on its own a moment later, and the
    // next prompt enables them again.
    ok->setEnabled(false);
    no->setEnabled(false);
}

void Watch()
{
    const QString path = qEnvironmentVariable("KESTRIN_PROMPTS_FILE");
    if (path.isEmpty())
        return;
    const bool cancel = qEnvironmentVariable("KESTRIN_PROMPT_ANSWER") == QStringLiteral("cancel");
    auto* timer = new QTimer(QCoreApplication::instance());
    QObject::connect(timer, &QTimer::timeout, timer, [path, cancel] { Answer(path, cancel); });
    timer->start(50);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(Watch)
