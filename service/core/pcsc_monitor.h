// The smart-card monitor ("zelk.pcscmonitor"): every PC/SC reader that
// pcscd has becomes a slot "secpcsc:<reader>" of the reader manager, and
// its card's insertion and removal are the slot's events, for as long as the
// service runs.
#pragma once

#include <memory>

#include "reader_watch.h"
#include "zelk_object.h"

ZELK_DEFINE_GUID(IID_CPcscMonitor, 0x5D0E94A3, 0x2C7B, 0x4F61, 0x8A, 0x13, 0x6E, 0xB4, 0x27, 0x9C, 0xD0, 0x58);

namespace ZELK::PSESVC {

class CPcscMonitor : public IUnknown, public CSingletonFactoryImpl<CPcscMonitor>, public CComObjectRoot {
public:
    ZELK_BEGIN_INTMAP(CPcscMonitor)
    ZELK_INTMAP_ENTRY_CLASS(IID_CPcscMonitor)
    ZELK_END_INTMAP()

    static const GUID& GetIID() { return IID_CPcscMonitor; }

    // Starts the watch over pcscd.
    HRESULT Initialize() override;
    // Ends the watch: no event reaches the reader manager afterwards.
    HRESULT Finalize() override;

private:
    std::unique_ptr<kestrin::pcsc::ReaderWatch> m_watch;
};

}  // namespace ZELK::PSESVC
