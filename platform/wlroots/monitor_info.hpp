// Who a head's monitor is, from what the compositor says of it (make, model,
// serial number; the protocol carries no EDID), and the EDID image that stands for
// it in the monitor's registry key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ml::platform::wlroots {

struct HeadIdentity {
    std::string make, model, serial;  // as the compositor gives them; empty when not
    std::string connector;            // the head's name
};

// "MONITOR\<maker><product>\<serial>": the maker as three capital letters from
// the make, the product as four hexadecimal digits from the model, the serial
// (letters, digits, '-', '_' and '.'), else the connector. Empty when neither make
// nor model is known.
std::string monitor_device_id(const HeadIdentity& head);

// The monitor's name as shown: "<make> <model>", else the compositor's description,
// else the connector.
std::string monitor_name(const HeadIdentity& head, const std::string& description);

// One 128-byte EDID 1.3 block of a digital display made of the same maker and
// product, the serial and the name (display descriptors, no timings): the base that
// custom modes are added to.
std::vector<std::uint8_t> stand_in_edid(const HeadIdentity& head);

}  // namespace ml::platform::wlroots
