// Headless, a question that no user can answer writes one trace line that
// names the verb which asked, for the credential dialog and the selection
// dialog alike.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app_test.h"
#include "glue.h"
#include "qevcrypto.h"
#include "selectiondlg.h"
#include "windows.h"
#include "zelk_class.h"
#include "zelk_gui.h"
#include "zelk_gui_model.h"

namespace kestrin::app::test {
namespace {

using ZELK::PSESVC::ICredUI;
using ZELK::PSESVC::ICredUIAsk;
using ZELK::PSESVC::IGUI;
using ZELK::PSESVC::ISelectionUI;

std::mutex s_mutex;
std::vector<std::string> s_lines;

int Collect(int, const char*, const char*, const char* text)
{
    const std::string line = text ? text : "";
    std::lock_guard<std::mutex> lock(s_mutex);
    if (line.rfind("headless:", 0) == 0)
        s_lines.push_back(line);
    return 0;
}

// The crypto library's trace, which every module writes through, collected
// for the test's length.
class TraceCapture {
public:
    TraceCapture()
    {
        void* library = dlopen("libqevcrypto.so", RTLD_NOW | RTLD_NOLOAD);
        if (library == nullptr)
            return;
        m_register =
            reinterpret_cast<QEV_REGISTER_TRACE_CALLBACK_FN>(dlsym(library, "Qevcryptolib_RegisterTraceCallback"));
        m_setLevel = reinterpret_cast<QEV_SET_TRACE_LEVEL_FN>(dlsym(library, "Qevcryptolib_SetTraceLevel"));
        dlclose(library);
        if (m_register == nullptr || m_setLevel == nullptr)
            return;
        m_setLevel(2);
        m_register(0, &Collect);
    }
    ~TraceCapture()
    {
        if (m_register)
            m_register(0, nullptr);
        if (m_setLevel)
            m_setLevel(0);
    }
    bool Active() const { return m_register != nullptr && m_setLevel != nullptr; }

    // The lines written since the last call.
    static std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        return std::exchange(s_lines, {});
    }

private:
    QEV_REGISTER_TRACE_CALLBACK_FN m_register = nullptr;
    QEV_SET_TRACE_LEVEL_FN m_setLevel = nullptr;
};

HRESULT Select(const wchar_t* caption)
{
    ISelectionUI* dialog = nullptr;
    HRESULT hr = ZELK_CreateObject("zelkgui", "zelk.dlgselection", IID_ISelectionUI, reinterpret_cast<void**>(&dialog));
    if (FAILED(hr) || dialog == nullptr)
        return E_FAIL;
    IUnknown* chosen = nullptr;
    hr = dialog->GuiSelect(caption, L"Choose one", nullptr, &chosen);
    if (chosen)
        chosen->Release();
    dialog->Release();
    return hr;
}

// A verb that asks its dialog for a password `asks` times and then, when
// told to, lets the user choose.
class QuestionVerb : public ZELK::PSESVC::IGUIVerb, public CComObjectRoot {
public:
    ZELK_BEGIN_INTMAP(QuestionVerb)
    ZELK_INTMAP_ENTRY_IID(IID_IGUIVerb, ZELK::PSESVC::IGUIVerb)
    ZELK_END_INTMAP()

    const char* GetVerbName() override { return name; }
    const char* GetVerbDisplayName() override { return "Questions"; }
    HRESULT DoVerb(ICredUI* dialog) override
    {
        HRESULT hr = S_OK;
        for (int i = 0; i < asks; ++i) {
            ICredUIAsk* field = nullptr;
            dialog->GuiGetAskObject(&field, ICredUIAsk::ASK_PASSWORD, nullptr);
            hr = dialog->GuiAsk(L"Password?", field, nullptr, nullptr, nullptr);
            field->Release();
        }
        if (selects)
            hr = Select(L"Pick a certificate");
        return hr;
    }
    HRESULT SetState(uint32_t) override { return S_OK; }
    uint32_t GetState() override { return 0; }

    const char* name = "verb.none";
    int asks = 0;
    bool selects = false;
};

TEST(HeadlessTrace, AQuestionNoUserAnswersNamesItsVerbOnce)
{
    TraceCapture capture;
    ASSERT_TRUE(capture.Active());
    ZELKGLUE_SetHeadless(true);
    IGUI* host = nullptr;
    ASSERT_EQ(ZELK_CreateObject("zelkgui", "zelk.gui", IID_IGUI, reinterpret_cast<void**>(&host)), S_OK);
    Ref<IGUI> holdHost(host);
    CComObject<QuestionVerb>* verb = nullptr;
    CComObject<QuestionVerb>::CreateInstance(&verb);
    verb->AddRef();
    Ref<CComObject<QuestionVerb>> holdVerb(verb);

    const std::string noUser = "; no user answers";
    struct Case {
        const char* name;
        int asks;
        bool selects;
        std::vector<std::string> lines;
    } cases[] = {
        {"verb.quiet", 0, false, {}},
        {"verb.password", 2, false, {"headless: verb verb.password needs an answer from the user" + noUser}},
        {"verb.choice",
         0,
         true,
         {"headless: verb verb.choice needs an answer from the user (the selection \"Pick a certificate\")" + noUser}},
        {"verb.both",
         1,
         true,
         {"headless: verb verb.both needs an answer from the user" + noUser,
          "headless: verb verb.both needs an answer from the user (the selection \"Pick a certificate\")" + noUser}},
    };
    for (const Case& c : cases) {
        verb->name = c.name;
        verb->asks = c.asks;
        verb->selects = c.selects;
        ServiceThread service([host, verb] { return host->DoVerb(verb); });
        ASSERT_TRUE(service.Finish()) << c.name;
        EXPECT_EQ(TraceCapture::Take(), c.lines) << c.name;
    }

    // A selection outside any verb (a client's request) names its caption.
    ServiceThread request([] { return Select(L"Select a certificate"); });
    ASSERT_TRUE(request.Finish());
    EXPECT_EQ(request.Result(), SELECTION_CANCELLED);
    EXPECT_EQ(TraceCapture::Take(),
              std::vector<std::string> {"headless: the selection \"Select a certificate\" needs an answer from the "
                                        "user outside any verb"
                                        + noUser});
    ZELKGLUE_SetHeadless(false);
}

// The service's own dialogs (a signature's question, the PSE's password)
// are made by class name. Headless they exist too: every question gets the
// "no user" answer, once traced, and the window never comes up.
TEST(HeadlessTrace, AServiceDialogAnswersEveryQuestionAsCancelled)
{
    TraceCapture capture;
    ASSERT_TRUE(capture.Active());
    ZELKGLUE_SetHeadless(true);
    ICredUI* dialog = nullptr;
    ASSERT_EQ(ZELK_CreateObject("zelkgui", "zelk.dlgcred", IID_ICredUI, reinterpret_cast<void**>(&dialog)), S_OK);
    ASSERT_NE(dialog, nullptr);
    Ref<ICredUI> hold(dialog);
    ServiceThread service([dialog] {
        dialog->GuiStart(ICredUI::GUIMODE_DEFAULT, false);
        dialog->GuiUpdate(ICredUI::GUIITEM_TITLE, L"Digital Signature", 0);
        dialog->GuiLongOperation(L"Waiting for the server", true);
        const HRESULT first = dialog->GuiAsk(L"Sign?", nullptr, nullptr, nullptr, nullptr);
        ICredUIAsk* field = nullptr;
        dialog->GuiGetAskObject(&field, ICredUIAsk::ASK_PASSWORD, nullptr);
        const HRESULT second = dialog->GuiAsk(L"Password?", field, nullptr, nullptr, nullptr);
        field->Release();
        dialog->GuiEnd();
        return first == ZELK_RC(0x80000007) && second == ZELK_RC(0x80000007) ? S_OK : E_FAIL;
    });
    ASSERT_TRUE(service.Finish());
    EXPECT_EQ(service.Result(), S_OK);
    EXPECT_EQ(TraceCapture::Take(),
              std::vector<std::string> {
                  "headless: a question outside any verb needs an answer from the user; no user answers"});
    CredentialWindowController* window = CredentialWindowController::get();
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(window->window()->isVisible());
    ZELKGLUE_SetHeadless(false);
}

// Headless the same holds for a dialog made on a thread whose own dialog is
// still open: its question gets the "no user" answer and its end does not
// wait for the queue that the thread's first dialog holds.
TEST(HeadlessTrace, ADialogInsideItsThreadsOpenDialogEndsAtOnce)
{
    TraceCapture capture;
    ASSERT_TRUE(capture.Active());
    ZELKGLUE_SetHeadless(true);
    ICredUI* outer = nullptr;
    ICredUI* inner = nullptr;
    ASSERT_EQ(ZELK_CreateObject("zelkgui", "zelk.dlgcred", IID_ICredUI, reinterpret_cast<void**>(&outer)), S_OK);
    Ref<ICredUI> holdOuter(outer);
    ASSERT_EQ(ZELK_CreateObject("zelkgui", "zelk.dlgcred", IID_ICredUI, reinterpret_cast<void**>(&inner)), S_OK);
    Ref<ICredUI> holdInner(inner);
    std::atomic<bool> innerEnded {false};
    ServiceThread request([outer, inner, &innerEnded] {
        outer->GuiStart(ICredUI::GUIMODE_DEFAULT, false);
        inner->GuiStart(ICredUI::GUIMODE_DEFAULT, false);
        const HRESULT asked = inner->GuiAsk(L"PIN?", nullptr, nullptr, nullptr, nullptr);
        inner->GuiEnd();
        innerEnded = true;
        outer->GuiEnd();
        return asked == ZELK_RC(0x80000007) ? S_OK : E_FAIL;
    });
    const bool ended = PumpUntil([&innerEnded] { return innerEnded.load(); });
    if (!ended)
        outer->GuiEnd();  // lets a thread that waits for the inner dialog go on
    EXPECT_TRUE(ended);
    ASSERT_TRUE(request.Finish());
    EXPECT_EQ(request.Result(), S_OK);
    TraceCapture::Take();
    ZELKGLUE_SetHeadless(false);
}

}  // namespace
}  // namespace kestrin::app::test
