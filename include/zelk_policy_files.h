// The preference files as the policy store found them, for the program that
// tells the user: "zelk.policy.files" of module "zelkpolicy".
#pragma once

#include "zelk_guid.h"
#include "zelk_unknown.h"

ZELK_DEFINE_GUID(IID_IPolicyFiles, 0x37BFB6C7, 0x1F30, 0x41F6, 0x89, 0xFE, 0x7E, 0xD8, 0xF6, 0xBC, 0xE8, 0xF8);

// Why a preference file that is there cannot be read.
enum ZELK_PolicyFileFault : unsigned {
    ZELK_POLICY_FILE_SYNTAX = 0,      // not a property list with a dictionary at its top
    ZELK_POLICY_FILE_DENIED = 1,      // reading it is not permitted
    ZELK_POLICY_FILE_FOLDER = 2,      // a folder has its name
    ZELK_POLICY_FILE_EMPTY = 3,       // it holds nothing
    ZELK_POLICY_FILE_TOO_LARGE = 4,   // beyond the file reader's limit (SEC_IO_MAX_FILE_SIZE)
    ZELK_POLICY_FILE_NOT_A_FILE = 5,  // something else that is not a regular file
    ZELK_POLICY_FILE_READ_ERROR = 6,  // the read failed
    ZELK_POLICY_FILE_UNTRUSTED = 7,   // reached through a folder or link another user can change
};
// Added to the fault where the settings last read from the file, before it
// turned so, stay in use; without it, none of its settings are.
constexpr unsigned ZELK_POLICY_FILE_KEPT = 0x100;

class IPolicyFiles : public IUnknown {
public:
    static const GUID& GetIID() { return IID_IPolicyFiles; }

    // Whether a preference file (`which` 0: the system's, 1: the user's) is
    // there but cannot be read: 0 with its path (the caller's, freed through
    // the crypto library), why (a ZELK_PolicyFileFault) and, for a syntax
    // error, the line where it goes wrong (0 when not known); 1 when it
    // reads; ZELK_POLICY_FILE_KEPT is added to the fault where the settings
    // read from it before stay in use. For ZELK_POLICY_FILE_UNTRUSTED, `why`
    // gets what on its way another user can change, in words (freed as
    // `path`); NULL otherwise. Nothing more is read from such a file, and no
    // write replaces it, until it is mended.
    virtual HRESULT GetUnreadable(unsigned long which, char** path, unsigned* fault, unsigned* line, char** why) = 0;
};
