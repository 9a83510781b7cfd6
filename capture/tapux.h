/* C interface of the capture library libvidadezova.so. */
#ifndef TAPUX_H
#define TAPUX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Called once per captured packet, on the library's capture thread. high and low are the two
 * halves of the packet's time in nanoseconds since the capture started. A negative status reports the end of the
 * capture; bytes and length carry nothing then. The return value is ignored. */
typedef int64_t (*tapux_packet_cb)(void* context, uint64_t high, uint64_t low, const uint8_t* bytes, uint64_t length,
                                   int64_t status);

/* What tapux_open returns while a capture runs. */
typedef struct tapux_device {
    char name[32]; /* zero-terminated */
    int32_t speed; /* 1 low, 2 full, 3 high speed */
    int32_t reserved;
    uint64_t started; /* wall-clock time of the capture start, nanoseconds since 1970; the
                        * packets' times count from it */
} tapux_device;

/* Version text of the library. */
const char* zt_version(void);

/* Starts a capture. config is "<speed,LS", "<speed,FS" or "<speed,HS"; context is handed back
 * to every call of callback. Returns null when the configuration is not understood or a
 * capture is already running. */
tapux_device* tapux_open(const char* config, void* context, tapux_packet_cb callback);

/* Stops the capture and waits for its thread: no callback runs after it returns. Does nothing
 * when no capture runs. */
void tapux_close(void);

#ifdef __cplusplus
}
#endif

#endif
