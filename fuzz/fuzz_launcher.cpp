// Fuzzes the launcher's reading of a connection's opening bytes: the opening
// byte, then the user buffer's total byte T and its T bytes, split into the
// user, the client-side user and the password (with the "CRYPT:" form).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "comm/hs.h"
#include "lnc.h"
#include "runtime/err.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    int service = -1, mode = -1;
    lnc_decode(data[0], &service, &mode);
    if (service < 0 || service > 99 || mode < 0 || mode > 2)
        abort();
    // The T bytes as the launcher holds them: a zeroed 256-byte buffer.
    uint8_t buf[USRBUF_SIZE];
    memset(buf, 0, sizeof buf);
    int total = data[1];
    size_t have = size - 2 < static_cast<size_t>(total) ? size - 2 : static_cast<size_t>(total);
    memcpy(buf, data + 2, have);
    clrerr();
    lnc_user u;
    int r = lnc_split(buf, total, &u);
    size_t lu = strnlen(u.user, LNC_TEXT), lc = strnlen(u.cuser, LNC_TEXT), lp = strnlen(u.password, LNC_TEXT);
    if (lu >= LNC_TEXT || lc >= LNC_TEXT || lp >= LNC_TEXT)
        abort();
    if (r == 0) {
        // The user and client-side user come from within the T bytes.
        if (3 + lu + lc > static_cast<size_t>(total))
            abort();
        if (memcmp(u.user, buf + 1, lu) != 0)
            abort();
    } else if (lu || lc || lp) {
        abort(); // a refused buffer leaves nothing behind
    }
    return 0;
}
