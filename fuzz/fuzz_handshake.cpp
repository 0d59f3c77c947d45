// Fuzzes the server side of the connection handshake: the opening byte and
// the user buffer as a peer may send them, through a pipe.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "comm/hs.h"
#include "runtime/err.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096) // stays within the pipe's capacity
        return 0;
    int p[2];
    if (pipe(p) != 0)
        return 0;
    if (size && write(p[1], data, size) != static_cast<ssize_t>(size))
        abort();
    close(p[1]); // the peer goes away after its bytes

    // Handshakes one after the other until the bytes run out.
    for (int round = 0; round < 64; round++) {
        clrerr();
        int service = -1, mode = -1;
        if (r_serv(p[0], &service, &mode) < 0)
            break;
        if (service < 0 || service > 99 || mode < 0 || mode > 2)
            abort();
        uint8_t buf[USRBUF_SIZE];
        if (r_busers(p[0], buf) < 0)
            break;
        // An accepted buffer yields three fields, each within the buffer.
        int total = 0;
        for (int i = 0; i < 3; i++) {
            char field[USRBUF_SIZE];
            int n = busers_get(buf, i, field);
            if (n < 0 || n > 255 || strlen(field) > static_cast<size_t>(n))
                abort();
            total += 1 + n;
        }
        if (total > 3 + 255)
            abort();
    }
    close(p[0]);
    return 0;
}
