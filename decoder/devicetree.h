// The device table as a tree of labelled nodes, as text and as JSON.
#pragma once

#include "devicetable.h"

#include <QByteArray>
#include <QString>

namespace devicetree {

// One line per node: "Device 4: 1bcf:0005 \"USB Optical Mouse\", Low speed",
// "Configuration 1: ...", "Interface 0.0: HID (0x03), subclass 0x01, protocol 0x02",
// "Endpoint 1 IN: Interrupt, max packet 7, interval 10".
QString deviceLabel(const DeviceEntry& d);
// A field that did not arrive is left out, and the label says where its descriptor was cut;
// otherSpeed names an Other Speed Configuration ("Other Speed Configuration 1: ...").
QString configurationLabel(const ConfigurationEntry& c, bool otherSpeed = false);
QString interfaceLabel(const InterfaceEntry& i);
QString endpointLabel(const EndpointEntry& e);
// A device's configurations in the order the tree shows them: those in use, then the
// other-speed ones.
struct ConfigurationRef {
    const ConfigurationEntry* entry;
    bool otherSpeed;
};
std::vector<ConfigurationRef> configurationsOf(const DeviceEntry& d);
// "Control", "Isochronous", "Bulk" or "Interrupt".
const char* transferTypeName(unsigned type);

// The whole tree, indented two blanks a level; "No devices" when there are none.
QString text(const DeviceList& devices);
// {"devices": [{"address": 4, ..., "configurations": [{..., "interfaces": [{...,
// "endpoints": [...]}]}], "otherSpeedConfigurations": [...]}]}, the fields that arrived only;
// "otherSpeedConfigurations" only when the device sent one.
QByteArray json(const DeviceList& devices);

}  // namespace devicetree
