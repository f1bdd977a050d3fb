#include "selectiondlg.h"

#include <utility>

#include "creddlg.h"
#include "glue.h"
#include "queues.h"
#include "selection.h"
#include "windows.h"
#include "zelk_alloc.h"
#include "zelk_class.h"
#include "zelk_strings.h"
#include "zelk_trace.h"

namespace kestrin::app {
namespace {

CZELK_CLASS s_dlgselection("zelkgui", "zelk.dlgselection", &CFactoryImpl<CSelectionUI>::New);

thread_local const char* t_verb = nullptr;

QString Text(const wchar_t* text)
{
    char* utf8 = nullptr;
    if (text == nullptr || FAILED(String_Copy(text, &utf8)) || utf8 == nullptr)
        return QString();
    QString result = QString::fromUtf8(utf8);
    sec_free(utf8);
    return result;
}

}  // namespace

RunningVerb::RunningVerb(const char* name) : m_outer(std::exchange(t_verb, name)) {}

RunningVerb::~RunningVerb()
{
    t_verb = m_outer;
}

const char* RunningVerb::Name()
{
    return t_verb;
}

HRESULT CSelectionUI::GuiSelect(const wchar_t* caption, const wchar_t* text,
                                ZELK::PSESVC::IGUIModelContainer* container, IUnknown** selected)
{
    return GuiSelectEx(caption, text, nullptr, container, nullptr, selected);
}

HRESULT CSelectionUI::GuiSelectEx(const wchar_t* caption, const wchar_t* text, const wchar_t* noElementsText,
                                  ZELK::PSESVC::IGUIModelContainer* primary,
                                  ZELK::PSESVC::IGUIModelContainer* alternative, IUnknown** selected)
{
    if (IsGuiThread() || ZELKGLUE_GetDispatchQueue()->IsCurrent())
        return E_UNEXPECTED;
    if (ZELKGLUE_IsHeadless()) {
        const QByteArray asked = Text(caption).toUtf8();
        if (const char* verb = RunningVerb::Name())
            SECTRACE_FormatLn(nullptr, 2,
                              "headless: verb %s needs an answer from the user (the selection \"%s\"); "
                              "no user answers",
                              verb, asked.constData());
        else
            SECTRACE_FormatLn(nullptr, 2,
                              "headless: the selection \"%s\" needs an answer from the user "
                              "outside any verb; no user answers",
                              asked.constData());
        return SELECTION_CANCELLED;
    }
    const QString shown = Text(text);
    const QString noElements = Text(noElementsText);
    HRESULT result = SELECTION_CANCELLED;
    ZELKGLUE_DispatchAndWait([&] {
        // The window stays while the question waits on it.
        WindowsHold hold;
        if (!hold.held())
            return;
        SelectionWindowController* window = SelectionWindowController::get();
        SelectionViewController* view = window ? window->getViewController() : nullptr;
        if (view == nullptr)
            return;
        const bool shownUp = RunOnGui([&] {
            view->setText(shown);
            view->setTextNoElements(noElements);
            view->setContainerObject(primary, alternative);
            window->show();
        });
        if (!shownUp)
            return;
        const bool ok = view->wait();
        IUnknown* item = nullptr;
        RunOnGui([&] {
            if (ok) {
                item = view->getSelectedObject();
                if (item)
                    item->AddRef();
            }
            window->hide();
            view->clear();
        });
        if (!ok) {
            if (item)
                item->Release();
            return;
        }
        result = S_OK;
        if (selected)
            *selected = item;
        else if (item)
            item->Release();
    });
    return result;
}

}  // namespace kestrin::app
