// Labels, text and JSON of the device tree.
#include "devicetree.h"

#include "usbclasses.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace devicetree {

namespace {

QString hex2(unsigned v) { return QStringLiteral("0x%1").arg(v, 2, 16, QLatin1Char('0')); }
QString hex4(unsigned v) { return QStringLiteral("%1").arg(v, 4, 16, QLatin1Char('0')); }

QString className(unsigned cls)
{
    const QString name = QString::fromLatin1(usbclass::className(cls));
    return name.isEmpty() ? QStringLiteral("class %1").arg(hex2(cls))
                          : QStringLiteral("%1 (%2)").arg(name, hex2(cls));
}

QString speedText(UsbSpeed s)
{
    return s == UsbSpeed::Unknown ? QStringLiteral("speed unknown")
                                  : QStringLiteral("%1 speed").arg(QLatin1String(speedName(s)));
}

}  // namespace

const char* transferTypeName(unsigned type)
{
    static const char* const names[] = {"Control", "Isochronous", "Bulk", "Interrupt"};
    return names[type & 3];
}

QString deviceLabel(const DeviceEntry& d)
{
    QStringList parts;
    if (d.described) {
        QString id = hex4(d.idVendor) + ':' + hex4(d.idProduct);
        const std::string product = d.string(d.iProduct);
        if (!product.empty())
            id += QStringLiteral(" \"%1\"").arg(QString::fromStdString(product));
        parts << id;
    } else if (d.splitHub) {
        parts << QStringLiteral("hub named by SPLIT tokens");
    } else {
        parts << QStringLiteral("no device descriptor seen");
    }
    parts << speedText(d.speed);
    if (d.parentHub >= 0)
        parts << QStringLiteral("behind hub %1 port %2").arg(d.parentHub).arg(d.hubPort);
    return QStringLiteral("Device %1: %2").arg(d.address).arg(parts.join(QStringLiteral(", ")));
}

QString configurationLabel(const ConfigurationEntry& c)
{
    return QStringLiteral("Configuration %1: bmAttributes %2, bMaxPower %3 mA")
        .arg(c.value)
        .arg(hex2(c.attributes))
        .arg(2 * c.maxPower);
}

QString interfaceLabel(const InterfaceEntry& i)
{
    return QStringLiteral("Interface %1.%2: %3, subclass %4, protocol %5")
        .arg(i.number)
        .arg(i.alternate)
        .arg(className(i.cls), hex2(i.subclass), hex2(i.protocol));
}

QString endpointLabel(const EndpointEntry& e)
{
    return QStringLiteral("Endpoint %1 %2: %3, max packet %4, interval %5")
        .arg(e.number())
        .arg(e.in() ? QStringLiteral("IN") : QStringLiteral("OUT"))
        .arg(QLatin1String(transferTypeName(e.transferType())))
        .arg(e.maxPacketSize())
        .arg(e.bInterval);
}

QString text(const DeviceList& devices)
{
    if (devices.empty())
        return QStringLiteral("No devices\n");
    QString out;
    for (const DeviceEntry& d : devices) {
        out += deviceLabel(d) + '\n';
        for (const ConfigurationEntry& c : d.configurations) {
            out += QStringLiteral("  ") + configurationLabel(c) + '\n';
            for (const InterfaceEntry& i : c.interfaces) {
                out += QStringLiteral("    ") + interfaceLabel(i) + '\n';
                for (const EndpointEntry& e : i.endpoints)
                    out += QStringLiteral("      ") + endpointLabel(e) + '\n';
            }
        }
    }
    return out;
}

QByteArray json(const DeviceList& devices)
{
    QJsonArray list;
    for (const DeviceEntry& d : devices) {
        QJsonObject o;
        o["address"] = d.address;
        o["described"] = d.described;
        if (d.described) {
            o["idVendor"] = hex4(d.idVendor);
            o["idProduct"] = hex4(d.idProduct);
            o["bcdUSB"] = hex4(d.bcdUSB);
            o["bDeviceClass"] = d.cls;
            o["manufacturer"] = QString::fromStdString(d.string(d.iManufacturer));
            o["product"] = QString::fromStdString(d.string(d.iProduct));
            o["serialNumber"] = QString::fromStdString(d.string(d.iSerialNumber));
        }
        o["speed"] = QLatin1String(speedName(d.speed));
        o["hub"] = d.splitHub;
        if (d.parentHub >= 0) {
            o["parentHub"] = d.parentHub;
            o["hubPort"] = d.hubPort;
        }
        QJsonArray configurations;
        for (const ConfigurationEntry& c : d.configurations) {
            QJsonObject co;
            co["bConfigurationValue"] = c.value;
            co["bmAttributes"] = c.attributes;
            co["bMaxPower"] = c.maxPower;
            QJsonArray interfaces;
            for (const InterfaceEntry& i : c.interfaces) {
                QJsonObject io;
                io["bInterfaceNumber"] = i.number;
                io["bAlternateSetting"] = i.alternate;
                io["bInterfaceClass"] = i.cls;
                io["className"] = QLatin1String(usbclass::className(i.cls));
                io["bInterfaceSubClass"] = i.subclass;
                io["bInterfaceProtocol"] = i.protocol;
                QJsonArray endpoints;
                for (const EndpointEntry& e : i.endpoints) {
                    QJsonObject eo;
                    eo["bEndpointAddress"] = e.bEndpointAddress;
                    eo["number"] = int(e.number());
                    eo["direction"] = e.in() ? "IN" : "OUT";
                    eo["type"] = QLatin1String(transferTypeName(e.transferType()));
                    eo["maxPacketSize"] = int(e.maxPacketSize());
                    eo["bInterval"] = e.bInterval;
                    endpoints.append(eo);
                }
                io["endpoints"] = endpoints;
                interfaces.append(io);
            }
            co["interfaces"] = interfaces;
            configurations.append(co);
        }
        o["configurations"] = configurations;
        list.append(o);
    }
    QJsonObject root;
    root["devices"] = list;
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

}  // namespace devicetree
