// Complete record forms, tag first, written out by hand, for the records'
// tests and the transactions that carry them.
#pragma once

#include "records/TarvelleObject.h"

namespace tarvelle::test {

inline const Data kProcWire{
    0x00, 0x00, 0x00, 0x40,                                     // tag 64
    0x00, 0x00, 0x04, 0xD2,                                     // pid 1234
    0x00, 0x00, 0x01, 0xF5,                                     // uid 501
    0x00, 0x00, 0x00, 0x07, '/', 'b', 'i', 'n', '/', 'l', 's',  // path
};

}  // namespace tarvelle::test
