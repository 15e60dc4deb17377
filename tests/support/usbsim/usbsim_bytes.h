// Little-endian 32-bit words of the simulated tracker's requests, frames and package (internal).
#ifndef QIVRA_TESTS_SUPPORT_USBSIM_USBSIM_BYTES_H
#define QIVRA_TESTS_SUPPORT_USBSIM_USBSIM_BYTES_H

#include "tests/support/common/bytes.h"

namespace usbsim {

using qivra_test::get_le32;
using qivra_test::put_le32;

}  // namespace usbsim

#endif
