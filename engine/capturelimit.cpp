// The capture memory limit: the environment's or the dialog's setting, or half the memory.
#include "capturelimit.h"

#include <QString>

#include <atomic>
#include <unistd.h>

namespace capturelimit {

namespace {
std::atomic<uint64_t> gSetLimit{0};
constexpr uint64_t kMegabyte = 1024 * 1024;
}  // namespace

uint64_t physicalMemory()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    return pages > 0 && pageSize > 0 ? uint64_t(pages) * uint64_t(pageSize) : 0;
}

uint64_t defaultLimit()
{
    bool ok = false;
    const qulonglong mb = qEnvironmentVariable("BUSLENS_CAPTURE_LIMIT_MB").toULongLong(&ok);
    if (ok && mb > 0 && mb < (UINT64_MAX / kMegabyte))
        return mb * kMegabyte;
    const uint64_t physical = physicalMemory();
    // Without a figure for the machine, a limit no allocation reaches.
    return physical > 0 ? physical / 2 : UINT64_MAX;
}

uint64_t limit()
{
    const uint64_t set = gSetLimit.load(std::memory_order_relaxed);
    return set ? set : defaultLimit();
}

uint64_t limitMegabytes() { return limit() / kMegabyte; }

void setLimit(uint64_t bytes) { gSetLimit.store(bytes, std::memory_order_relaxed); }

}  // namespace capturelimit
