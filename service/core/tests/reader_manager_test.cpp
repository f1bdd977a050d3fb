// The reader manager: its event table, the slot list and the readers model,
// the scan waits, the stop, and two threads adding and removing one name.
#include "reader_manager.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "fakes/fake_slots.h"
#include "fakes/recording_sink.h"
#include "service_fixture.h"
#include "zelk_module.h"

namespace kestrin::service::test {
namespace {

using ZELK::PSESVC::CReaderMgr;
using ZELK::PSESVC::IReaderEvents;

// A sink that, inside an event, waits for a lock that another thread holds
// while it registers a sink: the token manager asks for its singleton while
// it answers a card, and its start registers while it holds that singleton.
class LockWaitingSink : public ZELK::PSESVC::ISlotEvents, public CComObjectRoot {
public:
    ZELK_BEGIN_INTMAP(LockWaitingSink)
    ZELK_INTMAP_ENTRY(ISlotEvents)
    ZELK_END_INTMAP()

    HRESULT SlotEvent(EVENT, SecSlot*) override
    {
        // Set before the wait, so the test can see that the event is inside the sink while it is
        // still blocked there.
        m_entered = true;
        // Only the waiting matters, so a lock that is won is given back at once. The limit of 60
        // seconds turns a deadlock into a failed expectation instead of a test that hangs.
        if (m_lock->try_lock_for(std::chrono::seconds(60)))
            m_lock->unlock();
        return S_OK;
    }

    // Borrowed from the test and used without a check, so it must be set before the sink is
    // registered.
    std::timed_mutex* m_lock = nullptr;
    std::atomic<bool> m_entered {false};
};

class ReaderManagerTest : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        FakeSlots::Clear();
        FakeReaders::Enable(true);
        CReaderMgr::s_scanPollMilliseconds = 1;
        ASSERT_EQ(CSingletonFactoryImpl<CReaderMgr>::New(&m_rm), 0);
        CComObject<RecordingSink>::CreateInstance(&m_sink);
        // The fixture's own reference keeps the recorded events readable after the manager has
        // dropped the sink; TearDown gives it back.
        m_sink->AddRef();
    }
    // Both references go before the base class tears down. The fakes are reset after it, so that
    // calls made during that teardown still find them in place.
    void TearDown() override
    {
        m_sink->Release();
        m_rm->Release();
        ServiceTest::TearDown();
        FakeReaders::Enable(false);
        FakeSlots::Clear();
    }
    // A null array asks for the number alone, so no slot references come back that would need a
    // release.
    unsigned long SlotCount()
    {
        unsigned long count = 0;
        m_rm->getSlots(nullptr, &count);
        return count;
    }

    CReaderMgr* m_rm = nullptr;
    CComObject<RecordingSink>* m_sink = nullptr;
};

TEST_F(ReaderManagerTest, SlotsComeOnceAndGoWithTheirTokenReleasedUnlessKeychain)
{
    EXPECT_EQ(m_rm->ReaderAdd("secpcsc:r1"), 0);
    EXPECT_EQ(m_rm->ReaderAdd("secpcsc:r1"), 0);
    EXPECT_EQ(m_rm->ReaderAdd("tokkeychain:cert=ab"), 0);
    // A refused slot is no error to the caller: the add still returns 0. Of the four adds, the
    // repeated name and the refused one bring no new slot, which leaves 2.
    FakeSlots::Refuse("secpcsc:gone");
    EXPECT_EQ(m_rm->ReaderAdd("secpcsc:gone"), 0);
    EXPECT_EQ(SlotCount(), 2u);

    EXPECT_EQ(m_rm->ReaderDel("tokkeychain:cert=ab"), 0);
    EXPECT_EQ(m_rm->ReaderDel("secpcsc:r1"), 0);
    EXPECT_EQ(m_rm->ReaderDel("secpcsc:r1"), 0);
    EXPECT_EQ(SlotCount(), 0u);
    EXPECT_EQ(FakeSlots::Get("tokkeychain:cert=ab")->releases, 0);
    EXPECT_EQ(FakeSlots::Get("secpcsc:r1")->releases, 1);
    // The repeated add and the repeated removal leave no entry. The keychain slot shows up only
    // when it goes, while the refused reader is still added to the model although it has no slot.
    EXPECT_EQ(FakeReaders::Calls(), (std::vector<std::string> {"add secpcsc:r1", "add secpcsc:gone",
                                                               "del tokkeychain:cert=ab", "del secpcsc:r1"}));

    EXPECT_EQ(m_rm->ReaderAdd(nullptr), ZELK_RC(0x80000003));
    EXPECT_EQ(m_rm->ReaderDel(nullptr), ZELK_RC(0x80000003));
    EXPECT_EQ(m_rm->ReaderEvent(IReaderEvents::READER_ADDED, nullptr, 0), ZELK_RC(0x80000003));
    EXPECT_EQ(SlotCount(), 0u);
}

TEST_F(ReaderManagerTest, SlotQueries)
{
    for (const char* name : {"secpcsc:a", "secpcsc:b", "secpcsc:c"})
        m_rm->ReaderAdd(name);
    EXPECT_EQ(SlotCount(), 3u);
    SecSlot* slots[1] = {};
    // On entry the count is the room in the array, on return the number filled in: with three
    // slots and room for one, only the first added comes back, with a reference the caller must
    // release.
    unsigned long count = 1;
    ASSERT_EQ(m_rm->getSlots(slots, &count), 0);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(slots[0], FakeSlots::Get("secpcsc:a"));
    slots[0]->Release();
    EXPECT_EQ(m_rm->getSlots(slots, nullptr), -1);

    // A marker that is never dereferenced: it shows that a keychain name gives 0 and leaves the
    // out pointer alone. A found slot gives 1, and an unknown name gives -1 and writes null.
    SecSlot* untouched = reinterpret_cast<SecSlot*>(0x1);
    EXPECT_EQ(m_rm->getSlotByName(&untouched, "tokkeychain:cert=ab", 0), 0);
    EXPECT_EQ(untouched, reinterpret_cast<SecSlot*>(0x1));
    SecSlot* slot = nullptr;
    EXPECT_EQ(m_rm->getSlotByName(&slot, "secpcsc:b", 0), 1);
    EXPECT_EQ(slot, FakeSlots::Get("secpcsc:b"));
    slot->Release();
    EXPECT_EQ(m_rm->getSlotByName(&slot, "secpcsc:none", 0), -1);
    EXPECT_EQ(slot, nullptr);
}

TEST_F(ReaderManagerTest, EventsReachTheSinkAndTheModel)
{
    // Without a sink the card's ATR still reaches the model.
    m_rm->ReaderEvent(IReaderEvents::READER_ADDED, "secpcsc:r", 0);
    // The last argument carries the ATR string's address as an integer, so unsigned long must be
    // as wide as a pointer here.
    m_rm->ReaderEvent(IReaderEvents::CARD_INSERTED, "secpcsc:r", reinterpret_cast<unsigned long>("3B00"));
    EXPECT_EQ(FakeReaders::Calls(),
              (std::vector<std::string> {"add secpcsc:r", "atr secpcsc:r=3B00", "info secpcsc:r=None"}));

    m_rm->RegisterEventSink(static_cast<ZELK::PSESVC::ISlotEvents*>(m_sink));
    m_rm->ReaderEvent(IReaderEvents::CARD_INSERTED, "secpcsc:r", 0);
    m_rm->ReaderEvent(IReaderEvents::CARD_CHANGED, "secpcsc:r", 0);
    m_rm->ReaderEvent(IReaderEvents::CARD_REMOVED, "secpcsc:r", 0);
    // Checked before the reader itself is removed, so this one release comes from the card events.
    EXPECT_EQ(FakeSlots::Get("secpcsc:r")->releases, 1);
    m_rm->ReaderEvent(IReaderEvents::CARD_INSERTED, "secpcsc:unknown", 0);
    m_rm->ReaderEvent(IReaderEvents::READER_REMOVED, "secpcsc:r", 0);
    // The reader's own adding came before the sink was registered and the unknown reader has no
    // slot, so neither appears.
    EXPECT_EQ(m_sink->Events(),
              (std::vector<std::string> {"200 secpcsc:r", "400 secpcsc:r", "100 secpcsc:r", "1 secpcsc:r"}));
    EXPECT_EQ(SlotCount(), 0u);
    m_rm->UnregisterEventSink(nullptr);
    m_rm->ReaderEvent(IReaderEvents::READER_ADDED, "secpcsc:r", 0);
    EXPECT_EQ(m_sink->Events().size(), 4u);
}

// An event under way never holds up a registering: the sink is called
// outside the manager's lock, so a thread that holds what the sink waits for
// registers at once.
TEST_F(ReaderManagerTest, ARegisteringDoesNotWaitForAnEventWhoseSinkWaitsForTheRegisteringThread)
{
    std::timed_mutex singleton;
    CComObject<LockWaitingSink>* waiting = nullptr;
    ASSERT_EQ(CComObject<LockWaitingSink>::CreateInstance(&waiting), 0);
    // The second registering replaces this sink while it is still inside its event; the test's
    // reference keeps it alive until the end.
    waiting->AddRef();
    waiting->m_lock = &singleton;
    // Added before the sink is registered: an event for the adding could set m_entered early, and
    // the test would go on before the card event is blocked.
    m_rm->ReaderEvent(IReaderEvents::READER_ADDED, "secpcsc:r", 0);
    m_rm->RegisterEventSink(static_cast<ZELK::PSESVC::ISlotEvents*>(waiting));

    singleton.lock();
    std::thread event([&] { m_rm->ReaderEvent(IReaderEvents::CARD_INSERTED, "secpcsc:r", 0); });
    EXPECT_TRUE(WaitFor([&] { return waiting->m_entered.load(); }));
    std::atomic<bool> registered {false};
    std::thread start([&] {
        m_rm->RegisterEventSink(static_cast<ZELK::PSESVC::ISlotEvents*>(m_sink));
        registered = true;
    });
    // Checked while the singleton is still locked, so the registering has finished with the event
    // still under way. The unlock must come before the joins, or event.join would sit out the
    // sink's time limit.
    EXPECT_TRUE(WaitFor([&] { return registered.load(); }));
    singleton.unlock();
    start.join();
    event.join();
    m_rm->UnregisterEventSink(nullptr);
    waiting->Release();
}

// Each waiter starts once the state it must wait in is set, and is judged
// once it sleeps between two looks: it has seen that state by then.
TEST_F(ReaderManagerTest, ScanWaits)
{
    // With no scan started, even a full wait returns at once.
    EXPECT_EQ(m_rm->WaitForScan(true), 0);
    EXPECT_EQ(m_rm->ReaderEvent(IReaderEvents::SCAN_STARTED, nullptr, 0), 0);
    m_rm->ReaderEvent(IReaderEvents::BUSY, "", 0);
    m_rm->ReaderEvent(IReaderEvents::READERS_SCANNED, "", 0);
    // The thread id is published before the wait and the done flag after it. Both are captured by
    // reference and must outlive the thread.
    auto waiter = [this](signed char full, std::atomic<pid_t>& tid, std::atomic<bool>& done) {
        return std::thread([this, full, &tid, &done] {
            tid = ThreadId();
            m_rm->WaitForScan(full);
            done = true;
        });
    };
    auto sleepsBetweenLooks = [](std::atomic<pid_t>& tid, std::atomic<bool>& done) {
        // A waiter that has already returned ends the polling early and makes the result false. An
        // id of 0 means that the thread has not started yet.
        return WaitFor([&] { return done || (tid != 0 && ParkedIn(tid, SYS_clock_nanosleep)); }) && !done;
    };
    std::atomic<pid_t> partTid {0};
    std::atomic<bool> partDone {false};
    // The readers are already scanned, so only the busy state holds this waiter, and NOT_BUSY
    // alone frees it.
    std::thread part = waiter(false, partTid, partDone);
    EXPECT_TRUE(sleepsBetweenLooks(partTid, partDone)) << "a busy scan ends no wait";
    m_rm->ReaderEvent(IReaderEvents::NOT_BUSY, "", 0);
    EXPECT_TRUE(WaitFor([&] { return partDone.load(); }));

    std::atomic<pid_t> fullTid {0};
    std::atomic<bool> fullDone {false};
    std::thread full = waiter(true, fullTid, fullDone);
    EXPECT_TRUE(sleepsBetweenLooks(fullTid, fullDone)) << "scanned readers end no wait for the cards";
    m_rm->ReaderEvent(IReaderEvents::CARDS_SCANNED, "", 0);
    EXPECT_TRUE(WaitFor([&] { return fullDone.load(); }));
    full.join();
    part.join();
}

TEST_F(ReaderManagerTest, AfterTheStopNothingAnswers)
{
    m_rm->ReaderAdd("secpcsc:r");
    ZELK_Finalize();
    m_started = false;
    // The fixture's reference keeps the manager callable after the stop. A wait now fails instead
    // of blocking, the slot added before is no longer found, and adds return 1 where they gave 0
    // while running.
    EXPECT_EQ(m_rm->WaitForScan(false), ZELK_RC(0x80000007));
    SecSlot* slot = nullptr;
    EXPECT_EQ(m_rm->ReaderGet("secpcsc:r", &slot), -1);
    EXPECT_EQ(m_rm->ReaderAdd("secpcsc:r"), 1);
    EXPECT_EQ(m_rm->ReaderEvent(IReaderEvents::READER_ADDED, "secpcsc:r", 0), 1);
    // The stop's clearing is still the last entry, so the two late adds did not reach the model.
    EXPECT_EQ(FakeReaders::Calls().back(), "clear");
}

TEST_F(ReaderManagerTest, TwoThreadsAddingAndRemovingOneNameKeepOneSlotAtMost)
{
    std::atomic<bool> stop {false};
    std::atomic<unsigned long> most {0};
    std::thread watcher([&] {
        while (!stop) {
            unsigned long n = SlotCount();
            if (n > most)
                most = n;
        }
    });
    std::thread adder([&] {
        for (int i = 0; i < 2000; ++i)
            m_rm->ReaderAdd("secpcsc:shared");
    });
    std::thread remover([&] {
        for (int i = 0; i < 2000; ++i)
            m_rm->ReaderDel("secpcsc:shared");
    });
    adder.join();
    remover.join();
    // Set only after both workers are joined, so the watcher samples during the whole race; its
    // maximum is read after its own join.
    stop = true;
    watcher.join();
    EXPECT_LE(most, 1u);
    // The race may end with the slot present or absent. One more add must give exactly 1 either
    // way, and one removal must then leave 0, which a leftover duplicate would break.
    m_rm->ReaderAdd("secpcsc:shared");
    EXPECT_EQ(SlotCount(), 1u);
    m_rm->ReaderDel("secpcsc:shared");
    EXPECT_EQ(SlotCount(), 0u);
}

}  // namespace
}  // namespace kestrin::service::test
