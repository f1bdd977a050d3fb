/*
 * Runs one certificate enrolment at a time on a login thread and tells the host the outcome
 * through its handler. A start stores the settings and creates the thread; the thread makes the
 * client, gives it the policy and the TLS context, then acts on the client's state and reads the
 * next one until a result, an error or a cancelled question ends the login. A second thread makes
 * the key meanwhile and is joined before the certificate request is sent. The login thread reads
 * the credentials without a lock, so changing them or starting again is refused while a login is
 * held.
 */
#include "kvc_provider.h"

#include <memory>

#include "enrol_bindings.h"
#include "qev_attributes.h"
#include "zelk_class.h"
#include "zelk_policy_client.h"

namespace kestrin::enrol {
namespace {

constexpr unsigned kUtf8 = 65001;
constexpr unsigned kKeySize = 1536;
constexpr const wchar_t* kLanguage = L"en-US";

bool IsCancel(HRESULT answer)
{
    // Only these two answers end the login as cancelled. After another failure code from the
    // handler the login still waits for the question to be answered.
    return answer == E_ABORT || answer == E_UI_CANCELLED;
}

// A container of this module behind the interface, with one reference; NULL
// for anything else.
KVC_PSE* OwnContainer(KVC_IPSE* object)
{
    return KVC_PSE::From(object);
}

const wchar_t* FirstNonEmpty(const wchar_t* first, const wchar_t* second)
{
    return first != nullptr && *first != 0 ? first : second;
}

// The PSE image of a container under the empty password, registered as an
// in-memory file; the image's bytes are wiped when `image` goes.
HRESULT RegisterImage(KVC_PSE* container, AuxByteBufferImpl<true>& image, StringT<char>& name)
{
    // Without a buffer the first call only reports the size, the second fills the reserved buffer.
    // The second call finds the image already built under the same password, so both see the same
    // bytes.
    HRESULT hr = container->getAsPSE("", nullptr, image.Length());
    if (SUCCEEDED(hr))
        hr = image.Reserve(*image.Length());
    if (SUCCEEDED(hr))
        hr = container->getAsPSE("", image.Data(), image.Length());
    if (FAILED(hr))
        return hr;
    OctetString bytes = image.Octets();
    char* created = nullptr;
    hr = IoTable()->mem_reg(nullptr, &bytes, &created);
    if (SUCCEEDED(hr))
        name.Attach(created);
    return hr;
}

}  // namespace

HRESULT KVC_Provider::New(KVC_Provider** out, KVC_IHandler* handler)
{
    if (out == nullptr)
        return E_POINTER;
    KVC_IProvider* object = nullptr;
    HRESULT hr = CFactoryImpl<KVC_Provider>::New(IID_KVC_IProvider, reinterpret_cast<void**>(&object));
    *out = SUCCEEDED(hr) ? static_cast<KVC_Provider*>(object) : nullptr;
    if (*out != nullptr)
        (*out)->m_handler = handler;
    return hr;
}

KVC_Provider::~KVC_Provider()
{
    // The handle is copied under the lock and joined outside it. A login that has released its
    // handle is not joined: its callback may be what drops the last reference, and the thread
    // would then wait for itself.
    std::shared_ptr<ZELK::Thread> thread;
    {
        std::lock_guard<std::mutex> lock(m_threadLock);
        if (!m_loginReleased.load())
            thread = m_loginThread;
    }
    if (thread)
        thread->Wait(-1);
}

bool KVC_Provider::LoginHeld()
{
    // Callers hold m_threadLock for the handle. The mark is atomic because the login thread sets
    // it without that lock.
    return m_loginThread != nullptr && !m_loginReleased.load();
}

HRESULT KVC_Provider::setTLSTrustAnchors(KVC_IPSE* anchors)
{
    std::lock_guard<std::mutex> lock(m_threadLock);
    // MakeContext reads m_anchors and m_clientCert on the login thread without a lock, so neither
    // may change during a login. Otherwise NULL or a foreign container clears the setting, and the
    // call still returns S_OK.
    if (LoginHeld())
        return E_COMMON_INVALIDDATA;
    m_anchors.Attach(OwnContainer(anchors));
    return S_OK;
}

HRESULT KVC_Provider::setClientCert(KVC_IPSE* certificate)
{
    std::lock_guard<std::mutex> lock(m_threadLock);
    if (LoginHeld())
        return E_COMMON_INVALIDDATA;
    m_clientCert.Attach(OwnContainer(certificate));
    return S_OK;
}

HRESULT KVC_Provider::EnsureConfiguration()
{
    // One policy object serves all logins of this provider, so a proxy set before the first start
    // still applies to later ones.
    if (m_config)
        return S_OK;
    return ZELK_PolOpenType("policy", "zelk.policy.mem", &m_config);
}

HRESULT KVC_Provider::startLogin(const char* url, int flags)
{
    return startLoginEx(url, nullptr, flags);
}

HRESULT KVC_Provider::startLoginEx(const char* url, KVC_IPSE* renewalTemplate, int)
{
    std::lock_guard<std::mutex> lock(m_threadLock);
    if (LoginHeld())
        return E_COMMON_INVALIDDATA;
    m_url = url;
    m_template.Attach(OwnContainer(renewalTemplate));
    HRESULT hr = EnsureConfiguration();
    if (FAILED(hr))
        return hr;
    m_config->SetString("enrollURL0", url);
    m_config->SetDWORD("keySize", kKeySize);
    // A login that released its handle may still be in the host's callback,
    // this start perhaps among it: it ends on its own, detached.
    m_loginThread.reset();
    // Cleared before the thread exists: a quick login could set the mark before Create returns,
    // and clearing it afterwards would leave that finished login held.
    m_loginReleased = false;
    auto thread = std::make_shared<ZELK::Thread>();
    hr = ZELK::Thread::Create(thread.get(), this, &KVC_Provider::loginThread);
    // The handle is kept only when the thread was created, so after a failure here the host may
    // start again. S_OK says no more than that the thread runs; the outcome comes through the
    // handler.
    if (SUCCEEDED(hr))
        m_loginThread = std::move(thread);
    return hr;
}

HRESULT KVC_Provider::cancel()
{
    return E_NOTIMPL;
}

HRESULT KVC_Provider::wait(int milliseconds)
{
    std::shared_ptr<ZELK::Thread> thread;
    {
        std::lock_guard<std::mutex> lock(m_threadLock);
        thread = m_loginThread;
    }
    // S_OK covers no login, a timeout and a finished thread alike. After a timeout the handle
    // stays, so a later wait can still join.
    if (!thread || !thread->Wait(milliseconds))
        return S_OK;
    std::lock_guard<std::mutex> lock(m_threadLock);
    // The lock was free during the join, so another start may have stored a new handle; only the
    // joined one is cleared. Clearing it is also what permits a new start after an end that kept
    // its handle, such as a cancelled question.
    if (m_loginThread == thread) {
        m_loginThread.reset();
        m_loginReleased = false;
    }
    return S_OK;
}

HRESULT KVC_Provider::getEngine(const GUID& iid, void** out)
{
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    std::lock_guard<std::mutex> lock(m_engineLock);
    if (!m_engine)
        return E_COMMON_INVALIDDATA;
    // The lock keeps the client in place until the caller has a reference of its own. Only
    // StepFailed takes the client away; after a result or a cancelled question it can still be
    // fetched.
    return m_engine->QueryInterface(iid, out);
}

HRESULT KVC_Provider::setProxy(const char* proxyUrl)
{
    HRESULT hr = EnsureConfiguration();
    if (FAILED(hr))
        return hr;
    m_config->SetString("HTTPProxyURL", proxyUrl);
    return S_OK;
}

void KVC_Provider::SetEngine(IKestrin* client)
{
    std::lock_guard<std::mutex> lock(m_engineLock);
    m_engine = client;
}

void KVC_Provider::WaitKeyThread()
{
    if (!m_keyThread)
        return;
    m_keyThread.Wait(-1);
    m_keyThread.Close();
}

HRESULT KVC_Provider::MakeContext(ASC** out)
{
    // Both images are read by the context as it is made; they leave the
    // library's in-memory files (wiped) right after.
    AuxByteBufferImpl<true> clientImage;
    AuxByteBufferImpl<true> anchorsImage;
    StringT<char> clientName;
    StringT<char> anchorsName;
    SECAttribute attributes[2] = {};
    SECAttribute* chain = nullptr;
    SECAttribute** tail = &chain;
    HRESULT hr = S_OK;
    if (m_clientCert)
        hr = RegisterImage(m_clientCert, clientImage, clientName);
    if (SUCCEEDED(hr) && m_anchors)
        hr = RegisterImage(m_anchors, anchorsImage, anchorsName);
    size_t used = 0;
    const StringT<char>* names[] = {std::addressof(clientName), std::addressof(anchorsName)};
    // Links only the images that exist, the client's first. With anchors alone, names[0] is empty,
    // the anchors go to attributes[0] and the chain has one link; with neither, create_ASC gets
    // NULL.
    for (const StringT<char>* name : names) {
        if (!*name)
            continue;
        attributes[used].id = SEC_ATTR_PSE_IMAGE;
        attributes[used].value = const_cast<char*>(static_cast<const char*>(*name));
        *tail = &attributes[used];
        tail = &attributes[used].next;
        ++used;
    }
    if (SUCCEEDED(hr))
        hr = AscTable()->create_ASC(out, chain);
    // Runs after a failure too: when the anchors' image cannot be made, the client's is already
    // registered and has to go.
    for (const StringT<char>* name : names)
        if (*name)
            IoTable()->mem_unreg(*name);
    return hr;
}

bool KVC_Provider::Ask(KVC_IHandler* handler, KVC_LoginData* question, const wchar_t* message, HRESULT* answer)
{
    m_question = question;
    question->SetMessageW(message);
    *answer = handler->requestLoginData(question);
    return !IsCancel(*answer);
}

void KVC_Provider::ReleaseLogin()
{
    // The question goes first: once the mark is set, a new login may start and use m_question
    // itself.
    m_question.Free();
    m_loginReleased = true;
}

unsigned KVC_Provider::Failed(KVC_IHandler* handler, HRESULT result, const wchar_t* message, bool release)
{
    // The host is told of a failure with a failure code, whatever the step left.
    if (SUCCEEDED(result))
        result = E_FAIL;
    // The text is converted before the release, so that the callback needs only locals. Without a
    // release the login stays held, and a start from within the callback gets
    // E_COMMON_INVALIDDATA.
    StringT<char> text(message, kUtf8);
    if (release)
        ReleaseLogin();
    else
        m_question.Free();
    handler->loginFailed(result, text);
    handler->Release();
    return static_cast<unsigned>(result);
}

unsigned KVC_Provider::StepFailed(KVC_IHandler* handler, IKestrin* client, HRESULT result)
{
    // The message is copied while the client is surely there. The key thread is joined before the
    // engine is cleared and the login released, since it reads m_engine and must not outlive the
    // provider.
    StringT<wchar_t> message;
    if (client != nullptr)
        message = FirstNonEmpty(client->GetString(8), client->GetString(2));
    WaitKeyThread();
    SetEngine(nullptr);
    return Failed(handler, result, message, true);
}

unsigned KVC_Provider::Result(KVC_IHandler* handler, IKestrin* client)
{
    WaitKeyThread();
    KVC_PSE* result = nullptr;
    HRESULT hr = KVC_PSE::New(&result);
    if (FAILED(hr))
        return StepFailed(handler, client, hr);
    // m_template is empty unless the start was given a container, and useSameSettings then changes
    // nothing.
    result->useSameSettings(m_template);
    hr = result->loadFromKestrin(client);
    ReleaseLogin();
    if (SUCCEEDED(hr)) {
        handler->loginSucceeded(result);
    } else {
        char* text = nullptr;
        HRESULT code = result->getError(&text);
        // A missing certificate gives a failure code and a text. When getError finds nothing
        // missing it succeeds without a text, and the failure of the load itself is reported.
        HRESULT reported = FAILED(code) ? code : hr;
        handler->loginFailed(reported, text);
        if (text != nullptr)
            sec_free(text);
    }
    // The thread drops its own references here, so a host that wants to keep the container must
    // take one during the callback.
    result->Release();
    handler->Release();
    return 0;
}

unsigned KVC_Provider::createTokenThread()
{
    ZELK_PTR(IKestrin) client;
    {
        std::lock_guard<std::mutex> lock(m_engineLock);
        // A reference of its own keeps the client alive during the key generation without holding
        // the lock, which getEngine needs meanwhile.
        client = m_engine;
    }
    if (!client)
        return static_cast<unsigned>(E_FAIL);
    HRESULT hr = client->CreateKey(0);
    client->SetCertNameRequest(nullptr);
    return static_cast<unsigned>(hr);
}

unsigned KVC_Provider::loginThread()
{
    KVC_IHandler* handler = m_handler;
    // This reference is given back by Failed or Result, and every way out of the thread goes
    // through one of them.
    handler->AddRef();
    ZELK_PTR(IKestrin) client;
    HRESULT hr =
        ZELK_CreateObject(ZELK_KESTRIN_MODULE, ZELK_KESTRIN_CLASS, IID_IKestrin, reinterpret_cast<void**>(&client));
    if (FAILED(hr) || !client)
        return StepFailed(handler, nullptr, FAILED(hr) ? hr : E_FAIL);
    // Must come before the key thread starts, because that thread takes its client from m_engine.
    SetEngine(client);
    client->SetPolicy(m_config);

    ASC* asc = nullptr;
    hr = MakeContext(&asc);
    if (FAILED(hr))
        return StepFailed(handler, client, hr);
    client->SetASC(asc);
    asc->Release();

    // The template is optional help: if its certificate cannot be read, the login goes on without
    // it.
    if (m_template) {
        AuxByteBufferImpl<false> certificate;
        if (SUCCEEDED(m_template->getChainCert(0, nullptr, certificate.Length()))
            && SUCCEEDED(certificate.Reserve(*certificate.Length()))
            && SUCCEEDED(m_template->getChainCert(0, certificate.Data(), certificate.Length())))
            client->SetClientCertTemplate(certificate.Data(), *certificate.Length());
    }

    hr = S_OK;
    QM_CLIENT_STATE state = QM_STATE_INIT;
    for (;;) {
        switch (state) {
        case QM_STATE_INIT:
            hr = client->Send_Init(kLanguage);
            // The key is made while the user is being asked. The thread is started even if
            // Send_Init failed; StepFailed then joins it.
            if (FAILED(ZELK::Thread::Create(&m_keyThread, this, &KVC_Provider::createTokenThread)))
                hr = FAILED(hr) ? hr : E_FAIL;
            break;
        case QM_STATE_AUTH: {
            KVC_LoginData* question = nullptr;
            hr = KVC_LoginData::New_UsernamePassword(&question);
            if (FAILED(hr))
                break;
            AuxRefPtr<KVC_LoginData> held;
            held.Attach(question);
            const wchar_t* message = client->GetString(2);
            HRESULT answer = S_OK;
            if (!Ask(handler, question, message, &answer)) {
                WaitKeyThread();
                return Failed(handler, answer, message, false);
            }
            question->wait(-1);
            // Version 1 needs the key thread finished before the credentials are sent; otherwise
            // it may run on until QM_STATE_READY joins it.
            if (client->GetProtocolVersion() == 1)
                WaitKeyThread();
            wchar_t* user = nullptr;
            wchar_t* password = nullptr;
            question->GetValues(&user, &password, nullptr);
            hr = client->Send_Auth(user, password);
            // GetValues made these copies for the caller, so they are burnt and freed here, once
            // Send_Auth has returned.
            StringT<wchar_t> wipeUser;
            wipeUser.Attach(user);
            wipeUser.Burn();
            StringT<wchar_t> wipePassword;
            wipePassword.Attach(password);
            wipePassword.Burn();
            m_question.Free();
            break;
        }
        case QM_STATE_SPNEGO:
        case QM_STATE_NEW_PIN:
        case QM_STATE_NEXT_CODE:
            // Not offered to hosts.
            hr = E_ABORT;
            break;
        case QM_STATE_READY:
            WaitKeyThread();
            hr = client->Send_PKCS10();
            break;
        case QM_STATE_DONE:
            return Result(handler, client);
        case QM_STATE_INPUT: {
            KVC_LoginData* question = nullptr;
            hr = KVC_LoginData::New(&question, client);
            if (FAILED(hr))
                break;
            AuxRefPtr<KVC_LoginData> held;
            held.Attach(question);
            StringT<wchar_t> message(FirstNonEmpty(client->GetString(2), client->GetString(8)));
            HRESULT answer = S_OK;
            if (!Ask(handler, question, message, &answer)) {
                WaitKeyThread();
                return Failed(handler, answer, message, false);
            }
            question->wait(-1);
            m_question.Free();
            // No values are passed: the items are bound to the client's own input fields.
            hr = client->Send_Auth();
            break;
        }
        case QM_STATE_ERROR:
        default:
            // A failed step has already returned below, so hr is a success code here and Failed
            // turns it into E_FAIL.
            WaitKeyThread();
            return Failed(handler, hr, client->GetString(2), false);
        }
        if (FAILED(hr))
            return StepFailed(handler, client, hr);
        state = client->GetState();
    }
}

}  // namespace kestrin::enrol
