// Descriptor decoding: device, configuration, interface, endpoint and string descriptors.
#include "dataparse.h"

void dataParse::DeviceDescriptorProc(DeviceDescriptor*) {}
void dataParse::ConfigDescriptorProc(ConfigDescriptor*) {}
void dataParse::InterfaceDescriptorProc(InterfaceDescriptor*) {}
void dataParse::EndpointDescriptorPro(EndpointDescriptor*) {}
void dataParse::StringDescriptorProc(StringDescriptor*) {}
