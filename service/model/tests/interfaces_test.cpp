// The model interfaces keep their slots where the application, the web
// adapter and the broker call them.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "model_applications.h"
#include "model_certs.h"
#include "model_clients.h"
#include "model_eom.h"
#include "model_filter.h"
#include "model_kerberos.h"
#include "model_localserver.h"
#include "model_otp.h"
#include "model_owncerts.h"
#include "model_readers.h"
#include "model_tempkeys.h"
#include "model_tokens.h"
#include "zelk_gui.h"
#include "zelk_gui_model.h"

namespace kestrin::model::test {
namespace {

using namespace ZELK::PSESVC;

// The vtable entry a pointer to a virtual member designates (Itanium C++
// ABI: one plus the entry's byte offset).
template <class M>
size_t VtableEntry(M method)
{
    // Under the Itanium ABI a pointer to a member function is a pair of words, the function part
    // and a this adjustment. An ABI with another size, such as a single word, stops the build here
    // instead of yielding wrong numbers below.
    static_assert(sizeof(M) == 2 * sizeof(void*));
    uintptr_t raw = 0;
    // C++ has no cast from a member pointer to an integer, so the bytes are copied. Only the first
    // word, the function part, is taken; the this adjustment after it plays no part in the entry
    // number.
    std::memcpy(&raw, &method, sizeof raw);
    // A set low bit marks a virtual member; a non-virtual one holds a plain function address here.
    // The check is an EXPECT because gtest's ASSERT macros need a function returning void. After a
    // failure the function therefore still returns a number, which then means nothing.
    EXPECT_EQ(raw & 1u, 1u) << "not a virtual member";
    // With 8-byte pointers, raw 41 is byte offset 40, hence entry 5.
    return (raw - 1) / sizeof(void*);
}

// IUnknown's virtual destructor takes the two entries after Release.
constexpr size_t EntryOfSlot(size_t slot)
{
    // Slots count the methods without the destructor, so entries 3 and 4 have no slot number. Slot
    // 2 stays entry 2, slot 3 becomes entry 5 and slot 16 becomes entry 18.
    return slot < 3 ? slot : slot + 2;
}

// Compares where the headers really place a method with the slot number written down for it. A
// derived interface goes on counting after its base: IGUIModel reaches slot 5, so GetItemInfo has
// slot 6 and is expected at entry 8. A virtual method inserted ahead of it would move it to entry
// 9 and fail its row. Callers built against the old layout would then reach a different method, so
// a failing row calls for restoring the order in the header, not for a new number here.
TEST(ModelInterfacesTest, SlotsStayWhereCallersCallThem)
{
    const struct {
        const char* name;
        // Computed while the table is being built. A "not a virtual member" failure is therefore
        // reported before the loop starts and without the name of its row.
        size_t entry;
        // The slot number is written by hand and not derived from the header, otherwise both sides
        // of the comparison would move together.
        size_t slot;
    } cases[] = {
        {"IGUIModel::GetRevision", VtableEntry(&IGUIModel::GetRevision), 3},
        {"IGUIModel::UnRegisterCallback", VtableEntry(&IGUIModel::UnRegisterCallback), 5},
        {"IGUIModelItem::GetItemInfo", VtableEntry(&IGUIModelItem::GetItemInfo), 6},
        {"IGUIModelItem::ItemCompare", VtableEntry(&IGUIModelItem::ItemCompare), 8},
        {"IGUIModelContainer::GetElementCount", VtableEntry(&IGUIModelContainer::GetElementCount), 6},
        {"IGUIModelContainer::Contains", VtableEntry(&IGUIModelContainer::Contains), 8},
        {"IGUIVerbs::GetVerbCount", VtableEntry(&IGUIVerbs::GetVerbCount), 3},
        {"IGUIVerbs::AddVerbs", VtableEntry(&IGUIVerbs::AddVerbs), 6},
        {"IGUIVerb::GetState", VtableEntry(&IGUIVerb::GetState), 7},
        {"IGUIModelSelectedApps::GetSelectedApp", VtableEntry(&IGUIModelSelectedApps::GetSelectedApp), 3},
        {"IGUIModelCert::Compare", VtableEntry(&IGUIModelCert::Compare), 9},
        {"IGUIModelCert::GetFingerprint", VtableEntry(&IGUIModelCert::GetFingerprint), 11},
        {"IGUIModelOwnCert::GetPCI", VtableEntry(&IGUIModelOwnCert::GetPCI), 12},
        {"IGUIModelOwnCert::GetURI", VtableEntry(&IGUIModelOwnCert::GetURI), 14},
        {"IGUIModelToken::GetTokenName", VtableEntry(&IGUIModelToken::GetTokenName), 9},
        {"IGUIModelToken::GetTokenType", VtableEntry(&IGUIModelToken::GetTokenType), 16},
        {"IGUIModelToken::GetKVSProfileGroup", VtableEntry(&IGUIModelToken::GetKVSProfileGroup), 19},
        {"IGUIModelCfgPolicy::Apply", VtableEntry(&IGUIModelCfgPolicy::Apply), 6},
        {"IGUIModelCfgPolicy::IsChangeable", VtableEntry(&IGUIModelCfgPolicy::IsChangeable), 10},
        {"IGUIModelCfgPolicy::SetDWORD", VtableEntry(&IGUIModelCfgPolicy::SetDWORD), 15},
        {"IGUIModelCfgPolicy::SetBool", VtableEntry(&IGUIModelCfgPolicy::SetBool), 16},
    };
    // EXPECT lets the remaining rows run after a mismatch, so one inserted method shows all the
    // listed methods it moved.
    for (const auto& c : cases)
        EXPECT_EQ(c.entry, EntryOfSlot(c.slot)) << c.name;
    // The refresh callback has no IUnknown: its one slot is the first entry.
    EXPECT_EQ(VtableEntry(&IGUIRefreshCB::RefreshCB), 0u);
}

// Writes the identifier in the form of the published strings: upper-case hex, zero-padded, grouped
// 8-4-4-4-12. The comparison is by exact characters, so case and padding matter. The Reserved
// bytes are not part of the text.
std::string Text(const GUID& id)
{
    // 32 digits, 4 hyphens and the terminator need 37 characters.
    char text[40];
    // The cast lets one format fit Data1 whatever its integer type. The first three fields print
    // as numbers, independent of the host's byte order, while Data4 prints byte by byte: its first
    // two bytes form the fourth group and the other six the last. For IID_IGUIModel these are 8FE8
    // and 2100540128D7, where the padding keeps the 00 and 01 bytes two digits wide.
    std::snprintf(text, sizeof text, "%08llX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  static_cast<unsigned long long>(id.Data1), id.Data2, id.Data3, id.Data4[0], id.Data4[1], id.Data4[2],
                  id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
    return text;
}

// Every identifier a model declares, with the published value that other
// deliverables (the application, a web adapter, the broker) ask for.
TEST(ModelInterfacesTest, IdentifiersHaveTheirPublishedValues)
{
    const struct {
        const char* name;
        // A reference, so the checks below read the declared object itself, its Reserved bytes
        // included.
        const GUID& id;
        // Must be upper case with hyphens and without braces, as Text writes it.
        const char* published;
    } cases[] = {
        {"IID_IGUIModel", IID_IGUIModel, "9AFAEE9C-9CED-46BD-8FE8-2100540128D7"},
        {"IID_IGUIModelItem", IID_IGUIModelItem, "F8A53938-FD52-447C-8E84-1D9B8EAC0F33"},
        {"IID_IGUIModelContainer", IID_IGUIModelContainer, "09D0B295-DFC1-42D5-BF07-6F4C5BCDDBE3"},
        {"IID_IGUIVerbs", IID_IGUIVerbs, "891027C4-7A33-48DE-9020-DA44EACB20B3"},
        {"IID_IGUIVerb", IID_IGUIVerb, "651464CD-A6B3-41A5-9F6D-1ACF12CC14F8"},
        {"IID_CGUIVerb", IID_CGUIVerb, "10332427-6422-43A3-A454-1CDFD92A4DD2"},
        {"IID_IGUIModelSelectedApps", IID_IGUIModelSelectedApps, "A6B2A0DE-E7BB-47CE-B413-3E1E665BBE58"},
        {"IID_CModelGroup", IID_CModelGroup, "AD0E5DCB-7661-41E7-A7BB-28E14C373BCD"},
        {"IID_CModelFilter", IID_CModelFilter, "753B03E4-75F4-490B-B5AD-91D309A882DA"},
        {"IID_IGUIModelCert", IID_IGUIModelCert, "3DD2F50D-E31C-49B7-8D2D-F56E58291E51"},
        {"IID_IGUIModelCerts", IID_IGUIModelCerts, "196C5E56-0282-4846-9E43-BA755BF2464C"},
        {"IID_CModelCert", IID_CModelCert, "CBFAB343-FF63-434D-9D91-EC9B4D3EB1B2"},
        {"IID_CModelCerts", IID_CModelCerts, "0AA0A0AB-4ADE-4520-989F-ADA0379D91C0"},
        {"IID_IGUIModelOwnCert", IID_IGUIModelOwnCert, "8EA8BD38-4E76-4BB9-AB2E-385439637F02"},
        {"IID_IGUIModelOwnCerts", IID_IGUIModelOwnCerts, "58327F22-E5CC-4529-A7AF-7FCFB4624B96"},
        {"IID_CModelOwnCert", IID_CModelOwnCert, "FBBD379B-EC7E-4D22-AAC5-89591C283E63"},
        {"IID_CModelOwnCerts", IID_CModelOwnCerts, "2EA373D1-5D61-4C7E-8F43-C63E9C7A4056"},
        {"IID_CModelDisabledCerts", IID_CModelDisabledCerts, "DDA92245-0831-47B8-94C8-106BA1D0E4A2"},
        {"IID_IGUIModelToken", IID_IGUIModelToken, "A89F775C-37BE-4B34-8C2C-03D2587DA6DD"},
        {"IID_IGUIModelTokens", IID_IGUIModelTokens, "C6703FE5-081A-409B-989D-A27B92030445"},
        {"IID_IGUIModelReader", IID_IGUIModelReader, "C7EC6F58-7A46-4FFA-BCF8-D1077EA29A88"},
        {"IID_IGUIModelReaders", IID_IGUIModelReaders, "E9E8A841-B023-43E7-BE3D-E5EF6EB8C89A"},
        {"IID_CModelToken", IID_CModelToken, "1FF7A869-9AB0-4F59-9882-BF6B4537BB20"},
        {"IID_CModelTokens", IID_CModelTokens, "B38889A9-5D34-489B-806C-773181572A92"},
        {"IID_CModelReader", IID_CModelReader, "F7A74087-8B8C-47E3-89A1-69BE72F4065C"},
        {"IID_CModelReaders", IID_CModelReaders, "930ADCEA-44E3-49A7-AFC4-31DE5B2CD897"},
        {"IID_IGUIModelApplication", IID_IGUIModelApplication, "0DDC2C39-3C22-44B2-B467-3D3AA4A85874"},
        {"IID_IGUIModelApplications", IID_IGUIModelApplications, "CBD0328B-10A7-482D-BADE-625305FCE780"},
        {"IID_CModelApplication", IID_CModelApplication, "BCFEA45D-97CD-443C-BAB6-F865709DA974"},
        {"IID_CModelApplications", IID_CModelApplications, "9FC5A847-7AFB-4DA5-B7DD-80C7F864C55C"},
        {"IID_IGUIModelEncryptionOnlyMode", IID_IGUIModelEncryptionOnlyMode, "3962945F-57E0-4483-AD4D-2D34256D1319"},
        {"IID_CModelEncryptionOnlyMode", IID_CModelEncryptionOnlyMode, "40447E89-AACC-4656-A536-1CBDF674C9A6"},
        {"IID_IGUIModelKerberos", IID_IGUIModelKerberos, "4DACEA0B-C480-41D9-8055-51CB8BA3D83A"},
        {"IID_CModelKerberos", IID_CModelKerberos, "CB478939-325E-45A8-BA33-9A9DF41747B0"},
        {"IID_IGUIModelLocalServer", IID_IGUIModelLocalServer, "16193ED9-63DC-4133-8620-C6DC5AC2725E"},
        {"IID_CModelLocalServer", IID_CModelLocalServer, "5C07C99A-5506-4583-A4F3-3714E0B2A9E7"},
        {"IID_IGUIModelCfgPolicy", IID_IGUIModelCfgPolicy, "D3BD6324-0D4E-4DB6-941F-DAFB4831D1D9"},
        {"IID_IGUIModelClient", IID_IGUIModelClient, "DF18A020-29CC-4446-8C94-8CF176FD1213"},
        {"IID_IGUIModelClients", IID_IGUIModelClients, "B5AA5F63-FFA9-43CB-B349-2A361B1A5634"},
        {"IID_CModelClient", IID_CModelClient, "519A667E-D2F1-4885-B7EC-8C87BEDAFF11"},
        {"IID_IGUIModelApplicationConnection", IID_IGUIModelApplicationConnection,
         "9D2AB745-1E14-4D40-AD64-178B5D9C48B9"},
        {"IID_CModelApplicationConnection", IID_CModelApplicationConnection, "6CD8E701-78F9-4C5A-A0EC-3DEB9D7A2F25"},
        {"IID_CModelApplicationConnections", IID_CModelApplicationConnections, "7BBC1E23-4B72-4769-BAFD-D0FF8E536B84"},
        {"IID_CModelApplicationTempKey", IID_CModelApplicationTempKey, "9D11C23D-7AEB-4704-A2F5-A8D5C6D85E38"},
        {"IID_CModelApplicationTempKeys", IID_CModelApplicationTempKeys, "6E077918-7886-45C8-8270-B4AB864E051D"},
        {"IID_IGUIModelTokenOTP", IID_IGUIModelTokenOTP, "4F84E243-A8B3-468D-B7C2-3C6689564F9A"},
        {"IID_IGUIModelTokensOTP", IID_IGUIModelTokensOTP, "55097FAA-EE05-476B-B272-334BF6A0463B"},
        {"IID_CModelTokenOTP", IID_CModelTokenOTP, "9FD4A698-57B2-46AA-901A-320B9D9DB680"},
        {"IID_CModelTokensOTP", IID_CModelTokensOTP, "E1608921-FCF6-4336-AF54-CE837B20396F"},
    };
    for (const auto& c : cases) {
        // The left side is a std::string, so this compares characters and not pointers.
        EXPECT_EQ(Text(c.id), c.published) << c.name;
        // Text leaves Reserved out, so an identifier with the right text but stray bytes here
        // would pass the check above. memcmp looks at all four bytes, where a string comparison
        // would stop at the first zero.
        EXPECT_EQ(std::memcmp(c.id.Reserved, "\0\0\0\0", 4), 0) << c.name;
    }
}

}  // namespace
}  // namespace kestrin::model::test
