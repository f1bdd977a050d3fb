/*
 * Turns the reader and card changes seen by a ReaderWatch into events of the reader manager.
 * Initialize gives the watch four callbacks and starts it; each goes through Report, which looks
 * the manager up for that one event and releases it again. Finalize stops the watch before
 * destroying it.
 */
#include "pcsc_monitor.h"

#include <string>

#include "reader_manager.h"
#include "zelk_class.h"
#include "zelk_trace.h"

namespace ZELK::PSESVC {
namespace {

CZELK_CLASS s_class("zelk", "zelk.pcscmonitor", &CSingletonFactoryImpl<CPcscMonitor>::New);

constexpr char kPrefix[] = "secpcsc:";

void Report(IReaderEvents::EVENT event, const std::string& reader, const char* atr = nullptr)
{
    CReaderMgr* readers = nullptr;
    // With no reader manager the event is dropped; nothing is queued for later.
    if (FAILED(CReaderMgr::GetExisting(&readers)) || readers == nullptr)
        return;
    const std::string name = kPrefix + reader;
    SECTRACE_FormatLn(nullptr, 3, "PC/SC: %s %s", name.c_str(),
                      event == IReaderEvents::READER_ADDED     ? "reader added"
                      : event == IReaderEvents::READER_REMOVED ? "reader removed"
                      : event == IReaderEvents::CARD_INSERTED  ? "card inserted"
                                                               : "card removed");
    // The ATR travels as an integer holding the address of its text, 0 for events without one. The
    // text belongs to the callback's string, so the address is good only during this call.
    readers->ReaderEvent(event, name.c_str(), reinterpret_cast<unsigned long>(atr));
    readers->Release();
}

}  // namespace

HRESULT CPcscMonitor::Initialize()
{
    CSingletonFactoryImpl<CPcscMonitor>::Initialize();
    kestrin::pcsc::ReaderEvents events;
    events.readerAdded = [](const std::string& reader) { Report(IReaderEvents::READER_ADDED, reader); };
    events.readerRemoved = [](const std::string& reader) { Report(IReaderEvents::READER_REMOVED, reader); };
    events.cardInserted = [](const std::string& reader, const std::string& atr) {
        Report(IReaderEvents::CARD_INSERTED, reader, atr.c_str());
    };
    events.cardRemoved = [](const std::string& reader) { Report(IReaderEvents::CARD_REMOVED, reader); };
    m_watch = std::make_unique<kestrin::pcsc::ReaderWatch>(std::move(events));
    return m_watch->Start();
}

HRESULT CPcscMonitor::Finalize()
{
    // There is no watch when Initialize never ran or an earlier Finalize has reset it.
    if (m_watch)
        m_watch->Stop();
    m_watch.reset();
    return CSingletonFactoryImpl<CPcscMonitor>::Finalize();
}

}  // namespace ZELK::PSESVC
