// Test helper: a fresh installation for the programs under test, made from
// the source tree's installation skeleton (kvldir).  Needs KVL_SOURCE_DIR.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <string>

// Copies kvldir into root (an existing directory) and makes the folder
// `folder` there with its directory FIL, the directories in dirs and an
// empty user registry (.users).  True when every step went well.
inline bool make_installation(const std::string &root, const std::string &folder,
                              std::initializer_list<const char *> dirs = {})
{
    std::string f = "'" + root + "/" + folder;
    std::string cmd = "cp -r '" KVL_SOURCE_DIR "/kvldir/.' '" + root + "' && mkdir -p " + f + "/FIL'";
    for (const char *d : dirs)
        cmd += " " + f + "/" + d + "'";
    cmd += " && : > " + f + "/.users'";
    return std::system(cmd.c_str()) == 0;
}
