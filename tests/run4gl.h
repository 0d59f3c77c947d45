// Test helper shared by the programs that run compiled 4GL against real
// servers: src is compiled with trtbuild as the process MENU of a fresh
// installation at inst (the golden tests' layout: message files, one
// volume at the root, the folder GOLDEN) and run there by korval in batch.
// env holds shell assignments put before both commands (PATH with the
// launcher stand-in, the server to run...).  The result is korval's
// standard output, or a text in angle brackets naming the step that failed;
// the tools' own output stays in trtbuild.log and korval.err under inst.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

inline std::string run_4gl(const std::string &inst, const std::string &src, const std::string &env,
                           const char *trtbuild, const char *korval)
{
    std::string cmd = "rm -rf '" + inst + "' && mkdir -p '" + inst + "/GOLDEN/TRT' '" + inst +
                      "/GOLDEN/MCHTRA' && cp -r '" KVL_SOURCE_DIR "/kvldir/lan' '" + inst +
                      "/' && echo '0:.' > '" + inst + "/kvlvolumes' && : > '" + inst + "/GOLDEN/.users'";
    if (std::system(cmd.c_str()) != 0)
        return "<no installation>";
    std::ofstream(inst + "/GOLDEN/TRT/MENU.src") << src;
    std::string pre = "cd '" + inst + "' && KVLDIR='" + inst + "' " + env + " ";
    if (std::system((pre + "'" + trtbuild + "' GOLDEN MENU > trtbuild.log 2>&1").c_str()) != 0)
        return "<trtbuild failed>";
    FILE *p = popen((pre + "'" + korval + "' -a -b GOLDEN < /dev/null 2> korval.err").c_str(), "r");
    if (!p)
        return "<korval did not start>";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}
