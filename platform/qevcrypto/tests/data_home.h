// A temporary user data folder: XDG_DATA_HOME points at it for the test and
// is put back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "test_process.h"

// Points XDG_DATA_HOME at a new folder while the object lives, then puts it and HOME back and
// deletes the folder. The environment belongs to the whole process, so the object has to exist
// before the tested code reads the variable.
class TempDataHome {
public:
    TempDataHome()
    {
        root = kestrin::testsupport::NewRunFolder("qevdata");
        EXPECT_FALSE(root.empty());
        if (const char* old = std::getenv("XDG_DATA_HOME"))
            saved = old;
        if (const char* old = std::getenv("HOME"))
            savedHome = old;
        setenv("XDG_DATA_HOME", root.c_str(), 1);
    }
    ~TempDataHome()
    {
        // An empty optional means the variable was not set, which is not the same as set to
        // nothing.
        if (saved)
            setenv("XDG_DATA_HOME", saved->c_str(), 1);
        else
            unsetenv("XDG_DATA_HOME");
        if (savedHome)
            setenv("HOME", savedHome->c_str(), 1);
        // With an error code remove_all reports failures there and the destructor does not throw.
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    TempDataHome(const TempDataHome&) = delete;
    TempDataHome& operator=(const TempDataHome&) = delete;

    std::string Folder() const { return root + "/kestrin"; }
    std::string PseFile() const { return Folder() + "/pse.zip"; }

    std::string root;

private:
    std::optional<std::string> saved;
    std::optional<std::string> savedHome;  // tests may point HOME elsewhere
};
