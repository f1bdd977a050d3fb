// The version of Kestrin's programs: the About window and every program's
// --version show it.
#pragma once

namespace kestrin {

struct Version {
    int major;
    int minor;
    int servicePack;
    int patchLevel;
};
inline constexpr Version kVersion {3, 0, 2, 0};

}  // namespace kestrin
