// Fixture of the resource-text tests: temporary configuration folders and a
// resource tree, the runtime started (which loads the module, the policy
// store and the stand-in's libxml2 by name) and stopped again.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "test_process.h"
#include "zelk_alloc.h"
#include "zelk_module.h"
#include "zelk_policy_client.h"
#include "zelk_resloader.h"

namespace kestrin::resloader::test {

// Owns a new folder for its lifetime and deletes it with its contents at the end. Copying is
// disabled because two owners would remove the same folder.
class TempDir {
public:
    TempDir() { m_path = kestrin::testsupport::NewRunFolder("resloader-"); }
    ~TempDir()
    {
        // With an error code, remove_all reports a file system failure there and does not throw it
        // out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// Creates missing parent folders and replaces an existing file. The stream is a temporary, so the
// file is closed before the function returns.
inline void WriteFile(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// One resource file of <id name="key">text</id> elements.
inline std::string ResourceXml(const std::string& ids)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Resource languagecode=\"x\"><module name=\"test\">" + ids
           + "</module></Resource>\n";
}

// Widens byte by byte without decoding UTF-8, so it suits ASCII text such as the folder paths.
inline std::wstring Wide(const std::string& s)
{
    return std::wstring(s.begin(), s.end());
}

inline std::string Narrow(const wchar_t* s)
{
    if (s == nullptr)
        return "<null>";
    std::string out;
    for (; *s; ++s)
        out += static_cast<char>(*s);
    return out;
}

// The folders are members, so they exist before SetUp and are removed after TearDown has stopped
// the runtime.
class ResLoader : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before the runtime starts, so that it does not work with the real user's
        // configuration.
        setenv("XDG_CONFIG_HOME", (m_config.Path() + "/home").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (m_config.Path() + "/system").c_str(), 1);
        // Clears the locale of the calling shell and also a LANG left behind by an earlier test in
        // this process.
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
            unsetenv(name);
        ASSERT_EQ(S_OK, ZELK_Initialize());
        api = ZELK_ApiCast<ZELK_RESLOADER_FKTS>(ZELK_RESLOADER_FKTS_TABLE);
        ASSERT_NE(api, nullptr);
    }
    void TearDown() override { EXPECT_EQ(S_OK, ZELK_Finalize()); }

    // Writes a value of policy "Common" into the user's preferences.
    void SetCommon(const char* name, const std::string& value)
    {
        ZELK_IPolicy* common = nullptr;
        ASSERT_EQ(S_OK, ZELK_PolOpen("Common", &common));
        ASSERT_EQ(S_OK, common->SetString(name, value.c_str()));
        ZELK_PolClose(&common);
    }

    std::string Dir() const { return m_resources.Path(); }
    std::wstring WDir() const { return Wide(m_resources.Path()); }
    void Resource(const std::string& folder, const std::string& bundle, const std::string& ids)
    {
        // For example, "de_DE" and "test" give de_DE/test.res below the resource folder.
        WriteFile(Dir() + "/" + folder + "/" + bundle + ".res", ResourceXml(ids));
    }

    const ZELK_RESLOADER_FKTS* api = nullptr;
    TempDir m_config;
    TempDir m_resources;
};

// Holds one manager reference.
class Manager {
public:
    ~Manager()
    {
        if (m_p)
            m_p->Release();
    }
    // Lets the object stand as an out parameter. It does not release a reference already held, so
    // a call that fills it needs an empty Manager.
    IResourceManager** operator&() { return &m_p; }
    IResourceManager* operator->() const { return m_p; }
    IResourceManager* get() const { return m_p; }

private:
    IResourceManager* m_p = nullptr;
};

// Building a std::string from null is undefined, so null becomes a visible marker.
inline std::string Text(const char* s)
{
    return s ? s : "<null>";
}

}  // namespace kestrin::resloader::test
