// The test peer: serves a small protocol on a channel's server role, so the
// channel tests can drive a real process over pipes or TCP.
//   handle 1: echo the data as a bulk block
//   handle 2: answer the status byte given as data[0]
//   handle 3: a bulk block of the 32-bit length in the data (bytes i & 0xFF)
//   handle 4: 4 bytes, then the process ends (the peer closes mid-read)
//   handle 5: raw reply bytes: the data itself
//   handle 6: a block value of the 32-bit length in the data, kind 380
//   handle 9: end
#pragma once
#include <cstdint>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "comm/chan.h"

inline int peer_serve(int ch)
{
    uint8_t buf[64];
    for (;;) {
        int h = 0, n = 0;
        if (com_rcvmsg(ch, &h, &n, buf, sizeof buf) < 0)
            return 1;
        uint32_t len =
            n >= 4 ? uint32_t(buf[0]) << 24 | uint32_t(buf[1]) << 16 | uint32_t(buf[2]) << 8 | buf[3] : 0;
        switch (h) {
        case 1: com_sndblk(ch, buf, n); break;
        case 2: com_sndst(ch, int8_t(buf[0])); break;
        case 3: {
            std::vector<uint8_t> b(len);
            for (uint32_t i = 0; i < len; i++)
                b[i] = uint8_t(i);
            com_sndblk(ch, b.data(), int(len));
            break;
        }
        case 4: com_snd(ch, "abcd", 4); _exit(0);
        case 5: com_snd(ch, buf, n); break;
        case 6: {
            std::vector<uint8_t> b(len + 6);
            b[0] = 0x7C;
            b[1] = 0;
            memcpy(b.data() + 2, buf, 4);
            for (uint32_t i = 0; i < len; i++)
                b[6 + i] = uint8_t(i * 7);
            com_snd(ch, b.data(), int(b.size()));
            break;
        }
        case 9: return 0;
        default: com_sndst(ch, -20); break;
        }
    }
}
