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
QString configurationLabel(const ConfigurationEntry& c);
QString interfaceLabel(const InterfaceEntry& i);
QString endpointLabel(const EndpointEntry& e);
// "Control", "Isochronous", "Bulk" or "Interrupt".
const char* transferTypeName(unsigned type);

// The whole tree, indented two blanks a level; "No devices" when there are none.
QString text(const DeviceList& devices);
// {"devices": [{"address": 4, ..., "configurations": [{..., "interfaces": [{...,
// "endpoints": [...]}]}]}]}
QByteArray json(const DeviceList& devices);

}  // namespace devicetree
