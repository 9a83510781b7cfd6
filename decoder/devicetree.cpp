// Labels, text and JSON of the device tree.
#include "devicetree.h"

#include "classregistry.h"
#include "usbclasses.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace devicetree {

namespace {

// Turns a device snapshot into one-line labels, an indented text and a JSON document. text() goes
// through devices, configurations, interfaces and endpoints and prints their labels; json()
// follows the same nesting but reads the fields itself, so a new field has to be added in both.
// Fields that a short descriptor may lack are tested with has() first: one that never arrived is
// left out instead of shown as 0, and the labels can add a note of where the descriptor was cut.
// Nothing is kept between calls.
QString hex2(unsigned v)
{
    return QStringLiteral("0x%1").arg(v, 2, 16, QLatin1Char('0'));
}
// No 0x, as the ids are written in the vendor:product form: 0xAB gives 00ab.
QString hex4(unsigned v)
{
    return QStringLiteral("%1").arg(v, 4, 16, QLatin1Char('0'));
}

QString className(unsigned cls)
{
    const QString name = QString::fromLatin1(usbclass::className(cls));
    // The two-argument arg() fills both places in one pass, so a % in the name is not taken for a
    // placeholder.
    return name.isEmpty() ? QStringLiteral("class %1").arg(hex2(cls)) : QStringLiteral("%1 (%2)").arg(name, hex2(cls));
}

// The note of a descriptor of which fewer bytes arrived than its fields need.
QString cutText(unsigned length)
{
    return QStringLiteral("descriptor cut at %1 bytes").arg(length);
}

QString speedText(UsbSpeed s)
{
    return s == UsbSpeed::Unknown ? QStringLiteral("speed unknown")
                                  : QStringLiteral("%1 speed").arg(QLatin1String(speedName(s)));
}

}  // namespace

// The results point into d, so they last only as long as d lives and its two lists stay unchanged.
// The flag tells which list each came from, as configurationLabel() needs it.
std::vector<ConfigurationRef> configurationsOf(const DeviceEntry& d)
{
    std::vector<ConfigurationRef> out;
    for (const ConfigurationEntry& c : d.configurations)
        out.push_back({&c, false});
    for (const ConfigurationEntry& c : d.otherSpeedConfigurations)
        out.push_back({&c, true});
    return out;
}

const char* transferTypeName(unsigned type)
{
    static const char* const names[] = {"Control", "Isochronous", "Bulk", "Interrupt"};
    return names[type & 3];
}

QString deviceLabel(const DeviceEntry& d)
{
    QStringList parts;
    // Both ids are needed, offsets 8 to 11, so at least 12 bytes. After a read of only 8 the label
    // says "device descriptor cut at 8 bytes" instead.
    if (d.described && d.has(8, 4)) {
        QString id = hex4(d.idVendor) + ':' + hex4(d.idProduct);
        const std::string product = d.has(15) ? d.string(d.iProduct) : std::string();
        if (!product.empty())
            id += QStringLiteral(" \"%1\"").arg(QString::fromStdString(product));
        parts << id;
    } else if (d.described) {
        parts << QStringLiteral("device ") + cutText(d.descriptorLength);
    } else if (d.splitHub) {
        parts << QStringLiteral("hub named by SPLIT tokens");
    } else {
        parts << QStringLiteral("no device descriptor seen");
    }
    parts << speedText(d.speed);
    if (d.parentHub >= 0)
        parts << QStringLiteral("behind hub %1 port %2").arg(d.parentHub).arg(d.hubPort);
    // The joined parts go in last: a %1 inside a product string would otherwise be filled by a
    // later arg().
    return QStringLiteral("Device %1: %2").arg(d.address).arg(parts.join(QStringLiteral(", ")));
}

QString configurationLabel(const ConfigurationEntry& c, bool otherSpeed)
{
    QStringList parts;
    if (c.has(7))
        parts << QStringLiteral("bmAttributes %1").arg(hex2(c.attributes));
    // The field counts in steps of 2 mA: 50 reads as 100 mA.
    if (c.has(8))
        parts << QStringLiteral("bMaxPower %1 mA").arg(2 * c.maxPower);
    // bMaxPower is the last of the 9 bytes, so its absence means a cut: at 8 bytes the label shows
    // bmAttributes and the note.
    if (!c.has(8))
        parts << cutText(c.length);
    return QStringLiteral("%1 %2: %3")
        .arg(otherSpeed ? QStringLiteral("Other Speed Configuration") : QStringLiteral("Configuration"))
        .arg(c.value)
        .arg(parts.join(QStringLiteral(", ")));
}

QString interfaceLabel(const InterfaceEntry& i)
{
    QStringList parts;
    if (i.has(5))
        parts << className(i.cls);
    if (i.has(6))
        parts << QStringLiteral("subclass %1").arg(hex2(i.subclass));
    if (i.has(7))
        parts << QStringLiteral("protocol %1").arg(hex2(i.protocol));
    // code() gives -1 for what did not arrive, so the lookup sees only received codes; an empty
    // name adds nothing.
    const QString function = QString::fromLatin1(classregistry::functionName(i.code()));
    if (!function.isEmpty())
        parts << function;
    // The last field shown is the protocol at offset 7; a descriptor that lacks only iInterface,
    // at offset 8, gets no note.
    if (!i.has(7))
        parts << cutText(i.length);
    return QStringLiteral("Interface %1.%2: %3").arg(i.number).arg(i.alternate).arg(parts.join(QStringLiteral(", ")));
}

QString endpointLabel(const EndpointEntry& e)
{
    QStringList parts;
    if (e.has(3))
        parts << QLatin1String(transferTypeName(e.transferType()));
    // maxPacketSize() drops the bits above the size: 0x1400 shows as 1024.
    if (e.has(4, 2))
        parts << QStringLiteral("max packet %1").arg(e.maxPacketSize());
    if (e.has(6))
        parts << QStringLiteral("interval %1").arg(e.bInterval);
    if (!e.has(6))
        parts << cutText(e.length);
    return QStringLiteral("Endpoint %1 %2: %3")
        .arg(e.number())
        .arg(e.in() ? QStringLiteral("IN") : QStringLiteral("OUT"))
        .arg(parts.join(QStringLiteral(", ")));
}

QString text(const DeviceList& devices)
{
    if (devices.empty())
        return QStringLiteral("No devices\n");
    QString out;
    // Captures out by reference, so both calls below append to the one text: two blanks for a
    // configuration, four for an interface, six for an endpoint.
    auto configurations = [&out](const std::vector<ConfigurationEntry>& list, bool otherSpeed) {
        for (const ConfigurationEntry& c : list) {
            out += QStringLiteral("  ") + configurationLabel(c, otherSpeed) + '\n';
            for (const InterfaceEntry& i : c.interfaces) {
                out += QStringLiteral("    ") + interfaceLabel(i) + '\n';
                for (const EndpointEntry& e : i.endpoints)
                    out += QStringLiteral("      ") + endpointLabel(e) + '\n';
            }
        }
    };
    for (const DeviceEntry& d : devices) {
        out += deviceLabel(d) + '\n';
        configurations(d.configurations, false);
        configurations(d.otherSpeedConfigurations, true);
    }
    return out;
}

namespace {

// Keeps raw descriptor values where the labels convert them: bMaxPower 50 stays 50, in units of 2
// mA. Keys of fields that did not arrive are absent, so a reader can tell them from 0.
QJsonArray configurationsJson(const std::vector<ConfigurationEntry>& list)
{
    QJsonArray configurations;
    for (const ConfigurationEntry& c : list) {
        QJsonObject co;
        co["bConfigurationValue"] = c.value;
        if (c.has(7))
            co["bmAttributes"] = c.attributes;
        if (c.has(8))
            co["bMaxPower"] = c.maxPower;
        QJsonArray interfaces;
        for (const InterfaceEntry& i : c.interfaces) {
            QJsonObject io;
            io["bInterfaceNumber"] = i.number;
            io["bAlternateSetting"] = i.alternate;
            if (i.has(5)) {
                io["bInterfaceClass"] = i.cls;
                io["className"] = QLatin1String(usbclass::className(i.cls));
            }
            if (i.has(6))
                io["bInterfaceSubClass"] = i.subclass;
            if (i.has(7))
                io["bInterfaceProtocol"] = i.protocol;
            const QString function = QString::fromLatin1(classregistry::functionName(i.code()));
            if (!function.isEmpty())
                io["function"] = function;
            QJsonArray endpoints;
            for (const EndpointEntry& e : i.endpoints) {
                QJsonObject eo;
                eo["bEndpointAddress"] = e.bEndpointAddress;
                // The cast is needed: QJsonValue has no constructor from unsigned, and the choice
                // among the others is ambiguous.
                eo["number"] = int(e.number());
                eo["direction"] = e.in() ? "IN" : "OUT";
                if (e.has(3))
                    eo["type"] = QLatin1String(transferTypeName(e.transferType()));
                if (e.has(4, 2))
                    eo["maxPacketSize"] = int(e.maxPacketSize());
                if (e.has(6))
                    eo["bInterval"] = e.bInterval;
                endpoints.append(eo);
            }
            // Stored once filled: assigning an array copies it, so endpoints appended later would
            // not reach io.
            io["endpoints"] = endpoints;
            interfaces.append(io);
        }
        co["interfaces"] = interfaces;
        configurations.append(co);
    }
    return configurations;
}

}  // namespace

QByteArray json(const DeviceList& devices)
{
    QJsonArray list;
    for (const DeviceEntry& d : devices) {
        QJsonObject o;
        o["address"] = d.address;
        o["described"] = d.described;
        // The ids are strings of four hex digits without 0x, whereas the class codes are numbers.
        if (d.has(8, 2))
            o["idVendor"] = hex4(d.idVendor);
        if (d.has(10, 2))
            o["idProduct"] = hex4(d.idProduct);
        if (d.has(2, 2))
            o["bcdUSB"] = hex4(d.bcdUSB);
        if (d.has(4))
            o["bDeviceClass"] = d.cls;
        // An empty value means index 0, a string not decoded or one without text; a missing key
        // means the index itself did not arrive.
        if (d.has(14))
            o["manufacturer"] = QString::fromStdString(d.string(d.iManufacturer));
        if (d.has(15))
            o["product"] = QString::fromStdString(d.string(d.iProduct));
        if (d.has(16))
            o["serialNumber"] = QString::fromStdString(d.string(d.iSerialNumber));
        o["speed"] = QLatin1String(speedName(d.speed));
        o["hub"] = d.splitHub;
        if (d.parentHub >= 0) {
            o["parentHub"] = d.parentHub;
            o["hubPort"] = d.hubPort;
        }
        o["configurations"] = configurationsJson(d.configurations);
        // The configurations key is present even when its list is empty; this one appears only
        // when the device described its other speed.
        if (!d.otherSpeedConfigurations.empty())
            o["otherSpeedConfigurations"] = configurationsJson(d.otherSpeedConfigurations);
        list.append(o);
    }
    QJsonObject root;
    root["devices"] = list;
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

}  // namespace devicetree
