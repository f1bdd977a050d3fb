/*
 * Registers creators for the class names of the managers, monitors, PSE factory, socket server and
 * host object, all served by one object type that logs under its class name. A creator first looks
 * in Recorder::s_failing, then makes a new object or hands out the one kept in s_singletons. A
 * shared object is kept alive by a Hold in the singleton registry until that is finalized.
 * Everything is recorded through Recorder::Add under one mutex, so a test can compare the order of
 * events across objects.
 */
#include "recording_fakes.h"

#include <map>
#include <mutex>

#include "zelk_class.h"
#include "zelk_classfactory.h"
#include "zelk_gui.h"
#include "zelk_object.h"
#include "zelk_tunnel.h"

namespace kestrin::service::test {
namespace {

std::mutex s_mutex;
std::vector<std::string> s_log;

// One object for every role; the class name says which it plays.
class FakeObject : public ITunnelSource, public IClassFactory, public ZELK::PSESVC::IGUI, public CComObjectRoot {
public:
    ZELK_BEGIN_INTMAP(FakeObject)
    ZELK_INTMAP_ENTRY(ITunnelSource)
    ZELK_INTMAP_ENTRY(IClassFactory)
    ZELK_INTMAP_ENTRY_IID(IID_IGUI, ZELK::PSESVC::IGUI)
    ZELK_END_INTMAP()

    ~FakeObject() override { Recorder::Add("destroy " + m_name); }

    HRESULT Connect(IUnknown* source) override
    {
        // Gives "connect factory" for the object of class "zelk.psefactory", "connect other" for a
        // different one and "connect null" for none.
        Recorder::Add(std::string("connect ")
                      + (source ? (Is(source, "zelk.psefactory") ? "factory" : "other") : "null"));
        return Recorder::s_connectResult;
    }
    HRESULT Disconnect(IUnknown* source) override
    {
        Recorder::Add(std::string("disconnect ")
                      + (source ? (Is(source, "zelk.psefactory") ? "factory" : "other") : "null"));
        return S_OK;
    }
    // Only a call without an outer object that asks for IID_IUnknown is logged as "first". No
    // instance is ever made, so *out is NULL and the answer a failure.
    HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** out) override
    {
        Recorder::Add(std::string("instance ") + (outer == nullptr && iid == IID_IUnknown ? "first" : "other"));
        *out = nullptr;
        return E_FAIL;
    }
    HRESULT LockServer(bool lock) override
    {
        Recorder::Add(std::string("lockserver ") + (lock ? "1" : "0"));
        // A success code other than S_OK, so a caller that passes the result on can be recognised.
        return S_FALSE;
    }
    HRESULT GetSessionId(char** id) override
    {
        *id = nullptr;
        return E_NOTIMPL;
    }
    HRESULT Run(ZELK::PSESVC::IPSESVC* service) override
    {
        Recorder::Add(std::string("gui run ") + (service ? "service" : "null"));
        return S_OK;
    }
    HRESULT DoVerb(ZELK::PSESVC::IGUIVerb*) override { return E_NOTIMPL; }

    // Asks for IClassFactory to get from an IUnknown to a pointer that can be cast down. The cast
    // holds only for a FakeObject, so no other class that answers IID_IClassFactory may be passed
    // in.
    static bool Is(IUnknown* object, const char* name)
    {
        IClassFactory* factory = nullptr;
        if (object == nullptr || FAILED(object->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&factory))))
            return false;
        bool is = static_cast<FakeObject*>(factory)->m_name == name;
        factory->Release();
        return is;
    }

    std::string m_name;
};

std::map<std::string, CComObject<FakeObject>*> s_singletons;

// The singleton registry's hold on one fake singleton.
class Hold : public ISingleton {
public:
    explicit Hold(CComObject<FakeObject>* object) : m_object(object) {}
    HRESULT Initialize() override { return S_OK; }
    // The name is logged and used for the erase while the object surely exists, and the pointer is
    // saved before the Hold deletes itself. If this was the last reference, "destroy" follows
    // "finalize" in the log; if not, someone still holds the object.
    HRESULT Finalize() override
    {
        Recorder::Add("finalize " + m_object->m_name);
        // Without this the map would keep a stale pointer; with it the next Create makes a new
        // object.
        s_singletons.erase(m_object->m_name);
        CComObject<FakeObject>* object = m_object;
        delete this;
        object->Release();
        return S_OK;
    }

private:
    CComObject<FakeObject>* m_object;
};

// The creator behind each registered class. A name in s_failing fails even if its singleton
// already exists.
template <const char* Name, bool Singleton>
HRESULT Create(const GUID& iid, void** out)
{
    *out = nullptr;
    if (Recorder::s_failing.count(Name)) {
        Recorder::Add(std::string("fail ") + Name);
        return E_FAIL;
    }
    // A reference to the map's slot, so the assignment below stores the singleton. For the other
    // classes the slot stays NULL and each request makes a new object.
    CComObject<FakeObject>*& s_object = s_singletons[Name];
    if (!Singleton || s_object == nullptr) {
        CComObject<FakeObject>* object = nullptr;
        CComObject<FakeObject>::CreateInstance(&object);
        object->m_name = Name;
        // For a singleton this reference belongs to the Hold. Otherwise it is dropped after
        // QueryInterface, which leaves the caller's reference alone or, if the interface is not
        // supported, destroys the object.
        object->AddRef();
        Recorder::Add(std::string("create ") + Name);
        if (Singleton) {
            s_object = object;
            ZELK_RegisterSingleton(new Hold(object), 1);
        } else {
            HRESULT hr = object->QueryInterface(iid, out);
            object->Release();
            return hr;
        }
    }
    HRESULT hr = s_object->QueryInterface(iid, out);
    return hr;
}

// A string literal cannot be a template argument, so each name first becomes a constexpr array
// with static storage.
#define FAKE_CLASS(module, name, singleton, var)                                                                       \
    constexpr char var##_name[] = name;                                                                                \
    CZELK_CLASS var(module, name, &Create<var##_name, singleton>)

FAKE_CLASS("zelk", "zelk.readermgr", true, s_readermgr);
FAKE_CLASS("zelk", "zelk.tokenmgr", true, s_tokenmgr);
FAKE_CLASS("zelk", "zelk.kerberos", true, s_kerberos);
FAKE_CLASS("zelk", "zelk.keychainmonitor", true, s_keychainmonitor);
FAKE_CLASS("zelk", "zelk.kvtokenmonitor", true, s_kvtokenmonitor);
FAKE_CLASS("zelk", "zelk.policygroupsmonitor", true, s_policygroupsmonitor);
FAKE_CLASS("zelk", "zelk.pcscmonitor", true, s_pcscmonitor);
FAKE_CLASS("zelk", "zelk.psefactory", true, s_psefactory);
FAKE_CLASS("zelkcomsock", "zelk.comunix.server", false, s_server);
FAKE_CLASS("zelkgui", "zelk.nogui", false, s_nogui);

}  // namespace

std::set<std::string> Recorder::s_failing;
HRESULT Recorder::s_connectResult = S_OK;

// Leaves s_singletons alone: shared objects go only when their Hold is finalized.
void Recorder::Reset()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_log.clear();
    s_failing.clear();
    s_connectResult = S_OK;
}

void Recorder::Add(const std::string& entry)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_log.push_back(entry);
}

std::vector<std::string> Recorder::Log()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    return s_log;
}

}  // namespace kestrin::service::test
