// The capture library's packet callback, and the stop operation it runs at the end of a capture.
#pragma once

#include <QString>

#include <cstdint>

// Called by the capture library, on its own thread, once per packet. A negative status is the
// library's report that the capture has ended. Returns 0.
int64_t packet_handler(void* context, uint64_t high, uint64_t low, const uint8_t* bytes,
                       uint64_t length, int64_t status);

// The operation packet_handler runs, on the library's thread, when the library reports the end
// of the capture: the main window's stop operation. Null runs nothing.
void setCaptureEndHandler(void (*handler)());

// True while the calling thread is inside packet_handler, that is inside a call from the
// capture library, from which the library must not be closed.
bool inCaptureCallback();

// Where the capture library is loaded from: the application directory + "/lib/libvidadezova.so"
// in the build tree, or the installed library folder (../lib/buslens from the program).
QString captureLibraryPath();
