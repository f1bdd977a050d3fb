// Filtered views and union groups over real containers, and the three
// filters of the credential lists.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "model/model_filter.h"
#include "model/model_owncerts.h"
#include "model/model_tokens.h"
#include "model_fixture.h"
#include "zelk_alloc.h"
#include "zelk_class.h"

namespace kestrin::model::test {
namespace {

using namespace ZELK::PSESVC;

// A row with a name.
class NamedItem : public CGUIModelItem<IGUIModelItem>, public CComObjectRoot {
public:
    // The entries are what QueryInterface answers for. KeepFilter asks for the item interface this
    // way before it reads a row's text.
    ZELK_BEGIN_INTMAP(NamedItem)
    ZELK_INTMAP_ENTRY(IGUIModelItem)
    ZELK_INTMAP_ENTRY(IGUIModel)
    ZELK_END_INTMAP()

    HRESULT RefreshItemInfo() override
    {
        // Publishes the name as the row's text, which is what the filter test reads back through
        // GetItemInfo.
        SetItemInfo(ICON_NONE, m_name.c_str());
        return S_OK;
    }
    // Steps the row's revision without touching its text, to show who follows a single row.
    void Change() { NextRevision(); }
    std::string m_name;
};

// The AddRef gives the caller a reference of its own, to be released at the end of the test.
CComObject<NamedItem>* NewItem(const std::string& name)
{
    CComObject<NamedItem>* item = nullptr;
    CComObject<NamedItem>::CreateInstance(&item);
    item->AddRef();
    item->m_name = name;
    return item;
}

class List : public CGUIModelContainer<IGUIModelContainer, IGUIModelItem>, public CComObjectRoot {
public:
    // IGUIModel is answered through the container base, so both ids lead to the same interface
    // pointer.
    ZELK_BEGIN_INTMAP(List)
    ZELK_INTMAP_ENTRY(IGUIModelContainer)
    ZELK_INTMAP_ENTRY_IID(IID_IGUIModel, IGUIModelContainer)
    ZELK_END_INTMAP()

    void Add(IGUIModelItem* item)
    {
        {
            // The lock covers only the change to the elements. NextRevision runs after it is
            // released, because followers are called from there and read the list back, possibly
            // while another thread waits for the lock.
            ZELK::CriticalCodeSection lock(GetCriticalSection());
            m_elements.Add(item);
        }
        NextRevision();
    }
    // Takes a position, not an item: after Remove(0) the later rows move down by one. As in Add,
    // followers are told outside the lock.
    void Remove(uint64_t index)
    {
        {
            ZELK::CriticalCodeSection lock(GetCriticalSection());
            m_elements.Delete(index);
        }
        NextRevision();
    }
};

// Fills the list before anything follows it, so these steps of the revision reach no filter or
// group. The caller owns one reference.
CComObject<List>* NewList(const std::vector<CComObject<NamedItem>*>& items)
{
    CComObject<List>* list = nullptr;
    CComObject<List>::CreateInstance(&list);
    list->AddRef();
    for (auto* item : items)
        list->Add(item);
    return list;
}

// Keeps the rows whose name begins with "keep".
class KeepFilter : public CModelFilter {
public:
    // Without a class name the filter has no source until SetContainer gives it one.
    KeepFilter() = default;
    explicit KeepFilter(const char* className) : CModelFilter(className) {}
    // Must happen here and not just in the base: once this destructor has ended, the object no
    // longer has this class's IsMember, and a round still running on another thread would call
    // into a part that is gone.
    ~KeepFilter() override { DetachSource(); }
    bool IsMember(IGUIModel* element) override
    {
        void* item = nullptr;
        // An element that is not an item has no text to test, so it is left out.
        if (FAILED(element->QueryInterface(IID_IGUIModelItem, &item)))
            return false;
        char* text = nullptr;
        static_cast<IGUIModelItem*>(item)->GetItemInfo(nullptr, &text);
        // Searching backwards from position 0 can match only at the very start: "keep one" passes,
        // while a "keep" further on does not.
        bool keep = text != nullptr && std::string(text).rfind("keep", 0) == 0;
        sec_free(text);
        static_cast<IGUIModelItem*>(item)->Release();
        return keep;
    }
};

// The list that "test.list" stands for. A test sets it before its filter looks the name up, and
// clears it after releasing the list.
CComObject<List>* s_namedList = nullptr;

// QueryInterface gives the caller its own reference to the shared list. With no list set, creation
// fails instead of returning an empty one.
HRESULT CreateNamedList(const GUID& iid, void** out)
{
    return s_namedList ? s_namedList->QueryInterface(iid, out) : E_FAIL;
}

// Registers the name when the program starts, so a filter can find its source by class name, as
// the real filters do.
CZELK_CLASS s_listClass("zelk", "test.list", &CreateNamedList);

class FiltersTest : public ModelTest {};

TEST_F(FiltersTest, TokenUriTests)
{
    const struct {
        const char* uri;
        bool kestrin;
        bool local;
    } cases[] = {
        {"toksw:mem://kestrin/profile", true, false},
        {"TOKSW:MEM://KESTRIN/Group/Profile", true, false},
        {"toksw:mem://other/profile", false, false},
        {"toksw:mem://kestrin", false, false},
        {"tokkeychain:cert=01", false, true},
        {"TokKeychain:", false, true},
        {"secpcsc:reader", false, false},
        {"", false, false},
        {nullptr, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsKestrinToken(c.uri), c.kestrin) << (c.uri ? c.uri : "NULL");
        EXPECT_EQ(IsLocalToken(c.uri), c.local) << (c.uri ? c.uri : "NULL");
    }
}

TEST_F(FiltersTest, GroupConcatenatesContainersAndItems)
{
    auto* a = NewItem("a");
    auto* b = NewItem("b");
    auto* c = NewItem("c");
    auto* single = NewItem("single");
    CComObject<List>* list = NewList({a, b, c});
    CComObject<CModelGroup>* group = nullptr;
    ASSERT_EQ(CComObject<CModelGroup>::CreateInstance(&group), S_OK);
    group->AddRef();
    // The cast picks the pointer overload, since a plain nullptr would also fit the one taking a
    // name. Both failed adds leave the revision at 0.
    EXPECT_EQ(group->AddGroupMember(static_cast<IGUIModel*>(nullptr)), E_FAIL);
    EXPECT_EQ(group->AddGroupMember("no.such.model"), E_FAIL);
    EXPECT_EQ(group->GetRevision(), 0);
    ASSERT_EQ(group->AddGroupMember(static_cast<IGUIModelContainer*>(list)), S_OK);
    ASSERT_EQ(group->AddGroupMember(static_cast<IGUIModelItem*>(single)), S_OK);
    // The container counts for its three rows and the item for one.
    EXPECT_EQ(group->GetElementCount(), 4u);

    const struct {
        unsigned long index;
        HRESULT answer;
        // Indexes run through the members in the order they were added: 0 to 2 fall in the list, 3
        // is the single item, and 4 is past the end and leaves the pointer null.
        CComObject<NamedItem>* item;
    } cases[] = {{0, S_OK, a}, {2, S_OK, c}, {3, S_OK, single}, {4, E_FAIL, nullptr}};
    for (const auto& k : cases) {
        void* out = nullptr;
        EXPECT_EQ(group->GetElement(k.index, IID_IGUIModelItem, &out), k.answer) << k.index;
        EXPECT_EQ(out, k.item ? static_cast<IGUIModelItem*>(k.item) : nullptr);
        if (out)
            static_cast<IGUIModelItem*>(out)->Release();
    }
    void* query = nullptr;
    ASSERT_EQ(group->QueryInterface(IID_IGUIModel, &query), S_OK);
    EXPECT_EQ(query, static_cast<IGUIModelContainer*>(group));
    static_cast<IGUIModel*>(query)->Release();
    // Contains looks inside member containers and finds their rows. The container itself is not a
    // row, so asking for it answers 0.
    EXPECT_EQ(group->Contains(static_cast<IGUIModelItem*>(b)), 1);
    EXPECT_EQ(group->Contains(static_cast<IGUIModelItem*>(single)), 1);
    EXPECT_EQ(group->Contains(static_cast<IGUIModelContainer*>(list)), 0);

    // A container's change is counted; an item's is not.
    const int64_t revision = group->GetRevision();
    list->Remove(0);
    EXPECT_EQ(group->GetElementCount(), 3u);
    EXPECT_EQ(group->GetRevision(), revision + 1);
    // The group follows only its containers, so this row can change without a step of the group's
    // revision.
    single->Change();
    EXPECT_EQ(group->GetRevision(), revision + 1);

    // The list lives on, so the group has to stop following it while it is destroyed. Otherwise
    // the next change would call a dead object.
    group->Release();
    // The group left the list: a change no longer reaches it.
    list->Add(a);
    for (auto* item : {a, b, c, single})
        item->Release();
    list->Release();
}

TEST_F(FiltersTest, FilterFollowsItsSourcesMembership)
{
    auto* keep1 = NewItem("keep one");
    auto* keep2 = NewItem("keep two");
    auto* drop = NewItem("drop");
    s_namedList = NewList({keep1, drop});
    CComObject<KeepFilter>* filter = nullptr;
    ASSERT_EQ(CComObject<KeepFilter>::CreateInstance(&filter, "test.list"), S_OK);
    filter->AddRef();
    // Filled by the first read, not before.
    EXPECT_EQ(filter->GetRevision(), 0);
    // This read looks up "test.list", tests both rows and keeps one, which steps the revision from
    // 0 to 1.
    EXPECT_EQ(filter->GetElementCount(), 1u);
    EXPECT_EQ(filter->GetRevision(), 1);

    auto* drop2 = NewItem("drop too");
    s_namedList->Add(drop2);  // same members: no new revision
    EXPECT_EQ(filter->GetRevision(), 1);
    // The source tells the filter inside Add, on this thread, so the result can be checked right
    // away.
    s_namedList->Add(keep2);
    EXPECT_EQ(filter->GetElementCount(), 2u);
    EXPECT_EQ(filter->GetRevision(), 2);
    // Position 0 is still the first row added. The rows left are the two that fail the test and
    // "keep two".
    s_namedList->Remove(0);  // keep one goes
    EXPECT_EQ(filter->GetElementCount(), 1u);
    EXPECT_EQ(filter->GetRevision(), 3);
    EXPECT_EQ(filter->Contains(static_cast<IGUIModelItem*>(keep2)), 1);

    void* out = nullptr;
    // Unlike the group, a filter does not answer for the plain model id, only for the container
    // one.
    EXPECT_EQ(filter->QueryInterface(IID_IGUIModel, &out), E_NOINTERFACE);
    ASSERT_EQ(filter->QueryInterface(IID_IGUIModelContainer, &out), S_OK);
    static_cast<IGUIModelContainer*>(out)->Release();

    // Setting the source it already follows is answered with S_FALSE and neither refills the
    // filter nor steps its revision.
    EXPECT_EQ(filter->SetContainer(static_cast<IGUIModelContainer*>(s_namedList)), S_FALSE);
    EXPECT_EQ(filter->GetRevision(), 3);
    // Taking the source away empties the filter, which is a change of members and steps the
    // revision to 4.
    EXPECT_EQ(filter->SetContainer(static_cast<IGUIModelContainer*>(nullptr)), S_OK);
    EXPECT_EQ(filter->GetElementCount(), 0u);
    EXPECT_EQ(filter->GetRevision(), 4);
    // A refresh that arrives when there is no source must do nothing, not even step the revision.
    filter->RefreshCB(0);
    EXPECT_EQ(filter->GetRevision(), 4);
    auto* keep3 = NewItem("keep three");
    s_namedList->Add(keep3);  // no longer followed
    EXPECT_EQ(filter->GetRevision(), 4);
    filter->Release();
    s_namedList->Release();
    s_namedList = nullptr;
    for (auto* item : {keep1, keep2, keep3, drop, drop2})
        item->Release();
}

// The first fill collects an older list than a change that lands meanwhile:
// the older list does not replace the newer one.
TEST_F(FiltersTest, AnOlderListNeverReplacesANewerOne)
{
    // Stops the first fill inside the membership test, so that a second refresh can overtake it.
    struct PausingFilter : KeepFilter {
        explicit PausingFilter(const char* className) : KeepFilter(className) {}
        bool IsMember(IGUIModel* element) override
        {
            // Only the chosen thread waits. The refresh that Add runs on the test's own thread
            // passes straight through, or it would wait for a resume that only this thread can
            // give.
            if (std::this_thread::get_id() == pauseOn) {
                paused = true;
                while (!resume)
                    std::this_thread::yield();
            }
            return KeepFilter::IsMember(element);
        }
        // A plain field is enough because of the order: the first thread writes it before setting
        // paused, and the test's thread reaches IsMember only after it has seen paused.
        std::thread::id pauseOn;
        std::atomic<bool> paused {false}, resume {false};
    };
    auto* keep1 = NewItem("keep one");
    auto* keep2 = NewItem("keep two");
    s_namedList = NewList({keep1});
    CComObject<PausingFilter>* filter = nullptr;
    ASSERT_EQ(CComObject<PausingFilter>::CreateInstance(&filter, "test.list"), S_OK);
    filter->AddRef();
    std::thread first([&] {
        filter->pauseOn = std::this_thread::get_id();
        filter->GetElementCount();
    });
    // Adding the second row before the first fill is under way would let that fill see both rows,
    // and nothing would be tested.
    ASSERT_TRUE(kestrin::service::test::WaitFor([&] { return filter->paused.load(); }));
    s_namedList->Add(keep2);  // refreshes the filter on this thread with both rows
    // By now the newer result, with both rows, is in place, and the paused fill ends last.
    filter->resume = true;
    first.join();
    // Two, not one: the result of the older fill was dropped although it finished later.
    EXPECT_EQ(filter->GetElementCount(), 2u);
    EXPECT_EQ(filter->Contains(static_cast<IGUIModelItem*>(keep2)), 1);
    filter->Release();
    s_namedList->Release();
    s_namedList = nullptr;
    keep1->Release();
    keep2->Release();
}

TEST_F(FiltersTest, LocalCertificatesFilterKeepsKeyStoreIdentities)
{
    ASSERT_TRUE(TestCerts::Get().ok);
    CModelOwnCerts* certs = nullptr;
    ASSERT_EQ(CSingletonFactoryImpl<CModelOwnCerts>::New(&certs), S_OK);
    // Two of the four slots are in the key store, one of them written in capitals to show that the
    // filter ignores case.
    const char* slots[] = {"tokkeychain:a", "toksw:mem://kestrin/p", "secpcsc:r", "TOKKEYCHAIN:b"};
    std::vector<PersonalCertificateInfo*> pcis;
    for (const char* slot : slots) {
        pcis.push_back(NewPci(slot, "alice", slot));
        certs->AddCert(pcis.back(), slot, nullptr, false);
    }
    IGUIModelContainer* local = nullptr;
    ASSERT_EQ(ZELK_CreateObject("zelk", "zelk.model.localcerts.only", IID_IGUIModelContainer,
                                reinterpret_cast<void**>(&local)),
              S_OK);
    // This first read finds "tokkeychain:a" and "TOKKEYCHAIN:b".
    EXPECT_EQ(local->GetElementCount(), 2u);
    certs->DelCert(pcis[0]);
    EXPECT_EQ(local->GetElementCount(), 1u);
    IGUIModelOwnCert* own = nullptr;
    ASSERT_EQ(local->GetElement(0, IID_IGUIModelOwnCert, reinterpret_cast<void**>(&own)), S_OK);
    // The URI comes back in its original spelling, although the match ignored case.
    EXPECT_STREQ(own->GetURI(), "TOKKEYCHAIN:b");
    own->Release();
    local->Release();
    for (auto* pci : pcis)
        FreePci(pci);
    static_cast<IGUIModelOwnCerts*>(certs)->Release();
}

// The profile window's list: own certificates of profiles are left to their
// profile rows, the local server is hidden, other tokens and credentials show.
TEST_F(FiltersTest, ProfileRowsStandForTheirCertificates)
{
    ASSERT_TRUE(TestCerts::Get().ok);
    CModelOwnCerts* certs = nullptr;
    ASSERT_EQ(CSingletonFactoryImpl<CModelOwnCerts>::New(&certs), S_OK);
    std::vector<PersonalCertificateInfo*> pcis = {NewPci("tokkeychain:id", "alice"),
                                                  NewPci("toksw:mem://kestrin/sales/p", "carol")};
    for (auto* pci : pcis)
        certs->AddCert(pci, pci->tokenName, nullptr, false);
    // Each row says which of the two lists should show the token. The third and fourth are in
    // neither: the key store is represented by its certificate, and the smart card has no
    // certificate here.
    const struct {
        const char* name;
        IGUIModelToken_Type type;
        bool ex;       // in "zelk.model.owncerts.and.kerberos.ex"
        bool kestrin;  // in "zelk.model.owncerts.kestrin"
    } tokens[] = {
        {"toksw:mem://kestrin/sales/p", TOKEN_TYPE_PROFILE, true, true},
        {"toksw:mem://kestrin/localserver", TOKEN_TYPE_LOCALSERVER, false, true},
        {"tokkeychain:id", TOKEN_TYPE_KEYCHAIN, false, false},
        {"secpcsc:reader", TOKEN_TYPE_SMARTCARD, false, false},
    };
    std::vector<CModelToken*> rows;
    for (const auto& t : tokens) {
        CModelToken* row = nullptr;
        ASSERT_EQ(CModelTokens::NewTokenInfo(t.name, &row), S_OK);
        row->SetTokenType(t.type);
        CModelTokens::RegisterToken(row);
        rows.push_back(row);
    }
    IGUIModelContainer* ex = nullptr;
    IGUIModelContainer* kestrin = nullptr;
    ASSERT_EQ(ZELK_CreateObject("zelk", "zelk.model.owncerts.and.kerberos.ex", IID_IGUIModelContainer,
                                reinterpret_cast<void**>(&ex)),
              S_OK);
    ASSERT_EQ(ZELK_CreateObject("zelk", "zelk.model.owncerts.kestrin", IID_IGUIModelContainer,
                                reinterpret_cast<void**>(&kestrin)),
              S_OK);
    // Own certificates: only the key store's shows in both lists; the
    // encryption-only and Kerberos rows show in the first.
    EXPECT_EQ(ex->GetElementCount(), 4u);
    // The first list holds the key store's certificate, the profile's row and the two fixed rows,
    // which makes four. This one holds the same certificate, the profile's row and the local
    // server's row.
    EXPECT_EQ(kestrin->GetElementCount(), 3u);
    for (size_t i = 0; i < rows.size(); ++i) {
        // Contains takes an IUnknown, and the cast through the token interface settles which base
        // is passed.
        IUnknown* unknown = static_cast<IGUIModelToken*>(rows[i]);
        EXPECT_EQ(ex->Contains(unknown), tokens[i].ex ? 1 : 0) << tokens[i].name;
        EXPECT_EQ(kestrin->Contains(unknown), tokens[i].kestrin ? 1 : 0) << tokens[i].name;
    }
    // A new credential of the key store shows at once; one of a profile does not.
    const int64_t revision = ex->GetRevision();
    PersonalCertificateInfo* more = NewPci("toksw:mem://kestrin/sales/p", "bob2020");
    certs->AddCert(more, more->tokenName, nullptr, false);
    // The added certificate belongs to a profile whose row already stands for it, so the members,
    // and with them the revision, stay the same.
    EXPECT_EQ(ex->GetRevision(), revision);
    pcis.push_back(more);
    more = NewPci("tokkeychain:id2", "bob2020");
    certs->AddCert(more, more->tokenName, nullptr, false);
    EXPECT_EQ(ex->GetRevision(), revision + 1);
    EXPECT_EQ(ex->GetElementCount(), 5u);
    pcis.push_back(more);
    ex->Release();
    kestrin->Release();
    for (CModelToken* row : rows)
        static_cast<IGUIModelToken*>(row)->Release();
    for (auto* pci : pcis)
        FreePci(pci);
    static_cast<IGUIModelOwnCerts*>(certs)->Release();
}

// A viewer is told on the changing thread with its key, and can read the
// list back from inside the callback.
class Recorder final : public IGUIRefreshCB {
public:
    // Keeps the list without a reference of its own, so the list must outlive the recorder's
    // registration.
    explicit Recorder(IGUIModelContainer* list) : m_list(list) {}
    virtual ~Recorder() = default;
    HRESULT RefreshCB(unsigned long key) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Reading the count here calls back into the list that is sending the notice. It would
        // hang if that list held a lock during its callbacks that its readers also need from
        // another thread, and it shows whether the new members are already in place.
        m_calls.push_back({key, std::this_thread::get_id(), m_list->GetElementCount()});
        return S_OK;
    }
    struct Call {
        unsigned long key;
        std::thread::id thread;
        uint64_t count;
    };
    // Returns a copy made under the lock, so the caller can go through it without holding
    // anything.
    std::vector<Call> Calls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

private:
    IGUIModelContainer* m_list;
    std::mutex m_mutex;
    std::vector<Call> m_calls;
};

TEST_F(FiltersTest, ViewersAreToldOnTheChangingThreadAndReadBack)
{
    ASSERT_TRUE(TestCerts::Get().ok);
    CModelOwnCerts* certs = nullptr;
    ASSERT_EQ(CSingletonFactoryImpl<CModelOwnCerts>::New(&certs), S_OK);
    IGUIModelContainer* local = nullptr;
    ASSERT_EQ(ZELK_CreateObject("zelk", "zelk.model.localcerts.only", IID_IGUIModelContainer,
                                reinterpret_cast<void**>(&local)),
              S_OK);
    // The first read makes the filter follow its source. The changes below can then reach the
    // recorder through it.
    EXPECT_EQ(local->GetElementCount(), 0u);
    Recorder recorder(local);
    // The key has no meaning to the list, which hands it back with each call.
    ASSERT_EQ(local->RegisterCallback(&recorder, 42), S_OK);
    PersonalCertificateInfo* pci = NewPci("tokkeychain:v", "alice");
    // Written by the changing thread and read only after the join.
    std::thread::id changer;
    std::thread thread([&] {
        changer = std::this_thread::get_id();
        certs->AddCert(pci, "tokkeychain:v", nullptr, false);
        certs->DelCert(pci);
    });
    thread.join();
    std::vector<Recorder::Call> calls = recorder.Calls();
    // One call for the certificate added and one for its removal.
    ASSERT_EQ(calls.size(), 2u);
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].key, 42u);
        EXPECT_EQ(calls[i].thread, changer);
        // The counts 1 and then 0 show that the filter has taken over the new members before it
        // tells its viewers.
        EXPECT_EQ(calls[i].count, i == 0 ? 1u : 0u);
    }
    // The recorder lives on the stack, so it has to be taken off the list before the test returns.
    EXPECT_EQ(local->UnRegisterCallback(&recorder, 42), S_OK);
    local->Release();
    FreePci(pci);
    static_cast<IGUIModelOwnCerts*>(certs)->Release();
}

// Adders and deleters of credentials race readers of a filter over them; the
// deleters notify outside the container's lock, so every thread ends.
TEST_F(FiltersTest, ChangesRaceReadersWithoutDeadlock)
{
    ASSERT_TRUE(TestCerts::Get().ok);
    CModelOwnCerts* certs = nullptr;
    ASSERT_EQ(CSingletonFactoryImpl<CModelOwnCerts>::New(&certs), S_OK);
    IGUIModelContainer* local = nullptr;
    ASSERT_EQ(ZELK_CreateObject("zelk", "zelk.model.localcerts.only", IID_IGUIModelContainer,
                                reinterpret_cast<void**>(&local)),
              S_OK);
    // Makes the filter follow the source before the threads start, so each change that alters its
    // members refreshes it.
    local->GetElementCount();
    std::vector<PersonalCertificateInfo*> pcis;
    for (int i = 0; i < 8; ++i)
        pcis.push_back(NewPci("tokkeychain:race", i % 2 ? "alice" : "carol", std::to_string(i).c_str()));
    std::atomic<bool> stop {false};
    // The threads run under a task of their own, so the test can wait for them with a time limit
    // and report a deadlock.
    auto work = std::async(std::launch::async, [&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int round = 0; round < 150; ++round) {
                    PersonalCertificateInfo* pci = pcis[(t * 2 + round) % pcis.size()];
                    if (round % 2 == 0)
                        certs->AddCert(pci, "tokkeychain:race", nullptr, false);
                    else
                        certs->DelCert(pci);
                }
            });
        }
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&] {
                while (!stop) {
                    // The list can shrink between the count and the read, so a failing GetElement
                    // just moves on to the next index.
                    for (unsigned long i = 0; i < local->GetElementCount(); ++i) {
                        IGUIModelItem* item = nullptr;
                        if (local->GetElement(i, IID_IGUIModelItem, reinterpret_cast<void**>(&item)) == S_OK) {
                            char* text = nullptr;
                            item->GetItemInfo(nullptr, &text);
                            sec_free(text);
                            item->Release();
                        }
                    }
                }
            });
        }
        // The first four threads are the changing ones and end by themselves. The readers loop
        // until stop is set, so joining them before that would never return.
        for (int t = 0; t < 4; ++t)
            threads[t].join();
        stop = true;
        for (size_t t = 4; t < threads.size(); ++t)
            threads[t].join();
    });
    ASSERT_EQ(work.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "changes deadlocked";
    // Which certificates are left depends on how the threads interleaved, so the slot is cleared
    // as a whole before the count is checked.
    certs->DelCertsBySlot("tokkeychain:race");
    EXPECT_EQ(local->GetElementCount(), 0u);
    local->Release();
    for (auto* pci : pcis)
        FreePci(pci);
    static_cast<IGUIModelOwnCerts*>(certs)->Release();
}

// A source whose second element, once armed, is read only after a filter
// has begun to stop following it: the round reading it goes on into the
// filter's membership test while the filter is being destroyed.
class HeldList : public List {
public:
    HRESULT GetElement(unsigned long index, const GUID& iid, void** out) override
    {
        // The index is tested first, so reading element 0 does not use up the arming. The exchange
        // lets just one read wait, and later reads pass.
        if (index == 1 && m_armed.exchange(false)) {
            m_held.set_value();
            m_letGo.get_future().wait();
        }
        return List::GetElement(index, iid, out);
    }
    HRESULT UnRegisterCallback(IGUIRefreshCB* callback, unsigned long key) override
    {
        // The round is let go before the base call, because a base that waits for running rounds
        // to end would otherwise wait forever. The exchange keeps a second call from setting the
        // promise again, which would throw.
        if (m_holding.exchange(false))
            m_letGo.set_value();
        return List::UnRegisterCallback(callback, key);
    }
    // Holds the next round at the second element; ready once it is held.
    std::future<void> Arm()
    {
        // A promise can be set only once, so each use gets fresh ones. They are in place before
        // the two flags are raised, since a flag allows another thread to use them.
        m_held = {};
        m_letGo = {};
        m_holding = true;
        m_armed = true;
        return m_held.get_future();
    }
    // Runs a round through the followers without changing any row.
    void Change() { NextRevision(); }

private:
    // Two flags, because they are cleared at different moments by different threads: this one when
    // the round reaches the second element, the other when the filter begins to stop following.
    std::atomic<bool> m_armed {false};
    std::atomic<bool> m_holding {false};
    std::promise<void> m_held;
    std::promise<void> m_letGo;
};

// Releases the last reference of a `Filter` following `source` while a change
// of the source on another thread runs a round through it.
template <class Filter>
void DestroyDuringARound(CComObject<HeldList>* source)
{
    CComObject<Filter>* filter = nullptr;
    ASSERT_EQ(CComObject<Filter>::CreateInstance(&filter), S_OK);
    filter->AddRef();
    filter->SetContainer(static_cast<IGUIModelContainer*>(source));
    // Filled by the first read; from then on each change runs a round.
    filter->GetElementCount();
    // Armed only after the first fill. Before it, the fill itself would stop at the second element
    // on this thread, with nobody left to let it go.
    std::future<void> held = source->Arm();
    std::thread change([source] { source->Change(); });
    // From here on the other thread is known to be in the middle of its round.
    held.wait();
    // Drops the last reference. The destructor stops following the source, which lets the held
    // round go on, and it has to see that round end before the filter's own parts are destroyed.
    filter->Release();
    change.join();
}

// A filter of the credential lists destroyed while another thread's change
// of its source runs a round through it: the round ends before the filter's
// own membership test goes, and the filter goes whole. (The round used to
// meet a half-destroyed filter and end the program: "pure virtual method
// called".)
TEST_F(FiltersTest, AFilterDestroyedWhileItsSourceChangesOnAnotherThreadEndsTheRoundFirst)
{
    auto* first = NewItem("first");
    auto* second = NewItem("second");
    CComObject<HeldList>* source = nullptr;
    ASSERT_EQ(CComObject<HeldList>::CreateInstance(&source), S_OK);
    source->AddRef();
    // Two rows are needed, because the round is held at the second one.
    source->Add(first);
    source->Add(second);
    // Each filter class has its own membership test and destructor, so each is put through the
    // same course. The source is used again, since Arm renews its promises.
    DestroyDuringARound<CModelFilterSelectOwnCert>(source);
    DestroyDuringARound<CModelFilterSelectOwnCertKestrin>(source);
    DestroyDuringARound<CModelFilterSelectLocalCertsOnly>(source);
    source->Release();
    first->Release();
    second->Release();
}

}  // namespace
}  // namespace kestrin::model::test
