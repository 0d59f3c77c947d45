// Shared set-up of the engine core tests: the language environment of the
// language tests, the installation template's message file (the parser's
// error texts), and a compiled object to parse into.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "engine/core/pars.h"
#include "lang/tests/langfix.h"
#include "runtime/kvf.h"
#include "runtime/mes.h"
#include "runtime/path.h"

namespace corefix {

inline void start()
{
    static bool done = false;
    langfix::start();
    if (done)
        return;
    done = true;
    setenv("KVLDIR", KVL_SOURCE_DIR "/kvldir", 1);
    vol_init(nullptr);
    kvf_setspare("/dev/null");
    kvf_reserve(8);
    ASSERT_GE(ini_mess("FRA"), 0);
}

inline std::string msg(int chapter, int number) { return getmes_buf(0, chapter, number); }

// The detail text (name) of the error state.
inline std::string detail() { return err_get().name; }

// A fresh object per parse.
struct obj {
    prg_obj o{};
    obj() { EXPECT_EQ(cobjinit(&o, 0), 0); }
    ~obj() { prg_free(&o); }
    prg_obj *operator&() { return &o; }
};

} // namespace corefix
